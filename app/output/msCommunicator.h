#pragma once

#include "output/playlist.h"
#include "runtime/msProcessSettings.h"

#include <cstdint>
#include <stdexcept>
#include <string>

// The application's client of the media server's control API for one
// switcher. Every operation is one synchronous request over loopback that
// succeeds only with HTTP status 200; anything else throws
// std::runtime_error naming the operation, with the server's reply.
// No state changes after construction: safe to call from several threads.
class MsCommunicator {
public:
    // The media server answered and refused the request (any status but 200);
    // a transfer that failed throws a plain std::runtime_error.
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    static constexpr int32_t kTimeoutSeconds = 5;

    // Address, port and credentials come from the media server settings.
    MsCommunicator(const std::string& switcherName, const MediaServerSettings& settings);

    void clearAll() const;
    // The reply bodies, unchanged.
    std::string getStreamList() const;
    std::string getSwitcherList() const;
    std::string getAliasList() const;

    void addStream(const std::string& rtspUrl, const std::string& streamName, const std::string& channel) const;
    void removeStream(const std::string& streamName) const;

    void addSwitcher() const;
    void removeSwitcher() const;
    void setMasterAudio(const std::string& type, const std::string& streamName,
                        const std::string& recordingFilePath) const;
    void setSecondaryAudio(const std::string& type, const std::string& streamName,
                           const std::string& recordingFilePath, float secondaryAudioLevel,
                           float masterAudioLevel) const;

    void playlistSwitch(const Playlist& playlist) const;
    void playlistQueuePush(const Playlist& playlist) const;
    void playlistQueueClear() const;
    void playlistQueuePlayNext() const;
    std::string playlistQueueList() const;
    void automationSwitchStream(const std::string& automationName, const PlaylistItem& item) const;

    void addSwitcherAlias(const std::string& aliasName, uint32_t timeoutSeconds, bool persistent) const;
    void addSwitcherPushAudioAlias(const std::string& aliasName, uint32_t timeoutSeconds, bool persistent) const;
    void removeAlias(const std::string& aliasName) const;

    const std::string& getSwitcherName() const { return switcherName; }

private:
    // Returns the reply body on status 200, else throws errorPrefix + reply.
    std::string get(const std::string& route, const std::string& errorPrefix) const;
    std::string post(const std::string& route, const std::string& body, const std::string& errorPrefix) const;

    const std::string switcherName;
    // With the credentials percent-encoded, so no character of theirs can
    // move the request to another host or path.
    const std::string baseUrl;
    const int32_t timeoutSeconds = kTimeoutSeconds;
};
