// The watch of the switcher's sources alone, on the switcher's real source
// selection and live streams as the server registers them; the times are
// the test's own.
#include "switcher/switcherSourceWatch.h"

#include "switcher/switcherSourceSelection.h"
#include "unit/switcher/switcherTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace switchertest;

constexpr int64_t kSecond = 1000000;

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
    // Late: 1.5 s after the check before.
    EXPECT_FALSE(watch.check(selection, 7 * kSecond + kSecond / 2).video);
    EXPECT_TRUE(watch.check(selection, 7 * kSecond + kSecond * 3 / 4).video);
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

// A stream still connecting (not ready: a camera slow to answer at start) is
// not judged for silence; its silence counts from when it is ready.
TEST_F(SwitcherSourceWatchTest, SilenceCountsFromReadiness) {
    auto source = std::make_shared<TestSource>(0x4000u);
    auto live = std::make_shared<ConnectionLive>("cam4", false, false, "rtsp://127.0.0.1/cam4", "push", "", 80, "");
    live->setPipeline(nullptr, source, nullptr);
    ServerContext::instance().liveConnections["cam4"] = live;
    selection.setPendingVideoStream(info("cam4"));
    EXPECT_EQ(videoLosses(0, 5 * kSecond), 0);
    live->getSdp()->SetSdp(std::make_unique<Sdp>(makeSdp(kSps1080, "4d4028")));
    source->notifyListeners(StreamReady, "", nullptr);
    ASSERT_TRUE(live->isReady());
    EXPECT_EQ(videoLosses(5 * kSecond, 7 * kSecond), 0);
    EXPECT_EQ(videoLosses(7 * kSecond + kSecond / 4, 8 * kSecond), 1);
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
