// The switcher's output rewriting alone: messages of several sources in,
// one continuous RTP stream out.
#include "switcher/switcherOutputRewriter.h"

#include "communication/recordingDownload.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "switcher/switcherClock.h"
#include "unit/switcher/switcherTestSupport.h"
#include "utils/timeUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace switchertest;

// One source's packets: its own SSRC, sequence and timestamps.
struct SourcePackets {
    uint32_t ssrc;
    uint16_t sequence;
    std::deque<Bytes>& keep;
    // Played from a recording: the messages tell when they were recorded
    // (a minute ago) and carry the recording's metadata.
    bool recorded = false;

    InterleavedMessageContainer rtp(bool video, bool key, uint32_t timestamp) {
        rtptest::Rtp packet;
        packet.channel = video ? 0 : 2;
        packet.marker = true;
        packet.payloadType = video ? 33 : 34; // the output's types replace them
        packet.sequence = sequence++;
        packet.timestamp = timestamp;
        packet.ssrc = video ? ssrc : ssrc + 1;
        if (video) {
            packet.payload = key ? rtptest::kIdr : rtptest::kSlice;
        } else {
            const Bytes data("\x21\x10\x04\x60\x8c\x1c", 6);
            packet.payload = rtptest::u16(16) + rtptest::u16(static_cast<uint32_t>(data.size()) << 3) + data;
        }
        keep.push_back(packet.frame());
        auto message = std::make_shared<InterleavedMessage>();
        size_t position = 0;
        EXPECT_EQ(message->Parse(position, keep.back().data(), keep.back().size(), 0, 2, 0, 0), 0);
        MessageInfo info;
        info.binary = true;
        info.time = static_cast<uint64_t>(currentTimeUs() - (recorded ? 60 * switcherClock::oneSecondUs : 0));
        if (recorded)
            info.recordingDownload = std::make_shared<Metadata::RecordingDownload>();
        return InterleavedMessageContainer(message, info);
    }
};

class SwitcherOutputRewriterTest : public testing::Test {
protected:
    void SetUp() override {
        output->SetSdp(std::make_unique<Sdp>(makeSdp(kSps1080, "4d4028")));
        rewriter.setStartTimeUs(switcherClock::steadyUs());
    }

    // What the clients got, re-read as a player reads the bytes.
    std::vector<std::shared_ptr<InterleavedMessage>> sentOf(bool video, bool rtcp = false) {
        std::vector<std::shared_ptr<InterleavedMessage>> result;
        for (const auto& bytes : sent) {
            auto message = std::make_shared<InterleavedMessage>();
            size_t position = 0;
            message->Parse(position, bytes.data(), bytes.size(), 0, 2, 0, 0);
            const bool kind = rtcp ? (video ? message->IsRtcpVideo() : message->IsRtcpAudio())
                                   : (video ? message->IsVideo() : message->IsAudio());
            if (kind)
                result.push_back(message);
        }
        return result;
    }

    std::shared_ptr<RtspSessionInfo> output = std::make_shared<RtspSessionInfo>();
    std::deque<Bytes> sent;
    std::deque<Bytes> kept;
    TestOwner owner = makeOwner();
    SwitcherOutputRewriter rewriter{output, owner};

    TestOwner makeOwner() {
        TestOwner result;
        result.sendClients = [this](const InterleavedMessageContainer& message) {
            const auto* data = reinterpret_cast<const char*>(message.message->GetData());
            sent.emplace_back(data, message.message->GetSize());
        };
        return result;
    }
};

// Video of two sources with unrelated sequences, SSRCs and timestamps: the
// output keeps the first source's SSRC, the output's payload type, one
// unbroken sequence, and continues the second source one frame interval
// after the last frame of the first.
TEST_F(SwitcherOutputRewriterTest, CutGivesContinuousSequenceAndTimestamps) {
    SourcePackets cam1{0x1000, 100, kept};
    SourcePackets cam2{0x2000, 60000, kept};
    for (uint32_t i = 0; i < 5; ++i)
        rewriter.sendOutputMessage(cam1.rtp(true, i == 0, 90000 + i * 3600), "cam1");
    for (uint32_t i = 0; i < 5; ++i)
        rewriter.sendOutputMessage(cam2.rtp(true, i == 0, 5000 + i * 3600), "cam2");

    const auto video = sentOf(true);
    ASSERT_EQ(video.size(), 10u);
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i]->GetSsrc(), 0x1000u) << i;
        EXPECT_EQ(video[i]->GetPayloadType(), 96u) << i;
        if (i == 0)
            continue;
        EXPECT_EQ(static_cast<uint16_t>(video[i]->GetSequenceNumber() - video[i - 1]->GetSequenceNumber()), 1) << i;
        const auto step = static_cast<int32_t>(video[i]->GetTimestamp() - video[i - 1]->GetTimestamp());
        if (i == 5)
            EXPECT_GE(step, 3600) << "the cut goes back or repeats a frame time";
        else
            EXPECT_EQ(step, 3600) << i;
    }
    EXPECT_EQ(rewriter.getLastTimestamp(0), video.back()->GetTimestamp());
    EXPECT_EQ(rewriter.getSourceName(0), "cam2");
    EXPECT_TRUE(rewriter.isVideoFrameEnded());
}

