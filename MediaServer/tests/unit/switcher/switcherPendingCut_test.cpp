// A cut that waits for its camera's key frame while that camera, or the
// audio that is to come with it, is lost: the switcher in the test's own
// loop on a driven clock, live streams fed byte by byte, an output client.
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

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace switchertest;
using namespace switcherplaylists;

// The longest a lost source of a cut may hold the output's pictures: the
// silence limit, and a check's period on each side.
constexpr int64_t kSilenceBound = SwitcherSourceWatch::silenceLimitUs + 2 * kQuarter;

class SwitcherPendingCutTest : public testing::Test {
protected:
    void SetUp() override {
        base = switcherClock::steadyUs();
        for (uint32_t i = 0; i < 4; ++i)
            sources.push_back(std::make_shared<TestSource>(0x1000u * (i + 1)));
    }

    void TearDown() override {
        ServerContext::instance().notificationManager.reset();
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
        loop.runPasses(3);
    }

    int64_t clock() const { return base + offset; }
    void restartClock() {
        base = switcherClock::steadyUs();
        offset = 0;
    }

    // camN is sources[N-1], a buffered camera (its arrival times are kept).
    std::shared_ptr<ConnectionLive> addCamera(int number) {
        return addBuffered("cam" + std::to_string(number), sources[static_cast<size_t>(number - 1)]);
    }
    // The same without a buffer: the switcher knows only what it hears of
    // it (a buffer's arrival times are on the steady clock, which the
    // test's clock runs ahead of).
    std::shared_ptr<ConnectionLive> addHeardCamera(int number) {
        return addLive("cam" + std::to_string(number), sources[static_cast<size_t>(number - 1)],
                       makeSdp(kSps1080, "4d4028"));
    }

    std::shared_ptr<ConnectionSwitcher> makeSwitcher() {
        auto made = std::make_shared<ConnectionSwitcher>("output0", SwitcherStream("cam1", STREAM));
        made->setClock([this] { return clock(); });
        ServerContext::instance().switchers["output0"] = made;
        made->addLink(sink, nullptr, true, true);
        return made;
    }

    // The output plays cam1 (a playlist of its own).
    std::shared_ptr<ConnectionSwitcher> startOnCam1() {
        auto made = makeSwitcher();
        made->playlistSwitch(playlistOf("p1", {liveItem("cam1", "cam1")}));
        sources[0]->video(true, nextCam1());
        sources[0]->audio(48000);
        sources[0]->video(false, nextCam1());
        EXPECT_TRUE(made->isReady());
        return made;
    }

    // cam1 plays; the operator switches to a playlist of cam2 alone, whose
    // cut waits for cam2's key frame.
    std::shared_ptr<ConnectionSwitcher> cutToCam2() {
        addCamera(1);
        addCamera(2);
        auto made = startOnCam1();
        made->playlistSwitch(playlistOf("p2", {liveItem("cam2", "cam2")}));
        return made;
    }

    uint32_t nextCam1() { return cam1Timestamp += 3600; }

    // A quarter second on: cam1 sends a frame (unless it holds a frame
    // begun), cam2 and others as `each` says, and the sources are checked.
    // True when the output took a picture in this step.
    bool step(const std::shared_ptr<ConnectionSwitcher>& switcher, bool cam1Sends = true,
              const std::function<void()>& each = nullptr) {
        offset += kQuarter;
        const size_t before = sink->ofKind(true).size();
        if (cam1Sends)
            sources[0]->video(false, nextCam1());
        if (each)
            each();
        switcher->checkSources(clock());
        return sink->ofKind(true).size() > before;
    }

    TestEventLoop loop;
    std::vector<std::shared_ptr<TestSource>> sources;
    std::shared_ptr<OutputSink> sink = std::make_shared<OutputSink>();
    int64_t base = 0;
    int64_t offset = 0;
    uint32_t cam1Timestamp = 90000;
};

