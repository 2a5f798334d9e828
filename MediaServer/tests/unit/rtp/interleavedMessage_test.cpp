/*
 * Exercises parsing, rewriting and building of interleaved frames, that is RTP or RTCP packets
 * behind a four-byte prefix of '$', channel and 16-bit length. Tests assemble a frame from its
 * bytes, run it through parse(), which calls InterleavedMessage::Parse and returns the result, the
 * position reached and an owning copy, then compare flags and byte ranges. The caller hands in the
 * last video and audio timestamps, because a new picture is recognised by comparing them with the
 * packet's own. Parameterised suites cover refused frames, video flags and packet orders ahead of
 * a key frame; single tests cover audio, RTCP, setters, cloning, builders and media type names.
 */
#include "communication/messageContainer.h"
#include "rtp/audioPacket.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "testSupport/rtpCapture.h"
#include "unit/rtp/rtpTestPackets.h"
#include "utils/runtimeError.h"

#include <gtest/gtest.h>

#include <ostream>

extern "C" {
#include <libavcodec/packet.h>
}

#include <cstring>

namespace {

using namespace rtptest;

// Outcome of one parse() call. For refused input, position tells whether the parser stepped over
// the frame or stayed where it was.
struct Parsed {
    int result = -1;
    size_t position = 0;
    InterleavedMessage message;
};

// Parses one frame from offset 0, with video on channel 0 and audio on channel 2 unless told
// otherwise. The zero timestamps act as a reader that has seen no media yet, so a packet stamped
// 1000 counts as a new frame; passing 1000 as lastVideo turns it into a continuation. Callers may
// pass a temporary, whose bytes are gone after the call, so the result must not keep pointing into
// it.
Parsed parse(const Bytes& bytes, uint32_t lastVideo = 0, uint32_t lastAudio = 0, uint8_t video = 0,
             uint8_t audio = 2) {
    Parsed parsed;
    parsed.result =
        parsed.message.Parse(parsed.position, bytes.data(), bytes.size(), video, audio, lastVideo, lastAudio);
    // The parsed message points into the bytes: keep an owning copy.
    if (parsed.message.GetData())
        parsed.message = InterleavedMessage(parsed.message);
    return parsed;
}

// A reader that gets ParseNeedMore must find position unchanged, so that it can try again from the
// same '$' once more bytes have arrived. Three bytes are less than the four-byte prefix, while
// size - 1 has the whole prefix but lacks the last payload byte. The same message object is used
// for all three attempts, so an incomplete one must leave nothing behind that spoils the next.
TEST(InterleavedMessageParse, FrameSplitAcrossReads) {
    Rtp rtp;
    rtp.payload = nal(0x65, kFirstSlice);
    const Bytes frame = rtp.frame();
    InterleavedMessage message;
    size_t position = 0;
    EXPECT_EQ(message.Parse(position, frame.data(), 3, 0, 2, 0, 0), InterleavedMessage::ParseNeedMore);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(message.Parse(position, frame.data(), frame.size() - 1, 0, 2, 0, 0), InterleavedMessage::ParseNeedMore);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(message.Parse(position, frame.data(), frame.size(), 0, 2, 0, 0), InterleavedMessage::ParseOk);
    EXPECT_EQ(position, frame.size());
    EXPECT_EQ(message.GetSize(), frame.size());
    EXPECT_TRUE(message.IsKeyFrame());
}

// The position left by the first Parse is the start of the second, with no adjustment by the
// caller. The first packet's timestamp is handed on as the last video timestamp, and 4000 differs
// from 1000, hence the new frame.
TEST(InterleavedMessageParse, ConsecutiveFramesInOneBuffer) {
    Rtp first;
    first.payload = nal(0x65, kFirstSlice);
    Rtp second = first;
    second.sequence = 2;
    second.timestamp = 4000;
    second.payload = nal(0x41, kLaterSlice);
    const Bytes bytes = first.frame() + second.frame();
    size_t position = 0;
    InterleavedMessage a;
    InterleavedMessage b;
    ASSERT_EQ(a.Parse(position, bytes.data(), bytes.size(), 0, 2, 0, 0), 0);
    ASSERT_EQ(b.Parse(position, bytes.data(), bytes.size(), 0, 2, a.GetTimestamp(), 0), 0);
    EXPECT_EQ(position, bytes.size());
    EXPECT_EQ(b.GetSequenceNumber(), 2u);
    EXPECT_TRUE(b.IsNewFrame());
}

// Without a leading '$' there is no length to skip by, so position stays at 0. Refused frames with
// a valid prefix move it to their end instead, which means a reader has to look at position as
// well as at ParseInvalid to know whether it has made progress.
TEST(InterleavedMessageParse, NotAFrameStart) {
    const Bytes bytes = "RTSP/1.0 200 OK\r\n";
    auto parsed = parse(bytes);
    EXPECT_EQ(parsed.result, InterleavedMessage::ParseInvalid);
    EXPECT_EQ(parsed.position, 0u);
}

// One malformed packet. The reason is only printed when the expectation fails; it is not compared
// with anything the parser reports.
struct InvalidCase {
    const char* name;
    Rtp rtp;
    const char* reason;
};

// Test names, not bytes, in the output.
void PrintTo(const InvalidCase& value, std::ostream* out) { *out << value.name; }

class InterleavedMessageInvalid : public ::testing::TestWithParam<InvalidCase> {};

// Every structure that claims more bytes than the frame has is refused, and
// the reader can step over the frame.
TEST_P(InterleavedMessageInvalid, RefusedAndSkipped) {
    const Bytes frame = GetParam().rtp.frame();
    // The buffer holds exactly one frame, so a position equal to its size proves that the whole
    // frame was skipped and not just its header.
    auto parsed = parse(frame);
    EXPECT_EQ(parsed.result, InterleavedMessage::ParseInvalid) << GetParam().reason;
    EXPECT_EQ(parsed.position, frame.size());
}

// Starts from an ordinary non-key slice and lets the callback damage it, so that each case differs
// from a valid packet only in what it sets.
Rtp make(std::function<void(Rtp&)> change) {
    Rtp rtp;
    rtp.payload = nal(0x41, kLaterSlice);
    change(rtp);
    return rtp;
}

// The declared sizes are chosen to exceed what the frame holds. Fifteen CSRCs need 60 bytes and an
// extension length of 40 words needs 160, both more than the short slice provides. In
// audioUnitPastEnd, 16 bits of headers announce one unit of 100 bytes and only 10 follow. In
// audioHeadersPastEnd, 64 bits announce four headers of two bytes, yet a single one is present.
// The fuTooShort payload is an FU indicator without its FU header.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterleavedMessageInvalid,
    ::testing::Values(
        InvalidCase{"headerOnly", make([](Rtp& r) { r.payload.clear(); }), "video: not enough data"},
        InvalidCase{"csrcPastEnd", make([](Rtp& r) { r.declaredCsrcs = 15; }), "CSRC list past the frame"},
        InvalidCase{"extensionHeaderPastEnd", make([](Rtp& r) { r.payload.clear(); r.extensionBit = true; r.extension = "\xbe"; }),
                    "extension header cut"},
        InvalidCase{"extensionPastEnd", make([](Rtp& r) { r.extension = Bytes("\xbe\xde") + u16(40); }),
                    "extension length past the frame"},
        InvalidCase{"paddingPastEnd", make([](Rtp& r) { r.padding = 1; r.declaredPadding = 200; }),
                    "padding larger than the payload"},
        InvalidCase{"paddingZero", make([](Rtp& r) { r.padding = 1; r.declaredPadding = 0; }), "padding count 0"},
        InvalidCase{"stapTooShort", make([](Rtp& r) { r.payload = "\x18\x00"; }), "video: not enough data"},
        InvalidCase{"fuTooShort", make([](Rtp& r) { r.payload = "\x7c"; }), "video: not enough data"},
        InvalidCase{"audioTooShort", make([](Rtp& r) { r.channel = 2; r.payload = "\x00"; }),
                    "audio: not enough data"},
        InvalidCase{"audioUnitPastEnd",
                    make([](Rtp& r) { r.channel = 2; r.payload = u16(16) + u16(100 << 3) + Bytes(10, 'x'); }),
                    "audio: not enough data"},
        InvalidCase{"audioHeadersPastEnd", make([](Rtp& r) { r.channel = 2; r.payload = u16(16 * 4) + u16(8); }),
                    "audio: not enough data"},
        InvalidCase{"unknownChannel", make([](Rtp& r) { r.channel = 4; }), "invalid channel found: 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// The payload analysed is the one after the CSRC list and header extension,
// without padding: extension bytes are never read as NAL units.
TEST(InterleavedMessageAnalyze, ExtensionAndPaddingAreNotPayload) {
    Rtp rtp;
    rtp.csrcs = 2;
    // The extension data opens with 0x7c 0x85, which would read as the first fragment of an IDR
    // slice if the payload offset were wrong. Its length field of 2 counts 32-bit words, giving 8
    // bytes after the 4-byte extension header. The explicit 8 is needed because the literal
    // contains zero bytes.
    rtp.extension = Bytes("\xbe\xde") + u16(2) + Bytes("\x7c\x85\x00\x00\x00\x00\x00\x00", 8);
    rtp.padding = 3;
    rtp.payload = nal(0x65, kFirstSlice);
    const Bytes frame = rtp.frame();
    auto parsed = parse(frame);
    ASSERT_EQ(parsed.result, 0);
    const auto& message = parsed.message;
    EXPECT_EQ(message.GetCsrcCount(), 2u);
    // Twelve fixed bytes plus two CSRCs of four make 20. The extension adds 4 + 8 = 12, so the
    // payload begins at 4 + 20 + 12 = 36 when counted from the '$'.
    EXPECT_EQ(message.GetRtpHeaderSize(), 20u);
    EXPECT_EQ(message.GetPayloadOffset(), 4u + 20u + 12u);
    EXPECT_EQ(message.GetPayloadSize(), rtp.payload.size());
    ASSERT_EQ(message.GetNalUnits().size(), 1u);
    EXPECT_EQ(message.GetNalUnits()[0].offset, message.GetPayloadOffset());
    EXPECT_EQ(message.GetNalUnits()[0].length, rtp.payload.size());
    EXPECT_TRUE(message.IsKeyFrame());
    EXPECT_EQ(message.GetSsrc(), 0x11223344u);
}

TEST(InterleavedMessageAnalyze, Channels) {
    Rtp rtcp;
    rtcp.channel = 1;
    rtcp.payload = "";
    // An RTCP receiver report without blocks: header only.
    Bytes rr = Bytes("\x80\xc9") + u16(1) + u32(7);
    // The prefix length of 8 covers the RTCP packet alone, not the four bytes before it. RTCP
    // travels on the channel one above its media channel, so 1 belongs to video on 0 and 3 to
    // audio on 2.
    auto video = parse(Bytes{'$', 1} + u16(8) + rr);
    ASSERT_EQ(video.result, 0);
    EXPECT_TRUE(video.message.IsRtcpVideo());
    EXPECT_FALSE(video.message.IsSenderReport());
    auto audio = parse(Bytes{'$', 3} + u16(8) + rr);
    ASSERT_EQ(audio.result, 0);
    EXPECT_TRUE(audio.message.IsRtcpAudio());
    EXPECT_EQ(audio.message.GetChannelIndex(), 1);
    auto other = parse(Bytes{'$', 4} + u16(8) + rr);
    EXPECT_EQ(other.result, InterleavedMessage::ParseInvalid);
    // A message on a channel of neither medium has no index to return, so asking for one throws
    // instead of yielding a value that could be used as a subscript.
    EXPECT_THROW(other.message.GetChannelIndex(), RuntimeError);
    // Channels from the session: video 6, audio 8.
    auto moved = parse(Bytes{'$', 7} + u16(8) + rr, 0, 0, 6, 8);
    EXPECT_TRUE(moved.message.IsRtcpVideo());
}

// A payload with the flags and byte ranges expected from it. A lastTimestamp of 1000 makes the
// packet a continuation of the current picture; 0 makes it the first of a new one. isRtp is false
// for a parameter set sent alone, although it arrives on the media channel.
struct VideoCase {
    const char* name;
    Bytes payload;
    uint32_t lastTimestamp; // the packet's own is 1000
    bool marker;
    bool isRtp;
    bool keyFrame;
    bool newFrame;
    bool nalStart;
    bool nalEnd;
    bool frameEnd;
    std::vector<std::pair<uint32_t, uint32_t>> nalUnits; // offset from payload start, length
};

// Test names, not bytes, in the output.
void PrintTo(const VideoCase& value, std::ostream* out) { *out << value.name; }

class InterleavedMessageVideo : public ::testing::TestWithParam<VideoCase> {};

// Only the payload, the marker and the last timestamp vary between the cases, so a failing flag
// points at one of these three.
TEST_P(InterleavedMessageVideo, Flags) {
    const auto& c = GetParam();
    Rtp rtp;
    rtp.payload = c.payload;
    rtp.marker = c.marker;
    auto parsed = parse(rtp.frame(), c.lastTimestamp);
    ASSERT_EQ(parsed.result, 0);
    const auto& m = parsed.message;
    EXPECT_EQ(m.IsRtp(), c.isRtp);
    EXPECT_EQ(m.IsKeyFrame(), c.keyFrame);
    EXPECT_EQ(m.IsNewFrame(), c.newFrame);
    EXPECT_EQ(m.IsNalStart(), c.nalStart);
    EXPECT_EQ(m.IsNalEnd(), c.nalEnd);
    EXPECT_EQ(m.IsFrameEnd(), c.frameEnd);
    EXPECT_EQ(m.GetMediaType(), 1u);
    // Offsets in the message count from the '$'. These packets carry no CSRCs or extension, so the
    // payload begins at 4 + 12 = 16, and taking 16 off gives the offsets used in the table.
    std::vector<std::pair<uint32_t, uint32_t>> units;
    for (const auto& unit : m.GetNalUnits())
        units.emplace_back(unit.offset - 16, unit.length);
    EXPECT_EQ(units, c.nalUnits);
}

// Parameter sets never appear among the expected ranges. In stapSpsPpsIdr the IDR lies behind the
// aggregate byte, a size and 5 bytes of SPS, a size and 4 bytes of PPS and its own size: 1 + 2 + 5
// + 2 + 4 + 2 = 16. In stapParameterSetsOnly just the two-byte delimiter at 1 + 2 = 3 is listed. A
// fragment's range starts at its FU header, so two data bytes give {1, 3}. The two fuEnd cases
// differ only in the marker, which decides frameEnd but not nalEnd.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterleavedMessageVideo,
    ::testing::Values(
        VideoCase{"idrSingle", kIdr, 0, true, true, true, true, true, true, true, {{0, 5}}},
        VideoCase{"stapSpsPpsIdr", stapA({kSps, kPps, kIdr}), 0, true, true, true, true, true, true, true,
                  {{1 + 2 + 5 + 2 + 4 + 2, 5}}},
        VideoCase{"stapParameterSetsOnly", stapA({kAud, kSps, kPps}), 0, false, true, false, true, true, true, false,
                  {{3, 2}}},
        VideoCase{"fuStart", fuA(5, true, false, kFirstSlice), 0, false, true, true, true, true, false, false,
                  {{1, 5}}},
        VideoCase{"fuMiddle", fuA(5, false, false, "\x11\x22"), 1000, false, true, false, false, false, false,
                  false, {{1, 3}}},
        VideoCase{"fuEndNoMarker", fuA(5, false, true, "\x11\x22"), 1000, false, true, false, false, false, true,
                  false, {{1, 3}}},
        VideoCase{"fuEndMarker", fuA(5, false, true, "\x11\x22"), 1000, true, true, false, false, false, true, true,
                  {{1, 3}}},
        // A slice no other picture refers to (a B-frame, mostly) is media.
        VideoCase{"nonReferenceSlice", nal(0x01, kLaterSlice), 0, true, true, false, true, true, true, true,
                  {{0, 5}}},
        VideoCase{"spsAlone", kSps, 0, false, false, false, true, true, true, false, {}},
        VideoCase{"spsAloneSameTimestamp", kSps, 1000, false, false, false, false, true, true, false, {}},
        // The IDR after an AUD, SEI or a STAP-A of parameter sets shares
        // their timestamp: its first slice is still the key frame.
        VideoCase{"idrAfterSameTimestamp", kIdr, 1000, true, true, true, false, true, true, true, {{0, 5}}},
        VideoCase{"fuIdrAfterSameTimestamp", fuA(5, true, false, kFirstSlice), 1000, false, true, true, false, true,
                  false, false, {{1, 5}}},
        // A later slice of the same picture is not.
        VideoCase{"idrLaterSlice", nal(0x65, kLaterSlice), 1000, true, true, false, false, true, true, true, {{0, 5}}},
        VideoCase{"fuIdrLaterSlice", fuA(5, true, true, kLaterSlice), 1000, true, true, false, false, true, true,
                  true, {{1, 5}}},
        VideoCase{"bFrameInFu", fuA(1, true, true, kLaterSlice), 0, true, true, false, true, true, true, true,
                  {{1, 5}}},
        VideoCase{"bFrameInStap", stapA({nal(0x01, kLaterSlice)}), 0, true, true, false, true, true, true, true,
                  {{3, 5}}},
        // A truncated aggregate keeps the units that fit.
        VideoCase{"stapTruncated", stapA({kIdr}) + u16(50) + "\x41", 0, true, true, true, true, true, true, true,
                  {{3, 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The packets of one picture in sending order. keyFramePacket is the zero-based index of the only
// packet that may be flagged as key frame.
struct OrderCase {
    const char* name;
    std::vector<Bytes> payloads; // one picture, all with one timestamp
    size_t keyFramePacket;
};

void PrintTo(const OrderCase& value, std::ostream* out) { *out << value.name; }

class InterleavedMessageKeyFrameOrder : public ::testing::TestWithParam<OrderCase> {};

// The orders in which cameras send parameter sets, delimiters and SEI ahead
// of an IDR picture: exactly its first slice packet is the key frame, read
// the way a reader does (keeping the last media timestamp).
TEST_P(InterleavedMessageKeyFrameOrder, OneKeyFrameOnTheFirstSlice) {
    const auto& c = GetParam();
    Bytes stream;
    Rtp previous;
    // An earlier picture with another timestamp comes first, so that the packets under test are
    // judged in mid-stream and the change from 1000 to 4000 marks a picture boundary.
    previous.timestamp = 1000;
    previous.payload = kSlice;
    stream += previous.frame();
    uint16_t sequence = 2;
    for (const auto& payload : c.payloads) {
        Rtp rtp;
        rtp.sequence = sequence++;
        rtp.timestamp = 4000;
        rtp.payload = payload;
        stream += rtp.frame();
    }
    const auto parsed = parseFrames(stream);
    ASSERT_EQ(parsed.invalid, 0);
    // The one extra message is the earlier picture. Equality also shows that parameter sets sent
    // alone are returned as messages and not swallowed.
    ASSERT_EQ(parsed.messages.size(), c.payloads.size() + 1);
    // Message 0 is the earlier picture, so message i corresponds to payload i - 1.
    for (size_t i = 1; i < parsed.messages.size(); ++i)
        EXPECT_EQ(parsed.messages[i]->IsKeyFrame(), i - 1 == c.keyFramePacket) << "packet " << i - 1;
}

// In audSpsPpsSei the delimiter, both parameter sets and the SEI take indices 0 to 3, the first
// IDR slice is 4, and the later slice at 5 must not be flagged again. Where the aggregate itself
// contains the IDR, as in allInOneStapA, the aggregate at index 0 is the key frame.
INSTANTIATE_TEST_SUITE_P(
    Orders, InterleavedMessageKeyFrameOrder,
    ::testing::Values(
        OrderCase{"parameterSetsAlone", {kSps, kPps, fuA(5, true, false, kFirstSlice), fuA(5, false, true, "x")}, 2},
        OrderCase{"parameterSetsInStapA", {stapA({kSps, kPps}), kIdr}, 1},
        OrderCase{"parameterSetsBeforeAud", {kSps, kPps, kAud, fuA(5, true, true, kFirstSlice)}, 3},
        OrderCase{"audSpsPpsSei", {kAud, kSps, kPps, kSei, kIdr, nal(0x65, kLaterSlice)}, 4},
        OrderCase{"audAndParameterSetsInStapA", {stapA({kAud, kSps, kPps}), fuA(5, true, false, kFirstSlice),
                                                 fuA(5, false, false, "y"), fuA(5, false, true, "z")}, 1},
        OrderCase{"allInOneStapA", {stapA({kAud, kSps, kPps, kIdr}), nal(0x65, kLaterSlice)}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterleavedMessageAudio, AccessUnits) {
    Rtp rtp;
    rtp.channel = 2;
    rtp.timestamp = 500;
    // The first field gives the header length in bits: 32 means two headers of 16. Each header
    // holds the size in its upper 13 bits, so 3 << 3 is three bytes and 2 << 3 | 1 is two bytes
    // with 1 in the low bits. The data "abcde" therefore splits into "abc" and "de".
    rtp.payload = u16(32) + u16(3 << 3) + u16(2 << 3 | 1) + "abcde";
    auto parsed = parse(rtp.frame(), 0, 100);
    ASSERT_EQ(parsed.result, 0);
    const auto& m = parsed.message;
    EXPECT_TRUE(m.IsAudio());
    EXPECT_TRUE(m.IsNewFrame());
    EXPECT_TRUE(m.IsFrameEnd());
    EXPECT_FALSE(m.IsKeyFrame());
    ASSERT_EQ(m.GetAccessUnits().size(), 2u);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(m.GetData()) + m.GetAccessUnits()[0].offset, 3), "abc");
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(m.GetData()) + m.GetAccessUnits()[1].offset, 2), "de");

    // Zero header bits are valid and give a message without access units, not an error. The last
    // audio timestamp equals the packet's own 500, so no new frame is reported.
    rtp.payload = u16(0);
    auto empty = parse(rtp.frame(), 0, 500);
    ASSERT_EQ(empty.result, 0);
    EXPECT_TRUE(empty.message.GetAccessUnits().empty());
    EXPECT_FALSE(empty.message.IsNewFrame());
}

// Builds a sender report without report blocks. The length field counts 32-bit words minus one, so
// 6 stands for 28 bytes: the header word, SSRC, NTP seconds, NTP fraction, RTP timestamp, packet
// count and octet count.
Bytes rtcpSenderReport(uint32_t ssrc, uint32_t seconds, uint32_t fraction, uint32_t rtpTimestamp) {
    return Bytes("\x80\xc8") + u16(6) + u32(ssrc) + u32(seconds) + u32(fraction) + u32(rtpTimestamp) + u32(10) +
           u32(2000);
}

// NTP counts from 1900 and Unix time from 1970, 2208988800 seconds later. The seconds field is
// thus 1 second of Unix time and the fraction 0x80000000 is half a second, together 1500000
// microseconds. The BYE behind the report must be found as well, without losing the values read
// from the report.
TEST(InterleavedMessageRtcp, SenderReportAndByeInOneCompound) {
    const Bytes bye = Bytes("\x81\xcb") + u16(1) + u32(0xAABBCCDD);
    const Bytes rtcp = rtcpSenderReport(0xAABBCCDD, 2208988801u, 0x80000000u, 90000) + bye;
    auto parsed = parse(Bytes{'$', 1} + u16(static_cast<uint32_t>(rtcp.size())) + rtcp);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.message.GetNtpTime(), 1500000);
    EXPECT_EQ(parsed.message.GetTimestamp(), 90000u);
    EXPECT_EQ(parsed.message.GetSsrc(), 0xAABBCCDDu);
    EXPECT_TRUE(parsed.message.IsSenderReport());
    EXPECT_TRUE(parsed.message.IsRtcpBye());
}

// One second before 1970 would be negative in Unix time. Such a report does not fail the frame,
// but its time and RTP timestamp are left at zero and it is not flagged as a sender report, so no
// consumer takes timing from it.
TEST(InterleavedMessageRtcp, ReportBefore1970IsNotRead) {
    const Bytes rtcp = rtcpSenderReport(1, 2208988799u, 0, 90000);
    auto parsed = parse(Bytes{'$', 1} + u16(static_cast<uint32_t>(rtcp.size())) + rtcp);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.message.GetNtpTime(), 0);
    EXPECT_EQ(parsed.message.GetTimestamp(), 0u);
    EXPECT_FALSE(parsed.message.IsSenderReport());
}

TEST(InterleavedMessageRtcp, LengthsPastTheFrameAreRefused) {
    // The second case is consistent with the frame length but too short for the fields a sender
    // report must have. The third follows a complete report with one byte, which cannot be another
    // RTCP header.
    const std::vector<Bytes> cases = {
        Bytes("\x80\xc8") + u16(6) + u32(1),                 // declared 28 bytes, 8 present
        Bytes("\x80\xc8") + u16(1) + u32(1),                 // a sender report of 8 bytes
        rtcpSenderReport(1, 2208988801u, 0, 1) + "\x81",         // a trailing partial header
    };
    for (const auto& rtcp : cases) {
        auto parsed = parse(Bytes{'$', 1} + u16(static_cast<uint32_t>(rtcp.size())) + rtcp);
        EXPECT_EQ(parsed.result, InterleavedMessage::ParseInvalid);
    }
    // An RTCP frame of length zero contains nothing that could be out of bounds, so it is
    // accepted.
    auto empty = parse(Bytes{'$', 1} + u16(0));
    EXPECT_EQ(empty.result, 0);
}

TEST(InterleavedMessageSetters, RewriteTheFrameBytes) {
    Rtp rtp;
    rtp.payloadType = 97;
    rtp.marker = true;
    rtp.payload = kIdr;
    const Bytes frame = rtp.frame();
    auto parsed = parse(frame);
    // The copy has a buffer of its own, so the setters below must change its bytes and leave those
    // of the parsed message alone.
    InterleavedMessage copy(parsed.message);
    copy.SetPayloadType(96);
    copy.SetSequenceNumber(0xBEEF);
    copy.SetTimestamp(0x01020304);
    copy.SetSsrc(0x0A0B0C0D);
    copy.SetChannel(6);
    const auto* d = copy.GetData();
    // The marker bit shares this byte with the payload type: 0x80 | 96 is 0xE0, so replacing 97 by
    // 96 has kept the marker.
    EXPECT_EQ(d[5], 0xE0);
    EXPECT_EQ(d[1], 6);
    // Sequence number, timestamp and SSRC lie next to each other from byte 6 in network byte
    // order, taking 2 + 4 + 4 = 10 bytes.
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(d) + 6, 10), u16(0xBEEF) + u32(0x01020304) + u32(0x0A0B0C0D));
    // The source frame is untouched.
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(parsed.message.GetData()), frame.size()), frame);
    EXPECT_EQ(copy.GetTimestamp(), 0x01020304u);
    EXPECT_TRUE(copy.IsKeyFrame());

    copy.SetSize(copy.GetSize() + 10); // larger than the frame: ignored
    EXPECT_EQ(copy.GetSize(), frame.size());

    // A message without a buffer has no bytes to rewrite. The setters then do nothing, and the
    // getters go on reporting zero instead of values that no frame holds.
    InterleavedMessage empty;
    empty.SetTimestamp(5);
    empty.SetChannel(3);
    empty.SetSize(20);
    EXPECT_EQ(empty.GetSize(), 0u);
    EXPECT_EQ(empty.GetTimestamp(), 0u);
    EXPECT_EQ(empty.GetChannel(), 0);
}