// Video with B-frames that falls far behind the output's clock (a loaded
// machine) is moved ahead by a gap, with every frame still in its place: the
// B-frames sent between the move and the frame they precede are not moved
// past it. Frames in sending order I0 P3 B1 B2 P6 B4 B5 ..., the move asked
// for at a B-frame.
TEST_F(SwitcherOutputRewriterTest, VideoThatFallsBehindKeepsFramesInOrder) {
    SourcePackets cam1{0x1000, 100, kept};
    SourcePackets mic1{0x3000, 1, kept};
    const std::vector<uint32_t> frames = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11, 15, 13, 14};
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == 8) {
            // The output has run two seconds more than the video's times;
            // audio of another source asks for the video's realignment.
            rewriter.setStartTimeUs(rewriter.getStartTimeUs() - 2 * switcherClock::oneSecondUs);
            rewriter.sendOutputMessage(mic1.rtp(false, false, 48000), "mic1");
        }
        rewriter.sendOutputMessage(cam1.rtp(true, i == 0, 90000 + frames[i] * 3600), "cam1");
    }

    const auto video = sentOf(true);
    ASSERT_EQ(video.size(), frames.size());
    std::map<uint32_t, uint32_t> shown; // source frame -> output time
    for (size_t i = 0; i < frames.size(); ++i)
        shown[frames[i]] = video[i]->GetTimestamp();
    for (auto it = std::next(shown.begin()); it != shown.end(); ++it) {
        const auto step = static_cast<int32_t>(it->second - std::prev(it)->second);
        EXPECT_GT(step, 0) << "frame " << it->first << " is shown before frame " << std::prev(it)->first;
    }
    // The video caught up: a gap of more than a second.
    EXPECT_GT(static_cast<int32_t>(shown.rbegin()->second - shown.begin()->second), 15 * 3600 + 90000);
}

