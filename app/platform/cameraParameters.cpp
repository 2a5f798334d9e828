/*
 * Offers the parameter file through a C-style handle with GError reporting. Getting a value and
 * registering a callback each read the file afresh, so the handle holds no copy of the store, only
 * the last value seen by each registration. The first registration starts a file monitor; its
 * events lead to another read, and the values that differ from the remembered ones go to their
 * callbacks. Error code 1 means the file could not be read, 2 a bad argument and 3 an unknown
 * parameter.
 */
#include "cameraParameters.h"

#include "cameraParameterFile.h"

#include <gio/gio.h>
#include <map>
#include <string>
#include <vector>

namespace {

GQuark errorDomain() {
    return g_quark_from_static_string("camera-parameters");
}

} // namespace

struct CameraParameters {
    // Declared here rather than in the anonymous namespace: a type with
    // linkage must not hold one without.
    struct Registration {
        // The full stored name, already resolved against the group, so that later events look it
        // up directly.
        std::string storedName;
        CameraParameterCallback callback = nullptr;
        gpointer userData = nullptr;
        std::string lastValue;
    };

    std::string group;
    // Fixed when the handle is made: a later setRoot does not move an existing handle or its
    // monitor.
    std::string path;
    GFileMonitor* monitor = nullptr;
    std::vector<Registration> registrations;
};

namespace {

// Compares each registration with the file and collects the calls before making any. If the last
// value was "3" and the file now says "5", the callback gets "5" once; a further event for the
// same write finds "5" remembered and reports nothing. A parameter missing from the file keeps its
// last value and causes no call.
void reportChanges(CameraParameters* parameters) {
    std::map<std::string, std::string> values;
    std::string error;
    if (!CameraParameterFile::load(parameters->path, values, error))
        return; // between a writer's steps or removed: the next event reads it again
    struct Call {
        std::string name;
        std::string value;
        CameraParameterCallback callback;
        gpointer userData;
    };
    std::vector<Call> calls;
    for (CameraParameters::Registration& registration : parameters->registrations) {
        auto found = values.find(registration.storedName);
        if (found == values.end() || found->second == registration.lastValue)
            continue;
        registration.lastValue = found->second;
        calls.push_back(
            {"root." + registration.storedName, found->second, registration.callback, registration.userData});
    }
    // A callback may register or free: nothing of the handle is used below.
    for (const Call& call : calls)
        call.callback(call.name.c_str(), call.value.c_str(), call.userData);
}

void onFileEvent(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
    // These events bring no new content to read. The others may come several times for one write,
    // which the comparison with the last value absorbs.
    if (event == G_FILE_MONITOR_EVENT_DELETED || event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED ||
        event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT || event == G_FILE_MONITOR_EVENT_UNMOUNTED)
        return;
    reportChanges(static_cast<CameraParameters*>(data));
}

bool loadValues(CameraParameters* parameters, std::map<std::string, std::string>& values, GError** error) {
    std::string reason;
    if (CameraParameterFile::load(parameters->path, values, reason))
        return true;
    // The reason goes in as an argument, not as the format, since a path in it may contain "%".
    g_set_error(error, errorDomain(), 1, "%s", reason.c_str());
    return false;
}

} // namespace

CameraParameters* camera_parameters_new(const gchar* group, GError** error) {
    if (!group || !*group) {
        g_set_error(error, errorDomain(), 2, "no parameter group given");
        return nullptr;
    }
    auto* parameters = new CameraParameters;
    parameters->group = group;
    parameters->path = CameraParameterFile::filePath();
    // Read only to find out whether the store is readable; the values are dropped.
    std::map<std::string, std::string> values;
    if (!loadValues(parameters, values, error)) {
        delete parameters;
        return nullptr;
    }
    return parameters;
}

gboolean camera_parameters_get(CameraParameters* parameters, const gchar* name, gchar** value, GError** error) {
    if (!parameters || !name || !value) {
        g_set_error(error, errorDomain(), 2, "invalid argument");
        return FALSE;
    }
    std::map<std::string, std::string> values;
    if (!loadValues(parameters, values, error))
        return FALSE;
    const std::string stored = CameraParameterFile::find(values, parameters->group, name);
    if (stored.empty()) {
        g_set_error(error, errorDomain(), 3, "parameter %s not found", name);
        return FALSE;
    }
    *value = g_strdup(values[stored].c_str());
    return TRUE;
}

gboolean camera_parameters_register_callback(CameraParameters* parameters, const gchar* name,
                                             CameraParameterCallback callback, gpointer userData, GError** error) {
    if (!parameters || !name || !callback) {
        g_set_error(error, errorDomain(), 2, "invalid argument");
        return FALSE;
    }
    std::map<std::string, std::string> values;
    if (!loadValues(parameters, values, error))
        return FALSE;
    const std::string stored = CameraParameterFile::find(values, parameters->group, name);
    if (stored.empty()) {
        g_set_error(error, errorDomain(), 3, "parameter %s not found", name);
        return FALSE;
    }
    // One monitor serves all registrations of the handle. If it cannot be made, nothing is
    // registered and a later call tries again.
    if (!parameters->monitor) {
        GFile* file = g_file_new_for_path(parameters->path.c_str());
        parameters->monitor = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, error);
        g_object_unref(file);
        if (!parameters->monitor)
            return FALSE;
        g_signal_connect(parameters->monitor, "changed", G_CALLBACK(onFileEvent), parameters);
    }
    // The present value is the starting point, so registering alone causes no call. The same name
    // registered twice gives two entries, each called on a change.
    parameters->registrations.push_back({stored, callback, userData, values[stored]});
    return TRUE;
}

void camera_parameters_free(CameraParameters* parameters) {
    if (!parameters)
        return;
    if (parameters->monitor) {
        // The handler holds the bare handle pointer, so it is disconnected before the handle is
        // deleted; an event delivered afterwards would use freed memory.
        g_signal_handlers_disconnect_by_data(parameters->monitor, parameters);
        g_file_monitor_cancel(parameters->monitor);
        g_object_unref(parameters->monitor);
    }
    delete parameters;
}
