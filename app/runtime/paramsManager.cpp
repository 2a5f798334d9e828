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

bool ParamsManager::ensureHandle() {
    if (handle)
        return true;
    GError* error = nullptr;
    handle = camera_parameters_new(appName.c_str(), &error);
    if (!handle) {
        Logger::log(std::string("Unable to get camera parameter group: ") + (error ? error->message : ""),
                    Logger::Error);
        if (error)
            g_error_free(error);
        return false;
    }
    return true;
}

bool ParamsManager::addParam(const std::string& name) {
    bool success = false;
    std::string value = getParam(name, false, &success);
    if (!success)
        return false;
    cache[name] = value;
    return true;
}

bool ParamsManager::registerCallback(const std::string& name, CameraParameterCallback callback) {
    if (cache.find(name) == cache.end()) {
        Logger::log("Unable to register callback for unknown parameter: \"" + name + "\"", Logger::Error);
        return false;
    }
    callbacks[name] = callback;
    if (!ensureHandle())
        return false;
    GError* error = nullptr;
    if (camera_parameters_register_callback(handle, name.c_str(), callback, nullptr, &error))
        return true;
    if (error)
        g_error_free(error);
    Logger::log("Unable to register callback for parameter: \"" + name + "\"", Logger::Error);
    return false;
}

void ParamsManager::update() {
    // A callback may change the cache (through updateParam): walk a copy.
    const std::map<std::string, std::string> snapshot = cache;
    for (const auto& [name, cached] : snapshot) {
        bool success = false;
        std::string value = getParam(name, false, &success);
        if (!success || value == cached)
            continue;
        auto callback = callbacks.find(name);
        if (callback != callbacks.end() && callback->second)
            callback->second(name.c_str(), value.c_str(), nullptr);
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
        setParam(line.substr(0, equals), line.substr(equals + 1));
    }
}

std::string ParamsManager::getParam(const std::string& name, bool quiet, bool* success) {
    if (success)
        *success = false;
    if (!ensureHandle())
        return "";
    gchar* value = nullptr;
    GError* error = nullptr;
    if (!camera_parameters_get(handle, name.c_str(), &value, &error)) {
        if (!quiet)
            Logger::log("Unable to get parameter \"" + name + "\":" + (error ? error->message : ""), Logger::Error);
        if (error)
            g_error_free(error);
        return "";
    }
    std::string result = value ? value : "";
    g_free(value);
    Utils::trim(result);
    if (success)
        *success = true;
    return result;
}

bool ParamsManager::setParam(const std::string& name, const std::string& value) {
    if (!ensureHandle())
        return false;
    std::string trimmedValue = value;
    Utils::trim(trimmedValue);
    const std::string qualified = name.find('.') == std::string::npos ? appName + "." + name : name;
    // An argument vector: neither the name nor the value is ever read by a shell.
    std::vector<gchar*> argv = {const_cast<gchar*>("parhandclient"), const_cast<gchar*>("set"),
                                const_cast<gchar*>(qualified.c_str()), const_cast<gchar*>(trimmedValue.c_str()),
                                nullptr};
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                      nullptr, nullptr, &status, &error)) {
        Logger::log(std::string("Cannot run parhandclient: ") + (error ? error->message : ""), Logger::Error);
        if (error)
            g_error_free(error);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Logger::log("parhandclient could not set \"" + qualified + "\"", Logger::Error);
        return false;
    }
    return true;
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
