// The watch of the switcher's sources alone, on the switcher's real source
// selection and live streams as the server registers them; the times are
// the test's own.
#include "switcher/switcherSourceWatch.h"

#include "switcher/switcherSourceSelection.h"
#include "unit/switcher/switcherTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace switchertest;

class SwitcherSourceWatchTest : public testing::Test {
protected:
    void SetUp() override { sources = addCameras(3); }
    void TearDown() override { ServerContext::instance().liveConnections.clear(); }

    std::shared_ptr<SwitcherStreamInfo> info(const std::string& name, bool master = false) {
        return selection.createStreamInfo(SwitcherStream(name, STREAM), false, master);
    }

    // Checks every quarter second from `from` to `to`; the losses found.
    int videoLosses(int64_t from, int64_t to) {
        int count = 0;
        for (int64_t now = from; now <= to; now += kSecond / 4)
            count += watch.check(selection, now).video;
        return count;
    }

    TestOwner owner;
    SwitcherSourceSelection selection{std::make_shared<RtspSessionInfo>(), owner};
    SwitcherSourceWatch watch;
    std::vector<std::shared_ptr<TestSource>> sources;
};

// The active video that sends nothing for more than two seconds is lost,
// told once until it sends again; a check that comes late (a busy loop)
// judges no silence.
TEST_F(SwitcherSourceWatchTest, SilentVideoIsToldOnceUntilItSends) {
    selection.setActiveVideoStream(info("cam1"));
    EXPECT_EQ(videoLosses(0, 2 * kSecond), 0);
    EXPECT_FALSE(watch.isLost("cam1"));
    EXPECT_EQ(videoLosses(2 * kSecond + kSecond / 4, 4 * kSecond), 1);
    EXPECT_TRUE(watch.isLost("cam1"));

    watch.onMessage("cam1", 4 * kSecond);
    EXPECT_FALSE(watch.isLost("cam1"));
    EXPECT_EQ(videoLosses(4 * kSecond, 6 * kSecond), 0);
    // Late: 1.5 s after the check before. The time the loop was held up is
    // no silence of the source: the silence limit counts from that check.
    EXPECT_FALSE(watch.check(selection, 7 * kSecond + kSecond / 2).video);
    EXPECT_EQ(videoLosses(7 * kSecond + kSecond * 3 / 4, 9 * kSecond + kSecond / 2), 0);
    EXPECT_TRUE(watch.check(selection, 9 * kSecond + kSecond * 3 / 4).video);
}

// While a cut waits, the pending video is watched, not the active one; a
// stream that left the registry is lost at once.
TEST_F(SwitcherSourceWatchTest, PendingVideoAndGoneStreams) {
    selection.setActiveVideoStream(info("cam1"));
    selection.setPendingVideoStream(info("cam2"));
    EXPECT_EQ(videoLosses(0, kSecond), 0);
    watch.onMessage("cam2", kSecond);
    EXPECT_EQ(videoLosses(kSecond, 3 * kSecond), 0); // cam1 is silent: the cut goes on
    ServerContext::instance().liveConnections.erase("cam2");
    EXPECT_TRUE(watch.check(selection, 3 * kSecond + kSecond / 4).video);
    EXPECT_TRUE(watch.isLost("cam2"));
}