// cam1 plays; the operator switches to a playlist of cam2 alone, whose cut
// waits for its key frame; then cam2 is lost, in each way and at each step
// of the cut. The cut is dropped within the silence limit (at once when
// its stream is gone), the output stays on cam1 and its pictures go on;
// the switcher is not closed. Before the key frame came, cam1's pictures
// never stop; with cam2's key frame held back while cam1 ends its frame,
// they stop at most until the drop.
TEST_F(SwitcherPendingCutTest, ALostCameraOfAWaitingCutNeverHoldsThePictures) {
    enum class Kind { Removed, MadeAgainNeverReady, Quiet };
    struct Case {
        const char* what;
        Kind kind;
        bool keyFrameHeldBack;
        // The latest the cut is dropped after the loss.
        int64_t droppedWithin;
    };
    const Case cases[] = {
        {"removed, before its key frame", Kind::Removed, false, kQuarter},
        {"removed, its key frame held back", Kind::Removed, true, kQuarter},
        {"made again and never ready, before its key frame", Kind::MadeAgainNeverReady, false,
         SwitcherSourceWatch::readyWaitUs + 2 * kQuarter},
        {"made again and never ready, its key frame held back", Kind::MadeAgainNeverReady, true,
         SwitcherSourceWatch::readyWaitUs + 2 * kQuarter},
        {"silent, before its key frame", Kind::Quiet, false, kSilenceBound},
        {"silent, its key frame held back", Kind::Quiet, true, kSilenceBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto switcher = cutToCam2();
        ASSERT_NE(switcher->getPendingVideo(), nullptr);
        sources[1]->video(false, 3600); // no key frame: the cut waits
        EXPECT_TRUE(step(switcher));
        if (c.keyFrameHeldBack) {
            sources[0]->videoPart(false, true, nextCam1());
            sources[1]->video(true, 7200);
            ASSERT_EQ(switcher->getActiveVideo()->name, "cam1");
        }
        LogCapture logs;
        const int64_t lostAt = offset;
        switch (c.kind) {
        case Kind::Removed:
            ServerContext::instance().liveConnections.erase("cam2");
            break;
        case Kind::MadeAgainNeverReady:
            addConnecting("cam2", std::make_shared<TestSource>(0x2000u));
            break;
        case Kind::Quiet:
            break;
        }
        if (c.keyFrameHeldBack)
            sources[0]->videoPart(false, false, cam1Timestamp); // cam1 ends its frame
        int64_t droppedAt = -1;
        while (offset - lostAt <= kSilenceBound + kSecond) {
            const bool shown = step(switcher);
            if (!c.keyFrameHeldBack) {
                EXPECT_TRUE(shown) << "cam1's picture held back at " << offset - lostAt;
            }
            if (switcher->getPendingVideo() == nullptr && droppedAt < 0)
                droppedAt = offset;
            if (droppedAt >= 0 && offset > droppedAt) {
                EXPECT_TRUE(shown) << "cam1's picture held back after the drop";
            }
        }
        ASSERT_GE(droppedAt, 0) << logs.text();
        EXPECT_LE(droppedAt - lostAt, c.droppedWithin);
        EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
        EXPECT_EQ(switcher->getActiveAudio()->name, "cam1");
        EXPECT_EQ(switcher->getPendingAudio(), nullptr);
        EXPECT_EQ(switcher->getPendingFlags() & ConnectionSwitcher::pendingVideoFlag, 0u);
        // One loss, one warning.
        EXPECT_EQ(::countOf(logs.text(), "Switcher - video stream \"cam2\" is lost") +
                      ::countOf(logs.text(), "Switcher - video stream \"cam2\" that the cut waits for"),
                  1u)
            << logs.text();
        EXPECT_TRUE(switcher->isReady());
        EXPECT_FALSE(switcher->isClosing());
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// The operator's case: cam1 plays; the switch goes to a playlist [cam2,
// cam3] that does not loop; cam3's stream connects and never gets ready;
// cam2's cut waits for a key frame, and cam2 is lost a second later. Its
// loss is told, cam3 cannot play, and the cut is dropped: cam1 plays on,
// its pictures never stop. The playlist waits and goes on at the first of
// its cameras that sends again.
TEST_F(SwitcherPendingCutTest, ALostCameraWithNothingPlayableAfterItLeavesTheOutputOnAir) {
    addCamera(1);
    addCamera(2);
    auto cam3 = addConnecting("cam3", sources[2]);
    auto switcher = startOnCam1();
    LogCapture logs;
    switcher->playlistSwitch(playlistOf("p2", {liveItem("cam2", "cam2", 0), liveItem("cam3", "cam3", 0)}));
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(step(switcher, true, [&] { sources[1]->video(false, 3600u * static_cast<uint32_t>(i + 1)); }));
    }
    ServerContext::instance().liveConnections.erase("cam2");
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(step(switcher)) << "cam1's picture held back at step " << i;
    }
    EXPECT_TRUE(logs.contains("Switcher - video stream \"cam2\" is lost: no other stream of the playlist can follow"))
        << logs.text();
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "p2");
    EXPECT_FALSE(switcher->isClosing());
    EXPECT_EQ(::countOf(logs.text(), "\"cam2\" is lost"), 1u);

    // cam3 gets ready and sends: the playlist goes on with it.
    makeReady(cam3, sources[2]);
    sources[2]->video(false, 3600);
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam3");
    sources[2]->video(true, 7200);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam3");
    EXPECT_EQ(switcher->getPlayPosition(), 1);
}

