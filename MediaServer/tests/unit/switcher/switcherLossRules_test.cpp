// The switcher's rules of loss on a driven clock: the locks of a refused
// playlist, a resting camera registered anew, a camera heard before its
// buffer, the loop held up, a stalled playlist and an unrelated source,
// the secondary audio's wait.
#include "switcher/connectionSwitcher.h"

#include "switcher/switcherClock.h"
#include "testSupport/countOf.h"
#include "testSupport/logCapture.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/testEventLoop.h"
#include "unit/switcher/switcherPlaylists.h"
#include "unit/switcher/switcherTestSupport.h"
#include "utils/url.h"
#include "websocket/wsNotificationManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace switchertest;
using namespace switcherplaylists;

class SwitcherLossRulesTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ServerContext::instance().notificationManager = std::make_shared<WsNotificationManager>(Url(receiver.url()));
        for (uint32_t i = 1; i <= 4; ++i)
            sources.push_back(std::make_shared<TestSource>(0x1000u * i));
    }
    void TearDown() override {
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
        ServerContext::instance().notificationManager.reset();
        loop.runPasses(3);
    }

    // A switcher on the test's clock, playing cam1 (its first item, items
    // of cam1 after it).
    std::shared_ptr<ConnectionSwitcher> switcherOnCam1(const std::string& name = "output0") {
        auto switcher = std::make_shared<ConnectionSwitcher>(name, SwitcherStream("cam1", STREAM));
        ServerContext::instance().switchers[name] = switcher;
        switcher->addLink(sink, nullptr, true, true);
        switcher->setClock([this] { return now; });
        switcher->playlistSwitch(playlistOf("p1", {liveItem("cam1", "cam1")}));
        sources[0]->video(true, 90000);
        sources[0]->audio(48000);
        sources[0]->video(false, 93600);
        return switcher;
    }
    // Source checks every quarter second up to `until`, on the test's clock.
    void checkUntil(const std::shared_ptr<ConnectionSwitcher>& switcher, int64_t until) {
        for (; now < until; now += kQuarter)
            switcher->checkSources(now);
        now = until;
        switcher->checkSources(now);
    }

    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    std::vector<std::shared_ptr<TestSource>> sources;
    std::shared_ptr<OutputSink> sink = std::make_shared<OutputSink>();
    int64_t now = switcherClock::steadyUs();
};

// A playlist whose items are refused (a camera not there) or that waits for
// a resting camera leaves the automation locks of the item on air: its
// tracker still switches.
TEST_F(SwitcherLossRulesTest, ARefusedPlaylistLeavesTheLocksOfTheItemOnAir) {
    for (const bool resting : {false, true}) {
        SCOPED_TRACE(resting ? "a playlist that waits for a resting camera" : "a playlist of a camera not there");
        addLive("cam1", sources[0], makeSdp(kSps1080, "4d4028"));
        addLive("cam2", sources[1], makeSdp(kSps1080, "4d4028"));
        addConnecting("cam3", sources[2]);
        auto switcher = switcherOnCam1(resting ? "resting" : "missing");
        SwitcherPlaylistItem tracked;
        tracked.video = SwitcherStream("tracker", AUTOMATION);
        switcher->playlistSwitch(playlistOf("tracked", {tracked}));
        SwitcherPlaylistItem other;
        other.video = SwitcherStream(resting ? "cam3" : "ghost", STREAM);
        other.audio = SwitcherStream("other-tracker", AUTOMATION);
        switcher->playlistSwitch(playlistOf("refused", {other}));
        EXPECT_EQ(switcher->getCurrentPlaylist()->name, "tracked");
        LogCapture logs;
        switcher->automationSwitchStream("tracker", liveItem("cam2"));
        EXPECT_FALSE(logs.contains("switch video stream is not allowed")) << logs.text();
        ASSERT_NE(switcher->getPendingVideo(), nullptr);
        EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// A lost camera that a slot still holds (nothing could follow it) has its
// stream added again, as a keep-alive reconnection or the main application
// does: its new stream is heard, its rest ends and it plays on.
TEST_F(SwitcherLossRulesTest, AHeldRestingCameraAddedAgainIsHeard) {
    addLive("cam1", sources[0], makeSdp(kSps1080, "4d4028"));
    auto switcher = switcherOnCam1();
    ServerContext::instance().liveConnections.erase("cam1");
    LogCapture logs;
    switcher->checkSources(now);
    EXPECT_TRUE(logs.contains("\"cam1\" is lost: no other stream of the playlist can follow"));
    ASSERT_EQ(switcher->getActiveVideo()->name, "cam1");

    auto again = std::make_shared<TestSource>(0x5000u);
    addLive("cam1", again, makeSdp(kSps1080, "4d4028"));
    now += kQuarter;
    switcher->checkSources(now);
    const size_t before = sink->ofKind(true).size();
    again->video(true, 180000);
    again->video(false, 183600);
    EXPECT_EQ(sink->ofKind(true).size(), before + 2);
    EXPECT_TRUE(logs.contains("Switcher - stream \"cam1\" sends again"));
}

// A camera found silent before a switch rests; its next message, heard by
// the switcher before its stream's buffer has taken it, ends the rest and
// the playlist waiting for it switches to it without a second warning.
TEST_F(SwitcherLossRulesTest, ACameraThatComesBackIsNotWarnedOfTwice) {
    addLive("cam1", sources[0], makeSdp(kSps1080, "4d4028"));
    addBuffered("cam2", sources[1]);
    auto switcher = switcherOnCam1();
    sources[1]->video(true, 90000); // the buffer's arrival time: now, on the steady clock
    now = switcherClock::steadyUs();
    // cam1 plays on meanwhile.
    uint32_t cam1Timestamp = 93600;
    for (const int64_t until = now + 3 * kSecond; now <= until; now += kQuarter) {
        sources[0]->video(false, cam1Timestamp += 3600);
        switcher->checkSources(now);
    }
    LogCapture logs;
    switcher->playlistSwitch(playlistOf("p2", {liveItem("cam2", "cam2")}));
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "p1");
    EXPECT_EQ(::countOf(logs.text(), "\"cam2\" is lost: it has sent no picture"), 1u);
    // Whatever the order in which the source's links take the message.
    sources[1]->video(false, 93600);
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "p2");
    EXPECT_EQ(::countOf(logs.text(), "\"cam2\" is lost"), 1u) << logs.text();
}

