// The publisher on recordings of the test camera, into a test client:
// continuous RTP across files and speeds, sender reports, sparse playback,
// pacing, the end of the list, and release from inside its own calls.
#include "recording/recordingPublisher.h"
#include "recordingPlaybackFixture.h"
#include "utils/threadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

using namespace playbackTest;

namespace {

class SentFrames : public EventListener {
public:
    std::shared_ptr<MetadataRecordingSent> sent;
    size_t reports = 0;
    void onEvent(const Id&, const unsigned& type, const std::string&,
                 const std::shared_ptr<EventMetadata>& metadata) override {
        if (type == RecordingSent) {
            ++reports;
            sent = std::dynamic_pointer_cast<MetadataRecordingSent>(metadata);
        }
    }
};

struct Options {
    PlaybackSpeed pacing;
    unsigned spf = 0;
    double speed = 1.0;
    bool notify = false;
};

struct PlaybackRun {
    std::shared_ptr<RtspSessionInfo> session = std::make_shared<RtspSessionInfo>();
    std::shared_ptr<Consumer> consumer = std::make_shared<Consumer>();
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<RecordingPublisher> publisher;
    uint64_t started = 0; // µs, wall clock, before the publisher starts
};

// Drives the publisher as its connection would: the client drains at every
// pass; stops at the end of the list.
bool playToEnd(TestEventLoop& loop, PlaybackRun& run, size_t endMarkers = 1) {
    auto publisher = run.publisher;
    auto consumer = run.consumer;
    auto events = run.events;
    return loop.runUntil([&] {
        if (events->count(Warning) || events->count(Error))
            return true;
        publisher->onOutputDrained();
        return consumer->endMarkers >= endMarkers;
    });
}

void startRun(PlaybackRun& run, const std::vector<RecordingItem>& items, const Options& options) {
    run.started = static_cast<uint64_t>(currentTimeUs());
    run.publisher = std::make_shared<RecordingPublisher>(items, run.session, options.pacing, options.spf, options.speed,
                                                         options.notify);
    run.publisher->addListener(run.events);
    run.publisher->start();
    run.publisher->addLink(run.consumer, nullptr, true, true);
}

// Every packet's RTP position matches its recording time divided by the
// speed, so the timeline is continuous across files. The recording's own
// straying of file starts from the media clock (recordedStartJitter) comes
// on top of the bound.
void expectTimestampsFollowTime(const std::vector<InterleavedMessageContainer>& packets, uint32_t clockRate,
                                double speed, double recorded = 0) {
    ASSERT_FALSE(packets.empty());
    const uint32_t first = packets.front().message->GetTimestamp();
    uint32_t previous = first;
    for (size_t i = 0; i < packets.size(); ++i) {
        const uint32_t stamp = packets[i].message->GetTimestamp();
        ASSERT_GE(static_cast<int32_t>(stamp - previous), 0) << i;
        previous = stamp;
        const double position = static_cast<double>(stamp - first) / clockRate;
        const double expected = static_cast<double>(packets[i].info.time - packets.front().info.time) / 1e6 / speed;
        ASSERT_NEAR(position, expected, 0.06 + recorded) << i;
    }
}

class RecordingPublisherTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_EQ(Recordings::instance().error(), "");
        ASSERT_GE(Recordings::instance().files().size(), 3u);
        auto& context = ServerContext::instance();
        savedPool = context.threadPool;
        savedAsync = context.config.io_read_async;
        context.threadPool = std::make_shared<ThreadPool>(2, 64);
        context.config.io_read_async = GetParam();
    }
    void TearDown() override {
        ServerContext::instance().threadPool = savedPool;
        ServerContext::instance().config.io_read_async = savedAsync;
    }
    const std::vector<RecordedFile>& files() const { return Recordings::instance().files(); }
    std::vector<RecordingItem> chain() const {
        return {fileItem(files()[0].path), fileItem(files()[1].path), fileItem(files()[2].path)};
    }

    PrefixScope prefix;
    std::shared_ptr<ThreadPool> savedPool;
    bool savedAsync = true;
};

} // namespace

