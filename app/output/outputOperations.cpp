// What other components ask of the output: the playlist and output
// operations of the web API and the handlers of the media server's
// notifications.
#include "output/output.h"

#include "output/msCommunicator.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"

#include <stdexcept>

namespace {

// Length of a one-time alias: as long as a SHA-256 digest in hexadecimal.
constexpr int kAliasLength = 64;
constexpr uint32_t kAliasTimeoutSeconds = 300;
const std::string kPlayerWebSocket = "ws://127.0.0.1/local/kestrova/video";

std::string streamAvailable(const std::string& streamName, bool state) {
    return R"({"type":"StreamAvailable","stream_name":")" + Utils::jsonEscape(streamName) +
           R"(","state":)" + (state ? "true" : "false") + "}";
}

} // namespace

Failure Output::failed(const std::string& what) const {
    Logger::log(name + " - " + what, Logger::Error);
    return fail(what);
}

// The playlist operations take the version to send under the mutex and
// send it without: a media server that does not answer holds up only the
// caller, never the lock.
Result<std::string> Output::playlistSwitch(const std::string& id) {
    std::optional<Playlist> playlist;
    {
        std::lock_guard lock(mutex);
        updatePlaylists();
        // A playlist that left the configuration is not found any more.
        removeUnusedPlaylists();
        const auto found = playlists.find(id);
        if (found == playlists.end() || found->second.empty())
            return fail("Playlist " + id + " not found");
        playlist = found->second.back();
    }
    try {
        communicator->playlistSwitch(*playlist);
        return std::string();
    } catch (const std::runtime_error& error) {
        return failed(error.what());
    }
}

Result<std::string> Output::playlistQueuePush(const std::string& id) {
    std::optional<Playlist> playlist;
    {
        std::lock_guard lock(mutex);
        // No prune: a queued playlist stays pushable until the table is next pruned.
        updatePlaylists();
        const auto found = playlists.find(id);
        if (found == playlists.end() || found->second.empty())
            return fail("Playlist " + id + " not found");
        playlist = found->second.back();
    }
    try {
        communicator->playlistQueuePush(*playlist);
        return std::string();
    } catch (const std::runtime_error& error) {
        return failed(error.what());
    }
}

Result<std::string> Output::playlistQueueClear() {
    {
        std::lock_guard lock(mutex);
        updatePlaylists();
        removeUnusedPlaylists();
    }
    try {
        communicator->playlistQueueClear();
        return std::string();
    } catch (const std::runtime_error& error) {
        return failed(error.what());
    }
}

// The client is fixed after construction and thread-safe: no lock.
Result<std::string> Output::playlistQueueList() {
    try {
        const std::string body = communicator->playlistQueueList();
        if (auto data = playlistQueueListData(body))
            return std::move(*data);
        static const std::string invalid =
            "invalid media server response: Missing attribute, invalid type or JSON parse error";
        Logger::log(name + " - " + invalid, Logger::Error);
        return fail("Cannot list playlist queue - " + invalid);
    } catch (const std::runtime_error& error) {
        return failed(error.what());
    }
}

Result<std::string> Output::playlistQueuePlayNext() {
    try {
        communicator->playlistQueuePlayNext();
        return std::string();
    } catch (const std::runtime_error& error) {
        return failed(error.what());
    }
}

Result<std::string> Output::aliasInfo(bool audioPush) {
    // The alias grants playback (or an audio push) to whoever holds it, so it
    // comes from the kernel's random source, not from guessable values.
    const std::string alias = Utils::randomHex(kAliasLength);
    if (alias.size() != static_cast<std::size_t>(kAliasLength))
        return failed("Cannot make an alias name: no random source");
    try {
        if (audioPush)
            communicator->addSwitcherPushAudioAlias(alias, kAliasTimeoutSeconds, false);
        else
            communicator->addSwitcherAlias(alias, kAliasTimeoutSeconds, false);
    } catch (const std::runtime_error& error) {
        return failed(error.what());
    }
    const std::string initialMessage = R"({"type":"ALIAS_NAME", "data": ")" + alias + "\"}";
    std::string data = "{";
    if (!audioPush)
        data += R"("rtsp_url": "rtsp://127.0.0.1:)" + std::to_string(server.rtspPort) + "/" +
                alias + "\",";
    data += R"("ws": ")" + kPlayerWebSocket + R"(","ws_initial_message": ")" + Utils::jsonEscape(initialMessage) +
            "\"}";
    return data;
}

