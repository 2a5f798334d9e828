/*
 * Checks how buffered video is replayed to consumers that join a running stream. PacketStream
 * turns payloads into parsed containers, which go either straight into a KeyframeBuffer or through
 * an RtpBuffer to linked consumers. MessageCollector stores clones with the consumer's timestamps
 * written in, while Keeper stores containers that still share the buffered message. The central
 * rule is that a joiner starts with the latest key frame's access unit, with replayed pictures
 * stamped one tick apart so that they end at the live edge, and that the shared bytes are never
 * rewritten. One test runs GStreamer to obtain real packets.
 */
#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "rtp/keyframeBuffer.h"
#include "rtp/rtpBuffer.h"
#include "testSupport/childProcess.h"
#include "testSupport/rtpCapture.h"
#include "testSupport/tempDir.h"
#include "unit/rtp/rtpTestPackets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

using namespace rtptest;

namespace {

// A reader of a stream: parses frames one by one, keeping the last media
// timestamps, and hands out containers that own their message.
class PacketStream {
public:
    // Frames have to be passed in stream order, because each one is judged against the timestamps
    // that earlier ones left in last.
    std::shared_ptr<InterleavedMessageContainer> next(const Bytes& frame) {
        size_t position = 0;
        InterleavedMessage parsed;
        // EXPECT is used because this function returns a value, and the fatal ASSERT macros work
        // only in functions returning void.
        EXPECT_EQ(parsed.Parse(position, frame.data(), frame.size(), 0, 2, last[0], last[1]), 0);
        // RTCP must not move the last media timestamp, or the next packet of a running picture
        // could be taken for a new frame. A parameter set sent alone is not counted as RTP either,
        // so it leaves the value alone too.
        if (parsed.IsRtp())
            last[parsed.GetChannelIndex()] = parsed.GetTimestamp();
        auto container = std::make_shared<InterleavedMessageContainer>();
        // The parsed message points into frame, which is a temporary in video() and audio(); the
        // copy owns its bytes and may outlive the call.
        container->message = std::make_shared<InterleavedMessage>(parsed);
        return container;
    }
    // The marker defaults to true, so one call makes a complete picture. Pass false for packets
    // that more of the same picture will follow, such as delimiters, parameter sets or first
    // fragments.
    std::shared_ptr<InterleavedMessageContainer> video(const Bytes& payload, uint32_t timestamp, bool marker = true) {
        Rtp rtp;
        rtp.payload = payload;
        rtp.timestamp = timestamp;
        rtp.marker = marker;
        rtp.sequence = sequence++;
        return next(rtp.frame());
    }
    std::shared_ptr<InterleavedMessageContainer> audio(uint32_t timestamp) {
        Rtp rtp;
        rtp.channel = 2;
        // One 16-bit header announcing two bytes, followed by those bytes: the smallest useful
        // audio packet, with a single access unit.
        rtp.payload = u16(16) + u16(2 << 3) + "ab";
        rtp.timestamp = timestamp;
        return next(rtp.frame());
    }
    // Builds the report directly instead of parsing a frame, so the remembered media timestamps
    // are not involved. The time is in microseconds since 1970.
    std::shared_ptr<InterleavedMessageContainer> senderReport(uint8_t channel, uint32_t ssrc, uint64_t timeUs,
                                                              uint32_t timestamp) {
        auto container = std::make_shared<InterleavedMessageContainer>();
        container->message = InterleavedMessage::CreateSenderReport(channel, ssrc, timeUs, timestamp, 0, 2);
        return container;
    }

private:
    // Indexed by GetChannelIndex(): 0 for video, 1 for audio. The two media run on separate clocks
    // and must not be compared with each other.
    uint32_t last[2] = {0, 0};
    uint16_t sequence = 1;
};

// Consumer that records what it receives as independent copies. Cloning also writes the consumer's
// own timestamp into the copied bytes, so GetTimestamp() on a stored message gives what this
// consumer was meant to see, not what the camera sent.
class MessageCollector : public CommunicatorBase {
public:
    MessageCollector() : CommunicatorBase(CommunicatorTypeNone) {}
    std::vector<InterleavedMessageContainer> received;

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& message, const std::shared_ptr<UserData>&) override {
        received.push_back(InterleavedMessageContainer::clone(message));
    }
};

// Reads the timestamp from the message itself. This is right for collected clones; for containers
// that share a message it would return the camera's timestamps.
std::vector<uint32_t> timestampsOf(const std::vector<InterleavedMessageContainer>& messages) {
    std::vector<uint32_t> result;
    for (const auto& message : messages)
        result.push_back(message.message->GetTimestamp());
    return result;
}