// A pending video watched from 0, checked every quarter second: when is it
// first found lost? A stream still connecting is waited for two seconds
// (a camera that is down when the output is built, its client bound by its
// own long time-outs); once ready its silence counts from then.
TEST_F(SwitcherSourceWatchTest, WhenAPendingVideoIsLost) {
    constexpr int64_t never = -1;
    struct Case {
        const char* what;
        int64_t readyAt;
        bool sendsOnceReady;
        int64_t goneAt;
        int64_t lostAt;
    };
    const Case cases[] = {
        {"never ready", never, false, never, 2 * kSecond + kSecond / 4},
        {"ready in time, then sends", kSecond + kSecond / 2, true, never, never},
        {"ready in time, then silent", kSecond + kSecond / 2, false, never, 3 * kSecond + kSecond / 2},
        {"ready after the wait", 3 * kSecond, true, never, 2 * kSecond + kSecond / 4},
        {"gone while connecting", never, false, kSecond, kSecond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SwitcherSourceWatch fresh;
        auto source = std::make_shared<TestSource>(0x4000u);
        auto live = std::make_shared<ConnectionLive>("cam4", false, false, "rtsp://127.0.0.1/cam4", "push", "", 80, "");
        live->setPipeline(nullptr, source, nullptr);
        ServerContext::instance().liveConnections["cam4"] = live;
        selection.setPendingVideoStream(info("cam4"));
        int64_t lostAt = never;
        for (int64_t now = 0; now <= 6 * kSecond && lostAt == never; now += kSecond / 4) {
            if (now == c.readyAt) {
                live->getSdp()->SetSdp(std::make_unique<Sdp>(makeSdp(kSps1080, "4d4028")));
                source->notifyListeners(StreamReady, "", nullptr);
            }
            if (now == c.goneAt)
                ServerContext::instance().liveConnections.erase("cam4");
            if (c.readyAt != never && now >= c.readyAt && c.sendsOnceReady)
                fresh.onMessage("cam4", now);
            if (fresh.check(selection, now).video)
                lostAt = now;
        }
        EXPECT_EQ(lostAt, c.lostAt);
        selection.setPendingVideoStream(nullptr);
    }
}

// A lost source rests, also out of the slots, until it sends again: then
// it is told lost afresh at its next loss. A stream refused as not ready
// rests the same way, its rest told to start once.
TEST_F(SwitcherSourceWatchTest, ALostSourceRestsUntilItSends) {
    selection.setActiveVideoStream(info("cam1"));
    ServerContext::instance().liveConnections.erase("cam1");
    EXPECT_TRUE(watch.check(selection, 0).video);
    selection.setActiveVideoStream(info("cam2"));
    for (int64_t now = 0; now <= 10 * kSecond; now += kSecond / 4) {
        watch.onMessage("cam2", now);
        EXPECT_FALSE(watch.check(selection, now).video);
    }
    EXPECT_TRUE(watch.isLost("cam1"));
    EXPECT_EQ(watch.restingSources(), std::vector<std::string>{"cam1"});
    EXPECT_TRUE(watch.onMessage("cam1", 10 * kSecond));
    EXPECT_FALSE(watch.onMessage("cam1", 10 * kSecond));
    EXPECT_FALSE(watch.isLost("cam1"));
    EXPECT_TRUE(watch.restingSources().empty());

    EXPECT_TRUE(watch.markLost("cam3", 11 * kSecond));
    EXPECT_FALSE(watch.markLost("cam3", 12 * kSecond));
    EXPECT_TRUE(watch.isLost("cam3"));
    EXPECT_TRUE(watch.onMessage("cam3", 13 * kSecond));
    EXPECT_FALSE(watch.isLost("cam3"));

    // A ready stream is lost already when its last message is older than
    // the silence limit; one with no message known is not judged.
    struct Stale {
        int64_t lastArrival;
        int64_t now;
        bool stale;
    };
    for (const auto& c : {Stale{0, 10 * kSecond, false}, Stale{kSecond, 3 * kSecond, false},
                          Stale{kSecond, 3 * kSecond + 1, true}, Stale{5 * kSecond, 4 * kSecond, false}}) {
        EXPECT_EQ(SwitcherSourceWatch::isStale(c.lastArrival, c.now), c.stale)
            << "last message at " << c.lastArrival << " µs, now " << c.now << " µs";
    }

    EXPECT_FALSE(SwitcherSourceWatch::waitedTooLong(kSecond, 3 * kSecond));
    EXPECT_TRUE(SwitcherSourceWatch::waitedTooLong(kSecond, 3 * kSecond + 1));
}

// A loss is told again when its kind changes: a pending camera found
// silent, then made again and never ready, then removed, is told at each
// change, and once only for each.
TEST_F(SwitcherSourceWatchTest, ALossIsToldAgainWhenItsKindChanges) {
    selection.setActiveVideoStream(info("cam1"));
    selection.setPendingVideoStream(info("cam2"));
    std::vector<int64_t> told;
    const auto checks = [&](int64_t from, int64_t to) {
        for (int64_t now = from; now <= to; now += kSecond / 4) {
            watch.onMessage("cam1", now);
            if (watch.check(selection, now).video)
                told.push_back(now);
        }
    };
    checks(0, 3 * kSecond);
    EXPECT_EQ(told, (std::vector<int64_t>{2 * kSecond + kSecond / 4}));
    auto again = std::make_shared<TestSource>(0x2000u);
    auto live = std::make_shared<ConnectionLive>("cam2", false, false, "rtsp://127.0.0.1/cam2", "push", "", 80, "");
    live->setPipeline(nullptr, again, nullptr);
    ServerContext::instance().liveConnections["cam2"] = live;
    // Waited for from when it is first seen not ready.
    checks(3 * kSecond + kSecond / 4, 6 * kSecond);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told.back(), 5 * kSecond + kSecond / 2);
    ServerContext::instance().liveConnections.erase("cam2");
    checks(6 * kSecond + kSecond / 4, 7 * kSecond);
    EXPECT_EQ(told.size(), 3u);
    EXPECT_EQ(told.back(), 6 * kSecond + kSecond / 4);
    EXPECT_TRUE(watch.isLost("cam2"));
}

