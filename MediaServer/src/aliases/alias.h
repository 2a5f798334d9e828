#pragma once

#include "aliases/playbackSpeed.h"
#include "aliases/recordingItem.h"
#include "recording/mipLevel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AliasFactory;
class Timer;

// Kinds of alias; the values are those of the control API.
enum AliasType : int {
    AliasTypeLive = 0,
    AliasTypeLiveRtsp = 1,
    AliasTypeRecording = 2,
    AliasTypeRecordingPush = 3,
    AliasTypeSwitcher = 4,
    AliasTypeSwitcherAudioPush = 5,
};

// "live", "live_rtsp", "recording", "recording_push", "switcher",
// "switcher_audio_push"; "unknown" for any other value.
std::string aliasTypeToString(int type);

// A named entry point through which a client reaches a stream. Made by the
// AliasFactory; held by the factory while the name is valid and by every
// connection that resolved it. Loop thread only.
class Alias {
public:
    explicit Alias(int type);
    ~Alias();

    Alias(const Alias&) = delete;
    Alias& operator=(const Alias&) = delete;

    // The text form for logs.
    std::string toString() const;
    // The JSON object of the alias list.
    std::string toJson() const;

    int type;
    std::string name;
    unsigned timeout = 30; // seconds, 0 = never expires
    bool persistent = false;
    std::string streamName; // live stream, pushed stream or switcher name
    std::string userId;
    bool ownsStream = false;
    bool buffer = true;
    std::string rtspUrl;
    std::string protocol;
    std::string proxyAddress;
    int proxyPort = 80;
    std::string channel;
    std::string recordingName;
    std::vector<RecordingItem> recordings;
    PlaybackSpeed playbackSpeed;
    unsigned spf = 0;
    double speed = 1.0;
    bool sendNotification = false;
    std::string userData;
    int64_t recordingStartTime = -1;
    std::vector<MipLevel> mipLevels;
    std::unique_ptr<Timer> timer; // pending expiry
    AliasFactory* factory = nullptr;
};