// With waiting off, packets are kept from the start even though no key frame has come. The key
// frame at 200 then replaces everything before it, audio included, which is why the audio frame
// count falls back to 0. The base timestamps stay at 100 and 50, those of the first packet of each
// medium.
TEST(KeyframeBuffer, WithoutWaitingBuffersFromTheFirstPacketUntilAKeyFrame) {
    PacketStream stream;
    KeyframeBuffer buffer(false);
    EXPECT_TRUE(buffer.IsStarted());
    buffer.AddMessage(stream.video(kSlice, 100));
    buffer.AddMessage(stream.audio(50));
    EXPECT_EQ(buffer.GetMessages().size(), 2u);
    EXPECT_EQ(buffer.GetFrameCount(0), 1u);
    EXPECT_EQ(buffer.GetFrameCount(1), 1u);
    buffer.AddMessage(stream.video(kIdr, 200));
    ASSERT_EQ(buffer.GetMessages().size(), 1u);
    EXPECT_TRUE(buffer.GetMessages()[0]->message->IsKeyFrame());
    EXPECT_EQ(buffer.GetFrameCount(0), 1u);
    EXPECT_EQ(buffer.GetFrameCount(1), 0u);
    EXPECT_EQ(buffer.GetBaseTimestamp(0), 100u);
    EXPECT_EQ(buffer.GetBaseTimestamp(1), 50u);
}

TEST(KeyframeBuffer, WaitsForAKeyFrameAndKeepsItsWholeAccessUnit) {
    PacketStream stream;
    KeyframeBuffer buffer(true);
    buffer.AddMessage(stream.video(kSlice, 100));
    // This delimiter shares timestamp 200 with the IDR that follows, yet on its own it does not
    // start the buffer, and nothing is handed out until the key frame is there.
    buffer.AddMessage(stream.video(nal(0x09, "\xf0"), 200, false)); // AUD
    EXPECT_FALSE(buffer.IsStarted());
    EXPECT_TRUE(buffer.GetMessages().empty());
    buffer.AddMessage(stream.video(kIdr, 200));
    buffer.AddMessage(stream.video(kSlice, 300));
    // The next picture starts with an AUD and a STAP-A of parameter sets
    // sharing the IDR's timestamp: they stay in front of it.
    buffer.AddMessage(stream.video(nal(0x09, "\xf0"), 400, false));
    buffer.AddMessage(stream.video(stapA({kSps, nal(0x68, "\xce\x3c\x80")}), 400, false));
    buffer.AddMessage(stream.video(kIdr, 400));
    const auto messages = buffer.GetMessages();
    // The delimiter, the aggregate and the IDR of picture 400 remain, while pictures 200 and 300
    // are gone. All three share one timestamp and only the IDR has its marker set, so they count
    // as one frame and one frame end.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_FALSE(messages[0]->message->IsKeyFrame());
    EXPECT_TRUE(messages[2]->message->IsKeyFrame());
    EXPECT_EQ(buffer.GetFrameCount(0), 1u);
    EXPECT_EQ(buffer.GetFrameEndCount(0), 1u);
}

TEST(KeyframeBuffer, SenderReportsComeFirstAndAreRebuiltAtTheBase) {
    PacketStream stream;
    KeyframeBuffer buffer(false);
    // Audio is added first on purpose: the buffer hands out the video report before the audio
    // report whatever the order of arrival.
    buffer.AddMessage(stream.senderReport(3, 0xA0, 5000000, 48000));
    buffer.AddMessage(stream.senderReport(1, 0xB0, 10000000, 90000));
    // A receiver report carries no timing: it does not replace a sender report.
    Bytes rr = Bytes("\x80\xc9") + u16(1) + u32(7);
    buffer.AddMessage(stream.next(Bytes{'$', 1} + u16(8) + rr));
    buffer.AddMessage(stream.video(kIdr, 180000));
    auto messages = buffer.GetMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(messages[0]->message->IsRtcpVideo());
    EXPECT_TRUE(messages[1]->message->IsRtcpAudio());

    // Used to check that the update rewrites the report inside the same container. The old
    // messages vector keeps that container alive until it is assigned anew below, so the pointer
    // stays valid for the call.
    const auto* videoReport = messages[0].get();
    buffer.UpdateSenderReports(0, 2, 90000, 48000);
    messages = buffer.GetMessages();
    EXPECT_EQ(messages[0].get(), videoReport);
    EXPECT_EQ(messages[0]->message->GetTimestamp(), 180000u);
    // The report paired RTP time 90000 with 10 s. The first video packet is at 180000, and 90000
    // ticks at a 90000 Hz clock are one second, so the rebuilt report pairs 180000 with 11 s.
    // Without this a joiner would be given a time reference for a moment before its first picture.
    EXPECT_EQ(messages[0]->message->GetNtpTime(), 11000000);
    EXPECT_EQ(messages[0]->message->GetSsrc(), 0xB0u);
    EXPECT_EQ(messages[0]->message->GetChannel(), 1);
    EXPECT_TRUE(messages[1]->message->IsSenderReport());
    EXPECT_EQ(messages[1]->message->GetSsrc(), 0xA0u);
}