// While a cut waits, the active video is watched too: its loss (gone, or
// silent while the pending one sends) ends its frame, told once. A video
// already told lost as the one playing is not told again.
TEST_F(SwitcherSourceWatchTest, OutgoingVideoWhileACutWaits) {
    struct Case {
        const char* what;
        bool gone;
        bool toldBefore;
        int64_t outgoingLostAt;
    };
    const Case cases[] = {
        {"gone", true, false, kSecond / 4},
        {"silent", false, false, 2 * kSecond + kSecond / 2},
        {"lost before the cut was asked for", true, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sources = addCameras(3);
        SwitcherSourceWatch fresh;
        selection.setActiveVideoStream(info("cam1"));
        if (c.toldBefore) {
            ServerContext::instance().liveConnections.erase("cam1");
            EXPECT_TRUE(fresh.check(selection, 0).video);
        }
        selection.setPendingVideoStream(info("cam2"));
        if (c.gone)
            ServerContext::instance().liveConnections.erase("cam1");
        int64_t lostAt = -1;
        int told = 0;
        for (int64_t now = kSecond / 4; now <= 5 * kSecond; now += kSecond / 4) {
            fresh.onMessage("cam2", now);
            const auto losses = fresh.check(selection, now);
            EXPECT_FALSE(losses.video);
            if (losses.outgoingVideo && lostAt < 0)
                lostAt = now;
            told += losses.outgoingVideo;
        }
        EXPECT_EQ(lostAt, c.outgoingLostAt);
        EXPECT_LE(told, 1);
        selection.setPendingVideoStream(nullptr);
        selection.setActiveVideoStream(nullptr);
    }
}

// Only the master audio's silence is a loss of its own; another audio
// goes with its item.
TEST_F(SwitcherSourceWatchTest, MasterAudioIsWatched) {
    selection.setActiveVideoStream(info("cam1"));
    selection.setActiveAudioStream(info("cam2"));
    for (int64_t now = 0; now <= 3 * kSecond; now += kSecond / 4) {
        watch.onMessage("cam1", now);
        EXPECT_FALSE(watch.check(selection, now).masterAudio);
    }
    selection.setPendingAudioStream(info("cam3", true));
    int losses = 0;
    for (int64_t now = 3 * kSecond; now <= 6 * kSecond; now += kSecond / 4) {
        watch.onMessage("cam1", now);
        const auto found = watch.check(selection, now);
        EXPECT_FALSE(found.video);
        losses += found.masterAudio;
    }
    EXPECT_EQ(losses, 1);
    EXPECT_TRUE(watch.isLost("cam3"));
}

} // namespace