// A recording is played at the pace of its own times. When the loop is held
// up, the frames due meanwhile go out together at its end; when a cut to it
// waits, its first frames go out late. Either way its video is aligned with
// the audio again (here the master audio's source changes, at the clip's
// frame 20) where that pace puts it: frames sent late are not video that
// fell behind, and moved ahead they would leave a gap and run ahead of the
// audio. A camera's frame goes first; the test drives the clocks.
TEST_F(SwitcherOutputRewriterTest, RecordingKeepsThePaceOfItsOwnTimes) {
    constexpr int64_t frameUs = 40000;
    constexpr uint32_t frames = 50;
    constexpr uint32_t realigned = 20;
    struct Case {
        const char* name;
        // When the clip's frame i goes out, late or at its time (i + 1
        // frames after the camera's frame).
        int64_t (*sentAtUs)(uint32_t i);
    };
    const Case cases[] = {
        {"the loop held up for 0.3 s from frame 20 on",
         [](uint32_t i) { return std::max<int64_t>((i + 1) * frameUs, i >= 20 ? 21 * frameUs + 300000 : 0); }},
        {"the first frames sent 0.1 s late",
         [](uint32_t i) { return std::max<int64_t>((i + 1) * frameUs, i < 3 ? frameUs + 100000 : 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t steady = 3600 * switcherClock::oneSecondUs;
        const int64_t wallOffset = currentTimeUs() - steady;
        SwitcherOutputRewriter rewriter{output, owner};
        rewriter.setClocks([&] { return steady; }, [&] { return steady + wallOffset; });
        rewriter.setStartTimeUs(steady);
        sent.clear();
        SourcePackets cam{0x2000, 1, kept};
        SourcePackets clip{0x1000, 100, kept, true};
        SourcePackets master{0x3000, 1, kept, true};
        SourcePackets masterAgain{0x4000, 1, kept, true};
        const int64_t begin = steady;
        steady += 1000; // the output's first time is not 0, which stands for none
        rewriter.sendOutputMessage(cam.rtp(true, true, 777), "cam");
        rewriter.sendOutputMessage(master.rtp(false, false, 48000), "master");
        for (uint32_t i = 0; i < frames; ++i) {
            steady = begin + c.sentAtUs(i);
            if (i == realigned)
                rewriter.sendOutputMessage(masterAgain.rtp(false, false, 1024), "master again");
            rewriter.sendOutputMessage(clip.rtp(true, i == 0, 5000 + i * 3600), "clip");
        }

        const auto video = sentOf(true);
        ASSERT_EQ(video.size(), frames + 1);
        for (size_t i = 1; i < video.size(); ++i)
            EXPECT_EQ(static_cast<int32_t>(video[i]->GetTimestamp() - video[i - 1]->GetTimestamp()), 3600) << i;
    }
}

// The first message of each track is preceded by a sender report with the
// track's output SSRC; the reports are kept for clients that link later.
TEST_F(SwitcherOutputRewriterTest, SenderReportsAreSentAndCached) {
    SourcePackets cam1{0x1000, 100, kept};
    rewriter.sendOutputMessage(cam1.rtp(true, true, 90000), "cam1");
    rewriter.sendOutputMessage(cam1.rtp(false, false, 48000), "cam1");
    ASSERT_EQ(sent.size(), 4u);
    const auto videoReports = sentOf(true, true);
    const auto audioReports = sentOf(false, true);
    ASSERT_EQ(videoReports.size(), 1u);
    ASSERT_EQ(audioReports.size(), 1u);
    EXPECT_EQ(videoReports[0]->GetSsrc(), 0x1000u);
    EXPECT_EQ(audioReports[0]->GetSsrc(), 0x1001u);
    EXPECT_EQ(sentOf(false)[0]->GetPayloadType(), 97u);

    sent.clear();
    rewriter.sendCachedReports();
    EXPECT_EQ(sentOf(true, true).size(), 1u);
    EXPECT_EQ(sentOf(false, true).size(), 1u);
    EXPECT_EQ(sent.size(), 2u);
}

// Each sender report tells one instant on both clocks, also when sending to
// the clients is slow (here each video report's send takes 15 ms): between
// consecutive reports of a track, from the one before the track's first
// packet through those that keep the clients alive in a pause, the RTP
// times lie as far apart as the NTP times. The test drives both clocks.
TEST_F(SwitcherOutputRewriterTest, SenderReportsTellOneInstantWhenSendingIsSlow) {
    int64_t steady = 3600 * switcherClock::oneSecondUs;
    const int64_t wallOffset = 1797000000 * switcherClock::oneSecondUs - steady;
    rewriter.setClocks([&] { return steady; }, [&] { return steady + wallOffset; });
    rewriter.setStartTimeUs(steady);
    constexpr int64_t stallUs = 15000;
    owner.sendClients = [&, record = owner.sendClients](const InterleavedMessageContainer& message) {
        record(message);
        if (message.message->IsRtcpVideo())
            steady += stallUs;
    };

    SourcePackets cam1{0x1000, 100, kept};
    rewriter.sendOutputMessage(cam1.rtp(true, true, 90000), "cam1");
    rewriter.sendOutputMessage(cam1.rtp(false, false, 48000), "cam1");
    // Then no media: the loop's timer ticks every 100 ms for 3.2 s.
    for (int tick = 0; tick < 32; ++tick) {
        steady += 100000;
        rewriter.keepClientsAlive();
    }

    const auto& sdp = output->GetSdp();
    for (const bool video : {true, false}) {
        const auto reports = sentOf(video, true);
        ASSERT_EQ(reports.size(), 4u) << "one before the first packet and three in the pause";
        const auto clock = static_cast<int64_t>(sdp->GetSampleInfo(video ? MediaTypeVideo : MediaTypeAudio).clockRate);
        ASSERT_GT(clock, 0);
        for (size_t i = 1; i < reports.size(); ++i) {
            const int64_t ntpUs = reports[i]->GetNtpTime() - reports[i - 1]->GetNtpTime();
            const int64_t ticks = static_cast<int32_t>(reports[i]->GetTimestamp() - reports[i - 1]->GetTimestamp());
            const int64_t rtpUs = ticks * switcherClock::oneSecondUs / clock;
            EXPECT_GE(ntpUs, switcherClock::oneSecondUs) << (video ? "video" : "audio") << " report " << i;
            EXPECT_NEAR(rtpUs, ntpUs, 1000) << (video ? "video" : "audio") << " report " << i;
        }
    }
}

// Timestamps never run back: an audio message stamped before the last one
// (a source change, a source that steps back) goes out at the last time.
TEST_F(SwitcherOutputRewriterTest, TimestampsDoNotRunBack) {
    SourcePackets mic1{0x3000, 1, kept};
    SourcePackets mic2{0x4000, 1, kept};
    rewriter.sendOutputMessage(mic1.rtp(false, false, 48000), "mic1");
    rewriter.sendOutputMessage(mic1.rtp(false, false, 49024), "mic1");
    rewriter.sendOutputMessage(mic2.rtp(false, false, 1024), "mic2");
    rewriter.sendOutputMessage(mic1.rtp(false, false, 40000), "mic1");
    const auto audio = sentOf(false);
    ASSERT_EQ(audio.size(), 4u);
    for (size_t i = 1; i < audio.size(); ++i) {
        EXPECT_GE(static_cast<int32_t>(audio[i]->GetTimestamp() - audio[i - 1]->GetTimestamp()), 0) << i;
        EXPECT_EQ(audio[i]->GetSsrc(), 0x3001u);
    }
}

// Without an output description nothing goes out and nothing changes.
TEST_F(SwitcherOutputRewriterTest, NothingWithoutDescription) {
    output->SetSdp(std::unique_ptr<Sdp>());
    SourcePackets cam1{0x1000, 100, kept};
    const uint32_t sequence = rewriter.getNextSequenceNumber(0);
    rewriter.sendOutputMessage(cam1.rtp(true, true, 90000), "cam1");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(rewriter.getNextSequenceNumber(0), sequence);
    EXPECT_EQ(rewriter.getSsrc(0), 0u);
}

} // namespace