TEST(KeyframeBuffer, SenderReportDeltaAcrossTheTimestampWrap) {
    PacketStream stream;
    KeyframeBuffer buffer(false);
    // The report lies 45000 ticks before the 32-bit wrap and the picture 45000 after it. The
    // difference has to be taken modulo 2^32, giving 90000 ticks or one second; a plain
    // subtraction in a wider type would land far in the past.
    buffer.AddMessage(stream.senderReport(1, 1, 10000000, 4294967296u - 45000));
    buffer.AddMessage(stream.video(kIdr, 45000));
    buffer.UpdateSenderReports(0, 2, 90000, 48000);
    EXPECT_EQ(buffer.GetMessages()[0]->message->GetNtpTime(), 11000000);
    // Zero clock: no division, the time stays.
    KeyframeBuffer other(false);
    other.AddMessage(stream.senderReport(1, 1, 10000000, 100));
    other.AddMessage(stream.video(kIdr, 900100));
    other.UpdateSenderReports(0, 2, 0, 0);
    EXPECT_EQ(other.GetMessages()[0]->message->GetNtpTime(), 10000000);
}

// The second argument limits the buffered bytes to 200. Once the slices go beyond it the buffer
// empties and returns to waiting, because a group with pictures missing could not be decoded. The
// remaining slices are dropped as well, and the key frame at 2000 starts afresh.
TEST(KeyframeBuffer, CapDropsUntilTheNextKeyFrame) {
    PacketStream stream;
    KeyframeBuffer buffer(true, 200);
    buffer.AddMessage(stream.video(kIdr, 100));
    for (uint32_t i = 1; i < 10; ++i)
        buffer.AddMessage(stream.video(kSlice, 100 + i * 100));
    EXPECT_FALSE(buffer.IsStarted());
    EXPECT_LT(buffer.GetBufferedBytes(), 200u);
    buffer.AddMessage(stream.video(kIdr, 2000));
    EXPECT_TRUE(buffer.IsStarted());
    EXPECT_EQ(buffer.GetMessages().size(), 1u);
}

// Reset also discards the stored sender report, which GetMessages() would otherwise return in
// front of the media, and clears the base timestamps.
TEST(KeyframeBuffer, ResetWaitsAgain) {
    PacketStream stream;
    KeyframeBuffer buffer(true);
    buffer.AddMessage(stream.senderReport(1, 1, 10000000, 100));
    buffer.AddMessage(stream.video(kIdr, 100));
    buffer.Reset();
    EXPECT_FALSE(buffer.IsStarted());
    EXPECT_TRUE(buffer.GetMessages().empty());
    EXPECT_EQ(buffer.GetBaseTimestamp(0), 0u);
}

TEST(RtpBuffer, BeforeTheFirstKeyFrameOnlyAudioAndRtcpPass) {
    PacketStream stream;
    auto buffer = std::make_shared<RtpBuffer>();
    auto live = std::make_shared<MessageCollector>();
    buffer->addLink(live, nullptr, true, true);
    buffer->receiveInterleavedMessage(*stream.video(kSlice, 100), nullptr);
    buffer->receiveInterleavedMessage(*stream.audio(10), nullptr);
    buffer->receiveInterleavedMessage(*stream.senderReport(1, 1, 1000000, 100), nullptr);
    buffer->receiveInterleavedMessage(*stream.video(kSps, 200), nullptr); // parameter set alone
    // Of four packets only the slice is held back. The third one delivered is the lone parameter
    // set, which passes because the parser does not report it as RTP media.
    ASSERT_EQ(live->received.size(), 3u);
    EXPECT_TRUE(live->received[0].message->IsAudio());
    EXPECT_TRUE(live->received[1].message->IsRtcp());

    // With no key frame so far there is no picture to begin with, so a consumer joining now is
    // sent nothing on linking, not even the audio or the report already seen.
    auto late = std::make_shared<MessageCollector>();
    buffer->addLink(late, nullptr, true, true);
    EXPECT_TRUE(late->received.empty());
}