// Two cameras of the playlist lost in a row while their cuts wait: the
// first is passed over to the second, which can play; the second goes
// silent too, and with nothing left that can play the cut is dropped. The
// first to come back is switched to.
TEST_F(SwitcherPendingCutTest, TwoCamerasLostInARowWhileTheirCutsWait) {
    addCamera(1);
    addCamera(2);
    addCamera(3);
    auto switcher = startOnCam1();
    LogCapture logs;
    switcher->playlistSwitch(
        playlistOf("loop", {liveItem("cam2", "cam2", 0), liveItem("cam3", "cam3", 0)}, PLAY_ALL_LOOP));
    ASSERT_EQ(switcher->getPendingVideo()->name, "cam2");
    const auto cam3Sends = [&] { sources[2]->video(false, static_cast<uint32_t>(offset / 100)); };
    EXPECT_TRUE(step(switcher, true, cam3Sends));
    ServerContext::instance().liveConnections.erase("cam2");
    EXPECT_TRUE(step(switcher, true, cam3Sends));
    EXPECT_TRUE(logs.contains("Switcher - video stream \"cam2\" is lost: switch to the next stream")) << logs.text();
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam3");
    // cam3 goes silent before its key frame.
    const int64_t silentFrom = offset;
    while (switcher->getPendingVideo() != nullptr && offset - silentFrom <= kSilenceBound) {
        EXPECT_TRUE(step(switcher));
    }
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    EXPECT_LE(offset - silentFrom, kSilenceBound);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    EXPECT_FALSE(switcher->isClosing());

    // cam2 is added again and sends: the playlist goes on with it.
    addCamera(2);
    EXPECT_TRUE(step(switcher));
    sources[1]->video(false, 90000);
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
    sources[1]->video(true, 93600);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
}

