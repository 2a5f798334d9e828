/*
 * Builds the JSON or route of each media server operation, sends it and turns the answer into a
 * Result. Public methods assemble a body and an error prefix, then go through get or post, which
 * first ask whether the server is up and then hand the response to reply; done drops the body
 * where the caller needs only success or failure. The failure codes set in reply and in the two
 * senders are what refused and mayHaveBeenTaken read, so they must pass through unchanged. within
 * and endingWhen return adjusted copies and leave the client they are called on as it was.
 */
#include "output/msCommunicator.h"

#include "output/clipFolders.h"

#include "runtime/http.h"
#include "runtime/msProcess.h"
#include "runtime/utilsString.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>

namespace {

// A request that is not sent: the server this application runs is not up
// (another process may hold its port), as a connection that failed.
const char* const kNotRunning = "the media server is not running";

// The credentials travel in the user part of the URL, where libcurl picks them up. A password
// "a@b" goes in as "a%40b", so the only bare "@" is the one before the host. There is no trailing
// slash: every route must begin with one.
std::string buildBaseUrl(const MediaServerSettings& settings) {
    return "http://" + Http::urlEscape(settings.apiUsername) + ":" + Http::urlEscape(settings.apiPassword) +
           "@127.0.0.1:" + std::to_string(settings.apiPort);
}

// Gives a complete JSON string, quotes included. Each text must pass through it exactly once; what
// toJson returns is JSON already and is inserted as it is.
std::string quoted(const std::string& text) {
    return "\"" + Utils::jsonEscape(text) + "\"";
}

// A JSON number with six decimals: 0.5 becomes "0.500000". The largest float needs 39 digits
// before the point, so with sign, point, decimals and the end mark 48 characters are enough.
std::string level(float value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return text;
}

// The bare JSON literals; std::to_string would turn a bool into 1 or 0, which are numbers to a
// JSON reader.
std::string flag(bool value) {
    return value ? "true" : "false";
}

Result<std::string> reply(std::unique_ptr<Http::Response> response, const std::string& errorPrefix) {
    // The transfer's outcome is looked at before the status, which means nothing without an
    // answer. A time-out after the request went out gives 0, so mayHaveBeenTaken is true; a
    // connection that could not be made gives kNotSent, so it is false.
    if (response->curlCode != CURLE_OK)
        return fail(errorPrefix + response->body, response->requestSent ? 0 : MsCommunicator::kNotSent);
    // Any other status fails, other success codes too: a 204 comes back with code 204, and refused
    // is then true for it.
    if (response->status != 200)
        return fail(errorPrefix + response->body, static_cast<int>(response->status));
    return std::move(response->body);
}

// The body of a reply is dropped by operations that give nothing back.
Result<void> done(const Result<std::string>& reply) {
    // The code is carried over with the text; without it a refusal would look like a lost answer
    // to callers that test the Result.
    if (!reply)
        return fail(reply.error(), reply.code());
    return {};
}

// Set on every transfer: the credentials go out with the first request
// instead of after a challenge, the time-out in milliseconds, and the
// owner's stop when there is one.
Http::OptionsCallback transferOptions(long timeoutMs, const std::atomic<bool>* stop) {
    // The lambda holds a copy of the pointer, not of the flag, so the flag must live until the
    // transfer has ended.
    return [timeoutMs, stop](CURL* handle) {
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        // libcurl has one limit behind its seconds and milliseconds options, and the last one set
        // wins. This finer value holds only when it is set after the whole seconds.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
        if (stop)
            Http::endWhenSet(handle, *stop);
    };
}

// Whole seconds, rounded up, for the transfer's own setting.
long seconds(long milliseconds) {
    // 5000 gives 5, 1001 gives 2 and 1 gives 1. Rounding down would make 0 of anything below a
    // second, which libcurl takes as no time limit.
    return (milliseconds + 999) / 1000;
}

} // namespace

// The settings are read once, here: a client made before a change of port or credentials keeps the
// old ones. The time-out and the stop start from their defaults in the class.
MsCommunicator::MsCommunicator(const std::string& switcherName, const MediaServerSettings& settings)
    : switcherName(switcherName), baseUrl(buildBaseUrl(settings)), apiPort(settings.apiPort) {}

