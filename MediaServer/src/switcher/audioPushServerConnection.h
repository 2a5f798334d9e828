#pragma once

#include "avProcessing/audioProcessing.h"
#include "communication/carriedServerConnection.h"

#include <memory>
#include <string>

#include <event2/util.h>
#include <rapidjson/document.h>

class Connection;
class Timer;

// Audio that a WebSocket client (sub-protocol "audio-push") pushes into a
// switcher's output mix. The client names a switcher-audio-push alias,
// announces its format ("AUDIO_FORMAT"), may set the mixing levels
// ("AUDIO_LEVEL") and sends the audio as binary messages. Nothing goes back.
// Loop thread only.
class AudioPushServerConnection : public CarriedServerConnection,
                                  public std::enable_shared_from_this<AudioPushServerConnection> {
public:
    // A client silent for this long is closed (tests shorten it).
    static timeval inactivityTimeout;

    explicit AudioPushServerConnection(const std::string& name);
    ~AudioPushServerConnection() override;

    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

    void close(const std::string& reason);

    // The format of an "AUDIO_FORMAT" object; null when a member is missing,
    // of the wrong type, or a value the audio chain cannot take.
    static std::shared_ptr<AudioProcessing::AudioPushInfo> parseAudioFormat(const rapidjson::Value& object);

    // Waiting for its alias; pushing into a switcher.
    enum State { StateUnattached = 0, StatePushing = 1 };

    State getState() const { return state; }
    std::shared_ptr<AudioProcessing::AudioPushInfo> getPushInfo() const { return pushInfo; }
    float getMasterLevel() const { return masterLevel; }
    float getPushLevel() const { return pushLevel; }

protected:
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;

private:
    std::string prefix() const;
    bool connectToSwitcher(const std::string& aliasName);
    void handleControl(const std::string& type, const rapidjson::Value& object);
    void handleAudio(const MessageContainer& message);
    void onTimeout();

    State state = StateUnattached;
    std::weak_ptr<Connection> source;
    std::unique_ptr<Timer> inactivityTimer;
    std::shared_ptr<AudioProcessing::AudioPushInfo> pushInfo;
    float masterLevel = 1.0f;
    float pushLevel = 1.0f;
};