// A clone gets its own message, so a new timestamp in it does not reach the source, while the
// handled flag is one object behind both infos. Setting it through the clone is therefore seen by
// the source.
TEST(InterleavedMessageContainerClone, CopyIsIndependentAndSharesHandled) {
    Rtp rtp;
    rtp.payload = kIdr;
    const Bytes frame = rtp.frame();
    auto parsed = parse(frame);
    InterleavedMessageContainer source(std::make_shared<InterleavedMessage>(parsed.message), MessageInfo{});
    auto clone = InterleavedMessageContainer::clone(source);
    clone.message->SetTimestamp(77);
    EXPECT_EQ(source.message->GetTimestamp(), 1000u);
    *clone.info.handled = true;
    EXPECT_TRUE(*source.info.handled);
    EXPECT_EQ(clone.message->GetNalUnits().size(), 1u);

    InterleavedMessageContainer empty;
    // An empty container clones to an empty one, so callers need no null check before cloning,
    // only before using the message.
    EXPECT_FALSE(InterleavedMessageContainer::clone(empty).message);
}

TEST(InterleavedMessageBuild, SenderReport) {
    auto report = InterleavedMessage::CreateSenderReport(1, 0x01020304, 1500000, 4242, 0, 2);
    // Four prefix bytes and a 28-byte report. The length 0x001c in the prefix is those 28 bytes.
    ASSERT_EQ(report->GetSize(), 32u);
    const Bytes bytes(reinterpret_cast<const char*>(report->GetData()), 32);
    EXPECT_EQ(bytes.substr(0, 8), Bytes("$\x01\x00\x1c\x80\xc8\x00\x06", 8));
    // The NTP fields follow the prefix, the RTCP header and the SSRC, so they start at 4 + 4 + 4 =
    // 12. Half a second becomes 2147483648, which is half of 2^32.
    EXPECT_EQ(bytes.substr(12, 8), u32(2208988801u) + u32(2147483648u));
    EXPECT_EQ(report->GetNtpTime(), 1500000);
    EXPECT_EQ(report->GetTimestamp(), 4242u);
    EXPECT_EQ(report->GetSsrc(), 0x01020304u);
    EXPECT_TRUE(report->IsRtcpVideo());
    EXPECT_TRUE(report->IsSenderReport());
}