MsCommunicator MsCommunicator::within(std::chrono::milliseconds budget) const {
    MsCommunicator limited(*this);
    // A budget that is used up, zero or negative, becomes 1 ms, because 0 would switch the limit
    // off. The upper bound is this client's own limit, so chained calls only shorten it: 2000 ms
    // and then 3000 ms stays 2000, and 7000 ms on a new client stays 5000.
    limited.timeoutMs = std::clamp<long>(static_cast<long>(budget.count()), 1, timeoutMs);
    return limited;
}

MsCommunicator MsCommunicator::endingWhen(const std::atomic<bool>& stopFlag) const {
    MsCommunicator ending(*this);
    // Only the address is kept. The copy also takes over the time limit, so within and endingWhen
    // can be combined in either order.
    ending.stop = &stopFlag;
    return ending;
}

Result<std::string> MsCommunicator::get(const std::string& route, const std::string& errorPrefix) const {
    // Asked anew for each request and before anything is sent, since the base URL carries the
    // credentials.
    if (!mediaServerReachable(apiPort))
        return fail(errorPrefix + kNotRunning, kNotSent);
    return reply(Http::get(baseUrl + route, "", seconds(timeoutMs), transferOptions(timeoutMs, stop)), errorPrefix);
}

// Sends once and does not retry: after a failure with code 0 the server may have acted already,
// and a repeated push could queue a playlist twice.
Result<std::string> MsCommunicator::post(const std::string& route, const std::string& body,
                                         const std::string& errorPrefix) const {
    if (!mediaServerReachable(apiPort))
        return fail(errorPrefix + kNotRunning, kNotSent);
    return reply(
        Http::post(baseUrl + route, body, "application/json", "", seconds(timeoutMs), transferOptions(timeoutMs, stop)),
        errorPrefix);
}

Result<void> MsCommunicator::clearAll() const {
    return done(get("/api/clear_all", "Cannot clear media server: "));
}

Result<std::string> MsCommunicator::getStreamList() const {
    return get("/api/stream/list", "Cannot get stream list: ");
}

Result<std::string> MsCommunicator::getSwitcherList() const {
    return get("/api/switcher/list", "Cannot get stream switcher list: ");
}

Result<std::string> MsCommunicator::getAliasList() const {
    return get("/api/alias/list", "Cannot get alias list: ");
}

Result<void> MsCommunicator::addStream(const std::string& rtspUrl, const std::string& streamName,
                                       const std::string& channel) const {
    // The name is escaped in the body but put unescaped into the error prefix, which is plain text
    // for people.
    const std::string body = "{\"rtsp_url\":" + quoted(rtspUrl) + ",\"stream_name\":" + quoted(streamName) +
                             ",\"protocol\":\"http\",\"keep_alive\":false,\"channel\":" + quoted(channel) + "}";
    return done(post("/api/stream/add", body, "Cannot add stream: \"" + streamName + "\":\n"));
}

Result<void> MsCommunicator::removeStream(const std::string& streamName) const {
    return done(post("/api/stream/remove", "{\"stream_name\":" + quoted(streamName) + "}",
                     "Cannot remove stream: \"" + streamName + "\": "));
}

Result<void> MsCommunicator::addSwitcher() const {
    // The silence clip that "/generate_silence.cgi" makes, by its full path:
    // the server builds every recording path from its recordings prefix, the
    // root here, so a path relative to the package names no file at all.
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) +
                             ",\"default_audio_stream\":{\"recording_file_path\":" +
                             quoted(ClipFolders::flash() + "silence.rtp") + "}}";
    return done(post("/api/switcher/add", body, "Cannot add switcher: \"" + switcherName + "\":\n"));
}

Result<void> MsCommunicator::removeSwitcher() const {
    return done(post("/api/switcher/remove", "{\"switcher_name\":" + quoted(switcherName) + "}",
                     "Cannot remove switcher: \"" + switcherName + "\": "));
}

Result<void> MsCommunicator::setMasterAudio(const std::string& type, const std::string& streamName,
                                            const std::string& recordingFilePath) const {
    // Both the stream name and the file path are sent whatever the type, empty ones as "".
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) + ",\"type\":" + quoted(type) +
                             ",\"stream_name\":" + quoted(streamName) +
                             ",\"recording_file_path\":" + quoted(recordingFilePath) + "}";
    return done(
        post("/api/switcher/set_master_audio", body, "Cannot set master audio, switcher: \"" + switcherName + "\":\n"));
}

