// The playback timeline on recordings of the test camera: chains and their
// joins, trims, unreadable items, reading on the thread pool and on the loop
// thread, and items pulled from RTSP servers.
#include "recording/concat.h"
#include "recording/recordingFile.h"
#include "recordingPlaybackFixture.h"
#include "recordingTestStream.h"
#include "testSupport/logCapture.h"
#include "testSupport/mediaServerProcess.h"
#include "utils/eventLoop.h"
#include "utils/threadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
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

// The first picture sent holds a key frame (after its access unit
// delimiter, when the camera sends one).
bool startsWithKeyFrame(const std::vector<InterleavedMessageContainer>& video) {
    for (const auto& packet : video) {
        if (packet.message->GetTimestamp() != video.front().message->GetTimestamp())
            return false;
        if (packet.message->IsKeyFrame())
            return true;
    }
    return false;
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
    EXPECT_TRUE(playback.concat->GetSdp()->HasChannel(MediaTypeVideo));
    EXPECT_TRUE(playback.concat->GetSdp()->HasChannel(MediaTypeAudio));
    EXPECT_EQ(segmentsInOrder(*playback.consumer), std::vector<int>{1});

    for (int media : {1, 2}) {
        SCOPED_TRACE(media);
        auto messages = playback.consumer->media(media);
        ASSERT_GT(messages.size(), 50u);
        uint64_t largestGap = 0;
        for (size_t i = 1; i < messages.size(); ++i) {
            ASSERT_GE(messages[i].info.time, messages[i - 1].info.time) << i;
            largestGap = std::max(largestGap, messages[i].info.time - messages[i - 1].info.time);
        }
        EXPECT_LT(largestGap, 150000u);
        EXPECT_GE(messages.back().info.time, files()[2].startTime);
    }
    // Playback starts with the first key frame's access unit: the
    // delimiter and parameter sets that lead it, then its slice.
    const auto video = playback.consumer->media(1);
    EXPECT_EQ(video.front().info.time, files()[0].startTime);
    const auto key = std::find_if(video.begin(), video.end(), [](const auto& m) { return m.message->IsKeyFrame(); });
    ASSERT_NE(key, video.end());
    EXPECT_EQ(key->message->GetTimestamp(), video.front().message->GetTimestamp());
    EXPECT_LT(key - video.begin(), 16);
    // The end marker is the last thing sent, once.
    EXPECT_TRUE(playback.consumer->messages.back().isEnd());
}

// Two one-second files of one chain written as a recorder splits a stream:
// the second file opens at the key frame's slice, so a delimiter sent ahead
// of that slice stays in the first file, and audio lands in the file that is
// open when it arrives. The file starts are the recorder's clock, which may
// move against the stream's own between two files.
struct JoinCase {
    const char* name;
    bool delimiters = false; // each picture starts with an access unit delimiter
    int64_t audioLead = 0;   // µs the first file's audio starts before its key frame
    int64_t clockMove = 0;   // µs the second file's start lies from where the stream was heading
};

void writeChain(const std::string& folder, const JoinCase& c, uint64_t firstStart) {
    using rtptest::Rtp;
    struct Entry {
        int order; // place in the order of arrival
        rtptest::Bytes frame;
        bool key;
    };
    std::vector<Entry> entries[2];
    uint16_t videoSequence = 1;
    for (int picture = 0; picture < 50; ++picture) {
        const int file = picture < 25 ? 0 : 1;
        Rtp rtp;
        rtp.timestamp = 90000u + static_cast<uint32_t>(picture) * 3600u;
        if (c.delimiters) {
            rtp.sequence = videoSequence++;
            rtp.payload = rtptest::kAud;
            // The recorder opens the next file at the key frame's slice.
            entries[picture == 25 ? 0 : file].push_back({2 * picture, rtp.frame(), false});
        }
        rtp.sequence = videoSequence++;
        rtp.marker = true;
        rtp.payload = picture % 25 == 0 ? rtptest::kIdr : rtptest::kSlice;
        entries[file].push_back({2 * picture + 1, rtp.frame(), picture % 25 == 0});
    }
    for (int packet = 0;; ++packet) {
        const int64_t time = packet * 1024 * 1000000ll / 48000 - c.audioLead;
        if (time >= 2000000)
            break;
        Rtp rtp;
        rtp.channel = 2;
        rtp.payloadType = 97;
        rtp.marker = true;
        rtp.sequence = static_cast<uint16_t>(packet + 1);
        rtp.timestamp = 5000u + static_cast<uint32_t>(packet) * 1024u;
        rtp.ssrc = 0xA0D10;
        rtp.payload = rtptest::u16(16) + rtptest::u16(6 << 3) + rtptest::Bytes("aacaac");
        // Audio captured before the first key frame arrives after it.
        const int64_t arrival = std::max<int64_t>(time, 0);
        entries[arrival < 1000000 ? 0 : 1].push_back({2 * static_cast<int>(arrival / 40000) + 1, rtp.frame(), false});
    }
    const uint64_t starts[2] = {firstStart,
                                static_cast<uint64_t>(static_cast<int64_t>(firstStart) + 1000000 + c.clockMove)};
    for (int file = 0; file < 2; ++file) {
        std::stable_sort(entries[file].begin(), entries[file].end(),
                         [](const Entry& a, const Entry& b) { return a.order < b.order; });
        RecordingFile writer;
        ASSERT_TRUE(writer.Open(folder + "/part" + std::to_string(file) + ".rtp", RecordingFile::ModeWrite,
                                RecordingFile::IoBufferedWrite));
        RecordingFile::FileHeader header;
        header.previousFileStartTime = file == 0 ? 0 : starts[0];
        header.fileStartTime = starts[file];
        header.headerDataLength = static_cast<uint32_t>(std::string(rectest::kAvSdp).size());
        ASSERT_TRUE(writer.WriteHeader(header));
        ASSERT_TRUE(writer.WriteMessage(rectest::kAvSdp, 0, false));
        for (const auto& entry : entries[file])
            ASSERT_TRUE(writer.WriteMessage(entry.frame, 0, entry.key));
    }
}