// Makes a packet of size bytes that all hold fill, so that a test can tell by one byte whose data
// lies at an offset. The raw AVPacket goes to AudioPacket and is not freed here.
std::shared_ptr<AudioPacket> audioPacket(size_t size, char fill) {
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, static_cast<int>(size));
    std::memset(packet->data, fill, size);
    return std::make_shared<AudioPacket>(packet);
}

TEST(InterleavedMessageBuild, AacPacket) {
    auto first = InterleavedMessage::CreateAacMessage({audioPacket(200, 'a'), audioPacket(300, 'b')}, 500, 0, 2, 97,
                                                      0, 0x55667788, 123456);
    // Prefix 4, RTP header 12, header-length field 2, two AU headers of 2 bytes each and 500 bytes
    // of audio add up to 522. The first unit therefore begins at 22 and the second at 22 + 200 =
    // 222.
    ASSERT_EQ(first->GetSize(), 522u);
    EXPECT_TRUE(first->IsAudio());
    EXPECT_EQ(first->GetPayloadType(), 97u);
    EXPECT_EQ(first->GetTimestamp(), 123456u);
    EXPECT_EQ(first->GetSsrc(), 0x55667788u);
    EXPECT_EQ(first->GetData()[5], 0x80 | 97);
    ASSERT_EQ(first->GetAccessUnits().size(), 2u);
    EXPECT_EQ(first->GetAccessUnits()[0].offset, 22u);
    EXPECT_EQ(first->GetAccessUnits()[0].size, 200u);
    EXPECT_EQ(first->GetAccessUnits()[1].offset, 222u);
    EXPECT_EQ(first->GetData()[222], 'b');
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(first->GetData()) + 16, 2), u16(32));

    // A CSRC count without identifiers is not written.
    auto second = InterleavedMessage::CreateAacMessage({audioPacket(10, 'c')}, 10, 0, 2, 97, 3, 1, 2);
    EXPECT_EQ(second->GetCsrcCount(), 0u);
    // The sequence number continues from one built message to the next, also across separate
    // calls. The mask covers the step from 65535 to 0.
    EXPECT_EQ(second->GetSequenceNumber(), (first->GetSequenceNumber() + 1) & 0xFFFF);
    ASSERT_EQ(second->GetAccessUnits().size(), 1u);

    // A frame too large for a 13-bit AU size is left out.
    auto third = InterleavedMessage::CreateAacMessage({audioPacket(9000, 'd'), audioPacket(4, 'e')}, 9004, 0, 2, 97,
                                                      0, 1, 2);
    // Thirteen bits reach 8191 at most, so the 9000-byte packet cannot be described; the 4-byte
    // one after it is still sent.
    ASSERT_EQ(third->GetAccessUnits().size(), 1u);
    EXPECT_EQ(third->GetAccessUnits()[0].size, 4u);
}

// Types are single values, whereas masks combine bits: 1 is video, 2 is audio and 3 is both. Names
// are matched by exact case, so "Audio" gives the empty mask 0. Converting is not symmetric: "av"
// becomes 3, but 3 is written as "video, audio".
TEST(MediaTypeNames, Texts) {
    EXPECT_EQ(mediaTypeToString(1), "video");
    EXPECT_EQ(mediaTypeToString(2), "audio");
    EXPECT_EQ(mediaTypeToString(-1), "av");
    EXPECT_EQ(mediaTypeToString(7), "unknown");
    EXPECT_EQ(mediaMaskFromString("av"), 3);
    EXPECT_EQ(mediaMaskFromString("video"), 1);
    EXPECT_EQ(mediaMaskFromString("Audio"), 0);
    EXPECT_EQ(mediaMaskToString(3), "video, audio");
    EXPECT_EQ(mediaMaskToString(2), "audio");
    EXPECT_EQ(mediaMaskToString(0), "");
}

} // namespace
