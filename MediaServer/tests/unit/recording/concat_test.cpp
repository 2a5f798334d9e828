// The playback timeline on recordings of the test camera: chains, trims,
// unreadable items, reading on the thread pool and on the loop thread.
#include "recording/concat.h"
#include "recordingPlaybackFixture.h"
#include "utils/threadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace playbackTest;

namespace {

constexpr uint64_t kGop = 400000; // µs between the camera's key frames

struct Playback {
    std::shared_ptr<Consumer> consumer = std::make_shared<Consumer>();
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<Concat> concat;
};

// Plays the list to its end, asking for more at every pass as an eager
// consumer would, then keeps asking a while longer.
void play(TestEventLoop& loop, Playback& playback, const std::vector<RecordingItem>& items,
          const std::shared_ptr<ThreadPool>& pool, int trimMode) {
    playback.concat = std::make_shared<Concat>(items, pool, pool ? 3 : 1, true, trimMode);
    playback.concat->addListener(playback.events);
    playback.concat->addLink(playback.consumer, nullptr, true, true);
    playback.concat->Start();
    auto concat = playback.concat;
    auto consumer = playback.consumer;
    auto events = playback.events;
    ASSERT_TRUE(loop.runUntil([&] {
        if (events->count(Warning))
            return true;
        concat->ReadMore();
        return consumer->endMarkers > 0;
    }));
    for (int pass = 0; pass < 10; ++pass) {
        concat->ReadMore();
        loop.runOnce();
    }
}

RecordingItem fileItem(const std::string& path, int64_t trimStart = 0, int64_t trimEnd = 0) {
    RecordingItem item;
    item.type = RecordingItem::TypeFile;
    item.path = path;
    item.trimStartTime = trimStart;
    item.trimEndTime = trimEnd;
    return item;
}

std::vector<int> segmentsInOrder(const Consumer& consumer) {
    std::vector<int> segments;
    for (const auto& received : consumer.messages) {
        if (!received.container.message)
            continue;
        const int segment = received.container.info.recordingDownload->segmentIndex;
        if (segments.empty() || segments.back() != segment)
            segments.push_back(segment);
    }
    return segments;
}

class ConcatTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_EQ(Recordings::instance().error(), "");
        ASSERT_GE(Recordings::instance().files().size(), 3u);
        if (GetParam())
            pool = std::make_shared<ThreadPool>(2, 64);
    }
    const std::vector<RecordedFile>& files() const { return Recordings::instance().files(); }

    PrefixScope prefix;
    std::shared_ptr<ThreadPool> pool;
};

} // namespace

TEST_P(ConcatTest, ChainPlaysAsOneContinuousStretch) {
    TestEventLoop loop;
    Playback playback;
    play(loop, playback, {fileItem(files()[0].path), fileItem(files()[1].path), fileItem(files()[2].path)}, pool, 0);
    EXPECT_EQ(playback.events->count(StreamReady), 1u);
    EXPECT_EQ(playback.events->count(Warning), 0u);
    EXPECT_EQ(playback.consumer->endMarkers, 1u);
    ASSERT_TRUE(playback.concat->GetSdp());
    EXPECT_TRUE(playback.concat->GetSdp()->HasChannel(1));
    EXPECT_TRUE(playback.concat->GetSdp()->HasChannel(2));
    EXPECT_EQ(segmentsInOrder(*playback.consumer), std::vector<int>{1});

    for (int media : {1, 2}) {
        SCOPED_TRACE(media);
        auto messages = playback.consumer->media(media);
        ASSERT_GT(messages.size(), 50u);
        uint64_t largestGap = 0;
        for (size_t i = 1; i < messages.size(); ++i) {
            // Recorded arrival times carry the camera's jitter: a file's first
            // message may stand a fraction of a millisecond before the last
            // one of the file before it.
            ASSERT_GE(messages[i].info.time + 2000, messages[i - 1].info.time) << i;
            if (messages[i].info.time > messages[i - 1].info.time)
                largestGap = std::max(largestGap, messages[i].info.time - messages[i - 1].info.time);
        }
        EXPECT_LT(largestGap, 150000u);
        EXPECT_GE(messages.back().info.time, files()[2].startTime);
    }
    EXPECT_EQ(playback.consumer->media(1).front().info.time, files()[0].startTime);
    EXPECT_TRUE(playback.consumer->media(1).front().message->IsKeyFrame());
    // The end marker is the last thing sent, once.
    EXPECT_TRUE(playback.consumer->messages.back().isEnd());
}

