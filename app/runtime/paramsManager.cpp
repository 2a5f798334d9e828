#include "runtime/paramsManager.h"

#include "runtime/logger.h"
#include "runtime/utils.h"

#include <sys/wait.h>
#include <vector>

ParamsManager::ParamsManager(const std::string& appName) : appName(appName) {}

ParamsManager::~ParamsManager() {
    if (handle)
        camera_parameters_free(handle);
}

namespace {

// The failure, logged as it is reported.
Failure logged(std::string message) {
    Logger::log(message, Logger::Error);
    return fail(std::move(message));
}

// The text of a GLib error, which it frees.
std::string takeMessage(GError* error) {
    std::string message = error ? error->message : "";
    if (error)
        g_error_free(error);
    return message;
}

} // namespace

Result<void> ParamsManager::ensureHandle() {
    if (handle)
        return {};
    GError* error = nullptr;
    handle = camera_parameters_new(appName.c_str(), &error);
    if (!handle)
        return logged("Unable to get camera parameter group: " + takeMessage(error));
    return {};
}

Result<void> ParamsManager::addParam(const std::string& name) {
    Result<std::string> value = getParam(name);
    if (!value)
        return fail(value.error());
    cache[name] = std::move(value).value();
    return {};
}

Result<void> ParamsManager::registerCallback(const std::string& name, CameraParameterCallback callback) {
    if (cache.find(name) == cache.end())
        return logged("Unable to register callback for unknown parameter: \"" + name + "\"");
    callbacks[name] = callback;
    if (Result<void> opened = ensureHandle(); !opened)
        return opened;
    GError* error = nullptr;
    if (camera_parameters_register_callback(handle, name.c_str(), callback, nullptr, &error))
        return {};
    takeMessage(error);
    return logged("Unable to register callback for parameter: \"" + name + "\"");
}

void ParamsManager::update() {
    // A callback may change the cache (through updateParam): walk a copy.
    const std::map<std::string, std::string> snapshot = cache;
    for (const auto& [name, cached] : snapshot) {
        const Result<std::string> value = getParam(name);
        if (!value || *value == cached)
            continue;
        auto callback = callbacks.find(name);
        if (callback != callbacks.end() && callback->second)
            callback->second(name.c_str(), value->c_str(), nullptr);
    }
}

bool ParamsManager::updateParam(const std::string& name, const std::string& value) {
    std::string key = name;
    const std::string prefix = Utils::toLower(appName) + ".";
    const size_t found = Utils::toLower(name).find(prefix);
    if (found != std::string::npos)
        key = name.substr(found + prefix.size());
    auto entry = cache.find(key);
    if (entry == cache.end())
        return false;
    std::string trimmedValue = value;
    Utils::trim(trimmedValue);
    const bool changed = trimmedValue != entry->second;
    entry->second = trimmedValue;
    return changed;
}

void ParamsManager::saveToFile(const std::string& path) {
    std::string text;
    for (const auto& [name, value] : cache)
        text += name + "=" + value + "\n";
    Utils::writeFile(path, text, false);
}

void ParamsManager::loadFromFile(const std::string& path) {
    std::vector<std::string> lines;
    Utils::split(Utils::readFile(path), '\n', lines, 0);
    for (const std::string& line : lines) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        // A value the store refuses is logged; the others still load.
        (void)setParam(line.substr(0, equals), line.substr(equals + 1));
    }
}

Result<std::string> ParamsManager::getParam(const std::string& name, bool quiet) {
    if (Result<void> opened = ensureHandle(); !opened)
        return fail(opened.error());
    gchar* value = nullptr;
    GError* error = nullptr;
    if (!camera_parameters_get(handle, name.c_str(), &value, &error)) {
        std::string message = "Unable to get parameter \"" + name + "\":" + takeMessage(error);
        return quiet ? fail(std::move(message)) : logged(std::move(message));
    }
    std::string result = value ? value : "";
    g_free(value);
    Utils::trim(result);
    return result;
}

Result<void> ParamsManager::setParam(const std::string& name, const std::string& value) {
    if (Result<void> opened = ensureHandle(); !opened)
        return opened;
    std::string trimmedValue = value;
    Utils::trim(trimmedValue);
    const std::string qualified = name.find('.') == std::string::npos ? appName + "." + name : name;
    // An argument vector: neither the name nor the value is ever read by a shell.
    const ExecResult run = execProgram({"parhandclient", "set", qualified, trimmedValue});
    if (run.status < 0)
        return logged("Cannot run parhandclient");
    if (run.status != 0)
        return logged("parhandclient could not set \"" + qualified + "\"");
    return {};
}

void ParamsManager::setDefaultValues() {
    updateParam("LogLevel", "debug");
    updateParam("RTSPAccessTokenCloud", "AMBER_FIELD");
    updateParam("RTSPAccessToken", "BLUE_HERON");
    updateParam("Settings", "{\"video\": {\"resolution\": \"1920x1080\",\"h264Profile\": \"main\",\"fps\": "
                            "30,\"compression\": 30,\"govLength\": 30,\"bitRateLimit\": 6000},\"audio\": "
                            "{\"sampleRate\": 48000,\"channelCount\": 1}}");
    updateParam("DefaultPlaylist", "{\"default_playlist_id\": \"playlist0\"}");
    updateParam("MasterAudio", "{\"type\": \"NONE\",\"stream_name\": \"\",\"clip_name\": \"slash\"}");
}
