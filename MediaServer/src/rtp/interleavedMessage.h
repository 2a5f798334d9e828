#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtp/mediaType.h"

class AudioPacket;

// One RTSP interleaved frame ('$', channel, 16-bit length, RTP or RTCP
// packet) with the fields that the rest of the server needs, parsed once
// where the bytes enter. A parsed message points into the reader's buffer
// and is valid only during the synchronous delivery; copies (and built
// messages) own their bytes. Setters patch the frame in place, so a
// consumer that rewrites works on its own copy.
class InterleavedMessage {
public:
    struct NalUnit {
        uint32_t offset; // from the start of the frame
        uint32_t length;
    };
    struct AccessUnit {
        uint32_t offset; // from the start of the frame
        uint32_t size;
    };

    enum ParseResult : int { ParseOk = 0, ParseNeedMore = 1, ParseInvalid = 2 };

    InterleavedMessage() = default;
    InterleavedMessage(const InterleavedMessage& other);
    InterleavedMessage& operator=(const InterleavedMessage& other);
    InterleavedMessage(InterleavedMessage&& other) noexcept = default;
    InterleavedMessage& operator=(InterleavedMessage&& other) noexcept = default;
    ~InterleavedMessage() = default;

    // 0: one frame parsed, position advanced past it; 1: more bytes needed,
    // position unchanged; 2: invalid (logged). On an analysis failure the
    // position is past the frame, so the reader can skip it. The bytes must
    // stay alive and unchanged while the message is used; they are written
    // only by the setters.
    int Parse(size_t& position, const char* bytes, size_t length, uint8_t videoChannel, uint8_t audioChannel,
              uint32_t lastVideoTimestamp, uint32_t lastAudioTimestamp);

    // Each returns an error text, empty when the packet is valid.
    std::string Analyze(uint8_t videoChannel, uint8_t audioChannel, uint32_t lastVideoTimestamp,
                        uint32_t lastAudioTimestamp);
    std::string AnalyzeRtcp();
    std::string AnalyzeVideo(uint32_t payloadOffset, uint32_t payloadLength, uint32_t lastTimestamp);
    std::string AnalyzeAudio(uint32_t payloadOffset, uint32_t payloadLength, uint32_t lastTimestamp);

    // AAC RTP packet in the RFC 3640 high-bit-rate form, one AU per frame.
    static std::shared_ptr<InterleavedMessage>
    CreateAacMessage(const std::vector<std::shared_ptr<AudioPacket>>& frames, uint32_t payloadBytes,
                     uint8_t videoChannel, uint8_t audioChannel, uint32_t payloadType, uint32_t csrcCount,
                     uint32_t ssrc, uint32_t timestamp);
    // RTCP sender report without report blocks; channel is the RTCP channel.
    static std::shared_ptr<InterleavedMessage> CreateSenderReport(uint8_t channel, uint32_t ssrc, uint64_t timeUs,
                                                                  uint32_t rtpTimestamp, uint8_t videoChannel,
                                                                  uint8_t audioChannel);
    // The sender report `report` moved along its own NTP-RTP mapping to
    // rtpTimestamp (a modular difference, so across a wrap too); channel is
    // the RTCP channel.
    static std::shared_ptr<InterleavedMessage> MoveSenderReport(const InterleavedMessage& report, uint32_t rtpTimestamp,
                                                                uint32_t clockRate, uint8_t channel,
                                                                uint8_t videoChannel, uint8_t audioChannel);

    const uint8_t* GetData() const { return data; }
    uint32_t GetSize() const { return size; }
    const std::vector<NalUnit>& GetNalUnits() const { return nalUnits; }
    const std::vector<AccessUnit>& GetAccessUnits() const { return accessUnits; }
    uint8_t GetChannel() const { return channel; }
    uint32_t GetCsrcCount() const { return csrcCount; }
    uint32_t GetSequenceNumber() const { return sequenceNumber; }
    uint32_t GetPayloadType() const { return payloadType; }
    uint32_t GetMarker() const { return marker; }
    uint32_t GetTimestamp() const { return timestamp; }
    uint32_t GetSsrc() const { return ssrc; }
    static uint32_t GetHeaderSize() { return 4; }
    // Fixed header and CSRC list; a header extension, when present, follows.
    uint32_t GetRtpHeaderSize() const { return (csrcCount + 3) * 4; }
    // The media payload proper: after the CSRC list and any header
    // extension, without padding. Offset from the start of the frame.
    uint32_t GetPayloadOffset() const { return payloadOffset; }
    uint32_t GetPayloadSize() const { return payloadSize; }
    int64_t GetNtpTime() const { return ntpTime; }
    bool IsRtp() const { return isRtp; }
    bool IsVideo() const { return isRtp && mediaType == MediaTypeVideo; }
    bool IsAudio() const { return isRtp && mediaType == MediaTypeAudio; }
    bool IsRtcp() const { return isRtcp; }
    bool IsRtcpVideo() const { return isRtcp && mediaType == MediaTypeVideo; }
    bool IsRtcpAudio() const { return isRtcp && mediaType == MediaTypeAudio; }
    // An RTCP packet from which a sender report (time, RTP timestamp and
    // sender SSRC) was read.
    bool IsSenderReport() const { return senderReport; }
    bool IsNalStart() const { return nalStart; }
    bool IsNalEnd() const { return nalEnd; }
    bool IsKeyFrame() const { return keyFrame; }
    bool IsRtcpBye() const { return rtcpBye; }
    uint32_t GetMediaType() const { return mediaType; }
    // 0 video, 1 audio; throws RuntimeError for anything else.
    int GetChannelIndex() const;
    bool IsNewFrame() const { return newFrame; }
    bool IsFrameEnd() const { return frameEnd; }

    // Each does nothing on an empty message. No re-analysis.
    void SetChannel(uint8_t value);
    // Only shrinks or confirms the frame: a size beyond its bytes is ignored.
    void SetSize(uint32_t value);
    void SetSequenceNumber(uint16_t value);
    void SetPayloadType(uint32_t value);
    void SetSsrc(uint32_t value);
    void SetTimestamp(uint32_t value);

private:
    void ResetAnalysis();
    void Allocate(uint32_t frameSize);

    uint8_t* data = nullptr;
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> buffer;
    std::vector<NalUnit> nalUnits;
    std::vector<AccessUnit> accessUnits;
    uint8_t channel = 0;
    uint32_t csrcCount = 0;
    uint32_t marker = 0;
    uint32_t payloadType = 0;
    uint32_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    int64_t ntpTime = 0;
    uint32_t mediaType = MediaTypeNone;
    uint32_t payloadOffset = 0;
    uint32_t payloadSize = 0;
    bool isRtp = false;
    bool isRtcp = false;
    bool nalStart = true;
    bool nalEnd = true;
    bool keyFrame = false;
    bool rtcpBye = false;
    bool newFrame = false;
    bool frameEnd = false;
    bool senderReport = false;
};
