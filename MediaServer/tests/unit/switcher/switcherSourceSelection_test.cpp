// The switcher's source selection alone: live streams registered as the
// server registers them, described by real SDP text, fed by sources that
// send RTP bytes; the node that subscribes is a real pipeline node.
#include "switcher/switcherSourceSelection.h"

#include "unit/switcher/switcherTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace switchertest;
using Slot = SwitcherSourceSelection::Slot;

// Stands where the switcher stands: link target and listener of the
// sources it uses. Keeps the tag of every message it gets.
class Subscriber : public CommunicatorBase, public EventListener {
public:
    Subscriber() : CommunicatorBase(CommunicatorTypeConnectionSwitcher) {}
    std::vector<std::string> tags;
    int events = 0;

    void onEvent(const Id&, const unsigned&, const std::string&, const std::shared_ptr<EventMetadata>&) override {
        ++events;
    }

protected:
    void onInterleavedMessage(const InterleavedMessageContainer&, const std::shared_ptr<UserData>& userData) override {
        auto tag = std::dynamic_pointer_cast<UserDataString>(userData);
        tags.push_back(tag ? tag->value : "?");
    }
};

class SwitcherSourceSelectionTest : public testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i)
            sources.push_back(std::make_shared<TestSource>(0x1000u * (i + 1)));
        addLive("cam1", sources[0], makeSdp(kSps1080, "4d4028"));
        addLive("cam2", sources[1], makeSdp(kSps1080, "4d4028"));
        addLive("small", sources[2], makeSdp(kSps720, "4d401f"));
        addLive("mute", sources[3], makeSdp(kSps1080, "4d4028", 96, 97, "48000", "1188", false));
    }

    void TearDown() override { ServerContext::instance().liveConnections.clear(); }

    // The output has started on cam1: its description is the output's.
    void startOnCam1() {
        std::string error;
        auto info = selection.getVideoTarget(SwitcherStream("cam1", STREAM), error);
        ASSERT_TRUE(info);
        auto audio = selection.getAudioTarget(SwitcherStream("cam1", STREAM), false, false, info, error);
        ASSERT_TRUE(audio);
        selection.setPendingVideoStream(info);
        selection.setPendingAudioStream(audio);
        selection.activatePendingVideo();
        selection.activatePendingAudio();
        output->SetSdp(std::make_unique<Sdp>(makeSdp(kSps1080, "4d4028")));
    }

    std::shared_ptr<RtspSessionInfo> output = std::make_shared<RtspSessionInfo>();
    std::shared_ptr<Subscriber> node = std::make_shared<Subscriber>();
    std::vector<Slot> activeChanges;
    int pendingVideoChanges = 0;
    TestOwner owner = makeOwner();
    SwitcherSourceSelection selection{output, owner};

    TestOwner makeOwner() {
        TestOwner result;
        result.subscriberOf = [this] { return SwitcherSubscriber{node, node}; };
        result.activeChanged = [this](Slot slot, const std::shared_ptr<SwitcherStreamInfo>&) {
            activeChanges.push_back(slot);
        };
        result.pendingVideoChanged = [this] { ++pendingVideoChanges; };
        return result;
    }
    std::vector<std::shared_ptr<TestSource>> sources;
};

