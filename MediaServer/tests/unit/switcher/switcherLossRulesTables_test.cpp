// The switcher's rules of loss alone, as tables: live streams described by
// the test (registered, ready, when they last sent and were asked for), a
// real source selection, and the test's clock. No server registry.
#include "switcher/switcherLossRules.h"

#include "rtsp/sdp.h"
#include "switcher/switcherSourceSelection.h"
#include "switcher/switcherStreamInfo.h"
#include "testSupport/countOf.h"
#include "testSupport/logCapture.h"
#include "unit/switcher/switcherPlaylists.h"
#include "unit/switcher/switcherTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

using namespace switchertest;

// The test's clock starts here: times before it stay above zero.
constexpr int64_t kNow = 100 * kSecond;

// A camera whose buffer last received video and audio at lastArrivalUs.
SwitcherLiveState ready(int64_t lastArrivalUs = 0, int64_t askedUs = 1) {
    return {true, false, true, lastArrivalUs, askedUs, lastArrivalUs};
}
// A camera whose buffer last received video at lastVideoUs and audio since.
SwitcherLiveState audioSince(int64_t lastVideoUs, int64_t lastArrivalUs, int64_t askedUs = 1) {
    return {true, false, true, lastArrivalUs, askedUs, lastVideoUs};
}
SwitcherLiveState connecting(int64_t askedUs) {
    return {true, false, false, 0, askedUs};
}
SwitcherLiveState closed() {
    return {true, true, false, 0, 1};
}
// The registry has no stream of the name.
SwitcherLiveState none() {
    return {};
}

class SwitcherLossRulesTables : public testing::Test {
protected:
    std::shared_ptr<SwitcherStreamInfo> info(const std::string& name, bool master = false) {
        auto made = std::make_shared<SwitcherStreamInfo>(name, name, STREAM);
        made->loop = master;
        return made;
    }
    // Rules of their own on the test's streams and recordings.
    SwitcherLossRules makeRules() {
        return SwitcherLossRules(
            [this](const std::string& name) {
                auto it = streams.find(name);
                return it == streams.end() ? none() : it->second;
            },
            [this](const std::string& path) { return recordings.count(path) > 0; });
    }
    // What goes on air when the check of the sources finds the picture lost
    // (videoLost), or judges the cut that waits.
    static SwitcherOnAirAnswer judge(SwitcherLossRules& rules, const SwitcherSourceSelection& slots,
                                     const SwitcherWayAhead& way, bool videoLost, int64_t pauseSinceUs = 0) {
        SwitcherOnAirQuestion question;
        question.way = way;
        question.videoLost = videoLost;
        question.pauseSinceUs = pauseSinceUs;
        return rules.whatGoesOnAir(slots, question, kNow);
    }
    // The playing playlist's round from its item (`here`), then the videos
    // ahead, at their positions.
    static SwitcherWayAhead roundOf(const SwitcherStream& here, const std::vector<SwitcherStream>& ahead) {
        SwitcherWayAhead way;
        way.round.push_back({0, here});
        for (size_t i = 0; i < ahead.size(); ++i)
            way.round.push_back({static_cast<int>(i) + 1, ahead[i]});
        return way;
    }
    // The stream rests as one refused while it was not ready.
    static void rest(SwitcherLossRules& rules, const std::string& name, int64_t nowUs) {
        ASSERT_TRUE(
            rules.restRefusedVideo(SwitcherStream(name, STREAM), SwitcherSourceSelection::notReadyError(), nowUs));
    }

    std::map<std::string, SwitcherLiveState> streams;
    std::set<std::string> recordings;
    TestOwner owner;
    SwitcherSourceSelection selection{std::make_shared<RtspSessionInfo>(), owner};
    SwitcherLossRules rules = makeRules();
};