// A camera judged before a switch: silent for the limit while the checks
// ran on time, it is passed over; after the loop was held up (no check for
// longer than the late-check time, or the check after such a gap) the time
// of the hold-up is not its silence.
TEST_F(SwitcherLossRulesTest, SilenceBeforeASwitchAfterTheLoopWasHeldUp) {
    struct Case {
        const char* what;
        // Checks every quarter second up to this time after the camera's
        // last message; then the switch at 4 s.
        int64_t checksUntil;
        // One late check just before the switch.
        bool lateCheck;
        bool passedOver;
    };
    const Case cases[] = {
        {"checks on time", 4 * kSecond, false, true},
        {"no check for 2.5 s", kSecond + kSecond / 2, false, false},
        {"a late check just before", kSecond + kSecond / 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        now = switcherClock::steadyUs();
        addLive("cam1", sources[0], makeSdp(kSps1080, "4d4028"));
        addBuffered("cam2", sources[1]);
        auto switcher = switcherOnCam1(c.what);
        const int64_t sent = switcherClock::steadyUs();
        sources[1]->video(true, 90000);
        checkUntil(switcher, sent + c.checksUntil);
        now = sent + 4 * kSecond;
        if (c.lateCheck)
            switcher->checkSources(now);
        switcher->playlistSwitch(playlistOf("p2", {liveItem("cam2", "cam2")}));
        EXPECT_EQ(switcher->getPendingVideo() == nullptr, c.passedOver);
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// The current playlist is stalled (all its cameras rest), a playlist is
// queued behind it, and a resting camera of another playlist sends again:
// the stalled playlist stays, at its place, and nothing is handed over.
TEST_F(SwitcherLossRulesTest, AStalledPlaylistStaysWhenAnUnrelatedSourceSends) {
    addLive("cam1", sources[0], makeSdp(kSps1080, "4d4028"));
    auto cam2 = addConnecting("cam2", sources[1]);
    auto cam3 = addConnecting("cam3", sources[2]);
    auto switcher = std::make_shared<ConnectionSwitcher>("output0", SwitcherStream("cam1", STREAM));
    ServerContext::instance().switchers["output0"] = switcher;
    switcher->addLink(sink, nullptr, true, true);
    switcher->setClock([this] { return now; });
    // Both cameras were asked for too long ago: each playlist rests.
    now = switcherClock::steadyUs() + 3 * kSecond;
    switcher->playlistSwitch(playlistOf("other", {liveItem("cam3", "cam3")}));
    switcher->playlistSwitch(playlistOf("stalled", {liveItem("cam2", "cam2"), liveItem("cam2", "cam2")}));
    ASSERT_NE(switcher->getCurrentPlaylist(), nullptr);
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "stalled");
    // Queued behind it, a playlist whose camera cannot play either: one that
    // can would start at once.
    addConnecting("cam4", sources[3]);
    switcher->playlistQueuePush(playlistOf("queued", {liveItem("cam4", "cam4")}));

    makeReady(cam3, sources[2]);
    sources[2]->video(true, 90000);
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "stalled");
    EXPECT_EQ(switcher->getPlayPosition(), 0);
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPlaylistQueue().size(), 1u);

    // Its own camera sends: it plays.
    makeReady(cam2, sources[1]);
    sources[1]->video(true, 90000);
    ASSERT_NE(switcher->getActiveVideo(), nullptr);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "stalled");
}

// A secondary audio set long before a playlist plays is waited for from
// its first use: no warning at the first switch, one once it has not got
// ready two seconds after.
TEST_F(SwitcherLossRulesTest, SecondaryAudioIsWaitedForFromItsFirstUse) {
    addLive("cam1", sources[0], makeSdp(kSps1080, "4d4028"));
    auto switcher = std::make_shared<ConnectionSwitcher>("output0", SwitcherStream("cam1", STREAM));
    ServerContext::instance().switchers["output0"] = switcher;
    switcher->addLink(sink, nullptr, true, true);
    switcher->setClock([this] { return now; });
    LogCapture logs;
    switcher->setSecondaryAudio(std::make_shared<SwitcherStream>("cam4", STREAM), 1.0f, 1.0f);
    now += 10 * kSecond;
    addConnecting("cam4", sources[3]);
    switcher->playlistSwitch(playlistOf("p1", {liveItem("cam1", "cam1")}));
    sources[0]->video(true, 90000);
    sources[0]->audio(48000);
    const int64_t used = now;
    checkUntil(switcher, used + 2 * kSecond);
    EXPECT_FALSE(logs.contains("not available")) << logs.text();
    checkUntil(switcher, used + 3 * kSecond);
    EXPECT_EQ(::countOf(logs.text(), "secondary audio stream \"cam4\" is not available"), 1u);
}

} // namespace
