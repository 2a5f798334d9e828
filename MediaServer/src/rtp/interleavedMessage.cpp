/*
 * Parses and builds RTP and RTCP packets in RTSP interleaved framing: a '$' byte, a channel byte,
 * a 16-bit length, then the packet. Parse finds a frame in a receive buffer, and Analyze
 * classifies it by channel and fills the members from H.264 video, AAC audio or RTCP content. The
 * Create functions write a frame into storage of their own and run Analyze over it, so built and
 * received messages expose the same fields. The setters change a member and its bytes in the frame
 * together.
 */
#include "rtp/interleavedMessage.h"

#include "rtp/audioPacket.h"
#include "rtp/mediaType.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"

#include <cstring>

namespace {

constexpr uint8_t kInterleavedMagic = '$';
constexpr uint32_t kInterleavedHeaderSize = 4;
constexpr uint32_t kRtpFixedHeaderSize = 12;
// The 16-bit length leaves out the 4 header bytes, so a whole frame may reach 65539 bytes.
constexpr uint32_t kMaxFrameSize = 0xFFFF + kInterleavedHeaderSize;
// NTP seconds at 1970-01-01 00:00 UTC.
constexpr uint64_t kNtpUnixOffset = 2208988800ULL;

constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpBye = 203;
// Header 4, SSRC 4 and sender information 20 bytes, without report blocks.
constexpr uint32_t kSenderReportSize = 28;

// H.264 NAL unit types. The last two are RTP packings: 24 joins several units in one packet, 28
// carries a fragment of one unit.
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalFuA = 28;

// Sequence numbers of the AAC packets this process builds itself.
uint32_t aacSequenceCounter = 1;

// These helpers use network byte order and go byte by byte, so the pointer needs no alignment.
inline uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t readU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void writeU16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void writeU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// An IDR slice whose first_mb_in_slice is 0 (its ue(v) code is the single
// bit 1) opens a new picture, whatever the timestamp of the packets before
// it: cameras send an access unit delimiter, SEI or a STAP-A of parameter
// sets with the same timestamp ahead of the slice.
inline bool opensPicture(const uint8_t* sliceHeader, uint32_t available) {
    return available > 0 && (sliceHeader[0] & 0x80) != 0;
}

} // namespace

// The bytes go into storage of the copy's own, even when the source points into a reader's buffer.
// Unit positions are offsets from data, not pointers, so the copied lists fit the new storage.
InterleavedMessage::InterleavedMessage(const InterleavedMessage& other)
    : nalUnits(other.nalUnits), accessUnits(other.accessUnits), channel(other.channel), csrcCount(other.csrcCount),
      marker(other.marker), payloadType(other.payloadType), sequenceNumber(other.sequenceNumber),
      timestamp(other.timestamp), ssrc(other.ssrc), ntpTime(other.ntpTime), mediaType(other.mediaType),
      payloadOffset(other.payloadOffset), payloadSize(other.payloadSize), isRtp(other.isRtp), isRtcp(other.isRtcp),
      nalStart(other.nalStart), nalEnd(other.nalEnd), keyFrame(other.keyFrame), rtcpBye(other.rtcpBye),
      newFrame(other.newFrame), frameEnd(other.frameEnd), senderReport(other.senderReport) {
    if (other.size && other.data) {
        Allocate(other.size);
        std::memcpy(data, other.data, other.size);
    }
}