// The audio that is to come with a cut is lost while it waits: the item's
// own audio from another camera (cam3) is removed before and after the
// video's cut. The audio on air goes on, the picture is not held, and the
// video's cut goes on at its key frame.
TEST_F(SwitcherPendingCutTest, TheLostAudioOfAWaitingCutGivesWay) {
    for (const bool afterVideoCut : {false, true}) {
        SCOPED_TRACE(afterVideoCut ? "after the video's cut" : "before the video's cut");
        addCamera(1);
        addCamera(2);
        addCamera(3);
        auto switcher = startOnCam1();
        switcher->playlistSwitch(playlistOf("p2", {liveItem("cam2", "cam3")}));
        ASSERT_NE(switcher->getPendingAudio(), nullptr);
        EXPECT_EQ(switcher->getPendingAudio()->name, "cam3");
        if (afterVideoCut) {
            sources[1]->video(true, 3600);
            ASSERT_EQ(switcher->getActiveVideo()->name, "cam2");
        }
        ServerContext::instance().liveConnections.erase("cam3");
        const auto cam2Sends = [&] { sources[1]->video(false, 3600 + static_cast<uint32_t>(offset / 100)); };
        EXPECT_TRUE(step(switcher, !afterVideoCut, cam2Sends));
        EXPECT_TRUE(step(switcher, !afterVideoCut, cam2Sends));
        EXPECT_TRUE(switcher->getPendingAudio() == nullptr || switcher->getPendingAudio()->name != "cam3");
        EXPECT_NE(switcher->getActiveAudio()->name, "cam3");
        if (!afterVideoCut) {
            ASSERT_NE(switcher->getPendingVideo(), nullptr);
            EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
            sources[1]->video(true, 90000);
        }
        EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
        EXPECT_FALSE(switcher->isClosing());
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// The camera on air is lost while the cut waits for the key frame of cam2,
// a camera that sends pictures and refuses key-frame requests, with nothing
// else to play: the pictures pause, and the data watchdog does not close
// the switcher while cam2 sends pictures, for the longest pause at most;
// the cut is dropped once the key-frame wait has run out from the loss, and
// cam2 is then cut to at its key frame (no loop, no close). Once cam2
// falls silent, the pause goes on while cam1, gone, may be added again, for
// the longest pause.
TEST_F(SwitcherPendingCutTest, TheWatchdogWaitsWhileTheCameraSendsPictures) {
    struct Case {
        const char* what;
        // cam2 sends pictures for this long after the loss, then is silent.
        int64_t sendsFor;
        // Its key frame comes this long after the loss (0: never).
        int64_t keyFrameAt;
        // The watchdog looks this long after the loss: no close; then at
        // the second look, a close (0: none expected).
        int64_t firstLook;
        int64_t secondLook;
    };
    const int64_t wait = SwitcherSourceWatch::keyFrameWaitUs;
    const int64_t longest = SwitcherSourceWatch::longestPauseUs;
    const Case cases[] = {
        // cam1, gone, may be added again: the longest pause.
        {"then falls silent", 5 * kSecond, 0, 5 * kSecond, longest + kQuarter},
        {"a key frame after the wait", 2 * wait, wait + 5 * kSecond, wait + 4 * kSecond, 0},
        {"pictures and no key frame", 2 * longest, 0, longest - kSecond, longest + kQuarter},
    };
    const std::string closing = "Switcher - no video data received for ";
    // The time the close says the output waited, in seconds (-1: no close).
    const auto waitedOf = [&](const std::string& log) {
        const size_t at = log.find(closing);
        return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + closing.size());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The output's send times are on the steady clock: each case starts
        // the test's clock there again.
        restartClock();
        auto switcher = cutToCam2();
        ASSERT_NE(switcher->getPendingVideo(), nullptr);
        LogCapture logs;
        ServerContext::instance().liveConnections.erase("cam1");
        const int64_t lostAt = offset;
        uint32_t timestamp = 0;
        const auto run = [&](int64_t until) {
            while (offset - lostAt < until)
                step(switcher, false, [&] {
                    if (offset - lostAt <= c.sendsFor)
                        sources[1]->video(c.keyFrameAt != 0 && offset - lostAt == c.keyFrameAt, timestamp += 22500);
                });
        };
        run(std::min(c.firstLook, wait + kQuarter));
        if (c.firstLook > wait) {
            // The wait has run out: the cut is dropped and cam2 rests.
            EXPECT_EQ(switcher->getPendingVideo(), nullptr);
            EXPECT_TRUE(logs.contains("\"cam2\" that the cut waits for is without a key frame in time")) << logs.text();
        }
        run(c.firstLook);
        switcher->checkData(clock());
        EXPECT_FALSE(logs.contains(closing)) << logs.text();
        EXPECT_FALSE(switcher->isClosing());
        if (c.keyFrameAt != 0) {
            run(c.keyFrameAt + kQuarter);
            EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
        }
        if (c.secondLook != 0) {
            run(c.secondLook);
            switcher->checkData(clock());
            EXPECT_TRUE(logs.contains(closing)) << logs.text();
            // It tells the time the pictures paused: the longest pause.
            EXPECT_GE(waitedOf(logs.text()), longest / kSecond) << logs.text();
            EXPECT_LE(waitedOf(logs.text()), longest / kSecond + 1) << logs.text();
        }
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// The operator cuts back and forth between [cam2] and [cam3] while the
// camera on air is lost; both send pictures and never a key frame. The
// wait for a key frame runs from the loss, not from each cut: the output
// does not stay frozen without end (the switcher is closed at the longest
// pause). With a healthy camera in the second playlist, it is cut to once
// the wait has run out.
TEST_F(SwitcherPendingCutTest, CuttingBackAndForthNeverHoldsAFrozenOutputWithoutEnd) {
    for (const bool healthy : {false, true}) {
        SCOPED_TRACE(healthy ? "a healthy camera after cam3" : "nothing else");
        restartClock();
        addCamera(3);
        addCamera(4);
        auto switcher = cutToCam2();
        LogCapture logs;
        ServerContext::instance().liveConnections.erase("cam1");
        const int64_t lostAt = offset;
        uint32_t timestamp = 0;
        int64_t healthyOnAir = -1;
        bool toCam3 = true;
        while (offset - lostAt < SwitcherSourceWatch::longestPauseUs + SwitcherTimers::watchdogPeriodUs &&
               !switcher->isClosing() && healthyOnAir < 0) {
            if ((offset - lostAt) % (3 * kSecond) == 0) {
                if (toCam3)
                    switcher->playlistSwitch(
                        playlistOf("p3", healthy ? std::vector<SwitcherPlaylistItem>{liveItem("cam3", "cam3", 0),
                                                                                     liveItem("cam4", "cam4", 0)}
                                                 : std::vector<SwitcherPlaylistItem>{liveItem("cam3", "cam3", 0)}));
                else
                    switcher->playlistSwitch(playlistOf("p2", {liveItem("cam2", "cam2", 0)}));
                toCam3 = !toCam3;
            }
            step(switcher, false, [&] {
                timestamp += 22500;
                sources[1]->video(false, timestamp);
                sources[2]->video(false, timestamp);
                // cam4 answers a key-frame request at once.
                sources[3]->video(true, timestamp);
            });
            if (offset % SwitcherTimers::watchdogPeriodUs == 0)
                switcher->checkData(clock());
            if (switcher->getActiveVideo() && switcher->getActiveVideo()->name == "cam4")
                healthyOnAir = offset - lostAt;
        }
        if (healthy) {
            ASSERT_GE(healthyOnAir, 0) << logs.text();
            // The wait, the operator's next cut to [cam3, cam4], the silence
            // limit that a cut asked for later has, and a check.
            EXPECT_LE(healthyOnAir, SwitcherSourceWatch::keyFrameWaitUs + 3 * kSecond + kSilenceBound);
            EXPECT_FALSE(switcher->isClosing());
        } else {
            EXPECT_TRUE(switcher->isClosing()) << "a frozen output without end";
            EXPECT_GE(offset - lostAt, SwitcherSourceWatch::longestPauseUs);
        }
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// cam1 plays; the operator switches to a playlist [cam2, cam3] that does not
// loop: cam2's audio is taken at once (a live camera's is in step with its
// picture), its cut waits for a key frame; cam3 has sent nothing. cam2 is
// then removed: the playlist goes on to cam3, whose audio would take over;
// cam3 sends nothing and its cut is dropped, nothing can play, and cam2's
// lost audio gives way to cam1's: the output is ready again and cam1's
// pictures go on (held back no longer than the silence limit).
TEST_F(SwitcherPendingCutTest, TheLostAudioOfADroppedCutGivesWayToTheCameraOnAir) {
    addCamera(1);
    addCamera(2);
    addCamera(3);
    auto switcher = startOnCam1();
    switcher->playlistSwitch(playlistOf("p2", {liveItem("cam2", "cam2", 0), liveItem("cam3", "cam3", 0)}));
    uint32_t audioTimestamp = 48000;
    const auto cam1Audio = [&] { sources[0]->audio(audioTimestamp += 1024); };
    sources[1]->audio(96000);
    ASSERT_EQ(switcher->getActiveAudio()->name, "cam2");
    ASSERT_EQ(switcher->getPendingVideo()->name, "cam2");
    // cam3 falls silent; cam2 sends without a key frame.
    const int64_t silentFrom = offset;
    while (offset - silentFrom <= SwitcherSourceWatch::silenceLimitUs + kQuarter)
        EXPECT_TRUE(step(switcher, true, [&] { sources[1]->video(false, static_cast<uint32_t>(offset / 100)); }));
    LogCapture logs;
    ServerContext::instance().liveConnections.erase("cam2");
    const int64_t lostAt = offset;
    int64_t lastHeld = 0;
    while (offset - lostAt < 8 * kSecond) {
        if (!step(switcher, true, cam1Audio))
            lastHeld = offset - lostAt;
    }
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    EXPECT_EQ(switcher->getActiveAudio()->name, "cam1");
    EXPECT_TRUE(switcher->isReady());
    // cam2's loss found at the next check, then cam3's silence limit.
    EXPECT_LE(lastHeld, kQuarter + kSilenceBound) << logs.text();
}

// The key frame ends the pause: the watchdog, looking right after the
// cut, gives each track the silence limit from the cut to follow (the
// audio was held back with the pictures), not from before the pause.
TEST_F(SwitcherPendingCutTest, AfterThePauseEachTrackHasTheSilenceLimitToFollow) {
    auto switcher = cutToCam2();
    ServerContext::instance().liveConnections.erase("cam1");
    const int64_t lostAt = offset;
    uint32_t timestamp = 0;
    while (offset - lostAt < 9 * kSecond)
        step(switcher, false, [&] { sources[1]->video(false, timestamp += 22500); });
    sources[1]->video(true, timestamp += 22500);
    ASSERT_EQ(switcher->getActiveVideo()->name, "cam2");
    LogCapture logs;
    switcher->checkData(clock());
    EXPECT_FALSE(switcher->isClosing()) << logs.text();
    switcher->checkData(clock() + SwitcherTimers::silenceLimitUs + kQuarter);
    EXPECT_TRUE(switcher->isClosing()) << "a track that does not follow is found silent";
}

// The master audio is set while cam1 plays, and its camera is removed
// before it has sent: the item's own audio plays on, and the master audio
// is taken up again once its camera is back and sends.
TEST_F(SwitcherPendingCutTest, ALostMasterAudioOfAWaitingCutGivesWayAndComesBack) {
    addCamera(1);
    addCamera(3);
    auto switcher = startOnCam1();
    switcher->setMasterAudio(std::make_shared<SwitcherStream>("cam3", STREAM));
    ASSERT_NE(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio()->name, "cam3");
    ServerContext::instance().liveConnections.erase("cam3");
    LogCapture logs;
    EXPECT_TRUE(step(switcher));
    EXPECT_TRUE(step(switcher));
    EXPECT_EQ(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getActiveAudio()->name, "cam1");
    EXPECT_TRUE(logs.contains("master audio stream \"cam3\" is not available")) << logs.text();

    addCamera(3);
    EXPECT_TRUE(step(switcher));
    sources[2]->audio(48000);
    const auto& audio = switcher->getPendingAudio() ? switcher->getPendingAudio() : switcher->getActiveAudio();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->name, "cam3");
    EXPECT_FALSE(switcher->isClosing());
}

// The video of the camera on air stops while its audio goes on (its
// encoder hangs; its session and audio carry on): it is lost at the silence
// limit and the next camera that can play is taken. Its audio does not end
// its rest, so a playlist of it asked for meanwhile waits; once its video
// comes back it can play again.
TEST_F(SwitcherPendingCutTest, ACameraWhoseVideoStopsWhileItsAudioGoesOnIsLeft) {
    addHeardCamera(1);
    addHeardCamera(2);
    auto switcher = makeSwitcher();
    switcher->playlistSwitch(
        playlistOf("loop", {liveItem("cam1", "cam1", 0), liveItem("cam2", "cam2", 0)}, PLAY_ALL_LOOP));
    sources[0]->video(true, nextCam1());
    sources[0]->audio(48000);
    sources[0]->video(false, nextCam1());
    ASSERT_NE(switcher->getActiveVideo(), nullptr);
    ASSERT_EQ(switcher->getActiveVideo()->name, "cam1");
    LogCapture logs;
    uint32_t cam2Time = 0;
    uint32_t audioTime = 48000;
    // cam1 sends its audio only; cam2 its pictures (a key frame a second)
    // and audio.
    const auto cam1AudioOnly = [&] {
        sources[0]->audio(audioTime += 12000);
        sources[1]->video(offset % kSecond == 0, cam2Time += 22500);
        sources[1]->audio(audioTime);
    };
    const int64_t stoppedAt = offset;
    int64_t cam2OnAir = -1;
    while (offset - stoppedAt < 8 * kSecond && cam2OnAir < 0) {
        step(switcher, false, cam1AudioOnly);
        if (switcher->getActiveVideo()->name == "cam2")
            cam2OnAir = offset - stoppedAt;
    }
    ASSERT_GE(cam2OnAir, 0) << logs.text();
    // The silence limit, a check, and cam2's key-frame interval.
    EXPECT_LE(cam2OnAir, kSilenceBound + kSecond);
    EXPECT_TRUE(logs.contains("video stream \"cam1\" is lost: switch to the next stream")) << logs.text();
    EXPECT_FALSE(switcher->isClosing());

    // cam1 rests through its audio: a playlist of it waits, cam2 plays on.
    switcher->playlistSwitch(playlistOf("p1", {liveItem("cam1", "cam1", 0)}));
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(step(switcher, false, cam1AudioOnly)) << "cam2's picture held back at step " << i;
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "loop");
    EXPECT_EQ(switcher->getPlaylistQueue().size(), 1u);
    // Its video comes back: the playlist asked for starts, cut at its key
    // frame.
    sources[0]->video(false, nextCam1());
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam1");
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "p1");
    sources[0]->video(true, nextCam1());
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    EXPECT_FALSE(switcher->isClosing());
}

// The last item of a playlist that does not loop dies while the playlist
// queued after it cannot start (its camera is down): the queued playlist is
// no way on, so the playing one goes back to its first camera, and the
// queued one is kept, not announced, and starts as soon as its camera can
// play.
TEST_F(SwitcherPendingCutTest, AQueuedPlaylistThatCannotStartIsKeptAndThePlayingOneWaits) {
    addHeardCamera(1);
    addHeardCamera(2);
    addHeardCamera(4);
    auto switcher = makeSwitcher();
    switcher->playlistSwitch(
        playlistOf("op", {liveItem("cam1", "cam1", 3 * kSecond), liveItem("cam2", "cam2", 0)}, PLAY_ALL));
    uint32_t time = 0;
    bool cam2Alive = true;
    bool cam4Alive = false;
    // Each camera that is up sends a picture each step, a key frame a
    // second, and its audio.
    const auto camerasSend = [&] {
        time += 22500;
        const bool key = offset % kSecond == 0;
        sources[0]->video(key, time);
        sources[0]->audio(time);
        if (cam2Alive) {
            sources[1]->video(key, time);
            sources[1]->audio(time);
        }
        if (cam4Alive) {
            sources[3]->video(key, time);
            sources[3]->audio(time);
        }
    };
    const auto runUntil = [&](const std::string& onAir, int64_t limit) {
        const int64_t from = offset;
        while (offset - from < limit) {
            step(switcher, false, camerasSend);
            if (switcher->getActiveVideo() && switcher->getActiveVideo()->name == onAir)
                return offset - from;
        }
        return int64_t{-1};
    };
    ASSERT_GE(runUntil("cam2", 5 * kSecond), 0);
    LogCapture logs;
    ServerContext::instance().liveConnections.erase("cam4");
    switcher->playlistQueuePush(playlistOf("nxt", {liveItem("cam4", "cam4", 0)}, PLAY_ALL_LOOP));
    ServerContext::instance().liveConnections.erase("cam2");
    cam2Alive = false;
    const int64_t cam1Back = runUntil("cam1", 6 * kSecond);
    ASSERT_GE(cam1Back, 0) << logs.text();
    EXPECT_LE(cam1Back, 4 * kSecond);
    EXPECT_TRUE(logs.contains("video stream \"cam2\" is lost: switch to the next stream")) << logs.text();
    // Past cam1's item and the failed turn of cam2 and of the queue: cam1
    // plays on, the queued playlist is kept.
    for (int i = 0; i < 24; ++i)
        EXPECT_TRUE(step(switcher, false, camerasSend)) << "cam1's picture held back at step " << i;
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "op");
    ASSERT_EQ(switcher->getPlaylistQueue().size(), 1u);
    EXPECT_EQ(switcher->getPlaylistQueue().front()->name, "nxt");
    EXPECT_FALSE(switcher->isClosing());
    // cam4 is restarted: the queued playlist starts with it.
    addHeardCamera(4);
    cam4Alive = true;
    const int64_t cam4OnAir = runUntil("cam4", 8 * kSecond);
    ASSERT_GE(cam4OnAir, 0) << logs.text();
    EXPECT_LE(cam4OnAir, 2 * kSecond);
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "nxt");
    EXPECT_TRUE(switcher->getPlaylistQueue().empty());
    EXPECT_FALSE(switcher->isClosing());
}