TEST(RtpBuffer, LateJoinerGetsTheGroupOfPicturesEndingAtTheLiveEdge) {
    PacketStream stream;
    auto buffer = std::make_shared<RtpBuffer>();
    auto live = std::make_shared<MessageCollector>();
    buffer->addLink(live, nullptr, true, true);
    const uint32_t t = 900000;
    // The IDR comes in two fragments of one picture. Both have to be replayed and must keep a
    // common timestamp, or a receiver would see two pictures.
    buffer->receiveInterleavedMessage(*stream.video(fuA(5, true, false, kFirstSlice), t - 6000, false), nullptr);
    buffer->receiveInterleavedMessage(*stream.video(fuA(5, false, true, "\x11"), t - 6000), nullptr);
    buffer->receiveInterleavedMessage(*stream.audio(5), nullptr);
    buffer->receiveInterleavedMessage(*stream.video(kSlice, t - 3000), nullptr);
    buffer->receiveInterleavedMessage(*stream.video(kSlice, t), nullptr);
    EXPECT_EQ(live->received.size(), 5u);

    auto late = std::make_shared<MessageCollector>();
    buffer->addLink(late, nullptr, true, true);
    // Pictures t - 6000, t - 3000 and t become t - 2, t - 1 and t. The last keeps its real
    // timestamp, so the next live packet at t + 3000 follows without a jump. The audio packet is
    // not replayed, which leaves four of the five messages.
    EXPECT_EQ(timestampsOf(late->received), (std::vector<uint32_t>{t - 2, t - 2, t - 1, t}));
    buffer->receiveInterleavedMessage(*stream.video(kSlice, t + 3000), nullptr);
    EXPECT_EQ(late->received.back().message->GetTimestamp(), t + 3000);
    // What the live consumer got was not rewritten.
    EXPECT_EQ(live->received[0].message->GetTimestamp(), t - 6000);
}

// A GStreamer stream (access unit delimiters, parameter sets in STAP-A in
// front of each IDR) through the buffer, with a consumer joining mid-GOP.
TEST(RtpBuffer, LateJoinerOfAGstreamerStream) {
    // Needs gst-launch-1.0 in /usr/bin with the x264 and RTP plugins. A key frame interval of 8
    // over 20 pictures puts key frames at 0, 8 and 16. The output file holds length-prefixed
    // packets, which splitRfc4571 separates and interleavedFrame wraps for channel 0.
    TempDir dir("kestrova_rtp");
    const std::string rtpFile = dir.file("video.rtp");
    std::string errors;
    outputOf({"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "num-buffers=20", "!",
              "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "key-int-max=8",
              "speed-preset=ultrafast", "bitrate=300", "!", "rtph264pay", "aggregate-mode=zero-latency",
              "config-interval=-1", "!", "rtpstreampay", "!", "filesink", "location=" + rtpFile},
             &errors);
    const auto packets = splitRfc4571(readWholeFile(rtpFile));
    // More packets than pictures are expected, since parameter sets travel in packets of their
    // own. The tool's error output is attached because a missing plugin would show up here first.
    ASSERT_GT(packets.size(), 20u) << errors;

    PacketStream stream;
    auto buffer = std::make_shared<RtpBuffer>();
    auto live = std::make_shared<MessageCollector>();
    buffer->addLink(live, nullptr, true, true);
    std::vector<std::shared_ptr<InterleavedMessageContainer>> messages;
    for (const auto& packet : packets)
        messages.push_back(stream.next(interleavedFrame(0, packet)));
    // Join after 12 of the 20 pictures: the last GOP began at picture 8.
    std::set<uint32_t> pictures;
    size_t split = 0;
    // The timestamp of the next packet is inserted before the count is tested, so the loop stops
    // at the first packet of the thirteenth picture without sending it. Pictures 0 to 11 have then
    // gone through completely, and split is the index of the first packet not yet sent. The size
    // check has to stay in front, as it guards the access to messages[split].
    while (split < messages.size() && (pictures.insert(messages[split]->message->GetTimestamp()), pictures.size() <= 12))
        buffer->receiveInterleavedMessage(*messages[split++], nullptr);

    auto late = std::make_shared<MessageCollector>();
    buffer->addLink(late, nullptr, true, true);
    ASSERT_FALSE(late->received.empty());
    // It starts with the key frame's access unit, parameter sets first.
    const auto& first = *late->received.front().message;
    // The low five bits of the first payload byte are the NAL unit type, and 24 is STAP-A, the
    // aggregate that carries the parameter sets here.
    EXPECT_EQ(first.GetData()[first.GetPayloadOffset()] & 0x1F, 24);
    bool keyFrameSeen = false;
    for (const auto& message : late->received)
        keyFrameSeen = keyFrameSeen || message.message->IsKeyFrame();
    EXPECT_TRUE(keyFrameSeen);
    // Pictures one tick apart, the last at the live edge.
    const auto stamps = timestampsOf(late->received);
    // The packet before split is the last one the buffer saw when the consumer joined. Its
    // timestamp must come out unchanged.
    const uint32_t edge = messages[split - 1]->message->GetTimestamp();
    EXPECT_EQ(stamps.back(), edge);
    EXPECT_EQ(stamps.back() - stamps.front(), 3u); // pictures 8 to 11
    // Packets of one picture have equal timestamps and the next picture is one tick on, so
    // neighbours differ by 0 or 1. As the subtraction is unsigned, a step backwards would appear
    // as a huge number and fail too.
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_LE(stamps[i] - stamps[i - 1], 1u);
    const size_t replayed = late->received.size();
    for (size_t i = split; i < messages.size(); ++i)
        buffer->receiveInterleavedMessage(*messages[i], nullptr);
    // After the join each further packet must arrive exactly once: no repeats from the replay and
    // no gap at the seam.
    EXPECT_EQ(late->received.size(), replayed + messages.size() - split);
    // Only what came before the first key frame (its parameter sets) was held back.
    size_t beforeKeyFrame = 0;
    while (!messages[beforeKeyFrame]->message->IsKeyFrame())
        ++beforeKeyFrame;
    EXPECT_EQ(beforeKeyFrame, 1u);
    EXPECT_EQ(live->received.size(), messages.size() - beforeKeyFrame);
}

