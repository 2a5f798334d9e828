// The switcher's playlist runner alone: live streams fed byte by byte reach
// it through a node that tags each message with its source name, as the
// switcher's links do; the playlist queue, the source selection, the timers
// and the output rewriter are the real ones. The switch itself is the
// owner's: here it is recorded and succeeds or fails as the case says.
#include "switcher/switcherPlaylistRunner.h"

#include "switcher/switcherOutputRewriter.h"
#include "switcher/switcherPlaylistQueue.h"
#include "switcher/switcherSourceSelection.h"
#include "switcher/switcherTimers.h"
#include "testSupport/logCapture.h"
#include "testSupport/testEventLoop.h"
#include "unit/switcher/switcherTestSupport.h"
#include "unit/switcher/switcherPlaylists.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace switchertest;
using switcherplaylists::liveItem;

class SwitcherPlaylistRunnerTest : public testing::Test {
protected:
    void SetUp() override {
        relay->onMessage = [this](const InterleavedMessageContainer& message, const std::string& source) {
            runner.onMessage(message, source);
        };
        output->SetSdp(std::make_unique<Sdp>(makeSdp(kSps1080, "4d4028")));
        sources = addCameras(3);
    }

    void TearDown() override { ServerContext::instance().liveConnections.clear(); }

    // The playlist plays its first item, whose video is cam1 and audio cam2.
    void play(std::vector<SwitcherPlaylistItem> items, int playType) {
        auto playlist = std::make_shared<SwitcherPlaylist>();
        playlist->name = "p1";
        playlist->items = std::move(items);
        playlist->playType = playType;
        SwitcherPlaylistQueue::initPlayOrder(*playlist);
        playlists.start(playlist);
        timers.markItemStart();
        activate("cam1", true);
        activate("cam2", false);
    }

    void activate(const std::string& name, bool video) {
        auto info = selection.createStreamInfo(SwitcherStream(name, STREAM), false, false);
        ASSERT_TRUE(info);
        if (video) {
            selection.setPendingVideoStream(info);
            selection.activatePendingVideo();
        } else {
            selection.setPendingAudioStream(info);
            selection.activatePendingAudio();
        }
    }

    TestEventLoop loop;
    std::shared_ptr<RtspSessionInfo> output = std::make_shared<RtspSessionInfo>();
    std::shared_ptr<SourceRelay> relay = std::make_shared<SourceRelay>();
    SwitcherPlaylistQueue playlists{"output0"};
    // Item indices the runner asked to switch to; those in failing fail.
    std::vector<int> switches;
    std::set<int> failing;
    int playlistHandOvers = 0;
    TestOwner owner = makeOwner();
    SwitcherSourceSelection selection{output, owner};
    SwitcherTimers timers{owner};
    SwitcherOutputRewriter rewriter{output, owner};
    SwitcherPlaylistRunner runner{"output0", playlists, selection, timers, rewriter, owner};

    TestOwner makeOwner() {
        TestOwner result;
        result.subscriberOf = [this] { return SwitcherSubscriber{relay, relay}; };
        result.switchItem = [this](const SwitcherPlaylistItem&, const std::shared_ptr<SwitcherPlaylist>&,
                                   int itemIndex) {
            switches.push_back(itemIndex);
            return failing.count(itemIndex) == 0;
        };
        result.nextPlaylist = [this] { ++playlistHandOvers; };
        return result;
    }
    std::vector<std::shared_ptr<TestSource>> sources;
};

// An item ends at its time-out only on video of its own video source, and
// at the end of that source's stream; the audio source and other sources
// never end it.
TEST_F(SwitcherPlaylistRunnerTest, ItemEndsOnlyThroughItsVideoSource) {
    play({liveItem("cam1", "", 1), liveItem("cam2", "", 1), liveItem("cam3")}, PLAY_ALL);
    auto& cam1 = *sources[0];
    auto& cam2 = *sources[1];
    cam2.video(true, 90000); // the audio source's video
    cam2.audio(48000);
    cam1.audio(48000); // the video source's audio
    EXPECT_TRUE(switches.empty());
    cam1.video(false, 90000); // timed out
    EXPECT_EQ(switches, std::vector<int>{1});
    EXPECT_EQ(playlists.getPlayPosition(), 1);

    // The switch is the owner's; the runner's part is done. The end of the
    // audio source's stream ends nothing either.
    cam2.end();
    EXPECT_EQ(switches, std::vector<int>{1});
    cam1.end();
    EXPECT_EQ(switches, (std::vector<int>{1, 2}));
    EXPECT_EQ(playlists.getPlayPosition(), 2);
}