// A chain plays on one timeline whose times never step back at a join, and
// audio keeps its place against video from file to file.
TEST(ConcatJoins, TimesNeverStepBackAtAJoin) {
    const std::vector<JoinCase> cases = {
        {"plain chain"},
        {"delimiter of the key frame in the first file, recorder clock moved back", true, 0, -10000},
        {"recorder clock moved on", true, 0, 15000},
        {"first file's audio starts before its key frame", false, 20000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder("kestrova_joins");
        const uint64_t firstStart = 1000000000000ull;
        writeChain(folder.path(), c, firstStart);
        if (::testing::Test::HasFatalFailure())
            return;
        const std::string savedPrefix = ServerContext::instance().config.recordings_prefix;
        ServerContext::instance().config.recordings_prefix = folder.path();
        TestEventLoop loop;
        Playback playback;
        play(loop, playback, {fileItem("part0.rtp"), fileItem("part1.rtp")}, nullptr, 0);
        ServerContext::instance().config.recordings_prefix = savedPrefix;
        ASSERT_EQ(playback.consumer->endMarkers, 1u);
        EXPECT_EQ(segmentsInOrder(*playback.consumer), std::vector<int>{1});
        for (int media : {1, 2}) {
            SCOPED_TRACE(media);
            const auto messages = playback.consumer->media(media);
            ASSERT_GT(messages.size(), 40u);
            EXPECT_EQ(messages.front().info.time, firstStart);
            for (size_t i = 1; i < messages.size(); ++i) {
                ASSERT_GE(messages[i].info.time, messages[i - 1].info.time) << i;
                // At most a picture, plus what the recorder's clock moved on.
                EXPECT_LE(messages[i].info.time - messages[i - 1].info.time, 40000u + 15000u) << i;
            }
        }
        // Audio stands where the stream's clock puts it against the first
        // audio packet, moved only by the recorder's clock.
        const auto audio = playback.consumer->media(2);
        const uint64_t lastAudio =
            (audio.back().message->GetTimestamp() - audio.front().message->GetTimestamp()) * 1000000ull / 48000;
        EXPECT_NEAR(static_cast<double>(audio.back().info.time - audio.front().info.time),
                    static_cast<double>(static_cast<int64_t>(lastAudio) + c.clockMove), 2.0);
    }
}

TEST_P(ConcatTest, TrimmedStartSendsTheKeyFrameBeforeTheTrimPointAtOnce) {
    const uint64_t trim = 600000;
    for (int trimMode : {Concat::TrimCollapseToKeyFrame, Concat::TrimFromKeyFrame, Concat::TrimAfterKeyFrame}) {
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
        if (trimMode == Concat::TrimAfterKeyFrame) {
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
        if (trimMode == Concat::TrimCollapseToKeyFrame) {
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

namespace {

// Holds the pool's only worker until opened, so the test decides when a
// queued read runs.
class WorkerGate {
public:
    explicit WorkerGate(ThreadPool& pool) {
        pool.addTask(-1, [this](const std::shared_ptr<ThreadPool::Limiter>&) {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            condition.notify_all();
            condition.wait(lock, [&] { return opened; });
        });
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return entered; });
    }
    ~WorkerGate() { open(); }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        condition.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool entered = false;
    bool opened = false;
};

// The loop's own event base without the test loop's ticker: a pass returns
// only when something of the code under test is due.
class BareLoop {
public:
    BareLoop() : previous(loopEventBase()) { loopEventBase() = base; }
    ~BareLoop() {
        event_base_loop(base, EVLOOP_NONBLOCK);
        loopEventBase() = previous;
        event_base_free(base);
    }
    event_base* const base = event_base_new();

private:
    event_base* previous;
};

bool poolIdle(ThreadPool& pool) {
    return pool.getStatusJson().find("\"queue_list\":[]") != std::string::npos;
}

} // namespace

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
        // A read still running holds its bytes until it returns.
        ASSERT_TRUE(loop.runUntil([&] { return poolIdle(*pool); }));
    }
    EXPECT_EQ(pool->getUsage(), 0u);
}

// A file read on the pool reports back through the loop's task queue: the
// loop sleeps while the read is held and wakes once when it ends, instead
// of waking every few milliseconds to look.
TEST(ConcatPool, FinishedReadWakesTheLoopOnce) {
    ASSERT_EQ(Recordings::instance().error(), "");
    PrefixScope prefix;
    auto pool = std::make_shared<ThreadPool>(1, 64);
    BareLoop loop;
    std::thread opener;
    {
        auto gate = std::make_unique<WorkerGate>(*pool);
        auto concat = std::make_shared<Concat>(
            std::vector<RecordingItem>{fileItem(Recordings::instance().files()[0].path)}, pool, 1, true, 0);
        auto events = std::make_shared<Events>();
        concat->addListener(events);
        concat->Start();
        EXPECT_EQ(events->count(StreamReady), 0u);
        // The hold only gives a polling loop time to show itself.
        opener = std::thread([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            gate->open();
        });
        int passes = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (events->count(StreamReady) == 0 && events->count(Warning) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            event_base_loop(loop.base, EVLOOP_ONCE);
            ++passes;
        }
        opener.join();
        ASSERT_EQ(events->count(StreamReady), 1u);
        EXPECT_LE(passes, 3) << "the loop woke up while the read was still held";
    }
}

// The Concat goes while its reads wait on the pool or run: the reads finish
// on their own, their reports are dropped, and nothing reaches freed memory.
// A read free to start may end before Start returns, which then tells the
// stream ready at once, while the Concat still lives: only what comes after
// it went counts.
TEST(ConcatPool, DestroyedWhileItsReadsAreInFlight) {
    ASSERT_EQ(Recordings::instance().error(), "");
    PrefixScope prefix;
    TestEventLoop loop;
    const auto& files = Recordings::instance().files();
    for (bool heldOnPool : {true, false}) {
        SCOPED_TRACE(heldOnPool ? "reads queued" : "reads free to start");
        auto pool = std::make_shared<ThreadPool>(heldOnPool ? 1 : 2, 64);
        auto gate = heldOnPool ? std::make_unique<WorkerGate>(*pool) : nullptr;
        auto events = std::make_shared<Events>();
        {
            auto concat = std::make_shared<Concat>(
                std::vector<RecordingItem>{fileItem(files[0].path), fileItem(files[1].path), fileItem(files[2].path)},
                pool, 3, true, 0);
            concat->addListener(events);
            concat->Start();
        }
        const std::size_t whileItLived = events->events.size();
        if (heldOnPool) {
            EXPECT_EQ(whileItLived, 0u);
        }
        if (gate)
            gate->open();
        ASSERT_TRUE(loop.runUntil([&] { return poolIdle(*pool); }));
        loop.runPasses(5);
        EXPECT_EQ(events->events.size(), whileItLived);
        EXPECT_EQ(pool->getUsage(), 0u);
    }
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
    EXPECT_TRUE(concat->GetSdp()->HasChannel(MediaTypeVideo));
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

// The recording chain served by a real kestrova_ms through a recording alias.
// Asked for a range that starts between two key frames, the server starts at
// the key frame before it and says so in its PLAY reply; the item's trims
// count from there, so the media played is the asked stretch of the chain.
TEST(ConcatRtsp, TrimsCountFromTheRangeTheServerPlays) {
    ASSERT_EQ(Recordings::instance().error(), "");
    const auto& files = Recordings::instance().files();
    MediaServerProcess server;
    ASSERT_TRUE(server.start("", "debug", ",\"recordings_prefix\":\"" + Recordings::instance().prefix() + "\""));
    std::string list;
    for (size_t i = 0; i < 3; ++i)
        list += (i ? "," : "") + std::string("{\"recording_file_path\":\"") + files[i].path + "\"}";
    const auto added = server.post("/api/alias/add_recording",
                                   "{\"alias_name\":\"chain\",\"persistent\":true,\"recording_list\":[" + list + "]}");
    ASSERT_EQ(added.status, 200) << added.body;
    // Media positions of the chain: its first key frame is 0. The positions
    // follow the recorder's file start times, which stray from the media
    // clock by as much as the recording's packets arrived late.
    const uint64_t chainEnd = files[2].startTime + files[2].duration - files[0].startTime;
    double recorded = 0;
    {
        PrefixScope prefix;
        recorded = recordedStartJitter({files[0].path, files[1].path, files[2].path});
    }

    struct Case {
        const char* name;
        uint64_t trimStart;
        uint64_t trimEnd;
    };
    const std::vector<Case> cases = {
        {"start between key frames", 3 * kGop + kGop / 2, 0},
        {"start and end", 3 * kGop + kGop / 2, 6 * kGop + kGop / 4},
        {"no trims", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TestEventLoop loop;
        RecordingItem item;
        item.type = RecordingItem::TypeRtsp;
        item.path = "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/chain";
        item.trimStartTime = static_cast<int64_t>(c.trimStart);
        item.trimEndTime = static_cast<int64_t>(c.trimEnd);
        Playback playback;
        play(loop, playback, {item}, nullptr, 0);
        ASSERT_EQ(playback.consumer->endMarkers, 1u) << server.output();

        // The range the server played from: the key frame at or before the
        // asked start.
        const std::string logged = log.text();
        const std::string rangeLine = "rtspClient - received range: ";
        const size_t at = logged.find(rangeLine);
        if (c.trimStart != 0) {
            ASSERT_NE(at, std::string::npos) << logged;
            const double rangeStart = std::strtod(logged.c_str() + at + rangeLine.size(), nullptr);
            EXPECT_GT(rangeStart, 0.0);
            EXPECT_LE(rangeStart * 1e6, static_cast<double>(c.trimStart) + 1000);
            EXPECT_GT(rangeStart * 1e6 + static_cast<double>(kGop) + 1000, static_cast<double>(c.trimStart));
        }

        auto video = playback.consumer->media(1);
        ASSERT_GT(video.size(), 5u);
        EXPECT_TRUE(startsWithKeyFrame(video));
        // The held frames up to the trim point go out with the timestamp of
        // the last of them, so the video's timestamps span the trimmed part.
        const uint64_t played =
            (video.back().message->GetTimestamp() - video.front().message->GetTimestamp()) * 1000000ull / 90000;
        const uint64_t asked = (c.trimEnd ? c.trimEnd : chainEnd) - c.trimStart;
        EXPECT_NEAR(static_cast<double>(played), static_cast<double>(asked), 100000.0 + recorded * 1e6);
    }
    EXPECT_TRUE(server.stop()) << server.output();
}

// A live server (the test camera) plays from now whatever start it is asked
// for, and its PLAY reply names no start: the trim counts from its first
// message.
TEST(ConcatRtsp, LiveServerTrimsFromItsFirstMessage) {
    TestCameraOptions options;
    options.gop = 10;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    TestEventLoop loop;
    const uint64_t trim = 2 * kGop + kGop / 2;
    RecordingItem item;
    item.type = RecordingItem::TypeRtsp;
    item.path = camera.url();
    item.trimStartTime = static_cast<int64_t>(trim);
    Playback playback;
    playback.concat = std::make_shared<Concat>(std::vector<RecordingItem>{item}, nullptr, 1, true, 0);
    playback.concat->addListener(playback.events);
    playback.concat->addLink(playback.consumer, nullptr, true, true);
    playback.concat->Start();
    auto concat = playback.concat;
    auto consumer = playback.consumer;
    ASSERT_TRUE(loop.runUntil([&] {
        concat->ReadMore();
        return consumer->media(1).size() > 10;
    })) << camera.errorOutput();
    camera.stop();
    auto video = consumer->media(1);
    const uint64_t itemStart = video.front().info.recordingDownload->fileStartTime;
    ASSERT_GT(itemStart, 0u);
    // The key frame before the trim point and the frames after it, held and
    // sent at the time of the last of them; then the frames past the trim.
    EXPECT_TRUE(startsWithKeyFrame(video));
    EXPECT_LE(video.front().info.time, itemStart + trim);
    EXPECT_GT(video.front().info.time + 2 * 40000, itemStart + trim);
    EXPECT_TRUE(
        std::any_of(video.begin(), video.end(), [&](const auto& sent) { return sent.info.time > itemStart + trim; }));
}