// Keeps what it is handed as it is, as a player's start buffer does.
class Keeper : public CommunicatorBase {
public:
    Keeper() : CommunicatorBase(CommunicatorTypeNone) {}
    std::vector<std::shared_ptr<InterleavedMessageContainer>> received;

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& message, const std::shared_ptr<UserData>&) override {
        // Unlike clone(), keep() leaves the message shared and holds the consumer's timestamp
        // beside it, which is what makes the pointer comparisons below possible.
        received.push_back(InterleavedMessageContainer::keep(message));
    }
};

// Returns the RTP timestamp as it would go out. outputHead() fills a replacement for the start of
// the frame and returns its length: 0 for no change, 4 for the prefix only, 12 for everything up
// to the end of the timestamp. The timestamp sits at bytes 8 to 11, prefix 4 plus RTP offset 4, so
// a shorter head does not cover it and the message's own bytes apply.
uint32_t wireTimestamp(const InterleavedMessageContainer& container) {
    uint8_t head[InterleavedMessageContainer::kOutputHeadSize];
    const size_t length = container.outputHead(head);
    const uint8_t* bytes = length >= 12 ? head : container.message->GetData();
    return uint32_t(bytes[8]) << 24 | uint32_t(bytes[9]) << 16 | uint32_t(bytes[10]) << 8 | bytes[11];
}