TEST_P(RecordingPublisherTest, ChainPlaysAsOneRtpStream) {
    TestEventLoop loop;
    PlaybackRun run;
    startRun(run, chain(), {});
    // Read on the loop thread, the description is there when start returns.
    if (!GetParam()) {
        EXPECT_TRUE(run.session->GetSdp());
    }
    ASSERT_TRUE(playToEnd(loop, run));
    EXPECT_EQ(run.events->count(StreamReady), 1u);
    EXPECT_EQ(run.consumer->endMarkers, 1u);
    EXPECT_TRUE(run.consumer->messages.back().isEnd());
    ASSERT_TRUE(run.session->GetSdp());
    EXPECT_NE(run.session->GetSdp()->GetText().find("a=range:npt=0-"), std::string::npos);

    const std::string ssrcs[2] = {run.session->GetVideoSsrc(), run.session->GetAudioSsrc()};
    const uint8_t channels[2] = {run.session->GetVideoChannel(), run.session->GetAudioChannel()};
    for (int media : {1, 2}) {
        SCOPED_TRACE(media);
        auto packets = run.consumer->media(media);
        ASSERT_GT(packets.size(), 50u);
        const uint32_t ssrc = packets.front().message->GetSsrc();
        EXPECT_EQ(std::to_string(ssrc), ssrcs[media - 1]);
        EXPECT_LT(packets.front().message->GetSequenceNumber(), 5000u);
        for (size_t i = 0; i < packets.size(); ++i) {
            ASSERT_EQ(packets[i].message->GetSsrc(), ssrc);
            ASSERT_EQ(packets[i].message->GetChannel(), channels[media - 1]);
            ASSERT_EQ(packets[i].message->GetSequenceNumber(),
                      (packets.front().message->GetSequenceNumber() + i) & 0xffff);
        }
        expectTimestampsFollowTime(packets, media == 1 ? 90000 : 48000, 1.0,
                                   recordedStartJitter({files()[0].path, files()[1].path, files()[2].path}));
        // One sender report, ahead of the channel's first packet.
        size_t reports = 0;
        bool reportFirst = false;
        for (const auto& received : run.consumer->messages) {
            const auto& message = received.container.message;
            if (!message)
                continue;
            if (message->IsRtcp() && message->GetChannel() == channels[media - 1] + 1) {
                ++reports;
                EXPECT_EQ(message->GetSsrc(), ssrc);
            }
            if (message->IsRtp() && static_cast<int>(message->GetMediaType()) == media && !reportFirst)
                reportFirst = reports == 1;
        }
        EXPECT_EQ(reports, 1u);
        EXPECT_TRUE(reportFirst);
    }
}

TEST_P(RecordingPublisherTest, SpeedScalesTimestampsAndDropsAudioOutsideOneToTwo) {
    struct Case {
        double speed;
        bool audio;
        double expectedSpeed;
    };
    for (const Case& c : {Case{2.0, true, 2.0}, Case{4.0, false, 4.0}, Case{0.5, false, 0.5}, Case{0.0, false, 0.1},
                          Case{-3.0, false, 0.1}, Case{NAN, false, 0.1}}) {
        SCOPED_TRACE(c.speed);
        TestEventLoop loop;
        PlaybackRun run;
        Options options;
        options.speed = c.speed;
        startRun(run, {fileItem(files()[1].path)}, options);
        ASSERT_TRUE(playToEnd(loop, run));
        EXPECT_EQ(run.consumer->endMarkers, 1u);
        EXPECT_EQ(run.session->GetSdp()->HasChannel(MediaTypeAudio), c.audio);
        EXPECT_EQ(run.consumer->media(2).empty(), !c.audio);
        expectTimestampsFollowTime(run.consumer->media(1), 90000, c.expectedSpeed);
        if (c.audio)
            expectTimestampsFollowTime(run.consumer->media(2), 48000, c.expectedSpeed);
    }
}