Result<std::string> Output::getOutputInfo() {
    return aliasInfo(false);
}

Result<std::string> Output::getAudioPushInfo() {
    return aliasInfo(true);
}

void Output::onInStreamStart(const std::string& streamName, unsigned width, unsigned height,
                             const std::string& profile, int sampleRate, int channelCount) {
    bool compatible = false;
    {
        std::lock_guard lock(mutex);
        if (!streams)
            return;
        const auto found = streams->find(streamName);
        // Streams are added only after settings became current; without them
        // there is nothing to compare against.
        if (found == streams->end() || !settings)
            return;
        const std::string& channel = found->second.channel;
        const bool videoExpected = channel == "av" || channel == "video";
        const bool audioExpected = channel == "av" || channel == "audio";
        const bool videoPresent = !profile.empty() && width != 0 && height != 0;
        const bool videoMismatch = settings->resolution != std::to_string(width) + "x" + std::to_string(height) ||
                                   settings->h264Profile != profile;
        const bool audioPresent = sampleRate != 0 && channelCount != 0;
        const bool audioMismatch = sampleRate != settings->sampleRate || channelCount != settings->channelCount;
        // A medium the channel does not ask for must be absent too.
        const bool videoWrong = videoExpected ? videoMismatch || !videoPresent : videoPresent;
        const bool audioWrong = audioExpected ? audioMismatch || !audioPresent : audioPresent;
        compatible = !videoWrong && !audioWrong;
    }
    if (!compatible) {
        Logger::log(name + " - incompatible stream found and restarted, stream name: " + streamName,
                    Logger::Warning);
        // Without the mutex: the request may wait for the media server. The
        // next pass adds it again with the URL of the current settings.
        removeStream(streamName);
        return;
    }
    if (events)
        events->publish("StreamAvailable", streamName, streamAvailable(streamName, true));
}

void Output::onInStreamStop(const std::string& streamName) {
    std::lock_guard lock(mutex);
    if (!streams)
        return;
    if (!events)
        return;
    if (streams->count(streamName) != 0)
        events->publish("StreamAvailable", streamName, streamAvailable(streamName, false));
    else
        events->withdraw(streamName);
}

void Output::onStreamSwitch(const std::string& serverName, int index) {
    {
        std::lock_guard lock(mutex);
        streamSwitched(serverName, index);
    }
    // A tracker that stopped is joined without the mutex.
    releaseRetiredTrackers();
}

void Output::streamSwitched(const std::string& serverName, int index) {
    const auto playlist = findPlaylist(serverName);
    if (!playlist || index < 0 || static_cast<std::size_t>(index) >= playlist->getItems().size()) {
        stopTracker();
        return;
    }
    const PlaylistItem item = playlist->getItems()[static_cast<std::size_t>(index)];
    const PlaylistStream& video = *item.getVideo();
    const PlaylistStream& audio = *item.getAudio();
    if (video.getType() == PlaylistStream::kTracker || audio.getType() == PlaylistStream::kTracker) {
        startTracker(video.getType() == PlaylistStream::kTracker ? video.getName() : audio.getName());
        return;
    }
    if (video.getType() == PlaylistStream::kLive) {
        // The name is the more specific choice when both are given.
        if (!item.getPtzPresetPosName().empty())
            ptzGotoPresetName(video.getName(), item.getPtzPresetPosName());
        else if (item.getPtzPresetPosNo() != 0)
            ptzGotoPresetNo(video.getName(), item.getPtzPresetPosNo());
    }
    stopTracker();
}