Result<void> MsCommunicator::setSecondaryAudio(const std::string& type, const std::string& streamName,
                                               const std::string& recordingFilePath, float secondaryAudioLevel,
                                               float masterAudioLevel) const {
    // The levels go in without quotes, as numbers, and are not limited to a range here.
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) + ",\"type\":" + quoted(type) +
                             ",\"stream_name\":" + quoted(streamName) +
                             ",\"recording_file_path\":" + quoted(recordingFilePath) +
                             ",\"secondary_audio_level\":" + level(secondaryAudioLevel) +
                             ",\"master_audio_level\":" + level(masterAudioLevel) + "}";
    return done(post("/api/switcher/set_secondary_audio", body,
                     "Cannot set secondary audio, switcher: \"" + switcherName + "\":\n"));
}

// The body is the playlist's JSON alone. switcherName is not added, so this client's switcher
// plays no part unless the playlist names it.
Result<void> MsCommunicator::playlistSwitch(const Playlist& playlist) const {
    const std::string body = playlist.toJson();
    return done(post("/api/switcher/playlist_switch", body, "Cannot switch to playlist: " + body + ", response: "));
}

Result<void> MsCommunicator::playlistQueuePush(const Playlist& playlist) const {
    const std::string body = playlist.toJson();
    return done(
        post("/api/switcher/playlist_queue_push", body, "Cannot push playlist to queue: " + body + ", response: "));
}

Result<void> MsCommunicator::playlistQueueClear() const {
    return done(post("/api/switcher/playlist_queue_clear", "{\"switcher_name\": " + quoted(switcherName) + "}",
                     "Cannot clear playlist queue: "));
}

Result<void> MsCommunicator::playlistQueuePlayNext() const {
    return done(post("/api/switcher/playlist_queue_play_next", "{\"switcher_name\": " + quoted(switcherName) + "}",
                     "Cannot play next from playlist queue: "));
}

// The body is returned as received; MsReplies::playlistQueueNames and playlistQueueListData read
// it.
Result<std::string> MsCommunicator::playlistQueueList() const {
    return post("/api/switcher/playlist_queue_list", "{\"switcher_name\": " + quoted(switcherName) + "}",
                "Cannot list playlist queue: ");
}

// Both sides of the item are dereferenced without a check, so neither may be null; an empty side
// still needs an object.
Result<void> MsCommunicator::automationSwitchStream(const std::string& automationName, const PlaylistItem& item) const {
    // Both sides always: an empty one tells the server to leave that side empty.
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) +
                             ",\"automation_name\":" + quoted(automationName) +
                             ",\"video\":" + item.getVideo()->toJson() + ",\"audio\":" + item.getAudio()->toJson() +
                             "}";
    return done(post("/api/switcher/automation_switch_stream", body, "Cannot switch stream: " + body + ", response: "));
}

Result<void> MsCommunicator::addSwitcherAlias(const std::string& aliasName, uint32_t timeoutSeconds,
                                              bool persistent) const {
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) + ",\"alias_name\":" + quoted(aliasName) +
                             ",\"timeout\":" + std::to_string(timeoutSeconds) +
                             ",\"persistent\":" + flag(persistent) + ",\"buffer\":false}";
    return done(post("/api/alias/add_switcher", body, "Cannot register alias for stream, response: "));
}

Result<void> MsCommunicator::addSwitcherPushAudioAlias(const std::string& aliasName, uint32_t timeoutSeconds,
                                                       bool persistent) const {
    const std::string body = "{\"switcher_name\":" + quoted(switcherName) + ",\"alias_name\":" + quoted(aliasName) +
                             ",\"timeout\":" + std::to_string(timeoutSeconds) +
                             ",\"persistent\":" + flag(persistent) + "}";
    return done(post("/api/alias/add_switcher_push_audio", body, "Cannot register alias for audio push, response: "));
}

// Only the alias name is sent, so the call is not tied to this client's switcher.
Result<void> MsCommunicator::removeAlias(const std::string& aliasName) const {
    return done(
        post("/api/alias/remove", "{\"alias_name\":" + quoted(aliasName) + "}", "Cannot remove alias, response: "));
}
