#include "output/msCommunicator.h"

#include "runtime/http.h"
#include "runtime/utilsString.h"

#include <curl/curl.h>

#include <cstdio>
#include <stdexcept>

namespace {

std::string buildBaseUrl(const MediaServerSettings& settings) {
    return "http://" + Http::urlEscape(settings.apiUsername) + ":" + Http::urlEscape(settings.apiPassword) +
           "@127.0.0.1:" + std::to_string(settings.apiPort);
}

std::string quoted(const std::string& text) {
    return "\"" + Utils::jsonEscape(text) + "\"";
}

std::string level(float value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return text;
}

std::string flag(bool value) {
    return value ? "true" : "false";
}

std::string reply(std::unique_ptr<Http::Response> response, const std::string& errorPrefix) {
    if (response->curlCode != CURLE_OK)
        throw std::runtime_error(errorPrefix + response->body);
    if (response->status != 200)
        throw MsCommunicator::Refused(errorPrefix + response->body);
    return std::move(response->body);
}

// Set on every transfer: the credentials go out with the first request
// instead of after a challenge.
void basicAuthOption(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
}

} // namespace

MsCommunicator::MsCommunicator(const std::string& switcherName, const MediaServerSettings& settings)
    : switcherName(switcherName), baseUrl(buildBaseUrl(settings)) {}

std::string MsCommunicator::get(const std::string& route, const std::string& errorPrefix) const {
    return reply(Http::get(baseUrl + route, "", timeoutSeconds, basicAuthOption), errorPrefix);
}

std::string MsCommunicator::post(const std::string& route, const std::string& body,
                                 const std::string& errorPrefix) const {
    return reply(Http::post(baseUrl + route, body, "application/json", "", timeoutSeconds, basicAuthOption),
                 errorPrefix);
}

void MsCommunicator::clearAll() const {
    get("/api/clear_all", "Cannot clear media server: ");
}

std::string MsCommunicator::getStreamList() const {
    return get("/api/stream/list", "Cannot get stream list: ");
}

std::string MsCommunicator::getSwitcherList() const {
    return get("/api/switcher/list", "Cannot get stream switcher list: ");
}

std::string MsCommunicator::getAliasList() const {
    return get("/api/alias/list", "Cannot get alias list: ");
}

void MsCommunicator::addStream(const std::string& rtspUrl, const std::string& streamName,
                               const std::string& channel) const {
    const std::string body = "{\"rtsp_url\":" + quoted(rtspUrl) + ",\"stream_name\":" + quoted(streamName) +
                             ",\"protocol\":\"http\",\"keep_alive\":false,\"channel\":" + quoted(channel) + "}";
    post("/api/stream/add", body, "Cannot add stream: \"" + streamName + "\":\n");
}

void MsCommunicator::removeStream(const std::string& streamName) const {
    post("/api/stream/remove", "{\"stream_name\":" + quoted(streamName) + "}",
         "Cannot remove stream: \"" + streamName + "\": ");
}

void MsCommunicator::addSwitcher() const {
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) +
                             ",\"default_audio_stream\":{\"recording_file_path\":\"clips/silence.rtp\"}}";
    post("/api/switcher/add", body, "Cannot add switcher: \"" + switcherName + "\":\n");
}

void MsCommunicator::removeSwitcher() const {
    post("/api/switcher/remove", "{\"switcher_name\":" + quoted(switcherName) + "}",
         "Cannot remove switcher: \"" + switcherName + "\": ");
}

void MsCommunicator::setMasterAudio(const std::string& type, const std::string& streamName,
                                    const std::string& recordingFilePath) const {
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) + ",\"type\":" + quoted(type) +
                             ",\"stream_name\":" + quoted(streamName) +
                             ",\"recording_file_path\":" + quoted(recordingFilePath) + "}";
    post("/api/switcher/set_master_audio", body, "Cannot set master audio, switcher: \"" + switcherName + "\":\n");
}

void MsCommunicator::setSecondaryAudio(const std::string& type, const std::string& streamName,
                                       const std::string& recordingFilePath, float secondaryAudioLevel,
                                       float masterAudioLevel) const {
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) + ",\"type\":" + quoted(type) +
                             ",\"stream_name\":" + quoted(streamName) +
                             ",\"recording_file_path\":" + quoted(recordingFilePath) +
                             ",\"secondary_audio_level\":" + level(secondaryAudioLevel) +
                             ",\"master_audio_level\":" + level(masterAudioLevel) + "}";
    post("/api/switcher/set_secondary_audio", body,
         "Cannot set secondary audio, switcher: \"" + switcherName + "\":\n");
}

void MsCommunicator::playlistSwitch(const Playlist& playlist) const {
    const std::string body = playlist.toJson();
    post("/api/switcher/playlist_switch", body, "Cannot switch to playlist: " + body + ", response: ");
}

void MsCommunicator::playlistQueuePush(const Playlist& playlist) const {
    const std::string body = playlist.toJson();
    post("/api/switcher/playlist_queue_push", body, "Cannot push playlist to queue: " + body + ", response: ");
}

void MsCommunicator::playlistQueueClear() const {
    post("/api/switcher/playlist_queue_clear", "{\"switcher_name\": " + quoted(switcherName) + "}",
         "Cannot clear playlist queue: ");
}

void MsCommunicator::playlistQueuePlayNext() const {
    post("/api/switcher/playlist_queue_play_next", "{\"switcher_name\": " + quoted(switcherName) + "}",
         "Cannot play next from playlist queue: ");
}

std::string MsCommunicator::playlistQueueList() const {
    return post("/api/switcher/playlist_queue_list", "{\"switcher_name\": " + quoted(switcherName) + "}",
                "Cannot list playlist queue: ");
}

void MsCommunicator::automationSwitchStream(const std::string& automationName, const PlaylistItem& item) const {
    // Both sides always: an empty one tells the server to leave that side empty.
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) +
                             ",\"automation_name\":" + quoted(automationName) +
                             ",\"video\":" + item.getVideo()->toJson() + ",\"audio\":" + item.getAudio()->toJson() +
                             "}";
    post("/api/switcher/automation_switch_stream", body, "Cannot switch stream: " + body + ", response: ");
}

void MsCommunicator::addSwitcherAlias(const std::string& aliasName, uint32_t timeoutSeconds, bool persistent) const {
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) + ",\"alias_name\":" + quoted(aliasName) +
                             ",\"timeout\":" + std::to_string(timeoutSeconds) +
                             ",\"persistent\":" + flag(persistent) + ",\"buffer\":false}";
    post("/api/alias/add_switcher", body, "Cannot register alias for stream, response: ");
}

void MsCommunicator::addSwitcherPushAudioAlias(const std::string& aliasName, uint32_t timeoutSeconds,
                                               bool persistent) const {
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) + ",\"alias_name\":" + quoted(aliasName) +
                             ",\"timeout\":" + std::to_string(timeoutSeconds) +
                             ",\"persistent\":" + flag(persistent) + "}";
    post("/api/alias/add_switcher_push_audio", body, "Cannot register alias for audio push, response: ");
}

void MsCommunicator::removeAlias(const std::string& aliasName) const {
    post("/api/alias/remove", "{\"alias_name\":" + quoted(aliasName) + "}", "Cannot remove alias, response: ");
}
