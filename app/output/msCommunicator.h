#pragma once

#include "output/playlist.h"
#include "runtime/msProcessSettings.h"
#include "runtime/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// The application's client of the media server's control API for one
// switcher. Every operation is one synchronous request over loopback that
// succeeds only with HTTP status 200; anything else fails with a text naming
// the operation, with the server's reply. The failure's code is the status
// the server refused with, 0 when the transfer failed after the request went
// out, kNotSent when it never went out (see refused, mayHaveBeenTaken).
// No state changes after construction: safe to call from several threads.
class MsCommunicator {
public:
    static constexpr int32_t kTimeoutSeconds = 5;
    // The code of a request that never reached the server: the server this
    // application runs is not up, or no connection could be made.
    static constexpr int kNotSent = -1;

    // Whether a failed operation was refused by a server that answered,
    // rather than lost in a transfer that failed or never sent.
    template <typename T> static bool refused(const Result<T>& result) { return result.code() > 0; }
    // Whether the server may have carried out the operation: it did, or its
    // request went out and no answer came back (the server may have taken
    // it). One refused, or never sent, changed nothing.
    template <typename T> static bool mayHaveBeenTaken(const Result<T>& result) {
        return result.ok() || result.code() == 0;
    }

    // Address, port and credentials come from the media server settings.
    MsCommunicator(const std::string& switcherName, const MediaServerSettings& settings);
    // The same client whose requests give up after `budget` (at most the
    // usual time-out): a caller that already waited spends only the rest.
    MsCommunicator within(std::chrono::milliseconds budget) const;
    // The same client whose requests end within a second of `stop` being
    // set (at once when it is set before they start); `stop` outlives it.
    MsCommunicator endingWhen(const std::atomic<bool>& stop) const;

    Result<void> clearAll() const;
    // The reply bodies, unchanged.
    Result<std::string> getStreamList() const;
    Result<std::string> getSwitcherList() const;
    Result<std::string> getAliasList() const;

    Result<void> addStream(const std::string& rtspUrl, const std::string& streamName, const std::string& channel) const;
    Result<void> removeStream(const std::string& streamName) const;

    Result<void> addSwitcher() const;
    Result<void> removeSwitcher() const;
    Result<void> setMasterAudio(const std::string& type, const std::string& streamName,
                                const std::string& recordingFilePath) const;
    Result<void> setSecondaryAudio(const std::string& type, const std::string& streamName,
                                   const std::string& recordingFilePath, float secondaryAudioLevel,
                                   float masterAudioLevel) const;

    Result<void> playlistSwitch(const Playlist& playlist) const;
    Result<void> playlistQueuePush(const Playlist& playlist) const;
    Result<void> playlistQueueClear() const;
    Result<void> playlistQueuePlayNext() const;
    Result<std::string> playlistQueueList() const;
    Result<void> automationSwitchStream(const std::string& automationName, const PlaylistItem& item) const;

    Result<void> addSwitcherAlias(const std::string& aliasName, uint32_t timeoutSeconds, bool persistent) const;
    Result<void> addSwitcherPushAudioAlias(const std::string& aliasName, uint32_t timeoutSeconds,
                                           bool persistent) const;
    Result<void> removeAlias(const std::string& aliasName) const;

    const std::string& getSwitcherName() const { return switcherName; }

private:
    // The reply body on status 200, else a failure of errorPrefix + reply.
    Result<std::string> get(const std::string& route, const std::string& errorPrefix) const;
    Result<std::string> post(const std::string& route, const std::string& body, const std::string& errorPrefix) const;

    const std::string switcherName;
    // With the credentials percent-encoded, so no character of theirs can
    // move the request to another host or path.
    const std::string baseUrl;
    const int apiPort;
    long timeoutMs = kTimeoutSeconds * 1000L;
    const std::atomic<bool>* stop = nullptr;
};