TEST_P(ConcatTest, TrimmedStartSendsTheKeyFrameBeforeTheTrimPointAtOnce) {
    const uint64_t trim = 600000;
    for (int trimMode : {0, 1, 2}) {
        SCOPED_TRACE(trimMode);
        TestEventLoop loop;
        Playback playback;
        play(loop, playback, {fileItem(files()[1].path, static_cast<int64_t>(trim))}, pool, trimMode);
        ASSERT_EQ(playback.consumer->endMarkers, 1u);
        const uint64_t trimPoint = files()[1].startTime + trim;
        // Media in the order sent (batch markers aside).
        const InterleavedMessageContainer* firstSent = nullptr;
        for (const auto& received : playback.consumer->messages)
            if (received.container.message && !firstSent)
                firstSent = &received.container;
        ASSERT_TRUE(firstSent);
        const auto& first = *firstSent;
        EXPECT_TRUE(first.message->IsVideo());
        EXPECT_TRUE(first.message->IsKeyFrame());
        auto video = playback.consumer->media(1);
        if (trimMode == 2) {
            EXPECT_GT(first.info.time, trimPoint);
            continue;
        }
        EXPECT_LE(first.info.time, trimPoint);
        EXPECT_GT(first.info.time + kGop, trimPoint);
        // The frames up to the trim point follow the key frame at once.
        size_t beforeTrim = 0;
        while (beforeTrim < video.size() && video[beforeTrim].info.time <= trimPoint)
            ++beforeTrim;
        ASSERT_LT(beforeTrim, video.size());
        EXPECT_GT(beforeTrim, 1u);
        std::vector<uint32_t> stamps;
        for (size_t i = 0; i < beforeTrim; ++i)
            stamps.push_back(video[i].message->GetTimestamp());
        if (trimMode == 0) {
            // All at the timestamp of the last held frame.
            EXPECT_EQ(std::count(stamps.begin(), stamps.end(), stamps.back()), static_cast<long>(stamps.size()));
        } else {
            EXPECT_NE(stamps.front(), stamps.back());
        }
        EXPECT_GT(video[beforeTrim].info.time, trimPoint);
    }
}

TEST_P(ConcatTest, TrimmedEndStopsTheItem) {
    TestEventLoop loop;
    Playback playback;
    play(loop, playback, {fileItem(files()[1].path, 0, 500000)}, pool, 0);
    ASSERT_EQ(playback.consumer->endMarkers, 1u);
    auto video = playback.consumer->media(1);
    ASSERT_FALSE(video.empty());
    EXPECT_LE(video.back().info.time, files()[1].startTime + 500000);
    EXPECT_GT(video.back().info.time + 100000, files()[1].startTime + 500000);
}

