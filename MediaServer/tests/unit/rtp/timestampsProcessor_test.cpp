/*
 * Checks how TimestampsProcessor turns RTP timestamps into microseconds. The helpers build video
 * packets on channel 0, audio packets on channel 2 and sender reports on 1 and 3, and each test
 * feeds them to a fresh processor in order. The first packet ties the timeline to the local clock,
 * and a plausible report moves it to the sender's clock. Many tests therefore compare differences
 * between results, or enclose a result between two clock readings.
 */
#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "rtp/timestampsProcessor.h"
#include "unit/rtp/rtpTestPackets.h"
#include "utils/runtimeError.h"
#include "utils/timeUtils.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>

using namespace rtptest;

namespace {

// The packet goes through the real parser, so the processor gets what it would get from a stream.
// Fields other than channel, payload and timestamp keep their defaults, which means that every
// packet has the same sequence number.
InterleavedMessageContainer packet(uint8_t channel, const Bytes& payload, uint32_t timestamp) {
    Rtp rtp;
    rtp.channel = channel;
    rtp.payload = payload;
    rtp.timestamp = timestamp;
    const Bytes frame = rtp.frame();
    InterleavedMessage parsed;
    size_t position = 0;
    EXPECT_EQ(parsed.Parse(position, frame.data(), frame.size(), 0, 2, timestamp - 1, timestamp - 1), 0);
    InterleavedMessageContainer container;
    container.message = std::make_shared<InterleavedMessage>(parsed);
    return container;
}

InterleavedMessageContainer video(uint32_t timestamp) { return packet(0, kSlice, timestamp); }
InterleavedMessageContainer audio(uint32_t timestamp) { return packet(2, u16(0), timestamp); }

// The channel is the odd one next to the medium's RTP channel: 1 reports on video and 3 on audio.
InterleavedMessageContainer report(uint8_t channel, uint64_t timeUs, uint32_t timestamp) {
    InterleavedMessageContainer container;
    container.message = InterleavedMessage::CreateSenderReport(channel, 1, timeUs, timestamp, 0, 2);
    return container;
}

TEST(TimestampsProcessor, WrapAroundExtendsTheTimestamp) {
    TimestampsProcessor processor(false, 90000, 48000);
    const int64_t first = processor.process(video(4294967000u));
    const int64_t second = processor.process(video(200));
    // From 4294967000 it is 296 ticks to the wrap and 200 more after it, 496 in all, or 5511
    // microseconds at 90000 Hz.
    EXPECT_EQ(second - first, 496LL * 1000000 / 90000);
    EXPECT_EQ(processor.getChannelState(0).extendedTimestamp - (uint64_t(1) << 32), 4294967000ULL + 496);
}

// B-frames: a GOP in decoding order, I P B B P B B, timestamps one frame
// (3600 ticks) apart in presentation order. Each packet keeps its own time;
// the front stays at the highest timestamp.
TEST(TimestampsProcessor, ReorderedTimestampsKeepTheirOwnTimes) {
    TimestampsProcessor processor(false, 90000, 48000);
    // The wrap lies 7296 ticks ahead, between frames 2 and 3. Frame 3 arrives first and crosses
    // it, so frames 1 and 2 then step back over the wrap.
    const uint32_t base = 4294960000u; // wraps within the group
    const int64_t first = processor.process(video(base));
    const int frames[] = {3, 1, 2, 6, 4, 5};
    for (int frame : frames) {
        const int64_t time = processor.process(video(base + 3600u * static_cast<uint32_t>(frame)));
        EXPECT_EQ(time - first, frame * 40000LL) << frame;
    }
    // This sum wraps in 32 bits like the timestamp itself, while the one below is made in 64 bits
    // and runs past 2^32.
    EXPECT_EQ(processor.getChannelState(0).lastTimestamp, base + 3600u * 6);
    EXPECT_EQ(processor.getChannelState(0).extendedTimestamp, (uint64_t(1) << 32) + base + 3600u * 6);
}

// A step back further than any reordering is a new timeline: anchored on
// the local clock again and counted on from the front.
TEST(TimestampsProcessor, LongStepBackStartsANewTimeline) {
    TimestampsProcessor processor(false, 90000, 48000);
    processor.process(video(900000));
    const int64_t before = currentTimeUs();
    // One tick more than the allowed reordering, the smallest step back that must start over.
    const uint32_t back = 900000u - static_cast<uint32_t>(TimestampsProcessor::maxReorderSeconds * 90000) - 1;
    const int64_t restarted = processor.process(video(back));
    EXPECT_GE(restarted, before);
    EXPECT_LE(restarted, currentTimeUs());
    EXPECT_EQ(processor.getChannelState(0).lastTimestamp, back);
    // 9000 ticks at 90000 Hz are 100 milliseconds, counted from the new anchor.
    EXPECT_EQ(processor.process(video(back + 9000)) - restarted, 100000);
}

TEST(TimestampsProcessor, RtcpGivesZero) {
    TimestampsProcessor processor(false, 90000, 48000);
    EXPECT_EQ(processor.process(report(1, 5000000, 100)), 0);
    EXPECT_EQ(processor.process(report(3, 5000000, 100)), 0);
}

// The offsets describe a report relative to the local clock and to the packet that follows it;
// used says whether that packet's time must come from the report.
struct ReportCase {
    const char* name;
    bool checkWallClock;
    int64_t reportOffsetUs; // report time relative to now
    int64_t ticksAway;      // report timestamp relative to the packet's
    bool used;
};

// Test names, not bytes, in the output.
void PrintTo(const ReportCase& value, std::ostream* out) { *out << value.name; }

class TimestampsProcessorReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(TimestampsProcessorReports, PlausibleReportsBecomeTheAnchor) {
    const auto& c = GetParam();
    TimestampsProcessor processor(c.checkWallClock, 90000, 48000);
    const uint32_t base = 1000000;
    processor.process(video(base));
    const auto reportTime = static_cast<uint64_t>(currentTimeUs() + c.reportOffsetUs);
    // The report's timestamp is ticksAway from that of the packet processed next. For 99999 ticks
    // the packet lies 1111100 microseconds before the report's time.
    processor.process(report(1, reportTime, static_cast<uint32_t>(base + 90000 + c.ticksAway)));
    const int64_t before = currentTimeUs();
    const int64_t result = processor.process(video(base + 90000));
    const int64_t fromReport =
        static_cast<int64_t>(reportTime) - static_cast<int64_t>(static_cast<double>(c.ticksAway) * 1e6 / 90000);
    // The NTP fraction keeps the report time to within a microsecond.
    if (c.used) {
        EXPECT_NEAR(result, fromReport, 1);
    } else {
        // Still on the local clock of the first packet: one second later.
        EXPECT_GT(std::llabs(result - fromReport), 1);
        EXPECT_LE(result, before + 1000000);
    }
}

// The first four reports are 50 minutes old, which does not matter while the wall clock check is
// off; there the distance in ticks decides, with 99999 accepted and 100000 refused. With the check
// on, a report 4 seconds off is accepted and one 6 seconds off is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampsProcessorReports,
    ::testing::Values(ReportCase{"near", false, -3000000000LL, 0, true},
                      ReportCase{"ticks99999Ahead", false, -3000000000LL, 99999, true},
                      ReportCase{"ticks99999Behind", false, -3000000000LL, -99999, true},
                      ReportCase{"ticks100000", false, -3000000000LL, 100000, false},
                      ReportCase{"wallClockSixSecondsOff", true, -6000000, 0, false},
                      ReportCase{"wallClockFourSecondsOff", true, 4000000, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimestampsProcessor, ReportAcrossTheWrap) {
    TimestampsProcessor processor(false, 90000, 48000);
    processor.process(audio(4294967000u));
    processor.process(report(3, 7000000000000ULL, 300)); // 596 ticks later, after the wrap
    // The packet is 48000 ticks after the report, one second on the audio clock.
    const int64_t result = processor.process(audio(300 + 48000));
    EXPECT_NEAR(result, 7000000000000LL + 1000000, 1);
}

TEST(TimestampsProcessor, ClockChosenByChannelAlsoForParameterSets) {
    TimestampsProcessor processor(false, 90000, 48000);
    const int64_t first = processor.process(video(90000));
    // 90000 ticks are one second on the video clock but would be 1.875 seconds at 48000 Hz. A
    // packet with just a parameter set does not count as RTP here, so the clock has to follow from
    // the channel.
    const auto sps = packet(0, kSps, 180000);
    ASSERT_FALSE(sps.message->IsRtp());
    EXPECT_EQ(processor.process(sps) - first, 1000000);
}

TEST(TimestampsProcessor, ZeroClockRateGivesTheArrivalTime) {
    // With no clock rate, ticks cannot be converted, so the 48000 ticks between the packets must
    // not show in the result.
    TimestampsProcessor processor(false, 0, 0);
    const int64_t before = currentTimeUs();
    processor.process(audio(100));
    const int64_t result = processor.process(audio(48100));
    EXPECT_GE(result, before);
    EXPECT_LE(result, currentTimeUs());
}

TEST(TimestampsProcessor, MessageOfNoMediumThrows) {
    TimestampsProcessor processor(false, 90000, 48000);
    InterleavedMessageContainer empty;
    // A default message was never parsed and belongs to no channel, so there is no clock to
    // choose.
    empty.message = std::make_shared<InterleavedMessage>();
    EXPECT_THROW(processor.process(empty), RuntimeError);
}

} // namespace