// Once the output runs, a new video must exist, be ready and fit the
// output; each refusal carries the entries of its error notification.
TEST_F(SwitcherSourceSelectionTest, VideoTargetsAreCheckedAgainstTheRunningOutput) {
    startOnCam1();
    // A live stream that is registered but has not started yet.
    auto late = std::make_shared<TestSource>(0x9000);
    auto lateLive = std::make_shared<ConnectionLive>("late", false, false, "rtsp://127.0.0.1/late", "push", "", 80, "");
    lateLive->setPipeline(nullptr, late, nullptr);
    ServerContext::instance().liveConnections["late"] = lateLive;

    struct Case {
        SwitcherStream stream;
        bool target;
        std::string error;
    };
    const std::vector<Case> cases = {
        {SwitcherStream("cam2", STREAM), true, ""},
        {SwitcherStream("cam1", STREAM), false, ""}, // already playing: kept
        {SwitcherStream("slot1", AUTOMATION), false, ""},
        {SwitcherStream("ghost", STREAM), false, "\"info\":\"Stream is not available\""},
        {SwitcherStream("late", STREAM), false, "\"info\":\"Stream is not ready yet\""},
        {SwitcherStream("small", STREAM), false,
         "\"info\":\"Video stream is incompatible with already started stream\","
         "\"old_stream\":{\"video\":{\"resolution\":\"1920x1088\",\"sample_rate\":\"90000\","
         "\"h264_profile\":\"main\",\"h264_profile_constraints\":\"64\",\"h264_level\":\"4.0\"}},"
         "\"new_stream\":{\"video\":{\"resolution\":\"1280x720\",\"sample_rate\":\"90000\","
         "\"h264_profile\":\"main\",\"h264_profile_constraints\":\"64\",\"h264_level\":\"3.1\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream.value);
        std::string error;
        auto info = selection.getVideoTarget(c.stream, error);
        EXPECT_EQ(info != nullptr, c.target);
        EXPECT_EQ(error, c.error);
        if (info) {
            EXPECT_EQ(info->name, c.stream.value);
        }
    }
    // No check touched a slot.
    EXPECT_EQ(selection.getActiveVideo()->name, "cam1");
    EXPECT_EQ(selection.getPendingVideo(), nullptr);
    EXPECT_EQ(selection.getPendingFlags(), 0u);
}

// The first source of each track is taken without the readiness and fit
// tests; after that an audio without an audio section is refused.
TEST_F(SwitcherSourceSelectionTest, AudioTargetsAndTheFirstSourceOfATrack) {
    std::string error;
    auto first = selection.getAudioTarget(SwitcherStream("mute", STREAM), false, false, nullptr, error);
    ASSERT_TRUE(first);
    EXPECT_TRUE(error.empty());

    startOnCam1();
    struct Case {
        std::string stream;
        bool isSecondary;
        bool target;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cam2", false, true, ""},
        {"cam1", false, false, ""}, // the master audio already plays it
        {"cam1", true, true, ""},   // as secondary it is a new source
        {"mute", false, false, "\"info\":\"Stream doesn't contain audio\""},
        {"ghost", true, false, "\"info\":\"Stream is not available\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream + (c.isSecondary ? " secondary" : ""));
        error.clear();
        auto info = selection.getAudioTarget(SwitcherStream(c.stream, STREAM), false, c.isSecondary, nullptr, error);
        EXPECT_EQ(info != nullptr, c.target);
        EXPECT_EQ(error, c.error);
    }
}

// A pending source is linked to the subscriber with its source name and
// stays linked while any slot holds it; the last slot to let go unlinks it.
TEST_F(SwitcherSourceSelectionTest, SlotsSubscribeAndReleaseTheirSources) {
    startOnCam1();
    sources[0]->video(true, 90000);
    ASSERT_EQ(node->tags, std::vector<std::string>{"cam1"});

    std::string error;
    auto cam2 = selection.getVideoTarget(SwitcherStream("cam2", STREAM), error);
    ASSERT_TRUE(cam2);
    const int changes = pendingVideoChanges;
    selection.setPendingVideoStream(cam2);
    selection.setPending(SwitcherSourceSelection::pendingVideoFlag);
    EXPECT_EQ(pendingVideoChanges, changes + 1);
    selection.setPendingVideoStream(cam2);
    EXPECT_EQ(pendingVideoChanges, changes + 1); // the same source: its held-back frames stay
    sources[1]->video(true, 90000);
    EXPECT_EQ(node->tags.back(), "cam2");
    // Asked again for the stream already pending: kept, no new info.
    EXPECT_EQ(selection.getVideoTarget(SwitcherStream("cam2", STREAM), error), nullptr);

    // The cut: cam2 becomes active, cam1 keeps its link for the audio.
    selection.activatePendingVideo();
    EXPECT_EQ(selection.getPendingVideo(), nullptr);
    EXPECT_EQ(selection.getActiveVideo(), cam2);
    EXPECT_EQ(activeChanges, (std::vector<Slot>{Slot::ActiveVideo, Slot::ActiveAudio, Slot::ActiveVideo}));
    const size_t before = node->tags.size();
    sources[0]->audio(48000);
    sources[1]->video(false, 93600);
    EXPECT_EQ(node->tags.size(), before + 2);

    // The audio moves to cam2 as well: nothing holds cam1 any more.
    auto audio = selection.getAudioTarget(SwitcherStream("cam2", STREAM), false, false, nullptr, error);
    ASSERT_TRUE(audio);
    selection.setPendingAudioStream(audio);
    selection.activatePendingAudio();
    EXPECT_FALSE(selection.isHeld("cam1"));
    const size_t after = node->tags.size();
    sources[0]->video(false, 97200);
    EXPECT_EQ(node->tags.size(), after);
    sources[1]->audio(48000);
    EXPECT_EQ(node->tags.size(), after + 1);
}

// Asking for the active stream again cancels the pending cut: the pending
// source is unlinked and its flag cleared, the active one stays.
TEST_F(SwitcherSourceSelectionTest, CancelledCutUnlinksThePendingSource) {
    startOnCam1();
    std::string error;
    auto cam2 = selection.getVideoTarget(SwitcherStream("cam2", STREAM), error);
    ASSERT_TRUE(cam2);
    selection.setPendingVideoStream(cam2);
    selection.setPending(SwitcherSourceSelection::pendingVideoFlag | SwitcherSourceSelection::pendingAudioFlag);
    const int changes = pendingVideoChanges;

    selection.cancelPendingVideo();
    EXPECT_EQ(selection.getPendingVideo(), nullptr);
    EXPECT_EQ(selection.getPendingFlags(), SwitcherSourceSelection::pendingAudioFlag);
    EXPECT_GT(pendingVideoChanges, changes);
    EXPECT_FALSE(selection.isHeld("cam2"));
    const size_t before = node->tags.size();
    sources[1]->video(true, 90000);
    EXPECT_EQ(node->tags.size(), before);
    EXPECT_EQ(selection.getActiveVideo()->name, "cam1");
}

// A pending source that is not ready yet stalls the output until it is.
TEST_F(SwitcherSourceSelectionTest, PendingSourceNotReadyStallsUntilReady) {
    auto late = std::make_shared<TestSource>(0x9000);
    auto lateLive = std::make_shared<ConnectionLive>("late", false, false, "rtsp://127.0.0.1/late", "push", "", 80, "");
    lateLive->setPipeline(nullptr, late, nullptr);
    ServerContext::instance().liveConnections["late"] = lateLive;

    std::string error;
    auto info = selection.getVideoTarget(SwitcherStream("late", STREAM), error);
    ASSERT_TRUE(info); // the first video is taken as it is
    selection.setPendingVideoStream(info);
    EXPECT_TRUE(selection.hasPendingNotReady());
    lateLive->getSdp()->SetSdp(std::make_unique<Sdp>(makeSdp(kSps1080, "4d4028")));
    late->notifyListeners(StreamReady, "", nullptr);
    EXPECT_FALSE(selection.hasPendingNotReady());
}

} // namespace