TEST_P(ConcatTest, DiscontinuitiesStartNewSegments) {
    struct Case {
        const char* name;
        std::vector<RecordingItem> items;
        std::vector<int> segments;
    };
    const auto& f = files();
    const std::vector<Case> cases = {
        {"trimmed start, then the chain goes on",
         {fileItem(f[0].path), fileItem(f[1].path, 600000), fileItem(f[2].path)},
         {1, 2}},
        {"trimmed end", {fileItem(f[0].path, 0, 500000), fileItem(f[1].path)}, {1, 2}},
        {"gap in the chain", {fileItem(f[0].path), fileItem(f[2].path)}, {1, 2}},
        {"the same file twice", {fileItem(f[1].path), fileItem(f[1].path)}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEventLoop loop;
        Playback playback;
        play(loop, playback, c.items, pool, 0);
        EXPECT_EQ(playback.consumer->endMarkers, 1u);
        EXPECT_EQ(segmentsInOrder(*playback.consumer), c.segments);
    }
}

TEST_P(ConcatTest, UnreadableItemsAreSkipped) {
    TestEventLoop loop;
    {
        Playback playback;
        play(loop, playback, {fileItem("cam/missing.rtp"), fileItem("../outside.rtp"), fileItem(files()[0].path)}, pool,
             0);
        EXPECT_EQ(playback.events->count(StreamReady), 1u);
        EXPECT_EQ(playback.consumer->endMarkers, 1u);
        EXPECT_GT(playback.consumer->media(1).size(), 10u);
    }
    for (const auto& items : {std::vector<RecordingItem>{}, std::vector<RecordingItem>{fileItem("cam/missing.rtp")}}) {
        Playback playback;
        play(loop, playback, items, pool, 0);
        ASSERT_EQ(playback.events->count(Warning), 1u);
        EXPECT_EQ(playback.events->events[0].second, "Concat - no valid recording found");
        EXPECT_EQ(playback.events->count(StreamReady), 0u);
    }
}

TEST_P(ConcatTest, AddedItemsReopenTheList) {
    TestEventLoop loop;
    Playback playback;
    play(loop, playback, {fileItem(files()[0].path)}, pool, 0);
    ASSERT_EQ(playback.consumer->endMarkers, 1u);
    const size_t firstPart = playback.consumer->media(1).size();
    playback.concat->AddItems({fileItem(files()[1].path)});
    auto concat = playback.concat;
    auto consumer = playback.consumer;
    ASSERT_TRUE(loop.runUntil([&] {
        concat->ReadMore();
        return consumer->endMarkers > 1;
    }));
    EXPECT_EQ(consumer->endMarkers, 2u);
    EXPECT_GT(consumer->media(1).size(), firstPart + 10);
    EXPECT_EQ(segmentsInOrder(*consumer), std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(Reading, ConcatTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThreadPool" : "Synchronous"; });

TEST(ConcatPool, LoadedFilesCountAgainstThePoolUntilReleased) {
    ASSERT_EQ(Recordings::instance().error(), "");
    PrefixScope prefix;
    TestEventLoop loop;
    auto pool = std::make_shared<ThreadPool>(2, 64);
    {
        auto concat =
            std::make_shared<Concat>(std::vector<RecordingItem>{fileItem(Recordings::instance().files()[0].path),
                                                                fileItem(Recordings::instance().files()[1].path)},
                                     pool, 3, true, 0);
        auto events = std::make_shared<Events>();
        concat->addListener(events);
        concat->Start();
        ASSERT_TRUE(loop.runUntil([&] { return events->count(StreamReady) > 0; }));
        // The first file's bytes at least, counted once it is loaded.
        ASSERT_TRUE(loop.runUntil([&] { return pool->getUsage() > 1000; }));
    }
    EXPECT_EQ(pool->getUsage(), 0u);
}

// An item pulled from another RTSP server (the test camera): its messages
// carry the time of its first message as the file start, and the item ends
// once when the server goes away.
TEST(ConcatRtsp, ServerItemEndsOnceWhenTheServerStops) {
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    TestEventLoop loop;
    RecordingItem item;
    item.type = RecordingItem::TypeRtsp;
    item.path = camera.url();
    Playback playback;
    playback.concat = std::make_shared<Concat>(std::vector<RecordingItem>{item}, nullptr, 1, true, 0);
    playback.concat->addListener(playback.events);
    playback.concat->addLink(playback.consumer, nullptr, true, true);
    playback.concat->Start();
    auto concat = playback.concat;
    auto consumer = playback.consumer;
    auto events = playback.events;
    ASSERT_TRUE(loop.runUntil([&] { return events->count(StreamReady) > 0; })) << camera.errorOutput();
    ASSERT_TRUE(concat->GetSdp());
    EXPECT_TRUE(concat->GetSdp()->HasChannel(1));
    ASSERT_TRUE(loop.runUntil([&] {
        concat->ReadMore(); // only the first request plays
        return consumer->media(1).size() > 30 && consumer->media(2).size() > 5;
    }));
    camera.stop();
    ASSERT_TRUE(loop.runUntil([&] {
        concat->ReadMore();
        return consumer->endMarkers > 0;
    }));
    for (int pass = 0; pass < 10; ++pass) {
        concat->ReadMore();
        loop.runOnce();
    }
    EXPECT_EQ(consumer->endMarkers, 1u);
    auto video = consumer->media(1);
    const uint64_t firstTime = std::min(video.front().info.time, consumer->media(2).front().info.time);
    EXPECT_GT(firstTime, 0u);
    EXPECT_EQ(segmentsInOrder(*consumer), std::vector<int>{1});
    for (size_t i = 1; i < video.size(); ++i)
        ASSERT_GE(video[i].info.time + 1000, video[i - 1].info.time) << i;
}

TEST(ConcatRtsp, UnreachableServerIsSkipped) {
    ASSERT_EQ(Recordings::instance().error(), "");
    PrefixScope prefix;
    TestEventLoop loop;
    RecordingItem unreachable;
    unreachable.type = RecordingItem::TypeRtsp;
    unreachable.path = "rtsp://127.0.0.1:1/none";
    for (const auto& items :
         {std::vector<RecordingItem>{unreachable, fileItem(Recordings::instance().files()[0].path)},
          std::vector<RecordingItem>{fileItem(Recordings::instance().files()[0].path), unreachable}}) {
        Playback playback;
        play(loop, playback, items, nullptr, 0);
        EXPECT_EQ(playback.events->count(StreamReady), 1u);
        EXPECT_EQ(playback.consumer->endMarkers, 1u);
        EXPECT_GT(playback.consumer->media(1).size(), 10u);
    }
}