// Joins share the buffered pictures: each consumer gets its timestamps
// beside the message, whose bytes stay as the camera sent them.
TEST(RtpBuffer, JoinersShareTheBufferedPicturesWithTimestampsOfTheirOwn) {
    PacketStream stream;
    auto buffer = std::make_shared<RtpBuffer>();
    const uint32_t t = 900000;
    // The buffer collects pictures before any consumer is linked, so the first joiner already
    // finds a group of pictures to start from.
    buffer->receiveInterleavedMessage(*stream.video(fuA(5, true, false, kFirstSlice), t - 6000, false), nullptr);
    buffer->receiveInterleavedMessage(*stream.video(fuA(5, false, true, "\x11"), t - 6000), nullptr);
    buffer->receiveInterleavedMessage(*stream.video(kSlice, t - 3000), nullptr);
    auto first = std::make_shared<Keeper>();
    buffer->addLink(first, nullptr, true, true);
    buffer->receiveInterleavedMessage(*stream.video(kSlice, t), nullptr);
    auto second = std::make_shared<Keeper>();
    auto third = std::make_shared<Keeper>();
    buffer->addLink(second, nullptr, true, true);
    buffer->addLink(third, nullptr, true, true);

    ASSERT_EQ(first->received.size(), 4u);
    // The first consumer joined when t - 3000 was the live edge, so its replay ends there and t
    // then arrives live. The other two joined after t and have their replay aligned to it. The
    // same buffered picture therefore carries t - 6000 from the camera, t - 3001 for the first and
    // t - 2 for the others.
    const std::vector<uint32_t> firstStamps{t - 3001, t - 3001, t - 3000, t};
    const std::vector<uint32_t> laterStamps{t - 2, t - 2, t - 1, t};
    const std::vector<uint32_t> camera{t - 6000, t - 6000, t - 3000, t};
    for (const auto* keeper : {first.get(), second.get(), third.get()}) {
        ASSERT_EQ(keeper->received.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            const auto& got = *keeper->received[i];
            const uint32_t expected = keeper == first.get() ? firstStamps[i] : laterStamps[i];
            EXPECT_EQ(got.getTimestamp(), expected) << i;
            EXPECT_EQ(wireTimestamp(got), expected) << i;
            EXPECT_EQ(InterleavedMessageContainer::clone(got).message->GetTimestamp(), expected) << i;
            // One copy of each picture for all of them, never rewritten.
            EXPECT_EQ(got.message, third->received[i]->message) << i;
            EXPECT_EQ(got.message->GetTimestamp(), camera[i]) << i;
            // A fresh container around the same message has no timestamp of its own, so this reads
            // the shared bytes and shows that they still hold the camera's value.
            EXPECT_EQ(wireTimestamp(InterleavedMessageContainer(got.message, got.info)), camera[i]) << i;
        }
    }
}

TEST(InterleavedMessageContainer, OutputHeadCarriesTheConsumersChannelAndTimestamp) {
    PacketStream stream;
    auto video = stream.video(kSlice, 0x01020304);
    uint8_t head[InterleavedMessageContainer::kOutputHeadSize];
    // With neither channel nor timestamp set there is nothing to replace, and the frame can be
    // sent from its own buffer as it is.
    EXPECT_EQ(video->outputHead(head), 0u);
    video->outputChannel = 6;
    ASSERT_EQ(video->outputHead(head), 4u);
    EXPECT_EQ(head[1], 6);
    EXPECT_EQ(head[0], '$');
    video->outputTimestamp = 0xA0B0C0D0;
    ASSERT_EQ(video->outputHead(head), 12u);
    EXPECT_EQ(head[1], 6);
    EXPECT_EQ(wireTimestamp(*video), 0xA0B0C0D0u);
    // Bytes 4 to 7 hold the RTP flags, payload type and sequence number. They lie between the two
    // replaced fields, so they must be copied into the head unchanged.
    EXPECT_EQ(std::memcmp(head + 4, video->message->GetData() + 4, 4), 0);
    // A sender report has no RTP timestamp to replace.
    auto report = stream.senderReport(1, 1, 1000000, 100);
    // In RTCP the bytes at the same position belong to the report. The timestamp is therefore
    // ignored and the length stays 0, while the channel override still yields the four-byte
    // prefix.
    report->outputTimestamp = 5;
    EXPECT_EQ(report->outputHead(head), 0u);
    report->outputChannel = 3;
    EXPECT_EQ(report->outputHead(head), 4u);
}

// The limit of 100 bytes is passed after a few slices, and the group is then discarded. A consumer
// already linked has the earlier pictures and can go on decoding, so it gets all six. One that
// joins now lacks the key frame and is sent nothing on linking.
TEST(RtpBuffer, AfterAnOverflowLiveVideoGoesOnButNothingIsReplayed) {
    PacketStream stream;
    auto buffer = std::make_shared<RtpBuffer>(100);
    auto live = std::make_shared<MessageCollector>();
    buffer->addLink(live, nullptr, true, true);
    buffer->receiveInterleavedMessage(*stream.video(kIdr, 100), nullptr);
    for (uint32_t i = 1; i < 6; ++i)
        buffer->receiveInterleavedMessage(*stream.video(kSlice, 100 + i * 100), nullptr);
    EXPECT_EQ(live->received.size(), 6u);
    auto late = std::make_shared<MessageCollector>();
    buffer->addLink(late, nullptr, true, true);
    EXPECT_TRUE(late->received.empty());
}

} // namespace