// What a video asked for by a switch finds: a stream that sent within the
// silence limit is taken, one silent for longer rests (warned of once), one
// not ready is waited for 2 s from when it was asked for, one that rests is
// passed over quietly; what is not there is the selection's to refuse.
TEST_F(SwitcherLossRulesTables, WhatAVideoFindsBeforeASwitch) {
    struct Case {
        const char* what;
        SwitcherLiveState stream;
        // The switcher heard the source at this time (0: never).
        int64_t heardUs;
        bool restsBefore;
        SwitcherVideoRest found;
        const char* warning;
    };
    const Case cases[] = {
        {"sent 1 s ago", ready(kNow - kSecond), 0, false, SwitcherVideoRest::None, nullptr},
        {"sent just within the limit", ready(kNow - 2 * kSecond), 0, false, SwitcherVideoRest::None, nullptr},
        {"silent for 2.5 s", ready(kNow - 2 * kSecond - kSecond / 2), 0, false, SwitcherVideoRest::Stale,
         "video stream \"cam\" is lost: it has sent no picture for longer than the silence limit"},
        {"silent by its buffer, heard by the switcher 1 s ago", ready(kNow - 3 * kSecond), kNow - kSecond, false,
         SwitcherVideoRest::None, nullptr},
        {"pushed: no arrival known", ready(0), 0, false, SwitcherVideoRest::None, nullptr},
        {"connecting, asked for 1 s ago", connecting(kNow - kSecond), 0, false, SwitcherVideoRest::None, nullptr},
        {"connecting, asked for 2.5 s ago", connecting(kNow - 2 * kSecond - kSecond / 2), 0, false,
         SwitcherVideoRest::Overdue, "video stream switch: stream \"cam\" is not ready yet"},
        {"closed", closed(), 0, false, SwitcherVideoRest::None, nullptr},
        {"not registered", none(), 0, false, SwitcherVideoRest::None, nullptr},
        {"resting, ready and sending", ready(kNow), 0, true, SwitcherVideoRest::Resting, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SwitcherLossRules fresh{[&](const std::string&) { return c.stream; }, [](const std::string&) { return false; }};
        if (c.heardUs != 0) {
            fresh.askedFor("cam", "cam", c.heardUs - kSecond);
            fresh.onMessage("cam", c.heardUs);
        }
        if (c.restsBefore)
            rest(fresh, "cam", kNow - kSecond);
        LogCapture logs;
        EXPECT_EQ(fresh.videoRest(SwitcherStream("cam", STREAM), kNow), c.found);
        // A second look finds the same, and warns no more.
        EXPECT_EQ(fresh.videoRest(SwitcherStream("cam", STREAM), kNow),
                  c.found == SwitcherVideoRest::Stale ? SwitcherVideoRest::Resting : c.found);
        EXPECT_EQ(fresh.isLost("cam"), c.restsBefore || c.found == SwitcherVideoRest::Stale);
        EXPECT_EQ(::countOf(logs.text(), "[ WARN"), c.warning ? (c.found == SwitcherVideoRest::Overdue ? 2u : 1u) : 0u)
            << logs.text();
        if (c.warning) {
            EXPECT_TRUE(logs.contains(c.warning)) << logs.text();
        }
        // Recordings and automation placeholders are never judged here.
        EXPECT_EQ(fresh.videoRest(SwitcherStream("cam", RECORDING), kNow), SwitcherVideoRest::None);
        EXPECT_EQ(fresh.videoRest(SwitcherStream("cam", AUTOMATION), kNow), SwitcherVideoRest::None);
    }
}

// A video refused by the selection rests when its stream is there but not
// ready (or not available); a refusal of another kind, or of a stream that
// is not there, leaves it to be tried again.
TEST_F(SwitcherLossRulesTables, ARefusedVideoRestsOnlyWhenItIsThere) {
    struct Case {
        const char* what;
        SwitcherLiveState stream;
        std::string error;
        bool rests;
    };
    const Case cases[] = {
        {"not ready", connecting(kNow), SwitcherSourceSelection::notReadyError(), true},
        {"not ready, ready since", ready(kNow), SwitcherSourceSelection::notReadyError(), true},
        {"not ready and closed", closed(), SwitcherSourceSelection::notReadyError(), false},
        {"not ready and not registered", none(), SwitcherSourceSelection::notReadyError(), false},
        {"another refusal", connecting(kNow), "incompatible", false},
        {"taken", connecting(kNow), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SwitcherLossRules fresh{[&](const std::string&) { return c.stream; }, [](const std::string&) { return false; }};
        EXPECT_EQ(fresh.restRefusedVideo(SwitcherStream("cam", STREAM), c.error, kNow), c.rests);
        EXPECT_EQ(fresh.isLost("cam"), c.rests);
        EXPECT_EQ(fresh.restingSources().size(), c.rests ? 1u : 0u);
    }
}

// A check before a switch after the loop was held up: the time of the
// hold-up is no silence of the source, which the checks on time show.
TEST_F(SwitcherLossRulesTables, StalenessAfterTheLoopWasHeldUp) {
    struct Case {
        const char* what;
        // Checks every quarter second from the source's last message up to
        // this time after it; then the look at 4 s.
        int64_t checksUntil;
        bool lateCheckBefore;
        bool stale;
    };
    const Case cases[] = {
        {"checks on time", 4 * kSecond, false, true},
        {"no check for 2.5 s", kSecond + kSecond / 2, false, false},
        {"a late check just before", kSecond + kSecond / 2, true, false},
        {"the last check 0.75 s before", 3 * kSecond + kQuarter, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t sent = kNow;
        streams["cam"] = ready(sent);
        SwitcherLossRules fresh = makeRules();
        for (int64_t now = sent; now <= sent + c.checksUntil; now += kQuarter)
            fresh.check(selection, now);
        if (c.lateCheckBefore)
            fresh.check(selection, sent + 4 * kSecond);
        EXPECT_EQ(fresh.isStale(SwitcherStream("cam", STREAM), sent + 4 * kSecond), c.stale);
    }
}

// What follows the loss of the video the output waits for or plays.
TEST_F(SwitcherLossRulesTables, WhatFollowsALostVideo) {
    struct Case {
        const char* what;
        bool activeVideo;
        bool pendingVideo;
        bool lostIsReady;
        // The pending audio is the lost camera's, and whether it is ready.
        bool pendingAudioOfLost;
        bool canMoveOn;
        // name, endsFrame, moves on, drops the cut, drops the audio.
        struct {
            const char* name;
            bool endsFrame;
            bool movesOn;
            bool dropsCut;
            bool dropsAudio;
        } expected;
        const char* warning;
        // Its stream closed under it.
        bool lostClosed = false;
        // Not ready: asked for this long ago.
        int64_t connectingFor = 3 * kSecond;
    };
    const char* const next = "\"cam2\" is lost: switch to the next stream";
    const char* const nothing = "\"cam2\" is lost: no other stream of the playlist can follow";
    const Case cases[] = {
        {"on air, the playlist goes on", true, false, true, false, true, {"cam2", true, true, false, false}, next},
        {"waited for, ready (it froze), the playlist goes on: a cut still to it is dropped",
         true,
         true,
         true,
         true,
         true,
         {"cam2", false, true, true, false},
         next},
        {"on air, nothing follows", true, false, true, false, false, {"cam2", true, false, false, false}, nothing},
        {"waited for, never ready, the playlist goes on",
         true,
         true,
         false,
         true,
         true,
         {"cam2", false, true, true, false},
         next},
        {"waited for, never ready, nothing follows",
         true,
         true,
         false,
         true,
         false,
         {"cam2", false, false, true, true},
         nothing},
        // A cut to a camera that got ready and froze would hold the output
        // back as much as one that never got ready.
        {"waited for, ready (it froze), nothing follows",
         true,
         true,
         true,
         true,
         false,
         {"cam2", false, false, true, true},
         nothing},
        // Within a camera's start it is no loss (see
        // TheFirstCutToACameraThatStartsIsNoLoss).
        {"the output's first video, not ready within a camera's start, nothing follows",
         false,
         true,
         false,
         true,
         false,
         {"cam2", false, false, false, false},
         nothing,
         false,
         SwitcherSourceWatch::startWaitUs + kSecond},
        {"the output's first video, its stream gone: the playlist waits for the first camera back",
         false,
         true,
         false,
         true,
         false,
         {"cam2", false, false, true, false},
         nothing,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams.clear();
        streams["cam1"] = ready(kNow);
        streams["cam2"] = c.lostClosed    ? closed()
                          : c.lostIsReady ? ready(kNow - 3 * kSecond)
                                          : connecting(kNow - c.connectingFor);
        SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
        if (c.pendingVideo) {
            if (c.activeVideo) {
                slots.setActiveVideoStream(info("cam1"));
                slots.setActiveAudioStream(info("cam1"));
            }
            slots.setPendingVideoStream(info("cam2"));
            if (c.pendingAudioOfLost)
                slots.setPendingAudioStream(info("cam2"));
        } else {
            slots.setActiveVideoStream(info("cam2"));
            slots.setActiveAudioStream(info("cam2"));
        }
        // Ahead: the lost camera again, and cam3, which can play or not.
        streams["cam3"] = c.canMoveOn ? ready(kNow) : connecting(kNow - 3 * kSecond);
        const SwitcherWayAhead way =
            roundOf(SwitcherStream("cam2", STREAM), {SwitcherStream("cam2", STREAM), SwitcherStream("cam3", STREAM)});
        LogCapture logs;
        SwitcherLossRules fresh = makeRules();
        const SwitcherOnAirAnswer loss = judge(fresh, slots, way, true);
        EXPECT_EQ(loss.lost, c.expected.name);
        EXPECT_EQ(loss.cutLoss, SwitcherPendingLoss::None);
        EXPECT_EQ(loss.endsFrame, c.expected.endsFrame);
        EXPECT_EQ(loss.way, c.expected.movesOn ? SwitcherOnAirAnswer::Way::Item : SwitcherOnAirAnswer::Way::Wait);
        EXPECT_EQ(loss.dropsCut, c.expected.dropsCut);
        EXPECT_EQ(loss.dropsAudio, c.expected.dropsAudio);
        EXPECT_EQ(::countOf(logs.text(), "[ WARN"), 1u);
        EXPECT_TRUE(logs.contains(c.warning)) << logs.text();
    }
}

// Where the playlist goes when the picture on air is lost: to the first
// item ahead of another camera that can play now (the lost camera's other
// items are passed over with it; a camera that sends only audio, rests or
// is down cannot play), else to the queued playlist after them if one of
// its items can play now (never on the lost camera), else it waits. Every
// camera is judged as a camera that could come on is judged anywhere else.
TEST_F(SwitcherLossRulesTables, WhereALostPictureGoes) {
    using Way = SwitcherOnAirAnswer::Way;
    const SwitcherStream cam1("cam1", STREAM), cam2("cam2", STREAM), cam3("cam3", STREAM);
    const SwitcherStream clip("/clips/a.rtp", RECORDING);
    struct Case {
        const char* what;
        std::map<std::string, SwitcherLiveState> others;
        std::vector<SwitcherStream> ahead;
        // The queued playlist's videos (none: no playlist is queued).
        std::vector<SwitcherStream> queued;
        bool clipThere;
        // cam3 rests (found lost and silent since).
        bool cam3Rests;
        Way way;
    };
    const Case cases[] = {
        {"the next camera plays", {{"cam2", ready(kNow)}}, {cam2}, {}, false, false, Way::Item},
        {"the next is down, the one after plays", {{"cam3", ready(kNow)}}, {cam2, cam3}, {}, false, false, Way::Item},
        {"only the lost camera's other item, sending", {}, {cam1}, {}, false, false, Way::Wait},
        {"the next sends only audio", {{"cam2", audioSince(kNow - 3 * kSecond, kNow)}}, {cam2}, {}, false, false,
         Way::Wait},
        {"the next rests, sending again", {{"cam3", ready(kNow)}}, {cam3}, {}, false, true, Way::Wait},
        {"the next connects, the output has a picture", {{"cam2", connecting(kNow)}}, {cam2}, {}, false, false,
         Way::Wait},
        {"a recording that is there", {}, {cam2, clip}, {}, true, false, Way::Item},
        {"a recording that is missing", {}, {clip}, {}, false, false, Way::Wait},
        {"nothing ahead, the queued playlist can start", {{"cam3", ready(kNow)}}, {}, {cam2, cam3}, false, false,
         Way::Playlist},
        {"nothing ahead, the queued playlist's cameras are down", {}, {cam2}, {cam2, cam3}, false, false, Way::Wait},
        {"the queued playlist has only the lost camera", {}, {}, {cam1}, false, false, Way::Wait},
        {"an item ahead comes before the queued playlist", {{"cam2", ready(kNow)}, {"cam3", ready(kNow)}}, {cam2},
         {cam3}, false, false, Way::Item},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams = c.others;
        // cam1 on air sends, and is found lost all the same (the watch's
        // verdict, say its stream was made again): it carries no way on.
        streams["cam1"] = ready(kNow);
        recordings.clear();
        if (c.clipThere)
            recordings.insert(clip.value);
        SwitcherLossRules fresh = makeRules();
        if (c.cam3Rests)
            rest(fresh, "cam3", kNow - kSecond);
        SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
        slots.setActiveVideoStream(info("cam1"));
        slots.setActiveAudioStream(info("cam1"));
        SwitcherWayAhead way = roundOf(cam1, c.ahead);
        if (!c.queued.empty()) {
            auto queued = std::make_shared<SwitcherPlaylist>();
            for (const auto& video : c.queued) {
                SwitcherPlaylistItem item;
                item.video = video;
                queued->items.push_back(item);
            }
            way.queue = {queued};
        }
        LogCapture logs;
        const SwitcherOnAirAnswer verdict = judge(fresh, slots, way, true);
        EXPECT_EQ(verdict.way, c.way);
        EXPECT_EQ(verdict.lost, "cam1");
        EXPECT_TRUE(verdict.endsFrame);
        EXPECT_FALSE(verdict.dropsCut);
        EXPECT_TRUE(logs.contains(c.way == Way::Wait ? "\"cam1\" is lost: no other stream of the playlist can follow"
                                                     : "\"cam1\" is lost: switch to the next stream"))
            << logs.text();
    }
}

// A cut that can no longer wait gets the same verdict as a lost picture:
// its camera sent no picture since the cut was asked for, and it rests
// until its video comes; the playlist goes on where something can play,
// else the cut is dropped and the output stays on what plays. A cut still
// within its time is no loss at all.
TEST_F(SwitcherLossRulesTables, ACutThatCannotWaitIsALostPicture) {
    using Way = SwitcherOnAirAnswer::Way;
    struct Case {
        const char* what;
        // When cam2 last sent a picture, and when its cut was asked for.
        int64_t cam2PictureUs;
        int64_t askedUs;
        bool cam3Plays;
        SwitcherPendingLoss cutLoss;
        Way way;
        const char* warning;
    };
    const Case cases[] = {
        {"no picture since the cut, cam3 plays", kNow - 3 * kSecond, kNow - 3 * kSecond, true,
         SwitcherPendingLoss::NoPicture, Way::Item,
         "\"cam2\" that the cut waits for is sending no picture: switch to the next stream"},
        {"no picture since the cut, nothing else", kNow - 3 * kSecond, kNow - 3 * kSecond, false,
         SwitcherPendingLoss::NoPicture, Way::Wait, "\"cam2\" that the cut waits for is sending no picture: the cut "
                                                    "is dropped"},
        {"asked for a moment ago", kNow - 3 * kSecond, kNow - kSecond, true, SwitcherPendingLoss::None, Way::Stay,
         nullptr},
        {"sending pictures", kNow, kNow - 3 * kSecond, true, SwitcherPendingLoss::None, Way::Stay, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams.clear();
        streams["cam1"] = ready(kNow);
        streams["cam2"] = audioSince(c.cam2PictureUs, kNow);
        streams["cam3"] = c.cam3Plays ? ready(kNow) : none();
        SwitcherLossRules fresh = makeRules();
        SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
        slots.setActiveVideoStream(info("cam1"));
        slots.setActiveAudioStream(info("cam1"));
        const auto cut = info("cam2");
        slots.setPendingVideoStream(cut);
        slots.setPendingAudioStream(info("cam2"));
        fresh.onVideoCutAsked(cut, c.askedUs);
        const SwitcherWayAhead way = roundOf(SwitcherStream("cam2", STREAM), {SwitcherStream("cam3", STREAM)});
        LogCapture logs;
        const SwitcherOnAirAnswer verdict = judge(fresh, slots, way, false);
        EXPECT_EQ(verdict.cutLoss, c.cutLoss);
        EXPECT_EQ(verdict.way, c.way);
        EXPECT_FALSE(verdict.endsFrame);
        EXPECT_EQ(verdict.dropsCut, c.way != Way::Stay);
        // Its audio goes with the cut it came with.
        EXPECT_EQ(verdict.dropsAudio, c.way == Way::Wait);
        EXPECT_EQ(fresh.isLost("cam2"), c.cutLoss == SwitcherPendingLoss::NoPicture);
        if (c.warning) {
            EXPECT_TRUE(logs.contains(c.warning)) << logs.text();
        } else {
            EXPECT_EQ(::countOf(logs.text(), "[ WARN"), 0u) << logs.text();
        }
    }
}

// What goes on air now, on a driven clock, for each path that asks: the
// first cut has the limits of any cut (a camera that sends pictures but no
// key frame gives way after the key-frame wait where another can play);
// a playlist that waits takes the first of its cameras that can play, a
// camera whose stream is made again included; when no item of the playing
// playlist can play, looping or not, the first queued playlist that can
// start (those ahead of it stay queued); the operator's playlist once it
// can start; the check of the sources moves nothing that was not lost; the
// pause's look tries nothing again. A cut that can no longer wait while
// the camera on air is the way on goes back to it.
TEST_F(SwitcherLossRulesTables, WhatGoesOnAir) {
    using Way = SwitcherOnAirAnswer::Way;
    using Loss = SwitcherPendingLoss;
    const int64_t wait = SwitcherSourceWatch::keyFrameWaitUs;
    struct Case {
        const char* what;
        std::map<std::string, SwitcherLiveState> cameras;
        // On air, and the cut that waits (nullptr: none), asked for this
        // long ago; the output's pictures stopped this long ago (0: they
        // go on).
        const char* onAir;
        const char* cut;
        int64_t cutAskedAgo;
        int64_t pausedFor;
        bool videoLost;
        SwitcherAsk ask;
        bool playlistWaits;
        bool due;
        // The playing playlist's cameras from its position, and the queue.
        std::vector<std::string> round;
        std::vector<std::vector<std::string>> queue;
        Way way;
        std::vector<int> positions;
        size_t queued;
        Loss cutLoss;
        // The check of the sources ran each second over this time up to
        // now (0: it did not), and its finding at now is what was lost.
        int64_t checkedFor = 0;
    };
    const auto sendsPictures = ready(kNow);
    const Case cases[] = {
        {"the first cut, pictures without a key frame for 9.75 s, another camera can play",
         {{"cam1", sendsPictures}, {"cam2", sendsPictures}}, nullptr, "cam1", wait - kQuarter, wait - kQuarter, false,
         SwitcherAsk::Check, false, false, {"cam1", "cam2"}, {}, Way::Stay, {}, 0, Loss::None},
        {"the first cut, pictures without a key frame for 10.25 s, another camera can play",
         {{"cam1", sendsPictures}, {"cam2", sendsPictures}}, nullptr, "cam1", wait + kQuarter, wait + kQuarter, false,
         SwitcherAsk::Check, false, false, {"cam1", "cam2"}, {}, Way::Item, {1}, 0, Loss::Late},
        {"the same with a picture on air", {{"cam1", sendsPictures}, {"cam2", sendsPictures}, {"cam3", sendsPictures}},
         "cam3", "cam1", wait + kQuarter, wait + kQuarter, false, SwitcherAsk::Check, false, false, {"cam1", "cam2"},
         {}, Way::Item, {1}, 0, Loss::Late},
        {"the first cut, pictures without a key frame for 10.25 s, nothing else can play", {{"cam1", sendsPictures}},
         nullptr, "cam1", wait + kQuarter, wait + kQuarter, false, SwitcherAsk::Check, false, false, {"cam1", "cam2"},
         {}, Way::Wait, {}, 0, Loss::Late},
        {"the first cut to a camera hung beyond a camera's start found lost, the next camera not on the server",
         {{"cam1", connecting(kNow - SwitcherSourceWatch::startWaitUs - kSecond)}}, nullptr, "cam1",
         SwitcherSourceWatch::startWaitUs + kSecond, SwitcherSourceWatch::startWaitUs + kSecond, true,
         SwitcherAsk::Check, false, false, {"cam1", "cam2"}, {}, Way::Wait, {}, 0, Loss::None},
        {"the playlist waits, the next camera's stream made again",
         {{"cam1", connecting(kNow - 10 * kSecond)}, {"cam2", connecting(kNow)}}, nullptr, nullptr, 0, 10 * kSecond,
         false, SwitcherAsk::WayOn, true, false, {"cam1", "cam2"}, {}, Way::Item, {1}, 0, Loss::None},
        {"the first cut to a camera not ready in time, the playlist waiting, a camera of it ready",
         {{"cam1", connecting(kNow - 3 * kSecond)}, {"cam2", sendsPictures}}, nullptr, "cam1", 3 * kSecond,
         3 * kSecond, false, SwitcherAsk::WayOn, true, false, {"cam1", "cam2"}, {}, Way::Item, {1}, 0, Loss::Overdue},
        {"the first cut that waits and can play goes on while the playlist waits",
         {{"cam1", connecting(kNow - kSecond)}, {"cam2", sendsPictures}}, nullptr, "cam1", kSecond, kSecond, false,
         SwitcherAsk::WayOn, true, false, {"cam1", "cam2"}, {}, Way::Stay, {}, 0, Loss::None},
        {"the same at the check of the sources: only a loss moves it",
         {{"cam1", connecting(kNow - 10 * kSecond)}, {"cam2", connecting(kNow)}}, nullptr, nullptr, 0, 10 * kSecond,
         false, SwitcherAsk::Check, true, false, {"cam1", "cam2"}, {}, Way::Stay, {}, 0, Loss::None},
        {"a looping playlist's last camera lost, a queued playlist can start", {{"cam3", sendsPictures}}, "cam2",
         nullptr, 0, 0, true, SwitcherAsk::Check, false, false, {"cam2", "cam1"}, {{"cam3"}}, Way::Playlist, {}, 0,
         Loss::None},
        {"the same, the queue's front cannot start: the next one plays", {{"cam3", sendsPictures}}, "cam2", nullptr, 0,
         0, true, SwitcherAsk::Check, false, false, {"cam2", "cam1"}, {{"cam4"}, {"cam3"}}, Way::Playlist, {}, 1,
         Loss::None},
        {"an item of the playing playlist comes before the queue", {{"cam1", sendsPictures}, {"cam3", sendsPictures}},
         "cam2", nullptr, 0, 0, true, SwitcherAsk::Check, false, false, {"cam2", "cam1"}, {{"cam3"}}, Way::Item, {1}, 0,
         Loss::None},
        {"the playlist waits, the queue pushed with a playlist that can start",
         {{"cam3", sendsPictures}}, "cam2", nullptr, 0, 5 * kSecond, false, SwitcherAsk::WayOn, true, false,
         {"cam2", "cam1"}, {{"cam3"}}, Way::Playlist, {}, 0, Loss::None},
        {"the operator's playlist can start while another plays", {{"cam1", sendsPictures}, {"cam3", sendsPictures}},
         "cam1", nullptr, 0, 0, false, SwitcherAsk::WayOn, false, true, {"cam1"}, {{"cam3"}}, Way::Playlist, {}, 0,
         Loss::None},
        {"the operator's playlist cannot start: what plays goes on", {{"cam1", sendsPictures}}, "cam1", nullptr, 0, 0,
         false, SwitcherAsk::WayOn, false, true, {"cam1"}, {{"cam3"}}, Way::Stay, {}, 0, Loss::None},
        {"a queued playlist waits its turn while the playlist plays", {{"cam1", sendsPictures}, {"cam3", sendsPictures}},
         "cam1", nullptr, 0, 0, false, SwitcherAsk::WayOn, false, false, {"cam1"}, {{"cam3"}}, Way::Stay, {}, 0,
         Loss::None},
        {"the pause's look, nothing can play: it waits, trying nothing again", {}, "cam1", nullptr, 0, 30 * kSecond,
         false, SwitcherAsk::Pause, true, false, {"cam1", "cam2"}, {{"cam3"}}, Way::Wait, {}, 0, Loss::None},
        {"a cut that sends no picture while the camera on air is the way on",
         {{"cam1", sendsPictures}, {"cam2", audioSince(kNow - 3 * kSecond, kNow)}}, "cam1", "cam2", 3 * kSecond, 0,
         false, SwitcherAsk::Check, false, false, {"cam2", "cam1"}, {}, Way::Item, {1}, 0, Loss::NoPicture},
        {"a looping playlist loses both cameras in one check (the picture's video stopped, its audio goes on; the "
         "cut's camera frozen): the queue's first playlist that can start plays",
         {{"cam3", audioSince(kNow - 2 * kSecond - kQuarter, kNow)},
          {"cam4", ready(kNow - 2 * kSecond - kQuarter)},
          {"cam5", closed()},
          {"cam2", sendsPictures},
          {"cam1", sendsPictures}},
         "cam3", "cam4", 3 * kSecond, 2 * kSecond, true, SwitcherAsk::Check, false, false, {"cam4", "cam3"},
         {{"cam5"}, {"cam2", "cam1"}}, Way::Playlist, {}, 1, Loss::None, 3 * kSecond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams = c.cameras;
        SwitcherLossRules fresh = makeRules();
        SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
        if (c.onAir) {
            slots.setActiveVideoStream(info(c.onAir));
            slots.setActiveAudioStream(info(c.onAir));
        }
        if (c.cut) {
            const auto cut = info(c.cut);
            slots.setPendingVideoStream(cut);
            fresh.onVideoCutAsked(cut, kNow - c.cutAskedAgo);
        }
        // Each camera of the check is judged as the switcher's check finds
        // it: both pictures are lost in the same check.
        bool videoLost = c.videoLost;
        if (c.checkedFor != 0) {
            SwitcherSourceWatch::Losses losses;
            for (int64_t at = kNow - c.checkedFor; at <= kNow; at += kSecond)
                losses = fresh.check(slots, at);
            EXPECT_EQ(losses.video, c.videoLost);
            EXPECT_TRUE(losses.outgoingVideo);
            videoLost = losses.video;
        }
        // The cameras that send pictures were heard, without a key frame.
        for (const auto& [name, state] : c.cameras) {
            if (state.ready && state.lastVideoUs == kNow)
                fresh.onMessage(name, kNow, {true, false});
        }
        SwitcherOnAirQuestion question;
        question.ask = c.ask;
        question.videoLost = videoLost;
        question.playlistWaits = c.playlistWaits;
        question.due = c.due;
        question.pauseSinceUs = c.pausedFor != 0 ? kNow - c.pausedFor : 0;
        for (size_t i = 0; i < c.round.size(); ++i)
            question.way.round.push_back({static_cast<int>(i), SwitcherStream(c.round[i], STREAM)});
        for (const auto& cameras : c.queue) {
            auto queued = std::make_shared<SwitcherPlaylist>();
            for (const auto& camera : cameras)
                queued->items.push_back(switcherplaylists::liveItem(camera));
            question.way.queue.push_back(queued);
        }
        const SwitcherOnAirAnswer answer = fresh.whatGoesOnAir(slots, question, kNow);
        EXPECT_EQ(answer.way, c.way);
        EXPECT_EQ(answer.cutLoss, c.cutLoss);
        if (c.way == Way::Item) {
            EXPECT_EQ(answer.positions, c.positions);
        }
        if (c.way == Way::Playlist) {
            EXPECT_EQ(answer.queued, c.queued);
        }
        const bool lost = c.videoLost || c.cutLoss != Loss::None;
        EXPECT_EQ(answer.lostSomething(), lost);
        // A cut that can no longer wait never holds what plays; the first
        // one waits on for its camera unless it moves on or is gone.
        EXPECT_EQ(answer.dropsCut, lost && c.cut != nullptr &&
                                       (c.onAir || answer.movesOn() || c.cameras.count(c.cut) == 0));
        if (c.way == Way::Wait) {
            // Tried when the wait begins or something may have come back,
            // not at the pause's look; waited for all the same.
            EXPECT_EQ(answer.tries.size(), c.ask == SwitcherAsk::Pause && !lost ? 0u : c.round.size());
            EXPECT_FALSE(answer.waitsFor.empty());
        }
    }
}

// The output's first cut to a camera that has not started (it connects, or
// is ready without a picture so far) is no loss within a camera's start
// while nothing can take its place: nothing is warned of or tried, and the
// cut waits on, whether the watch found the camera lost or the cut is
// overdue. Another camera that can play takes its place after the ready
// wait, as before; a camera that has not started within a camera's start
// is warned of; with a picture on air the cut is judged as any.
TEST_F(SwitcherLossRulesTables, TheFirstCutToACameraThatStartsIsNoLoss) {
    using Way = SwitcherOnAirAnswer::Way;
    const int64_t cameraStart = SwitcherSourceWatch::startWaitUs;
    struct Case {
        const char* what;
        // cam1, the camera of the cut: ready (without a picture) or
        // connecting, its stream and the cut asked for this long ago.
        bool ready;
        int64_t askedAgo;
        bool videoLost;
        // cam2, ahead in the playlist, can play; cam3 is on air.
        bool anotherPlays;
        bool onAir;
        Way way;
        // The one warning (nullptr: none, and nothing lost).
        const char* warning;
    };
    const int64_t slow = 3 * kSecond;
    const Case cases[] = {
        {"connecting for 3 s, found lost by the watch", false, slow, true, false, false, Way::Stay, nullptr},
        {"connecting for 3 s, the cut overdue", false, slow, false, false, false, Way::Stay, nullptr},
        {"ready without a picture for 3 s", true, slow, false, false, false, Way::Stay, nullptr},
        {"ready without a picture for 3 s, found lost by the watch", true, slow, true, false, false, Way::Stay,
         nullptr},
        {"connecting for a camera's start", false, cameraStart, false, false, false, Way::Stay, nullptr},
        {"connecting for 3 s, another camera can play", false, slow, false, true, false, Way::Item,
         "\"cam1\" that the cut waits for is not ready in time: switch to the next stream"},
        {"connecting beyond a camera's start", false, cameraStart + kQuarter, false, false, false, Way::Wait,
         "\"cam1\" that the cut waits for is not ready in time: no other stream of the playlist can follow"},
        {"connecting beyond a camera's start, found lost by the watch", false, cameraStart + kQuarter, true, false,
         false, Way::Wait, "\"cam1\" is lost: no other stream of the playlist can follow"},
        {"ready without a picture beyond a camera's start", true, cameraStart + kQuarter, false, false, false,
         Way::Wait, "\"cam1\" that the cut waits for is sending no picture: no other stream of the playlist can follow"},
        {"connecting for 3 s, a picture on air", false, slow, false, false, true, Way::Wait,
         "\"cam1\" that the cut waits for is not ready in time: the cut is dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams.clear();
        streams["cam1"] = c.ready ? SwitcherLiveState{true, false, true, 0, kNow - c.askedAgo, 0}
                                  : connecting(kNow - c.askedAgo);
        if (c.anotherPlays)
            streams["cam2"] = ready(kNow);
        if (c.onAir)
            streams["cam3"] = ready(kNow);
        SwitcherLossRules fresh = makeRules();
        for (const auto* name : {"cam2", "cam3"}) {
            if (streams.count(name))
                fresh.onMessage(name, kNow, {true, false});
        }
        SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
        if (c.onAir) {
            slots.setActiveVideoStream(info("cam3"));
            slots.setActiveAudioStream(info("cam3"));
        }
        const auto cut = info("cam1");
        slots.setPendingVideoStream(cut);
        fresh.onVideoCutAsked(cut, kNow - c.askedAgo);
        LogCapture logs;
        const SwitcherOnAirAnswer answer =
            judge(fresh, slots, roundOf(SwitcherStream("cam1", STREAM), {SwitcherStream("cam2", STREAM)}),
                  c.videoLost);
        EXPECT_EQ(answer.way, c.way);
        EXPECT_EQ(answer.lostSomething(), c.warning != nullptr);
        EXPECT_EQ(::countOf(logs.text(), "[ WARN"), c.warning ? 1u : 0u) << logs.text();
        if (c.warning) {
            EXPECT_TRUE(logs.contains(c.warning)) << logs.text();
        } else {
            EXPECT_TRUE(answer.tries.empty());
            EXPECT_FALSE(answer.dropsCut);
            EXPECT_FALSE(fresh.isLost("cam1"));
        }
    }
}

// A cut that waits for a source that can no longer be waited for is
// dropped wherever its track has a source on air, at every step of the cut
// and for every kind of loss of its video's or its audio's source; the
// output's first cut, with nothing on air, is the playlist's to move on
// from. A source still within its wait, or silent for less than the limit,
// is waited for.
TEST_F(SwitcherLossRulesTables, ACutThatWaitsNeverHoldsWhatPlays) {
    using Loss = SwitcherPendingLoss;
    enum class Kind { Removed, Closed, Rests, Overdue, Quiet, Connecting, Paused };
    struct KindCase {
        const char* what;
        Kind kind;
        Loss loss;
    };
    const KindCase kinds[] = {
        {"its stream removed", Kind::Removed, Loss::Removed},
        {"its stream closed", Kind::Closed, Loss::Lost},
        {"found lost before, its stream still there", Kind::Rests, Loss::Lost},
        {"made again, not ready for 2.5 s", Kind::Overdue, Loss::Overdue},
        {"ready, silent for 2.5 s", Kind::Quiet, Loss::Quiet},
        {"made again, not ready for 1.5 s: waited for", Kind::Connecting, Loss::None},
        {"ready, silent for 1.5 s: waited for", Kind::Paused, Loss::None},
    };
    enum class Step { FirstCut, BeforeCut, AudioAfterVideoCut, ItemAudio, SecondaryAudio };
    struct StepCase {
        const char* what;
        Step step;
        // The camera whose loss is looked at.
        const char* lost;
        bool dropsVideo;
        bool dropsAudio;
        bool dropsSecondary;
    };
    const StepCase steps[] = {
        // The first cut has the limits of any cut: it never holds the output.
        {"the output's first cut", Step::FirstCut, "cam2", true, false, false},
        {"video and audio wait for the key frame", Step::BeforeCut, "cam2", true, true, false},
        {"the video cut over, its audio waits", Step::AudioAfterVideoCut, "cam2", false, true, false},
        {"the item's audio from another camera waits", Step::ItemAudio, "cam3", false, true, false},
        {"the secondary audio waits", Step::SecondaryAudio, "cam3", false, false, true},
    };
    for (const auto& step : steps) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(step.what) + ", " + kind.what);
            streams.clear();
            streams["cam1"] = ready(kNow);
            streams["cam2"] = ready(kNow);
            streams["cam3"] = ready(kNow);
            SwitcherLossRules fresh = makeRules();
            const std::string lost = step.lost;
            switch (kind.kind) {
            case Kind::Removed:
                streams.erase(lost);
                break;
            case Kind::Closed:
                streams[lost] = closed();
                break;
            case Kind::Rests:
                streams[lost] = ready(0);
                rest(fresh, lost, kNow - kSecond);
                break;
            case Kind::Overdue:
                streams[lost] = connecting(kNow - 2 * kSecond - kSecond / 2);
                break;
            case Kind::Quiet:
                streams[lost] = ready(kNow - 2 * kSecond - kSecond / 2);
                break;
            case Kind::Connecting:
                streams[lost] = connecting(kNow - kSecond - kSecond / 2);
                break;
            case Kind::Paused:
                streams[lost] = ready(kNow - kSecond - kSecond / 2);
                break;
            }
            SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
            switch (step.step) {
            case Step::FirstCut:
                slots.setPendingVideoStream(info("cam2"));
                slots.setPendingAudioStream(info("cam2"));
                break;
            case Step::BeforeCut:
                slots.setActiveVideoStream(info("cam1"));
                slots.setActiveAudioStream(info("cam1"));
                slots.setPendingVideoStream(info("cam2"));
                slots.setPendingAudioStream(info("cam2"));
                break;
            case Step::AudioAfterVideoCut:
                slots.setActiveVideoStream(info("cam2"));
                slots.setActiveAudioStream(info("cam1"));
                slots.setPendingAudioStream(info("cam2"));
                break;
            case Step::ItemAudio:
                slots.setActiveVideoStream(info("cam1"));
                slots.setActiveAudioStream(info("cam1"));
                slots.setPendingVideoStream(info("cam2"));
                slots.setPendingAudioStream(info("cam3"));
                break;
            case Step::SecondaryAudio:
                slots.setActiveVideoStream(info("cam1"));
                slots.setActiveAudioStream(info("cam1"));
                slots.setPendingSecondaryAudioStream(info("cam3"));
                break;
            }
            const SwitcherPendingCuts cuts = fresh.deadPendingCuts(slots, kNow);
            EXPECT_EQ(cuts.video, step.dropsVideo ? kind.loss : Loss::None);
            EXPECT_EQ(cuts.audio, step.dropsAudio ? kind.loss : Loss::None);
            EXPECT_EQ(cuts.secondary, step.dropsSecondary ? kind.loss : Loss::None);
            EXPECT_EQ(cuts.any(),
                      kind.loss != Loss::None && (step.dropsVideo || step.dropsAudio || step.dropsSecondary));
            // The camera that plays is never a dead cut's source.
            EXPECT_EQ(fresh.pendingLossOf(info("cam1"), kNow), Loss::None);
        }
    }
}

// What the data watchdog lets pause, and what becomes of the cut that
// waits: the output's pictures stopped (cam1 on air lost) while a cut to
// cam2 waits for its key frame, or while the playlist waits for one of its
// cameras. Only a camera's video shows that it sends pictures. A camera
// that sends pictures has its whole key-frame wait from the first cut
// asked for it (not before the pictures stopped), and then its cut is
// lost as late. A lost camera is a lost camera however it was lost
// (frozen with its connection open, sending only audio, reset, deaf): the
// output keeps its last picture while a cut or the playlist waits, for the
// longest pause from when the pictures stopped, or longer for a cut asked
// late for a camera that sends pictures (its whole key-frame wait). The
// audio pauses only when it is held back with the pictures.
TEST_F(SwitcherLossRulesTables, WhatTheOutputsPauseHoldsAndEnds) {
    using Loss = SwitcherPendingLoss;
    const int64_t wait = SwitcherSourceWatch::keyFrameWaitUs;
    const int64_t longest = SwitcherSourceWatch::longestPauseUs;
    enum class Cam2 { Video, AudioOnly, Silent, Connecting, Gone };
    struct Case {
        const char* what;
        // How long ago the pictures stopped, and the cut to cam2 was asked
        // for (-1: no cut to cam2 waits).
        int64_t pausedFor;
        int64_t askedAgo;
        Cam2 cam2;
        // cam2 last sent (its video, or its audio) this long ago.
        int64_t sentAgo;
        // The playlist waits for its cameras (cam2, cam3).
        bool stalled;
        bool outputReady;
        bool audioCutWaits;
        // A check of the sources came late (the loop was held up) this long
        // ago (0: none).
        int64_t lateCheckAgo;
        Loss loss;
        bool videoPauses;
        bool audioPauses;
        // The audio on air comes from this camera; the output's pictures
        // have stopped for the watchdog's silence limit.
        const char* audioOnAir = "cam1";
        bool picturesStopped = true;
        // A cut to cam2 was first asked for this long ago, and cam2 has
        // sent no key frame since (-1: when askedAgo says).
        int64_t firstAskedAgo = -1;
    };
    const Case cases[] = {
        {"sends pictures, asked for now", kSecond, 0, Cam2::Video, 0, false, false, false, 0, Loss::None, true, true},
        {"sends pictures, paused for the whole wait", wait, wait, Cam2::Video, 0, false, false, false, 0, Loss::None,
         true, true},
        {"paused for longer: its cut is late, and it is waited for", wait + kQuarter, wait + kQuarter, Cam2::Video, 0,
         false, false, false, 0, Loss::Late, true, true},
        // A cut asked for late in a long pause has its whole wait.
        {"a cut asked for 9.75 s ago, paused for 15 s", 15 * kSecond, wait - kQuarter, Cam2::Video, 0, false, false,
         false, 0, Loss::None, true, true},
        {"a cut asked for 10.25 s ago, paused for 15 s", 15 * kSecond, wait + kQuarter, Cam2::Video, 0, false, false,
         false, 0, Loss::Late, true, true},
        // Cutting back and forth does not start a camera's wait again.
        {"asked again 1 s ago, first when the pictures stopped 15 s ago", 15 * kSecond, kSecond, Cam2::Video, 0, false,
         false, false, 0, Loss::Late, true, true, "cam1", true, 15 * kSecond},
        // The longest pause ends a pause in which nothing answers; a camera
        // that came on late (made again at 57 s, keying every 4 s) has its
        // whole key-frame wait.
        {"sends pictures without a key frame beyond the longest pause", longest + kQuarter, longest + kQuarter,
         Cam2::Video, 0, false, false, false, 0, Loss::Late, false, false},
        {"asked for 3 s before the longest pause ran out", longest + kQuarter, 3 * kSecond + kQuarter, Cam2::Video, 0,
         true, false, false, 0, Loss::None, true, true},
        {"the same, its whole wait over", longest + 7 * kSecond + kQuarter, wait + kQuarter, Cam2::Video, 0, true,
         false, false, 0, Loss::Late, false, false},
        {"asked for 3 s before the longest pause ran out, no picture since", longest + kQuarter,
         3 * kSecond + kQuarter, Cam2::Silent, 5 * kSecond, true, false, false, 0, Loss::Quiet, false, false},
        {"sends only audio", 3 * kSecond, 3 * kSecond, Cam2::AudioOnly, 0, false, false, false, 0, Loss::NoPicture,
         true, true},
        {"falls silent", 3 * kSecond, 3 * kSecond, Cam2::Silent, 2 * kSecond + kQuarter, false, false, false, 0,
         Loss::Quiet, true, true},
        {"right after the playlist went on to it, not heard yet", 5 * kSecond, 0, Cam2::Silent, 0, false, false, false,
         0, Loss::None, true, true},
        {"silent since a held-up loop only", 5 * kSecond, 5 * kSecond, Cam2::Video, 3 * kSecond, false, false, false,
         kSecond / 2, Loss::None, true, true},
        // The audio pauses with the pictures only when it is held back with
        // them, or stopped with them.
        {"only the picture waits, the audio on air from another camera", 5 * kSecond, 5 * kSecond, Cam2::Video, 0,
         false, true, false, 0, Loss::None, true, false, "cam3"},
        {"the camera on air froze, its audio with its pictures", 5 * kSecond, 5 * kSecond, Cam2::Video, 0, false, true,
         false, 0, Loss::None, true, true},
        {"the pictures go on while the cut waits: the audio is watched", kSecond, kSecond, Cam2::Video, 0, false, true,
         false, 0, Loss::None, true, false, "cam1", false},
        {"the audio waits with the picture", 5 * kSecond, 5 * kSecond, Cam2::Video, 0, false, true, true, 0,
         Loss::None, true, true},
        {"only an audio cut waits", 5 * kSecond, -1, Cam2::Video, 0, false, true, true, 0, Loss::None, false, false},
        // The playlist waits for its cameras, however they were lost.
        {"waits, a camera of it sends pictures", 5 * kSecond, -1, Cam2::Video, 0, true, false, false, 0, Loss::None,
         true, true},
        {"waits, a camera of it connects", 5 * kSecond, -1, Cam2::Connecting, kSecond, true, false, false, 0,
         Loss::None, true, true},
        {"waits, a camera of it deaf: connects for longer than its wait", 5 * kSecond, -1, Cam2::Connecting,
         2 * kSecond + kQuarter, true, false, false, 0, Loss::None, true, true},
        {"waits, a camera of it frozen with its connection open", 5 * kSecond, -1, Cam2::Silent, 5 * kSecond, true,
         false, false, 0, Loss::None, true, true},
        {"waits, a camera of it sends only audio", 5 * kSecond, -1, Cam2::AudioOnly, 0, true, false, false, 0,
         Loss::None, true, true},
        {"waits, a camera of it reset: not there, it may be added again", 5 * kSecond, -1, Cam2::Gone, 0, true, false,
         false, 0, Loss::None, true, true},
        {"waits, a camera of it frozen, at the longest pause", longest, -1, Cam2::Silent, longest, true, false, false,
         0, Loss::None, true, true},
        {"waits, a camera of it reset, at the longest pause", longest, -1, Cam2::Gone, 0, true, false, false, 0,
         Loss::None, true, true},
        {"waits, a camera of it frozen, beyond the longest pause", longest + kQuarter, -1, Cam2::Silent,
         longest + kQuarter, true, false, false, 0, Loss::None, false, false},
        {"waits, a camera of it reset, beyond the longest pause", longest + kQuarter, -1, Cam2::Gone, 0, true, false,
         false, 0, Loss::None, false, false},
        {"waits, a camera of it sends, beyond the longest pause", longest + kQuarter, -1, Cam2::Video, 0, true, false,
         false, 0, Loss::None, false, false},
        {"not waiting, nothing waited for", 5 * kSecond, -1, Cam2::Video, 0, false, false, false, 0, Loss::None, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams.clear();
        streams["cam1"] = closed();
        switch (c.cam2) {
        case Cam2::Video:
        case Cam2::Silent:
            streams["cam2"] = ready(kNow - c.sentAgo);
            break;
        case Cam2::AudioOnly:
            streams["cam2"] = audioSince(0, kNow);
            break;
        case Cam2::Connecting:
            streams["cam2"] = connecting(kNow - c.sentAgo);
            break;
        case Cam2::Gone:
            break;
        }
        streams["cam3"] = closed();
        SwitcherLossRules fresh = makeRules();
        SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
        slots.setActiveVideoStream(info("cam1"));
        slots.setActiveAudioStream(info(c.audioOnAir));
        if (c.askedAgo >= 0) {
            auto pending = info("cam2");
            if (c.firstAskedAgo >= 0)
                fresh.onVideoCutAsked(pending, kNow - c.firstAskedAgo);
            slots.setPendingVideoStream(pending);
            fresh.onVideoCutAsked(pending, kNow - c.askedAgo);
        }
        if (c.audioCutWaits)
            slots.setPendingAudioStream(info("cam2"));
        if (c.cam2 == Cam2::Video)
            fresh.onMessage("cam2", kNow - c.sentAgo, {true, false});
        if (c.cam2 == Cam2::AudioOnly)
            fresh.onMessage("cam2", kNow, {false, false});
        if (c.lateCheckAgo != 0) {
            SwitcherSourceSelection none{std::make_shared<RtspSessionInfo>(), owner};
            fresh.check(none, kNow - 2 * kSecond);
            fresh.check(none, kNow - c.lateCheckAgo);
        }
        SwitcherPauseContext context;
        context.sinceUs = kNow - c.pausedFor;
        context.cameras = {"cam2", "cam3"};
        context.stalled = c.stalled;
        context.outputReady = c.outputReady;
        context.picturesStopped = c.picturesStopped;
        EXPECT_EQ(fresh.pendingVideoLossOf(slots, context.sinceUs, kNow), c.loss);
        EXPECT_EQ(fresh.deadPendingCuts(slots, kNow, context.sinceUs).video, c.loss);
        const SwitcherPause pause = fresh.outputPause(slots, context, kNow);
        EXPECT_EQ(pause.video, c.videoPauses);
        EXPECT_EQ(pause.audio, c.audioPauses);
    }
    // A cut to a recording is no wait for a camera.
    SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
    auto recording = std::make_shared<SwitcherStreamInfo>("clips/a.rtp", "clips/a.rtp_1", RECORDING);
    slots.setPendingVideoStream(recording);
    rules.onVideoCutAsked(recording, kNow);
    SwitcherPauseContext context;
    context.sinceUs = kNow - kSecond;
    EXPECT_FALSE(rules.outputPause(slots, context, kNow).video);
    // A camera's key frame answers its cuts: the next one has a new wait.
    streams["cam2"] = ready(kNow);
    auto cut = info("cam2");
    slots.setPendingVideoStream(cut);
    slots.setActiveVideoStream(info("cam1"));
    rules.onVideoCutAsked(cut, kNow - 15 * kSecond);
    rules.onMessage("cam2", kNow - kSecond, {true, true});
    rules.onVideoCutAsked(cut, kNow - kSecond);
    EXPECT_EQ(rules.pendingVideoLossOf(slots, kNow - 15 * kSecond, kNow), SwitcherPendingLoss::None);
}

// A camera whose cut was dropped because it sent no picture, or no key
// frame in time, rests until its video, or its key frame, comes: its other
// messages do not end the rest.
TEST_F(SwitcherLossRulesTables, WhatEndsTheRestOfACameraWithoutAPicture) {
    using Heard = SwitcherSourceWatch::Heard;
    struct Case {
        const char* what;
        SwitcherPendingLoss loss;
        Heard first;
        bool firstEnds;
        Heard second;
        bool secondEnds;
    };
    const Heard audio{false, false};
    const Heard picture{true, false};
    const Heard keyFrame{true, true};
    const Case cases[] = {
        {"no picture: audio, then video", SwitcherPendingLoss::NoPicture, audio, false, picture, true},
        {"late: a picture, then a key frame", SwitcherPendingLoss::Late, picture, false, keyFrame, true},
        {"late: audio, then a picture", SwitcherPendingLoss::Late, audio, false, picture, false},
        {"silent: any message", SwitcherPendingLoss::Quiet, audio, false, audio, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams["cam2"] = ready(kNow);
        SwitcherLossRules fresh = makeRules();
        fresh.restAfterDrop("cam2", c.loss, kNow);
        EXPECT_EQ(fresh.isLost("cam2"), c.loss != SwitcherPendingLoss::Quiet);
        EXPECT_EQ(fresh.onMessage("cam2", kNow + kQuarter, c.first), c.firstEnds);
        EXPECT_EQ(fresh.onMessage("cam2", kNow + kSecond, c.second), c.secondEnds);
        EXPECT_EQ(fresh.isLost("cam2"), c.loss != SwitcherPendingLoss::Quiet && !c.secondEnds);
    }
}

// The wait for a camera to get ready counts from when the switcher first
// waited for it, over the streams made again under its name, until it
// sends: a camera that goes down and up on its own phase is not waited for
// again and again. A camera that was ready when it was taken and is made
// again before it sends is judged by its new stream.
TEST_F(SwitcherLossRulesTables, TheWaitForACameraOutlivesItsStream) {
    struct Case {
        const char* what;
        // Its stream when the switcher took it.
        SwitcherLiveState taken;
        // Its stream made again since.
        SwitcherLiveState now;
        bool sentBetween;
        SwitcherPendingLoss loss;
        bool overdue;
    };
    const Case cases[] = {
        {"connecting since 3 s, made again 0.5 s ago", connecting(kNow - 3 * kSecond), connecting(kNow - kSecond / 2),
         false, SwitcherPendingLoss::Lost, true},
        {"connecting since 1 s, made again 0.5 s ago", connecting(kNow - kSecond), connecting(kNow - kSecond / 2),
         false, SwitcherPendingLoss::None, false},
        {"connecting since 3 s, it sent, made again 0.5 s ago", connecting(kNow - 3 * kSecond),
         connecting(kNow - kSecond / 2), true, SwitcherPendingLoss::None, false},
        {"ready when taken long ago, made again 0.5 s ago", ready(kNow, kNow - 60 * kSecond),
         connecting(kNow - kSecond / 2), false, SwitcherPendingLoss::None, false},
        {"ready when taken long ago, made again 2.5 s ago", ready(kNow, kNow - 60 * kSecond),
         connecting(kNow - 2 * kSecond - kSecond / 2), false, SwitcherPendingLoss::Lost, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams.clear();
        streams["cam1"] = ready(kNow);
        streams["cam2"] = c.taken;
        SwitcherLossRules fresh = makeRules();
        SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
        slots.setActiveVideoStream(info("cam1"));
        slots.setActiveAudioStream(info("cam1"));
        slots.setPendingVideoStream(info("cam2"));
        fresh.askedFor("cam2", "cam2", kNow - 3 * kSecond);
        if (c.sentBetween)
            fresh.onMessage("cam2", kNow - kSecond);
        streams["cam2"] = c.now;
        // The check finds one waited for too long lost.
        fresh.check(slots, kNow);
        EXPECT_EQ(fresh.pendingLossOf(slots.getPendingVideo(), kNow), c.loss);
        EXPECT_EQ(fresh.isOverdue(SwitcherStream("cam2", STREAM), kNow), c.overdue);
    }
}

// What takes the place of an item's own audio (cam3, beside cam2's picture)
// that cannot play: the default audio, else the picture's camera; the
// audio that plays goes on when it is the stand-in or when there is none;
// an output without audio yet waits for its own when nothing can stand in.
TEST_F(SwitcherLossRulesTables, WhatStandsInForAnItemsOwnAudio) {
    enum class Own { Ready, Connecting, NotThere, Resting, Stale };
    struct Case {
        const char* what;
        Own own;
        SwitcherStream defaultAudio;
        SwitcherLiveState defaultState;
        // The audio on air (empty: none yet).
        std::string activeAudio;
        SwitcherStandIn kind;
        std::string standIn;
    };
    const SwitcherStream cam1("cam1", STREAM);
    const SwitcherStream clip("clips/silence.rtp", RECORDING);
    const SwitcherStream gone("clips/none.rtp", RECORDING);
    const Case cases[] = {
        {"own ready", Own::Ready, cam1, ready(kNow), "", SwitcherStandIn::None, ""},
        {"connecting, the default camera ready", Own::Connecting, cam1, ready(kNow), "", SwitcherStandIn::Default,
         "cam1"},
        {"not there, a default clip", Own::NotThere, clip, none(), "", SwitcherStandIn::Default, clip.value},
        {"resting, a default clip", Own::Resting, clip, none(), "cam2", SwitcherStandIn::Default, clip.value},
        {"silent, a default clip", Own::Stale, clip, none(), "cam2", SwitcherStandIn::Default, clip.value},
        {"not there, the default plays already", Own::NotThere, cam1, ready(kNow), "cam1", SwitcherStandIn::Kept, ""},
        {"no default clip: the picture's camera", Own::NotThere, gone, none(), "", SwitcherStandIn::Default, "cam2"},
        {"the default camera connecting, first audio", Own::NotThere, cam1, connecting(kNow - kSecond), "",
         SwitcherStandIn::Default, "cam1"},
        {"the default camera connecting, audio on air", Own::NotThere, cam1, connecting(kNow - kSecond), "cam9",
         SwitcherStandIn::Default, "cam2"},
        {"the default camera overdue, first audio", Own::NotThere, cam1, connecting(kNow - 3 * kSecond), "",
         SwitcherStandIn::Default, "cam2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams.clear();
        streams["cam2"] = ready(kNow);
        if (c.defaultAudio.type == STREAM)
            streams[c.defaultAudio.value] = c.defaultState;
        recordings = {clip.value};
        SwitcherLossRules fresh = makeRules();
        switch (c.own) {
        case Own::Ready:
            streams["cam3"] = ready(kNow);
            break;
        case Own::Connecting:
            streams["cam3"] = connecting(kNow);
            break;
        case Own::NotThere:
            break;
        case Own::Resting:
            streams["cam3"] = ready(kNow);
            rest(fresh, "cam3", kNow - kSecond);
            break;
        case Own::Stale:
            streams["cam3"] = ready(kNow - 3 * kSecond);
            break;
        }
        SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
        if (!c.activeAudio.empty())
            slots.setActiveAudioStream(info(c.activeAudio));
        SwitcherAudioChoice choice;
        choice.defaultAudio = c.defaultAudio;
        SwitcherSwitchPlan plan;
        plan.audio.wanted = true;
        plan.audio.stream = SwitcherStream("cam3", STREAM);
        LogCapture logs;
        const auto found = fresh.standInForItemAudio(plan, choice, slots, SwitcherStream("cam2", STREAM), kNow);
        EXPECT_EQ(found.kind, c.kind);
        if (c.kind == SwitcherStandIn::Default) {
            EXPECT_EQ(found.stream.value, c.standIn);
        }
        // Warned of once, however often it is asked for.
        fresh.standInForItemAudio(plan, choice, slots, SwitcherStream("cam2", STREAM), kNow);
        EXPECT_EQ(::countOf(logs.text(), "audio stream \"cam3\" of the item is not available"),
                  c.kind == SwitcherStandIn::None ? 0u : 1u);
        // Taken as asked, it ends the stand-in: the next miss warns again.
        plan.audio.stream = SwitcherStream("cam2", STREAM);
        EXPECT_FALSE(fresh.afterAudioSwitch(plan, SwitcherStandIn::None, slots));
        fresh.standInForItemAudio(plan, choice, slots, SwitcherStream("cam2", STREAM), kNow);
        plan.audio.stream = SwitcherStream("cam3", STREAM);
        fresh.standInForItemAudio(plan, choice, slots, SwitcherStream("cam2", STREAM), kNow);
        EXPECT_EQ(::countOf(logs.text(), "audio stream \"cam3\" of the item is not available"),
                  c.kind == SwitcherStandIn::None ? 0u : 2u);
    }
}

// Never a stand-in: the master or the default audio, the camera of the
// picture, a recording, an audio the plan does not ask for.
TEST_F(SwitcherLossRulesTables, AudioThatNeedsNoStandIn) {
    struct Case {
        const char* what;
        SwitcherStream audio;
        bool wanted;
        bool master;
        bool isDefault;
    };
    const Case cases[] = {
        {"not asked for", SwitcherStream("cam3", STREAM), false, false, false},
        {"the master audio", SwitcherStream("cam3", STREAM), true, true, false},
        {"the default audio", SwitcherStream("cam3", STREAM), true, false, true},
        {"the picture's own camera", SwitcherStream("cam2", STREAM), true, false, false},
        {"a recording", SwitcherStream("clips/none.rtp", RECORDING), true, false, false},
    };
    streams["cam1"] = ready(kNow);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SwitcherSwitchPlan plan;
        plan.audio.wanted = c.wanted;
        plan.audio.stream = c.audio;
        plan.audioIsMaster = c.master;
        plan.audioIsDefault = c.isDefault;
        SwitcherAudioChoice choice;
        choice.defaultAudio = SwitcherStream("cam1", STREAM);
        EXPECT_EQ(rules.standInForItemAudio(plan, choice, selection, SwitcherStream("cam2", STREAM), kNow).kind,
                  SwitcherStandIn::None);
    }
}

// The item's own audio at a check of the sources: found lost while it
// plays, it gives way; missing while it plays, it gives way once a stand-in
// can play; once it sends again after a stand-in, it joins.
TEST_F(SwitcherLossRulesTables, TheItemsOwnAudioAtACheck) {
    struct Case {
        const char* what;
        bool lost;
        bool ownPlays;
        bool ownThere;
        bool standInBefore;
        bool defaultThere;
        // The picture's camera sends (it may stand in).
        bool pictureSends;
        bool masterSet;
        SwitcherItemAudioStep step;
    };
    const Case cases[] = {
        {"found lost while it plays", true, true, false, false, false, false, false, SwitcherItemAudioStep::GivesWay},
        {"missing while it plays, the default can play", false, true, false, false, true, false, false,
         SwitcherItemAudioStep::GivesWay},
        {"missing while it plays, the picture's camera can play", false, true, false, false, false, true, false,
         SwitcherItemAudioStep::GivesWay},
        {"missing while it plays, nothing can stand in", false, true, false, false, false, false, false,
         SwitcherItemAudioStep::Stays},
        {"missing while the stand-in plays", false, false, false, true, true, true, false,
         SwitcherItemAudioStep::Stays},
        {"sends again while the stand-in plays", false, false, true, true, true, true, false,
         SwitcherItemAudioStep::Joins},
        {"there and playing", false, true, true, false, true, true, false, SwitcherItemAudioStep::Stays},
        {"there, never stood in for", false, false, true, false, true, true, false, SwitcherItemAudioStep::Stays},
        {"a master audio replaces it", false, false, true, true, true, true, true, SwitcherItemAudioStep::Stays},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams.clear();
        streams["cam2"] = ready(c.pictureSends ? kNow : kNow - 3 * kSecond);
        if (c.ownThere)
            streams["cam3"] = ready(kNow);
        if (c.defaultThere)
            streams["cam1"] = ready(kNow);
        SwitcherLossRules fresh = makeRules();
        SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
        slots.setActiveVideoStream(info("cam2"));
        slots.setActiveAudioStream(info(c.ownPlays ? "cam3" : "cam1"));
        SwitcherAudioChoice choice;
        choice.defaultAudio = SwitcherStream("cam1", STREAM);
        choice.itemAudio = SwitcherStream("cam3", STREAM);
        if (c.masterSet)
            choice.master = SwitcherStream("cam1", STREAM);
        if (c.standInBefore) {
            // Stood in for at its switch, while it was not there.
            SwitcherSwitchPlan plan;
            plan.audio.wanted = true;
            plan.audio.stream = choice.itemAudio;
            const auto kept = streams;
            streams.erase("cam3");
            fresh.standInForItemAudio(plan, choice, slots, SwitcherStream("cam2", STREAM), kNow - kSecond);
            streams = kept;
        }
        LogCapture logs;
        EXPECT_EQ(fresh.itemAudioStep(c.lost, true, choice, slots, kNow), c.step);
        EXPECT_EQ(fresh.itemAudioStep(c.lost, false, choice, slots, kNow), SwitcherItemAudioStep::Stays)
            << "without a playlist";
        EXPECT_EQ(logs.contains("audio stream \"cam3\" is lost: the picture plays with the default audio"), c.lost);
    }
}

// The master audio: missing when it is not there, not ready once the
// output has audio, resting, or overdue; it falls back to the item's own
// audio while the output waits for or plays it, and returns when its
// stream sends again. Its absence is warned of once until it plays.
TEST_F(SwitcherLossRulesTables, MasterAudioMissingAndBack) {
    struct Case {
        const char* what;
        SwitcherLiveState stream;
        bool outputHasAudio;
        bool rests;
        bool missing;
    };
    const Case cases[] = {
        {"ready", ready(kNow), true, false, false},
        {"not registered", none(), false, false, true},
        {"closed", closed(), false, false, true},
        {"connecting, the output's first audio", connecting(kNow - kSecond), false, false, false},
        {"connecting, the output has audio", connecting(kNow - kSecond), true, false, true},
        {"connecting too long", connecting(kNow - 3 * kSecond), false, false, true},
        {"resting", ready(kNow), true, true, true},
    };
    const SwitcherStream master("cam3", STREAM);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams["cam3"] = c.stream;
        SwitcherLossRules fresh = makeRules();
        if (c.rests)
            rest(fresh, "cam3", kNow);
        SwitcherSourceSelection slots{std::make_shared<RtspSessionInfo>(), owner};
        if (c.outputHasAudio)
            slots.setActiveAudioStream(info("cam1"));
        slots.setPendingAudioStream(info("cam3", true));
        SwitcherAudioChoice choice;
        choice.master = master;
        EXPECT_EQ(fresh.isMasterAudioMissing(master, slots, kNow), c.missing);
        EXPECT_EQ(fresh.masterAudioFallsBack(slots, choice, kNow), c.missing);
        EXPECT_FALSE(fresh.masterAudioReturns(choice, "cam3"));
        LogCapture logs;
        fresh.noteMasterAudioMissing(master);
        fresh.noteMasterAudioMissing(master);
        EXPECT_EQ(::countOf(logs.text(), "master audio stream \"cam3\" is not available"), 1u);
        EXPECT_TRUE(fresh.masterAudioReturns(choice, "cam3"));
        EXPECT_FALSE(fresh.masterAudioReturns(choice, "cam1"));
        // Playing again (or set anew), it is warned of afresh.
        fresh.onActiveAudio(SwitcherSlot::ActiveAudio, info("cam3", true));
        EXPECT_FALSE(fresh.masterAudioReturns(choice, "cam3"));
        fresh.noteMasterAudioMissing(master);
        fresh.onMasterAudioSet();
        fresh.noteMasterAudioMissing(master);
        EXPECT_EQ(::countOf(logs.text(), "master audio stream \"cam3\" is not available"), 3u);
    }
}

// The secondary audio is waited for from its first use: one still
// connecting is left out quietly and joins when it is ready; one that is
// not there, or not ready within the wait, is warned of once.
TEST_F(SwitcherLossRulesTables, SecondaryAudioWait) {
    struct Case {
        const char* what;
        SwitcherLiveState stream;
        // Ready at this time after its first use (-1: never).
        int64_t readyAfter;
        // When the warning comes, after the first use (-1: never).
        int64_t warnedAfter;
        // When it may join, after the first use (-1: never).
        int64_t joinsAfter;
    };
    const Case cases[] = {
        {"ready", ready(kNow), 0, -1, -1},
        {"connecting, ready in 1 s", connecting(kNow - 10 * kSecond), kSecond, -1, kSecond},
        {"connecting, ready in 3 s", connecting(kNow - 10 * kSecond), 3 * kSecond, 2 * kSecond + kQuarter, 3 * kSecond},
        {"not there", none(), -1, 0, -1},
    };
    const SwitcherStream secondary("cam4", STREAM);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams["cam4"] = c.stream;
        SwitcherLossRules fresh = makeRules();
        SwitcherAudioChoice choice;
        choice.secondary = secondary;
        // Set long before, first used now.
        fresh.onSecondaryAudioSet();
        LogCapture logs;
        const bool missing = fresh.isSecondaryAudioMissing(secondary, kNow);
        EXPECT_EQ(missing, c.readyAfter != 0);
        fresh.leaveOutSecondaryAudio(secondary, missing, kNow);
        int64_t warnedAfter = logs.contains("secondary audio stream \"cam4\" is not available") ? 0 : -1;
        int64_t joinsAfter = -1;
        for (int64_t after = kQuarter; after <= 4 * kSecond && joinsAfter < 0; after += kQuarter) {
            if (after == c.readyAfter)
                streams["cam4"] = ready(kNow + after);
            if (fresh.secondaryAudioMayJoin(true, choice, kNow + after))
                joinsAfter = after;
            if (warnedAfter < 0 && logs.contains("secondary audio stream \"cam4\" is not available"))
                warnedAfter = after;
        }
        EXPECT_EQ(warnedAfter, c.warnedAfter);
        EXPECT_EQ(joinsAfter, c.joinsAfter);
        EXPECT_LE(::countOf(logs.text(), "secondary audio stream \"cam4\" is not available"), 1u);
        // Tried once: it is not offered again until a switch leaves it out.
        EXPECT_FALSE(fresh.secondaryAudioMayJoin(true, choice, kNow + 5 * kSecond));
    }
}

// Before the output's first packet, each ready pending video is noted once
// for the watchdog; none while it is not ready, none once the output sent.
TEST_F(SwitcherLossRulesTables, PlayableVideoIsNotedOncePerVideo) {
    streams["cam1"] = connecting(kNow);
    streams["cam2"] = ready(kNow);
    EXPECT_FALSE(rules.notesPlayableVideo(selection, false));
    selection.setPendingVideoStream(info("cam1"));
    EXPECT_FALSE(rules.notesPlayableVideo(selection, false));
    streams["cam1"] = ready(kNow);
    EXPECT_TRUE(rules.notesPlayableVideo(selection, false));
    EXPECT_FALSE(rules.notesPlayableVideo(selection, false));
    selection.setPendingVideoStream(info("cam2"));
    EXPECT_FALSE(rules.notesPlayableVideo(selection, true));
    EXPECT_TRUE(rules.notesPlayableVideo(selection, false));
}

// A camera sends a picture only when its video comes, in every decision:
// before a switch, for the watch of the video on air, for a cut that waits,
// for a camera that could come on; its audio and RTCP keep its session,
// never its picture. One whose video stops while its audio goes on is lost
// at the silence limit and rests until its video comes.
TEST_F(SwitcherLossRulesTables, ACameraSendsAPictureOnlyWhenItsVideoComes) {
    using Heard = SwitcherSourceWatch::Heard;
    struct Case {
        const char* what;
        SwitcherLiveState stream;
        // The switcher heard its video, then its audio, at these times (0:
        // not).
        int64_t videoHeardUs;
        int64_t audioHeardUs;
        bool sendsPictures;
    };
    const int64_t stopped = kNow - 2 * kSecond - kQuarter;
    const Case cases[] = {
        {"video and audio 1 s ago", ready(kNow - kSecond), 0, 0, true},
        {"video stopped 2.25 s ago, audio goes on", audioSince(stopped, kNow), 0, 0, false},
        {"the same, its audio heard by the switcher", audioSince(stopped, kNow), stopped, kNow, false},
        {"video stopped by its buffer, heard by the switcher 1 s ago", audioSince(stopped, kNow), kNow - kSecond, kNow,
         true},
        {"pushed (no buffer): its video heard 2.25 s ago, its audio now", ready(0), stopped, kNow, false},
        {"pushed: its video heard 1 s ago", ready(0), kNow - kSecond, 0, true},
        {"never sent video, made 3 s ago, audio goes on", audioSince(0, kNow, kNow - 3 * kSecond), 0, kNow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams.clear();
        streams["cam1"] = ready(kNow);
        streams["cam2"] = c.stream;
        const SwitcherStream cam2("cam2", STREAM);
        SwitcherLossRules fresh = makeRules();
        SwitcherSourceSelection onAir{std::make_shared<RtspSessionInfo>(), owner};
        onAir.setActiveVideoStream(info("cam2"));
        onAir.setActiveAudioStream(info("cam2"));
        // On air for 3 s, checked every quarter second; what the switcher
        // heard arrives on time.
        bool lost = false;
        for (int64_t now = kNow - 3 * kSecond; now <= kNow; now += kQuarter) {
            if (c.videoHeardUs != 0 && now == c.videoHeardUs)
                fresh.onMessage("cam2", now, Heard{true, false});
            if (c.audioHeardUs != 0 && now == c.audioHeardUs)
                fresh.onMessage("cam2", now, Heard{false, false});
            lost = fresh.check(onAir, now).video || lost;
        }
        EXPECT_EQ(lost, !c.sendsPictures);
        EXPECT_EQ(fresh.isLost("cam2"), !c.sendsPictures);
        EXPECT_EQ(fresh.sendsPictures("cam2", 0, kNow), c.sendsPictures);
        if (!c.sendsPictures) {
            // Its audio and RTCP do not end its rest; its video does.
            EXPECT_FALSE(fresh.onMessage("cam2", kNow + kQuarter, Heard{false, false}));
            EXPECT_TRUE(fresh.isLost("cam2"));
            EXPECT_TRUE(fresh.onMessage("cam2", kNow + kQuarter, Heard{true, false}));
            EXPECT_FALSE(fresh.isLost("cam2"));
        }
        // Another switcher's rules, which never had it on air: before a
        // switch, and for a cut that waits.
        SwitcherLossRules other = makeRules();
        if (c.videoHeardUs != 0)
            other.onMessage("cam2", c.videoHeardUs, Heard{true, false});
        if (c.audioHeardUs != 0)
            other.onMessage("cam2", c.audioHeardUs, Heard{false, false});
        EXPECT_EQ(other.canPlayNow(cam2, true, kNow), c.sendsPictures);
        SwitcherSourceSelection cut{std::make_shared<RtspSessionInfo>(), owner};
        cut.setActiveVideoStream(info("cam1"));
        cut.setActiveAudioStream(info("cam1"));
        auto pending = info("cam2");
        cut.setPendingVideoStream(pending);
        other.onVideoCutAsked(pending, kNow - 3 * kSecond);
        EXPECT_EQ(other.pendingVideoLossOf(cut, 0, kNow),
                  c.sendsPictures ? SwitcherPendingLoss::None : SwitcherPendingLoss::NoPicture);
        EXPECT_EQ(other.videoRest(cam2, kNow), c.sendsPictures ? SwitcherVideoRest::None : SwitcherVideoRest::Stale);
    }
}

// Sources found lost rest, and the switcher stays linked to them, until
// each sends again: its message ends its rest once.
TEST_F(SwitcherLossRulesTables, ARestEndsWithTheSourcesNextMessage) {
    streams["cam1"] = ready(kNow);
    streams["cam2"] = connecting(kNow - 3 * kSecond);
    selection.setActiveVideoStream(info("cam1"));
    selection.setPendingVideoStream(info("cam2"));
    rules.askedFor("cam2", "cam2", kNow);
    const auto losses = rules.check(selection, kNow);
    EXPECT_TRUE(losses.video);
    streams.erase("cam1");
    rules.check(selection, kNow + kQuarter);
    streams["cam3"] = connecting(kNow);
    rest(rules, "cam3", kNow);
    EXPECT_EQ(rules.restingSources(), (std::vector<std::string>{"cam2", "cam1", "cam3"}));
    EXPECT_FALSE(rules.onMessage("cam4", kNow + kSecond));
    EXPECT_TRUE(rules.onMessage("cam2", kNow + kSecond));
    EXPECT_FALSE(rules.onMessage("cam2", kNow + kSecond));
    EXPECT_EQ(rules.restingSources(), (std::vector<std::string>{"cam1", "cam3"}));
    EXPECT_FALSE(rules.isLost("cam2"));
    EXPECT_TRUE(rules.isLost("cam1"));
}

// What the rules keep of a camera (its last picture, its rest, its waits)
// is dropped once its stream has left the server and nothing of the
// switcher names it (removed from the configuration); kept while it is on
// the server or named (it may be added again).
TEST_F(SwitcherLossRulesTables, ARemovedCameraIsForgotten) {
    struct Case {
        const char* what;
        bool registered;
        bool named;
        bool kept;
    };
    const Case cases[] = {
        {"removed and named by nothing", false, false, false},
        {"removed, named by a playlist", false, true, true},
        {"on the server, named by nothing", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        streams.clear();
        streams["cam2"] = connecting(kNow);
        SwitcherLossRules fresh = makeRules();
        fresh.onMessage("cam2", kNow - kSecond, {true, true});
        fresh.onVideoCutAsked(info("cam2"), kNow);
        rest(fresh, "cam2", kNow);
        if (!c.registered)
            streams.erase("cam2");
        fresh.forgetUnnamed(c.named ? std::vector<std::string>{"cam2"} : std::vector<std::string>{"cam1"});
        EXPECT_EQ(fresh.isLost("cam2"), c.kept);
        EXPECT_EQ(fresh.lastPictureUs("cam2"), c.kept ? kNow - kSecond : 0);
    }
}

} // namespace