TEST_P(RecordingPublisherTest, DiscontinuitiesNeverGoBack) {
    TestEventLoop loop;
    PlaybackRun run;
    startRun(run, {fileItem(files()[0].path, 0, 500000), fileItem(files()[1].path, 600000), fileItem(files()[0].path)},
             {});
    ASSERT_TRUE(playToEnd(loop, run));
    for (int media : {1, 2}) {
        SCOPED_TRACE(media);
        const uint32_t clockRate = media == 1 ? 90000 : 48000;
        auto packets = run.consumer->media(media);
        ASSERT_GT(packets.size(), 20u);
        for (size_t i = 1; i < packets.size(); ++i) {
            const int32_t step =
                static_cast<int32_t>(packets[i].message->GetTimestamp() - packets[i - 1].message->GetTimestamp());
            ASSERT_GE(step, 0) << i;
            ASSERT_LT(step, static_cast<int32_t>(clockRate / 2)) << i; // no jump at the joins
        }
    }
}

TEST_P(RecordingPublisherTest, SparsePlaybackSendsOneKeyFramePerSpf) {
    TestEventLoop loop;
    PlaybackRun run;
    Options options;
    options.spf = 1;
    startRun(run, chain(), options);
    ASSERT_TRUE(playToEnd(loop, run));
    EXPECT_FALSE(run.session->GetSdp()->HasChannel(MediaTypeAudio));
    EXPECT_TRUE(run.consumer->media(2).empty());
    auto video = run.consumer->media(1);
    ASSERT_FALSE(video.empty());
    bool frameStart = true;
    std::vector<uint32_t> starts;
    for (const auto& packet : video) {
        if (frameStart) {
            EXPECT_TRUE(packet.message->IsKeyFrame());
            starts.push_back(packet.message->GetTimestamp());
        }
        frameStart = packet.message->IsFrameEnd();
    }
    ASSERT_GE(starts.size(), 2u);
    for (size_t k = 0; k < starts.size(); ++k)
        EXPECT_GE(starts[k] - starts[0] + 1, k * 90000u) << k;
}

TEST_P(RecordingPublisherTest, RealtimeSendsNoPacketBeforeItsTime) {
    for (double pacing : {1.0, 2.0}) {
        SCOPED_TRACE(pacing);
        TestEventLoop loop;
        PlaybackRun run;
        Options options;
        options.pacing = {true, pacing};
        startRun(run, {fileItem(files()[1].path, 0, 600000)}, options);
        ASSERT_TRUE(playToEnd(loop, run));
        EXPECT_EQ(run.consumer->endMarkers, 1u);
        EXPECT_TRUE(run.consumer->messages.back().isEnd()); // after both queues emptied
        for (int media : {1, 2}) {
            auto received = run.consumer->mediaReceived(media);
            ASSERT_GT(received.size(), 5u);
            const uint32_t clockRate = media == 1 ? 90000 : 48000;
            const uint32_t first = received.front().container.message->GetTimestamp();
            for (const auto& packet : received) {
                const double due =
                    static_cast<double>(packet.container.message->GetTimestamp() - first) * 1e6 / clockRate / pacing;
                // Counted from before the start: a first packet that reached
                // the client late on a busy machine moves nothing earlier.
                ASSERT_GE(static_cast<double>(packet.arrival - run.started), due);
            }
            // Relative progress: the last packet waited for most of the media.
            const double span = static_cast<double>(received.back().container.message->GetTimestamp() - first) /
                                clockRate / pacing * 1e6;
            EXPECT_GT(span, 200000.0);
        }
    }
}

TEST_P(RecordingPublisherTest, ZeroPacingSpeedIsRaisedNotDivided) {
    TestEventLoop loop;
    PlaybackRun run;
    Options options;
    options.pacing = {true, 0.0};
    startRun(run, {fileItem(files()[1].path)}, options);
    auto consumer = run.consumer;
    ASSERT_TRUE(loop.runUntil([&] { return !consumer->media(1).empty(); }));
    loop.runPasses(5);
    // At a tenth of real time only the first frames are due.
    EXPECT_LT(consumer->media(1).size(), 40u);
}