// An output built while none of its cameras can play (their streams not on
// the server yet) waits for them, with one warning, instead of being
// closed; the first camera back is taken. Nothing back within the longest
// pause closes it.
TEST_F(SwitcherPendingCutTest, AnOutputBuiltWhileItsCamerasAreDownWaitsForThem) {
    for (const bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack ? "cam2 comes back" : "nothing comes back");
        restartClock();
        auto switcher = makeSwitcher();
        LogCapture logs;
        switcher->playlistSwitch(
            playlistOf("loop", {liveItem("cam1", "cam1", 0), liveItem("cam2", "cam2", 0)}, PLAY_ALL_LOOP));
        ASSERT_NE(switcher->getCurrentPlaylist(), nullptr);
        EXPECT_EQ(switcher->getCurrentPlaylist()->name, "loop");
        uint32_t time = 0;
        const int64_t backAt = 20 * kSecond;
        int64_t onAir = -1;
        while (offset <= SwitcherSourceWatch::longestPauseUs + SwitcherTimers::watchdogPeriodUs && onAir < 0 &&
               !switcher->isClosing()) {
            if (comesBack && offset == backAt)
                addHeardCamera(2);
            step(switcher, false, [&] {
                if (comesBack && offset > backAt) {
                    sources[1]->video(offset % kSecond == 0, time += 22500);
                    sources[1]->audio(time);
                }
            });
            if (offset % SwitcherTimers::watchdogPeriodUs == 0)
                switcher->checkData(clock());
            if (switcher->getActiveVideo() && switcher->getActiveVideo()->name == "cam2")
                onAir = offset - backAt;
        }
        EXPECT_EQ(::countOf(logs.text(), "no stream of playlist \"loop\" can be switched now"), 1u) << logs.text();
        if (comesBack) {
            ASSERT_GE(onAir, 0) << logs.text();
            EXPECT_LE(onAir, kSecond + kQuarter);
            EXPECT_FALSE(switcher->isClosing());
        } else {
            EXPECT_TRUE(switcher->isClosing());
            EXPECT_GE(offset, SwitcherSourceWatch::longestPauseUs);
        }
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// cam1 plays; the operator switches to a loop of cam2 and cam1, whose cut
// to cam2 waits while cam2 sends only its audio. Once the cut can no longer
// wait, the way on is cam1, the camera on air: the output goes back to it
// with one switch, told once (one StreamSwitchVideo of cam1, no error), and
// the playlist plays on from cam1's item.
TEST_F(SwitcherPendingCutTest, AWayOnToTheCameraOnAirIsToldOnce) {
    NotificationReceiver receiver{loop};
    ASSERT_TRUE(receiver.start());
    ServerContext::instance().notificationManager = std::make_shared<WsNotificationManager>(Url(receiver.url()));
    addHeardCamera(1);
    addHeardCamera(2);
    auto switcher = startOnCam1();
    switcher->playlistSwitch(
        playlistOf("loop", {liveItem("cam2", "cam2", 0), liveItem("cam1", "cam1", 0)}, PLAY_ALL_LOOP));
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
    const auto videoSwitches = [&](const std::string& camera) {
        size_t count = 0;
        for (const auto& n : receiver.ofType("StreamSwitchVideo"))
            count += n.rawData.find("\"stream_name\":\"" + camera + "\"") != std::string::npos;
        return count;
    };
    // cam1's start and the cut to cam2.
    loop.runUntil([&] { return receiver.ofType("StreamSwitchVideo").size() >= 2; });
    ASSERT_EQ(videoSwitches("cam1"), 1u);
    LogCapture logs;
    uint32_t time = 0;
    const int64_t from = offset;
    while (offset - from < 2 * kSilenceBound && switcher->getPendingVideo())
        step(switcher, true, [&] { sources[1]->audio(time += 1024); });
    EXPECT_EQ(switcher->getPendingVideo(), nullptr) << logs.text();
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    EXPECT_EQ(switcher->getPlayPosition(), 1);
    // A few more checks, then every notification is in.
    for (int i = 0; i < 8; ++i)
        step(switcher, true, [&] { sources[1]->audio(time += 1024); });
    loop.runUntil([&] { return receiver.ofType("StreamSwitchVideo").size() >= 3; });
    loop.runPasses(10);
    EXPECT_EQ(videoSwitches("cam1"), 2u) << logs.text();
    EXPECT_EQ(receiver.ofType("StreamSwitchVideo").size(), 3u);
    EXPECT_EQ(receiver.ofType("StreamSwitchVideoError").size(), 0u);
    EXPECT_FALSE(switcher->isClosing());
}

} // namespace
