#pragma once

#include "rtp/mediaType.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A session description with answers parsed on first use and cached.
// Channel 1 is the first "m=video" section, 2 the first "m=audio" section;
// every per-medium look-up stays inside its own section.
class Sdp {
public:
    struct SampleInfo {
        uint32_t clockRate = 0;
        // Audio channels; an audio rtpmap without the item means one.
        uint32_t channelCount = 0;
        bool operator==(const SampleInfo& other) const = default;
    };
    struct ChannelCache {
        bool controlParsed = false;
        std::string control;
        bool payloadTypeParsed = false;
        std::string payloadType;
        bool sampleInfoParsed = false;
        SampleInfo sampleInfo;
    };
    struct ProfileLevelId {
        uint32_t profileIdc = 0;
        uint32_t constraintFlags = 0;
        uint32_t levelIdc = 0;
        bool operator==(const ProfileLevelId& other) const = default;
    };
    struct Resolution {
        int32_t width = 0;
        int32_t height = 0;
        bool operator==(const Resolution& other) const = default;
    };
    struct StreamInfo {
        std::string type;
        Resolution resolution;
        SampleInfo sampleInfo;
        ProfileLevelId profileLevelId;
    };

    explicit Sdp(std::string text);

    const std::string& GetText() const { return text; }
    bool HasChannel(int channel);
    const std::string& GetControl(int channel);
    // The session-level "a=control" (before the first media line); "" when
    // there is none.
    std::string GetSessionControl() const;
    std::string GetChannelControlPart(int channel) const;
    const std::string& GetPayloadType(int channel);
    const SampleInfo& GetSampleInfo(int channel);

    void SetControl(int channel, const std::string& value);
    void SetRange(const std::string& value);
    void SetAudioProfileLevelId(int value);
    void KeepChannels(int mask);

    std::vector<StreamInfo> GetStreamInfoList();
    std::string GetStreamListJson();

    int GetPacketizationMode();
    ProfileLevelId GetProfileLevelId();
    const std::string& GetSpropParameterSets();
    const std::string& GetSps();
    const std::string& GetPps();
    Resolution GetResolution();
    int GetAudioProfileLevelId();
    int GetAudioObjectType();
    int GetAacBitrate();
    // MPEG-4 AudioSpecificConfig of the audio section: two bytes, or five
    // when the clock rate is not in the frequency table and is written out.
    std::vector<uint8_t> GetAudioSpecificConfig();

private:
    ChannelCache& CacheOf(int channel, const char* what);
    void ResetCaches();

    std::string text;
    ChannelCache video;
    ChannelCache audio;
    int32_t packetizationMode = -1;
    ProfileLevelId profileLevelId;
    std::string spropParameterSets;
    std::string sps;
    std::string pps;
    Resolution resolution;
    int32_t audioProfileLevelId = -1;
    int32_t audioObjectType = -1;
    int32_t aacBitrate = -1;
};

// One RTSP session: its description, session id, SSRCs and channels.
class RtspSessionInfo {
public:
    RtspSessionInfo() = default;
    RtspSessionInfo(const RtspSessionInfo& other);
    RtspSessionInfo& operator=(const RtspSessionInfo& other);
    RtspSessionInfo(RtspSessionInfo&&) noexcept = default;
    RtspSessionInfo& operator=(RtspSessionInfo&&) noexcept = default;

    std::unique_ptr<Sdp>& GetSdp() { return sdp; }
    const std::unique_ptr<Sdp>& GetSdp() const { return sdp; }
    void SetSdp(Sdp* value) { sdp.reset(value); }
    void SetSdp(std::unique_ptr<Sdp> value) { sdp = std::move(value); }
    const std::string& GetSession() const { return session; }
    void SetSession(const std::string& value) { session = value; }
    const std::string& GetVideoSsrc() const { return videoSsrc; }
    void SetVideoSsrc(const std::string& value) { videoSsrc = value; }
    const std::string& GetAudioSsrc() const { return audioSsrc; }
    void SetAudioSsrc(const std::string& value) { audioSsrc = value; }
    uint8_t GetVideoChannel() const { return videoChannel; }
    void SetVideoChannel(uint8_t value) { videoChannel = value; }
    uint8_t GetAudioChannel() const { return audioChannel; }
    void SetAudioChannel(uint8_t value) { audioChannel = value; }

private:
    std::unique_ptr<Sdp> sdp;
    std::string session;
    std::string videoSsrc;
    std::string audioSsrc;
    uint8_t videoChannel = 0;
    uint8_t audioChannel = 2;
};

// Whether the switcher may cut from one source to the other without a new
// output description. A missing description is never compatible.
bool CheckVideoCompatibility(const std::unique_ptr<Sdp>& a, const std::unique_ptr<Sdp>& b);
bool CheckAudioCompatibility(const std::unique_ptr<Sdp>& a, const std::unique_ptr<Sdp>& b);
bool CheckCompatibility(const std::unique_ptr<Sdp>& a, const std::unique_ptr<Sdp>& b);

std::string streamInfoToJson(const Sdp::StreamInfo& info);
// "baseline" 66, "main" 77, "high" 100, else "unknown".
std::string h264ProfileToString(const Sdp::ProfileLevelId& profileLevelId);
// level_idc with a "." after its first digit when longer than one digit.
std::string h264LevelToString(const Sdp::ProfileLevelId& profileLevelId);
// Index 0-11 of the MPEG-4 Audio sampling frequency table; -1 otherwise.
int samplingFrequencyIndex(int rate);