// An ended stream of the active video lets the next video cut in at once,
// though its last frame was unfinished.
TEST_F(SwitcherPlaylistRunnerTest, EndedVideoSourceFinishesTheOutgoingFrame) {
    play({liveItem("cam1")}, PLAY_ALL);
    // The output has sent the first half of a frame of cam1.
    relay->onMessage = [this](const InterleavedMessageContainer& message, const std::string& source) {
        runner.onMessage(message, source);
        rewriter.sendOutputMessage(message, source);
    };
    sources[0]->videoPart(false, true, 90000);
    EXPECT_FALSE(rewriter.isVideoFrameEnded());
    sources[1]->end(); // the audio source
    EXPECT_FALSE(rewriter.isVideoFrameEnded());
    sources[0]->end();
    EXPECT_TRUE(rewriter.isVideoFrameEnded());
}

// A failed item is skipped; a chain of failures tries each position of
// the order once at most, then stops with an error in the log.
TEST_F(SwitcherPlaylistRunnerTest, FailedItemsAreSkippedForOneRoundAtMost) {
    struct Case {
        int playType;
        std::set<int> failing;
        std::vector<int> switches;
        bool gaveUp;
    };
    const std::vector<Case> cases = {
        {PLAY_ALL_LOOP, {}, {1}, false},
        {PLAY_ALL_LOOP, {1}, {1, 2}, false},
        {PLAY_ALL_LOOP, {1, 2}, {1, 2, 0}, false},
        {PLAY_ALL_LOOP, {0, 1, 2}, {1, 2, 0}, true},
        // Not looping: the last item fails, then nothing follows.
        {PLAY_ALL, {1, 2}, {1, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "play type " << c.playType << ", failing " << c.failing.size());
        play({liveItem("cam1"), liveItem("cam2"), liveItem("cam3")}, c.playType);
        switches.clear();
        failing = c.failing;
        LogCapture log;
        runner.switchToNextStream(true);
        EXPECT_EQ(switches, c.switches);
        EXPECT_EQ(log.contains("Switcher - no stream of playlist \"p1\" could be switched, switcher: output0"),
                  c.gaveUp);
        // A later item end starts a new round.
        if (c.gaveUp) {
            switches.clear();
            runner.switchToNextStream(true);
            EXPECT_EQ(switches.size(), 3u);
        }
    }
    EXPECT_EQ(playlistHandOvers, 0);
}

// A finished playlist hands over to the next queued one.
TEST_F(SwitcherPlaylistRunnerTest, FinishedPlaylistHandsOverToTheQueue) {
    auto next = std::make_shared<SwitcherPlaylist>();
    next->name = "p2";
    next->items = {liveItem("cam3")};
    playlists.push(next);
    play({liveItem("cam1"), liveItem("cam2")}, PLAY_ALL);
    runner.switchToNextStream(true);
    EXPECT_EQ(switches, std::vector<int>{1});
    runner.switchToNextStream(true);
    EXPECT_EQ(switches, std::vector<int>{1});
    EXPECT_EQ(playlistHandOvers, 1);
}

TEST(SwitcherPlaylistRunnerPaths, TransitionClipOfARecording) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"folder/clip.rtp", "folder/clip_tr.rtp"},
        {"/rec/a.b/clip", "/rec/a.b/clip_tr"},
        {"clip", "clip_tr"},
        {"clip.tar.rtp", "clip.tar_tr.rtp"},
    };
    for (const auto& [path, clip] : cases)
        EXPECT_EQ(SwitcherPlaylistRunner::transitionClipPath(path), clip) << path;
}

} // namespace