InterleavedMessage& InterleavedMessage::operator=(const InterleavedMessage& other) {
    if (this != &other) {
        // The copy is made first, so a failed allocation leaves this message unchanged.
        InterleavedMessage copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Replaces earlier storage. The size set here is the upper limit for SetSize, which can only
// shrink a frame.
void InterleavedMessage::Allocate(uint32_t frameSize) {
    buffer = std::make_unique<uint8_t[]>(frameSize);
    data = buffer.get();
    size = frameSize;
}

// Takes one frame from position. ParseNeedMore and a wrong first byte leave position where it was;
// a frame that is complete but fails the analysis is stepped over, so the caller can go on behind
// it. A length field of 100 means 104 bytes in total.
int InterleavedMessage::Parse(size_t& position, const char* bytes, size_t length, uint8_t videoChannel,
                              uint8_t audioChannel, uint32_t lastVideoTimestamp, uint32_t lastAudioTimestamp) {
    if (!bytes || position > length || length - position < kInterleavedHeaderSize)
        return ParseNeedMore;
    const auto* frame = reinterpret_cast<const uint8_t*>(bytes) + position;
    // A size other than 0 means an earlier call read this header and then ran out of bytes, so the
    // same message can be passed again with the same position once more data is there.
    if (size == 0) {
        if (frame[0] != kInterleavedMagic) {
            LOG_WARNING("InterleavedMessage - invalid packet");
            return ParseInvalid;
        }
        channel = frame[1];
        size = readU16(frame + 2) + kInterleavedHeaderSize;
    }
    if (length - position < size)
        return ParseNeedMore;

    // Readers hand over their own (writable) receive buffer; the setters of
    // a consumer that did not copy the message write there.
    data = const_cast<uint8_t*>(frame);
    // The message now borrows the reader's memory, which must stay valid while the message is
    // used; copying the message gives it storage of its own.
    buffer.reset();
    position += size;

    std::string error = Analyze(videoChannel, audioChannel, lastVideoTimestamp, lastAudioTimestamp);
    if (!error.empty()) {
        LOG_WARNING("InterleavedMessage - analyze packet: " + error);
        return ParseInvalid;
    }
    return ParseOk;
}

void InterleavedMessage::ResetAnalysis() {
    nalUnits.clear();
    accessUnits.clear();
    csrcCount = marker = payloadType = sequenceNumber = timestamp = ssrc = 0;
    ntpTime = 0;
    mediaType = MediaTypeNone;
    payloadOffset = payloadSize = 0;
    isRtp = isRtcp = keyFrame = rtcpBye = newFrame = frameEnd = senderReport = false;
    // A unit counts as whole unless a fragment header says otherwise.
    nalStart = nalEnd = true;
}

// Returns an empty string on success, else the error text. A medium's RTP runs on its own channel
// and its RTCP on the next one up. The last timestamps tell a new frame from a further packet of
// the same one.
std::string InterleavedMessage::Analyze(uint8_t videoChannel, uint8_t audioChannel, uint32_t lastVideoTimestamp,
                                        uint32_t lastAudioTimestamp) {
    ResetAnalysis();
    if (!data || size < kInterleavedHeaderSize)
        return "not enough data";
    channel = data[1];

    if (channel == videoChannel || channel == audioChannel) {
        isRtp = true;
        if (size < kInterleavedHeaderSize + kRtpFixedHeaderSize)
            return "not enough data";
        const uint8_t* rtp = data + kInterleavedHeaderSize;
        // The first header word holds the flags, marker, payload type and sequence number:
        // 0x80E0002A reads as no CSRC, marker 1, type 96 and sequence number 42.
        const uint32_t first = readU32(rtp);
        csrcCount = (first >> 24) & 0x0F;
        marker = (first >> 23) & 0x01;
        payloadType = (first >> 16) & 0x7F;
        sequenceNumber = first & 0xFFFF;
        timestamp = readU32(rtp + 4);
        ssrc = readU32(rtp + 8);
        const bool hasPadding = (first & 0x20000000) != 0;
        const bool hasExtension = (first & 0x10000000) != 0;

        // With two CSRC entries the payload starts at 4 + 12 + 8 = 24.
        uint32_t payloadStart = kInterleavedHeaderSize + kRtpFixedHeaderSize + 4 * csrcCount;
        // The subtractions from size below are unsigned and would wrap if payloadStart were beyond
        // it.
        if (payloadStart > size)
            return "not enough data";
        if (hasExtension) {
            // Profile word and length in 32-bit words; the extension is skipped.
            if (size - payloadStart < 4)
                return "not enough data - invalid header extension";
            const uint32_t extensionBytes = 4 + 4 * static_cast<uint32_t>(readU16(data + payloadStart + 2));
            if (size - payloadStart < extensionBytes)
                return "not enough data - invalid header extension";
            payloadStart += extensionBytes;
        }
        uint32_t payloadEnd = size;
        if (hasPadding) {
            // The last byte counts the padding bytes, itself included.
            const uint32_t paddingBytes = payloadEnd > payloadStart ? data[payloadEnd - 1] : 0;
            // The counting byte is padding itself, so 0 is invalid. An empty payload ends here
            // too, as its count was set to 0 instead of being read from the header.
            if (paddingBytes == 0 || paddingBytes > payloadEnd - payloadStart)
                return "invalid padding";
            payloadEnd -= paddingBytes;
        }
        payloadOffset = payloadStart;
        payloadSize = payloadEnd - payloadStart;
        if (channel == videoChannel) {
            mediaType = MediaTypeVideo;
            return AnalyzeVideo(payloadOffset, payloadSize, lastVideoTimestamp);
        }
        mediaType = MediaTypeAudio;
        return AnalyzeAudio(payloadOffset, payloadSize, lastAudioTimestamp);
    }

    if (channel == videoChannel + 1 || channel == audioChannel + 1) {
        isRtcp = true;
        mediaType = channel == videoChannel + 1 ? MediaTypeVideo : MediaTypeAudio;
        return AnalyzeRtcp();
    }
    return "invalid channel found: " + std::to_string(channel);
}

// Walks the packets of a compound RTCP frame. If it holds several usable sender reports, the
// values of the last one remain.
std::string InterleavedMessage::AnalyzeRtcp() {
    uint32_t offset = kInterleavedHeaderSize;
    while (offset < size) {
        if (size - offset < 4)
            return "RTCP: not enough data - invalid packet length?";
        const uint8_t* packet = data + offset;
        const uint8_t packetType = packet[1];
        // The length field counts 32-bit words minus one, so 6 means 28 bytes. The result is at
        // least 4, which keeps the loop moving.
        const uint32_t packetSize = (static_cast<uint32_t>(readU16(packet + 2)) + 1) * 4;
        if (size - offset < packetSize)
            return "RTCP: not enough data - invalid packet length?";
        if (packetType == kRtcpSenderReport) {
            if (packetSize < kSenderReportSize)
                return "RTCP: invalid packet length";
            const uint64_t seconds = readU32(packet + 8);
            const uint64_t fraction = readU32(packet + 12);
            // A report dated before 1970, including an NTP time of 0, is skipped, because the
            // subtraction would wrap; senderReport then stays unset.
            if (seconds >= kNtpUnixOffset) {
                // The fraction counts 1/2^32 seconds: 0x80000000 becomes 500000 µs. The product of
                // a 32-bit value and 1000000 fits in 64 bits.
                ntpTime = static_cast<int64_t>(seconds * 1000000ULL + ((fraction * 1000000ULL) >> 32) -
                                               kNtpUnixOffset * 1000000ULL);
                timestamp = readU32(packet + 16);
                ssrc = readU32(packet + 4);
                senderReport = true;
            }
        } else if (packetType == kRtcpBye) {
            rtcpBye = true;
        }
        offset += packetSize;
    }
    return "";
}

// Lists the NAL units by their offset from data and sets the key frame and frame boundary flags.
// The payload may be a packet of several units, a fragment or a single unit, told apart by the low
// five bits of its first byte.
std::string InterleavedMessage::AnalyzeVideo(uint32_t offset, uint32_t length, uint32_t lastTimestamp) {
    if (length == 0 || offset > size || size - offset < length)
        return "video: not enough data";
    const uint8_t* payload = data + offset;
    const uint8_t type = payload[0] & 0x1F;
    bool idrStart = false;
    bool idrOpensPicture = false;

    if (type == kNalStapA) {
        if (length <= 2)
            return "video: not enough data";
        // Starts behind the packet's own header byte; a 16-bit size precedes each unit.
        uint32_t position = 1;
        while (length - position >= 2) {
            const uint32_t unitSize = readU16(payload + position);
            // A zero or overlong size ends the walk, and the units found so far are kept. The
            // check also holds position within length, so the unsigned differences cannot wrap.
            if (unitSize == 0 || length - position - 2 < unitSize)
                break;
            const uint32_t unit = position + 2;
            const uint8_t unitType = payload[unit] & 0x1F;
            // The first IDR slice in the packet decides, as a later one may belong to the same
            // picture.
            if (unitType == kNalIdr && !idrStart) {
                idrStart = true;
                idrOpensPicture = opensPicture(payload + unit + 1, unitSize - 1);
            }
            if (unitType != kNalSei && unitType != kNalSps && unitType != kNalPps)
                nalUnits.push_back({offset + unit, unitSize});
            position = unit + unitSize;
        }
    } else if (type == kNalFuA) {
        if (length <= 1)
            return "video: not enough data";
        // Bit 0x80 marks the first fragment, 0x40 the last, and the low five bits give the type of
        // the unit being split. The slice header follows this byte, but in the first fragment
        // only.
        const uint8_t fuHeader = payload[1];
        const bool start = (fuHeader & 0x80) != 0;
        if ((fuHeader & 0x1F) == kNalIdr && start) {
            idrStart = true;
            idrOpensPicture = opensPicture(payload + 2, length - 2);
        }
        if (!start)
            nalStart = false;
        if (!(fuHeader & 0x40))
            nalEnd = false;
        // Recorded from the fragment header on, so a user of the list still sees the start and end
        // bits.
        nalUnits.push_back({offset + 1, length - 1});
    } else {
        if (type == kNalIdr) {
            idrStart = true;
            idrOpensPicture = opensPicture(payload + 1, length - 1);
        } else if (type == kNalSei || type == kNalSps || type == kNalPps) {
            // A packet that holds just SEI or a parameter set stops counting as RTP, and its unit
            // is not listed. The frame flags below are still set for it.
            isRtp = false;
        }
        if (isRtp)
            nalUnits.push_back({offset, length});
    }

    if (timestamp == lastTimestamp) {
        // Later slices of a picture already flagged are not key frames again.
        keyFrame = idrStart && idrOpensPicture;
    } else {
        // After a change of timestamp any IDR start counts, even a slice that does not begin at
        // the first macroblock, so a picture whose first packet was lost is still flagged.
        keyFrame = idrStart;
        newFrame = true;
    }
    // The marker alone is not enough: a fragmented unit must also have reached its last fragment.
    frameEnd = nalEnd && marker == 1;
    return "";
}

// Reads the AU header section and lists the access units behind it by their offset from data.
// Sizes are checked against the payload as the walk goes on, so an error can leave the units
// before it in the list.
std::string InterleavedMessage::AnalyzeAudio(uint32_t offset, uint32_t length, uint32_t lastTimestamp) {
    if (length <= 1 || offset > size || size - offset < length)
        return "audio: not enough data";
    const uint8_t* payload = data + offset;
    // The section length is given in bits, with 16 bits per header: 32 means two headers, so the
    // first unit starts at byte 2 + 4 = 6.
    const uint32_t count = static_cast<uint32_t>(readU16(payload)) >> 4;
    uint32_t header = 2;
    uint32_t unit = 2 + 2 * count;
    for (uint32_t i = 0; i < count; ++i, header += 2) {
        if (header + 2 > length)
            return "audio: not enough data";
        // The upper 13 bits hold the size in bytes, the lower 3 an index that is dropped here.
        const uint32_t unitSize = static_cast<uint32_t>(readU16(payload + header)) >> 3;
        if (unit > length || length - unit < unitSize)
            return "audio: not enough data";
        accessUnits.push_back({offset + unit, unitSize});
        unit += unitSize;
    }
    if (timestamp != lastTimestamp)
        newFrame = true;
    // An audio packet counts as a complete frame, whatever its marker says.
    frameEnd = true;
    return "";
}

// Packs the given AAC frames into one RTP packet. Null and empty frames are skipped. If none is
// usable, the result is still a message, with an AU section of length 0. The packets are borrowed
// during the call and their bytes copied, so the message does not depend on them afterwards.
std::shared_ptr<InterleavedMessage>
InterleavedMessage::CreateAacMessage(const std::vector<std::shared_ptr<AudioPacket>>& frames, uint32_t,
                                     uint8_t videoChannel, uint8_t audioChannel, uint32_t payloadType, uint32_t,
                                     uint32_t ssrc, uint32_t timestamp) {
    // Frames that cannot be described (13-bit AU size) or that would overflow
    // the 16-bit frame length are left out rather than written corrupt.
    std::vector<const AVPacket*> usable;
    uint32_t payloadBytes = 0;
    for (const auto& frame : frames) {
        if (!frame || !frame->packet || frame->packet->size <= 0 || !frame->packet->data)
            continue;
        const auto frameSize = static_cast<uint32_t>(frame->packet->size);
        // The size the frame would have with this packet added: a first packet of 400 bytes gives
        // 4 + 12 + 2 + 2 + 400 = 420.
        const uint32_t grown =
            kInterleavedHeaderSize + kRtpFixedHeaderSize + 2 + 2 * (usable.size() + 1) + payloadBytes + frameSize;
        if (frameSize >= 8192 || grown > kMaxFrameSize) {
            LOG_WARNING("InterleavedMessage - AAC frame of " + std::to_string(frameSize) + " bytes left out");
            // Goes on instead of stopping, since a smaller packet later in the list may still fit.
            continue;
        }
        usable.push_back(frame->packet);
        payloadBytes += frameSize;
    }

    auto message = std::make_shared<InterleavedMessage>();
    const auto count = static_cast<uint32_t>(usable.size());
    const uint32_t frameSize = kInterleavedHeaderSize + kRtpFixedHeaderSize + 2 + 2 * count + payloadBytes;
    message->Allocate(frameSize);
    std::memset(message->data, 0, frameSize);
    message->data[0] = kInterleavedMagic;
    // Both setters do nothing while size is 0, so the allocation has to come first.
    message->SetChannel(audioChannel);
    message->SetSize(frameSize);

    // No CSRC identifiers are written, so the count written is 0: a count
    // without its list would make the AU section read as CSRCs.
    uint8_t* rtp = message->data + kInterleavedHeaderSize;
    rtp[0] = 0x80;
    // The marker bit is set on every packet built here.
    rtp[1] = static_cast<uint8_t>(0x80 | (payloadType & 0x7F));
    // Only the low 16 bits are written, so the number goes from 65535 back to 0.
    writeU16(rtp + 2, aacSequenceCounter++ & 0xFFFF);
    writeU32(rtp + 4, timestamp);
    writeU32(rtp + 8, ssrc);

    uint8_t* au = rtp + kRtpFixedHeaderSize;
    // In bits, as AnalyzeAudio expects: two packets give 32.
    writeU16(au, 16 * count);
    uint8_t* unitData = au + 2 + 2 * count;
    for (uint32_t i = 0; i < count; ++i) {
        const auto unitSize = static_cast<uint32_t>(usable[i]->size);
        // The shift leaves the three index bits at 0; a size of 400 is written as 3200.
        writeU16(au + 2 + 2 * i, unitSize << 3);
        std::memcpy(unitData, usable[i]->data, unitSize);
        unitData += unitSize;
    }
    // Fills the members from the bytes just written. With 0 as the last timestamp, any other
    // timestamp is flagged as a new frame.
    message->Analyze(videoChannel, audioChannel, 0, 0);
    return message;
}

// Builds a report without report blocks that ties rtpTimestamp to timeUs, in microseconds since
// 1970.
std::shared_ptr<InterleavedMessage> InterleavedMessage::CreateSenderReport(uint8_t channel, uint32_t ssrc,
                                                                           uint64_t timeUs, uint32_t rtpTimestamp,
                                                                           uint8_t videoChannel,
                                                                           uint8_t audioChannel) {
    auto message = std::make_shared<InterleavedMessage>();
    const uint32_t frameSize = kInterleavedHeaderSize + kSenderReportSize;
    message->Allocate(frameSize);
    std::memset(message->data, 0, frameSize);
    message->isRtcp = true;
    message->data[0] = kInterleavedMagic;
    message->SetChannel(channel);
    message->SetSize(frameSize);

    uint8_t* rtcp = message->data + kInterleavedHeaderSize;
    rtcp[0] = 0x80;
    rtcp[1] = kRtcpSenderReport;
    // The length in 32-bit words minus one: 28 / 4 - 1.
    writeU16(rtcp + 2, 6);
    writeU32(rtcp + 4, ssrc);
    writeU32(rtcp + 8, static_cast<uint32_t>(timeUs / 1000000ULL + kNtpUnixOffset));
    // Half a second, 500000 µs, becomes 2^31. This and the conversion in AnalyzeRtcp both round
    // down, so a time read back can be 1 µs lower: 1 µs is written as 4294 and read as 0.
    writeU32(rtcp + 12, static_cast<uint32_t>(((timeUs % 1000000ULL) << 32) / 1000000ULL));
    writeU32(rtcp + 16, rtpTimestamp);
    message->Analyze(videoChannel, audioChannel, 0, 0);
    // Set again because Analyze clears it and restores it only when the channel is one of the two
    // RTCP channels.
    message->isRtcp = true;
    return message;
}

// Makes a new report that keeps the source's relation between wall clock and RTP clock but states
// it at another RTP time. The given report must hold the values of an analyzed sender report.
std::shared_ptr<InterleavedMessage> InterleavedMessage::MoveSenderReport(const InterleavedMessage& report,
                                                                         uint32_t rtpTimestamp, uint32_t clockRate,
                                                                         uint8_t channel, uint8_t videoChannel,
                                                                         uint8_t audioChannel) {
    // The signed difference handles both an earlier target and a wrapped clock. At 90000 Hz, 45000
    // ticks later adds 500000 µs; a clock rate of 0 leaves the time as it was.
    const auto ticks = static_cast<int32_t>(rtpTimestamp - report.GetTimestamp());
    const int64_t delta = clockRate ? static_cast<int64_t>(ticks) * 1000000 / static_cast<int64_t>(clockRate) : 0;
    const int64_t time = report.GetNtpTime() + delta;
    // Held at 0, as a negative time would become a huge unsigned one.
    return CreateSenderReport(channel, report.GetSsrc(), static_cast<uint64_t>(time > 0 ? time : 0), rtpTimestamp,
                              videoChannel, audioChannel);
}

// Gives the array index of the medium. A message that has not been analyzed has none, and the call
// throws.
int InterleavedMessage::GetChannelIndex() const {
    if (mediaType == MediaTypeVideo)
        return 0;
    if (mediaType == MediaTypeAudio)
        return 1;
    THROW_RUNTIME_ERROR("InterleavedMessage - trying to get channel index for channel: " +
                        mediaTypeToString(static_cast<int>(mediaType)));
}

// A size of 0 means there is no frame to write to.
void InterleavedMessage::SetChannel(uint8_t value) {
    if (size == 0)
        return;
    channel = value;
    data[1] = value;
}

// Values above the current size are refused, since the storage behind data may end there. The
// length field leaves out the 4 header bytes.
void InterleavedMessage::SetSize(uint32_t value) {
    if (size == 0 || value < kInterleavedHeaderSize || value > size)
        return;
    size = value;
    writeU16(data + 2, value - kInterleavedHeaderSize);
}

// This setter and those below need a complete RTP header. Their byte positions include the
// interleaved header, so the sequence number, at 2 in RTP, is at 6 here.
void InterleavedMessage::SetSequenceNumber(uint16_t value) {
    if (size < kInterleavedHeaderSize + kRtpFixedHeaderSize)
        return;
    sequenceNumber = value;
    writeU16(data + 6, value);
}

void InterleavedMessage::SetPayloadType(uint32_t value) {
    if (size < kInterleavedHeaderSize + kRtpFixedHeaderSize)
        return;
    payloadType = value & 0x7F;
    // The top bit of this byte is the marker and is kept.
    data[5] = static_cast<uint8_t>((data[5] & 0x80) | (value & 0x7F));
}

void InterleavedMessage::SetSsrc(uint32_t value) {
    if (size < kInterleavedHeaderSize + kRtpFixedHeaderSize)
        return;
    ssrc = value;
    writeU32(data + 12, value);
}

// Changes this frame alone: newFrame and keyFrame keep what Analyze found with the old timestamp.
void InterleavedMessage::SetTimestamp(uint32_t value) {
    if (size < kInterleavedHeaderSize + kRtpFixedHeaderSize)
        return;
    timestamp = value;
    writeU32(data + 8, value);
}