TEST_P(RecordingPublisherTest, OneClientOnly) {
    TestEventLoop loop;
    PlaybackRun run;
    auto second = std::make_shared<Consumer>();
    startRun(run, {fileItem(files()[0].path)}, {});
    run.publisher->addLink(second, nullptr, true, true);
    ASSERT_TRUE(playToEnd(loop, run));
    EXPECT_GT(run.consumer->media(1).size(), 10u);
    EXPECT_TRUE(second->messages.empty());
}

TEST_P(RecordingPublisherTest, AddedRecordingsContinueTheStream) {
    TestEventLoop loop;
    PlaybackRun run;
    startRun(run, {fileItem(files()[0].path)}, {});
    ASSERT_TRUE(playToEnd(loop, run));
    const size_t firstPart = run.consumer->media(1).size();
    run.publisher->addRecordings({fileItem(files()[1].path)});
    ASSERT_TRUE(playToEnd(loop, run, 2));
    EXPECT_EQ(run.consumer->endMarkers, 2u);
    auto video = run.consumer->media(1);
    ASSERT_GT(video.size(), firstPart + 10);
    // The second file continues the chain.
    expectTimestampsFollowTime(video, 90000, 1.0, recordedStartJitter({files()[0].path, files()[1].path}));
}

TEST_P(RecordingPublisherTest, SentFramesReportedAtTheEnd) {
    for (bool realtime : {false, true}) {
        SCOPED_TRACE(realtime);
        TestEventLoop loop;
        PlaybackRun run;
        auto frames = std::make_shared<SentFrames>();
        Options options;
        options.notify = true;
        options.pacing = {realtime, 4.0};
        startRun(run, {fileItem(files()[1].path, 0, 400000)}, options);
        run.publisher->addListener(frames);
        ASSERT_TRUE(playToEnd(loop, run));
        size_t frameEnds = 0;
        for (const auto& packet : run.consumer->media(1))
            frameEnds += packet.message->IsFrameEnd() ? 1 : 0;
        run.publisher.reset();
        ASSERT_EQ(frames->reports, 1u);
        ASSERT_TRUE(frames->sent);
        EXPECT_EQ(frames->sent->frameTimestamps.size(), frameEnds);
        EXPECT_GT(frameEnds, 5u);
    }
}

TEST_P(RecordingPublisherTest, ClientMayDropThePublisherAtTheEnd) {
    for (bool realtime : {false, true}) {
        SCOPED_TRACE(realtime);
        TestEventLoop loop;
        PlaybackRun run;
        Options options;
        options.pacing = {realtime, 4.0};
        startRun(run, {fileItem(files()[0].path, 0, 400000), fileItem(files()[1].path, 0, 400000)}, options);
        std::weak_ptr<RecordingPublisher> weak = run.publisher;
        auto consumer = run.consumer;
        consumer->onEnd = [&run] { run.publisher.reset(); };
        auto publisher = run.publisher.get();
        ASSERT_TRUE(loop.runUntil([&] {
            if (auto locked = weak.lock())
                publisher->onOutputDrained();
            return weak.expired();
        }));
        EXPECT_EQ(consumer->endMarkers, 1u);
    }
}

TEST(RecordingPublisherErrors, ListWithoutRecordingsIsReported) {
    TestEventLoop loop;
    PlaybackRun run;
    startRun(run, {fileItem("cam/missing.rtp")}, {});
    auto events = run.events;
    ASSERT_TRUE(loop.runUntil([&] { return events->count(Warning) > 0; }));
    EXPECT_EQ(events->events[0].second, "Concat - no valid recording found");
    EXPECT_EQ(events->count(StreamReady), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reading, RecordingPublisherTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThreadPool" : "Synchronous"; });
