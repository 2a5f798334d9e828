/*
 * Turns a media file into something the media server can record, through HTTP calls to its API and
 * runs of the packaged ffmpeg. A push needs its alias on the server first, so the order is
 * registrationBody, registerAlias, then push with the same alias. Both ffmpeg commands go through
 * one helper, which applies the time limit, watches a process-wide stop counter and turns the
 * outcome into a logged Result. That counter is shared by callers on different threads, and
 * beginStop and endStop move it.
 */
#include "web/clipPush.h"

#include "packageFolder.h"
#include "runtime/http.h"
#include "runtime/logger.h"
#include "runtime/msProcess.h"
#include "runtime/utilsString.h"
#include "runtime/utilsSystem.h"

#include <curl/curl.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace ClipPush {

namespace {

std::string ffmpeg() {
    return PackageFolder::path("tools/ffmpeg");
}

// A count rather than a flag, because several servers may stop at the same time: after two
// beginStop calls and one endStop it is still 1, and tools stay barred until the second endStop.
std::atomic<int> stoppingServers{0};

// The stop counter is looked at once before the start, so that nothing is launched during a stop,
// and again through `bounds` while the tool runs. An ended tool has two possible causes, and the
// counter decides which one the message names. The limit is shown in whole seconds: the default
// push limit of 15 minutes reads "longer than 900 s".
Result<void> run(const std::vector<std::string>& argv, const char* what, std::chrono::milliseconds limit) {
    ExecBounds bounds;
    bounds.timeLimit = limit;
    bounds.cancelled = [] { return stoppingServers.load() > 0; };
    std::string failure;
    if (bounds.cancelled()) {
        failure = std::string(what) + " not started: the web API is stopping";
    } else {
        const ExecResult result = execProgram(argv, bounds);
        if (result.ended)
            failure = std::string(what) + (bounds.cancelled() ? " ended: the web API is stopping"
                                                              : " ended: it took longer than " +
                                                                    std::to_string(limit.count() / 1000) + " s");
        else if (result.status != 0)
            failure = std::string(what) + " failed with status " + std::to_string(result.status);
    }
    if (failure.empty())
        return {};
    Logger::log(failure, Logger::Error);
    return fail(failure);
}

} // namespace

// getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on at `done`
// until all four bytes are filled.
Result<std::string> randomNumber() {
    uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    for (size_t done = 0; done < sizeof(value);) {
        const ssize_t got = ::getrandom(bytes + done, sizeof(value) - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return fail("no random numbers available");
        done += static_cast<size_t>(got);
    }
    // Clearing the top bit keeps the number within a signed 32-bit integer: 0x80000005 becomes 5,
    // and the largest result is 2147483647.
    return std::to_string(value & 0x7fffffffu);
}

// The JSON is put together by hand, so each string passed in is escaped: a bare quote in an alias
// would end its member early. Recording "7" gives "upload_clip_7" as both recording and stream
// name.
std::string registrationBody(const std::string& filePath, const std::string& recording, const std::string& alias,
                             const std::string& mipPath) {
    std::string body = "{";
    if (!filePath.empty())
        body += "\"recording_file_path\":\"" + Utils::jsonEscape(filePath) + "\",";
    const std::string name = Utils::jsonEscape("upload_clip_" + recording);
    body += "\"recording_name\":\"" + name + "\",\"stream_name\":\"" + name + "\",\"alias_name\":\"" +
            Utils::jsonEscape(alias) + "\",\"timeout\":10,\"mip_levels\":[{\"recording_file_path\":\"" +
            Utils::jsonEscape(mipPath) +
            "\",\"recording_first_segment_duration\":1000000,\"recording_segment_duration\":1000000,\"spf\":0,"
            "\"first_frame_time\":0}]}";
    return body;
}

// The port is probed first so that a server that is down gets a message of its own instead of a
// bare transport error.
Result<void> registerAlias(const MediaServerSettings& server, const std::string& body) {
    if (!mediaServerReachable(server.apiPort)) {
        const std::string failure = "Recording push registration failed: the media server is not running";
        Logger::log(failure, Logger::Error);
        return fail(failure);
    }
    // User name and password are escaped because they stand in the URL's authority: an unescaped
    // "@" in a password would be read as the start of the host. "a@b" is sent as "a%40b".
    const std::string url = "http://" + Http::urlEscape(server.apiUsername) + ":" +
                            Http::urlEscape(server.apiPassword) + "@127.0.0.1:" + std::to_string(server.apiPort) +
                            "/api/alias/add_recording_push";
    const auto response = Http::post(url, body, "application/json", "", 5,
                                     [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC); });
    if (response->curlCode != CURLE_OK || response->status != 200) {
        const std::string failure =
            "Recording push registration failed: status " + std::to_string(response->status) + " " + response->body;
        Logger::log(failure, Logger::Error);
        return fail(failure);
    }
    return {};
}

Result<void> push(const MediaServerSettings& server, const std::string& input, bool audioOnly, const std::string& alias,
                  std::chrono::milliseconds limit) {
    // No mux delay: ffmpeg would otherwise pack up to 0.7 s of audio frames
    // into one RTP packet, and the recorded block ends where the last packet
    // starts, so the clip's duration would come out short by that much.
    std::vector<std::string> argv = {ffmpeg(), "-nostdin",       "-hide_banner", "-loglevel", "error", "-i",
                                     input,    "-codec",         "copy",         "-rtsp_transport", "tcp", "-f",
                                     "rtsp", "-muxdelay", "0"};
    // ffmpeg applies an output option to the output named after it, so this has to be added before
    // the URL.
    if (audioOnly)
        argv.push_back("-vn");
    argv.push_back("rtsp://127.0.0.1:" + std::to_string(server.rtspPort) + "/" + alias);
    return run(argv, "Clip push", limit);
}

Result<void> generateSilence(const std::string& sampleRate, const std::string& channels, const std::string& output,
                             std::chrono::milliseconds limit) {
    // The silent source has no end of its own, so "-t" bounds the file. With "48000" and "stereo"
    // the source reads "anullsrc=r=48000:cl=stereo". The format is named, so it does not depend on
    // the extension of `output`.
    return run({ffmpeg(), "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                "anullsrc=r=" + sampleRate + ":cl=" + channels, "-t", "5", "-acodec", "aac", "-f", "matroska", output},
               "Silence generation", limit);
}

// Each call needs its endStop: a missing one would refuse tools for the rest of the process.
void beginStop() {
    ++stoppingServers;
}

void endStop() {
    --stoppingServers;
}

} // namespace ClipPush
