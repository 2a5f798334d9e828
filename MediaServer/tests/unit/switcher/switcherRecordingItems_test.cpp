// Recording items of the switcher on recordings of the test camera: each
// plays through its own publisher, a file that is missing or outside the
// recordings folder is not available, an ending recording followed by a
// live stream plays its transition clip until the camera's key frame.
#include "switcher/connectionSwitcher.h"

#include "recording/recordingPublisher.h"
#include "switcher/switcherNotifications.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/testEventLoop.h"
#include "unit/recording/recordingPlaybackFixture.h"
#include "unit/switcher/switcherTestSupport.h"
#include "utils/url.h"
#include "websocket/wsNotificationManager.h"
#include "unit/switcher/switcherPlaylists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace switchertest;
using playbackTest::PrefixScope;
using playbackTest::Recordings;

SwitcherPlaylistItem recordingItem(const std::string& path) {
    SwitcherPlaylistItem item;
    item.video = SwitcherStream(path, RECORDING);
    item.audio = SwitcherStream(path, RECORDING);
    return item;
}

class SwitcherRecordingItemsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Recordings::instance().error().empty()) << Recordings::instance().error();
        ASSERT_GE(Recordings::instance().files().size(), 3u);
        ASSERT_TRUE(receiver.start());
        ServerContext::instance().notificationManager = std::make_shared<WsNotificationManager>(Url(receiver.url()));
        switcher = std::make_shared<ConnectionSwitcher>("output0", SwitcherStream());
        ServerContext::instance().switchers["output0"] = switcher;
        switcher->addLink(sink, nullptr, true, true);
    }

    void TearDown() override {
        switcher.reset();
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
        ServerContext::instance().notificationManager.reset();
        loop.runPasses(3);
    }

    const std::string& file(size_t index) const { return Recordings::instance().files()[index].path; }

    PrefixScope prefix;
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    std::shared_ptr<ConnectionSwitcher> switcher;
    std::shared_ptr<OutputSink> sink = std::make_shared<OutputSink>();
};

// Two recordings one after the other: the item's video and audio share one
// publisher, the second file follows the end of the first, and the output
// stays one stream.
TEST_F(SwitcherRecordingItemsTest, RecordingsPlayOneAfterTheOther) {
    switcher->playlistSwitch(switcherplaylists::playlistOf("p1", {recordingItem(file(0)), recordingItem(file(1))}));
    auto first = switcher->getPendingVideo();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, RECORDING);
    EXPECT_NE(first->publisher, nullptr);
    EXPECT_EQ(first->getSource(), first->publisher);
    EXPECT_EQ(switcher->getPendingAudio(), first); // one copy of the file is read
    EXPECT_EQ(first->sourceName.rfind(file(0) + "_", 0), 0u);

    ASSERT_TRUE(
        loop.runUntil([&] { return switcher->getActiveVideo() && switcher->getActiveVideo()->name == file(1); }));
    ASSERT_TRUE(loop.runUntil([&] { return sink->ofKind(true).size() >= 60; }));

    const auto video = sink->ofKind(true);
    for (size_t i = 1; i < video.size(); ++i) {
        ASSERT_EQ(video[i].message->GetSsrc(), video[0].message->GetSsrc());
        ASSERT_EQ(video[i].message->GetSequenceNumber(), (video[i - 1].message->GetSequenceNumber() + 1) & 0xffff)
            << "packet " << i;
    }
    EXPECT_FALSE(sink->ofKind(false).empty());
    EXPECT_EQ(receiver.ofType("StreamSwitchVideoError").size(), 0u);
}

// Files that cannot be played end the switch as not available.
TEST_F(SwitcherRecordingItemsTest, UnplayableRecordingsAreNotAvailable) {
    for (const std::string path : {"cam/missing.rtp", "../outside.rtp", "/etc/passwd"}) {
        SCOPED_TRACE(path);
        const size_t before = receiver.ofType("StreamSwitchVideoError").size();
        switcher->playlistSwitch(switcherplaylists::playlistOf("p1", {recordingItem(path)}));
        EXPECT_EQ(switcher->getPendingVideo(), nullptr);
        ASSERT_TRUE(loop.runUntil([&] { return receiver.ofType("StreamSwitchVideoError").size() > before; }));
        EXPECT_NE(receiver.ofType("StreamSwitchVideoError").back().rawData.find("Stream is not available"),
                  std::string::npos);
    }
}

// A recording's picture whose item names the audio of a camera that is not
// there, with no default audio to stand in: the recording's own audio
// plays with it, also when the master audio is a recording that cannot be
// opened. The switch goes through, picture and audio.
TEST_F(SwitcherRecordingItemsTest, AnItemsMissingAudioNeverHoldsARecordingsPicture) {
    for (const bool unopenableMaster : {false, true}) {
        SCOPED_TRACE(unopenableMaster ? "master audio a recording that cannot be opened" : "no master audio");
        auto own = std::make_shared<ConnectionSwitcher>("own", SwitcherStream());
        ServerContext::instance().switchers["own"] = own;
        if (unopenableMaster)
            own->setMasterAudio(std::make_shared<SwitcherStream>("cam/missing.rtp", RECORDING));
        SwitcherPlaylistItem item;
        item.video = SwitcherStream(file(0), RECORDING);
        item.audio = SwitcherStream("ghost", STREAM);
        const size_t errors =
            receiver.ofType("StreamSwitchVideoError").size() + receiver.ofType("StreamSwitchAudioError").size();
        own->playlistSwitch(switcherplaylists::playlistOf("p1", {item}));
        ASSERT_NE(own->getPendingVideo(), nullptr);
        EXPECT_EQ(own->getPendingVideo()->name, file(0));
        ASSERT_NE(own->getPendingAudio(), nullptr);
        EXPECT_EQ(own->getPendingAudio()->name, file(0));
        ASSERT_TRUE(loop.runUntil([&] { return own->isReady(); }));
        loop.runPasses(5);
        EXPECT_EQ(receiver.ofType("StreamSwitchVideoError").size() + receiver.ofType("StreamSwitchAudioError").size(),
                  errors);
        ServerContext::instance().switchers.erase("own");
    }
}

// A recording followed by a live camera: when the recording ends its
// "_tr" clip plays until the camera's key frame cuts over.
TEST_F(SwitcherRecordingItemsTest, TransitionClipBridgesToTheCamera) {
    namespace fs = std::filesystem;
    const fs::path root = Recordings::instance().prefix();
    fs::create_directories(root / "transition");
    fs::copy_file(root / file(0), root / "transition/clip.rtp", fs::copy_options::overwrite_existing);
    fs::copy_file(root / file(1), root / "transition/clip_tr.rtp", fs::copy_options::overwrite_existing);

    SwitcherPlaylistItem live;
    live.video = SwitcherStream("cam1", STREAM);
    switcher->playlistSwitch(switcherplaylists::playlistOf("p1", {recordingItem("transition/clip.rtp"), live}));
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    // The camera announces what the recording carries, so the cut is allowed.
    auto source = std::make_shared<TestSource>(0x5000);
    addLive("cam1", source, switcher->getPendingVideo()->description->GetSdp()->GetText());

    ASSERT_TRUE(loop.runUntil([&] {
        const auto& active = switcher->getActiveVideo();
        return active && active->isTransition;
    }));
    EXPECT_EQ(switcher->getActiveVideo()->name, "transition/clip_tr.rtp");
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam1");

    // The cut waits for the clip to finish its current frame.
    uint32_t timestamp = 90000;
    EXPECT_TRUE(loop.runUntil([&] {
        source->video(true, timestamp += 3600);
        return switcher->getActiveVideo() && switcher->getActiveVideo()->name == "cam1";
    }));
}

} // namespace

namespace {

// A recording as master audio starts again from its beginning when it ends,
// through the same publisher: the next play is appended ahead, so the audio
// goes on without a new start. Two ends of the clip pass.
TEST_F(SwitcherRecordingItemsTest, MasterAudioClipLoops) {
    switcher->playlistSwitch(switcherplaylists::playlistOf("p1", {recordingItem(file(0))}));
    switcher->setMasterAudio(std::make_shared<SwitcherStream>(file(2), RECORDING));
    ASSERT_TRUE(loop.runUntil([&] {
        const auto& audio = switcher->getActiveAudio();
        return audio && audio->name == file(2) && audio->lastSegment[1] != -1;
    }));
    const auto clip = switcher->getActiveAudio();
    EXPECT_TRUE(clip->loop);
    ASSERT_NE(clip->publisher, nullptr);
    const int firstSegment = clip->lastSegment[1];
    EXPECT_EQ(clip->queuedPlays[1], 1) << "one play ahead, no more";
    ASSERT_TRUE(loop.runUntil([&] { return clip->lastSegment[1] >= firstSegment + 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(switcher->getActiveAudio(), clip);
    EXPECT_EQ(switcher->getActiveAudio()->publisher, clip->publisher);
    EXPECT_EQ(clip->queuedPlays[1], 1);
}

// A recording item that plays again (its repeat count, then as the last
// item that goes on) keeps its one publisher: each next play is appended
// before the current one ends, so the output's video times go on across
// the file's end without a cut or a restart gap. Each play is reported.
TEST_F(SwitcherRecordingItemsTest, RepeatedRecordingPlaysOnWithoutABreak) {
    auto item = recordingItem(file(0));
    item.repeat = 2;
    switcher->playlistSwitch(switcherplaylists::playlistOf("p1", {item}));
    ASSERT_TRUE(loop.runUntil([&] { return switcher->getActiveVideo() != nullptr; }));
    const auto first = switcher->getActiveVideo();
    ASSERT_TRUE(loop.runUntil([&] { return receiver.ofType("StreamSwitchVideo").size() >= 4; },
                              std::chrono::seconds(30)));
    EXPECT_EQ(switcher->getActiveVideo(), first);
    EXPECT_EQ(switcher->getActiveVideo()->publisher, first->publisher);
    EXPECT_LE(first->queuedPlays[0], 1);
    EXPECT_EQ(receiver.ofType("StreamSwitchVideoError").size(), 0u);

    std::vector<uint32_t> frames;
    for (const auto& message : sink->ofKind(true)) {
        const uint32_t time = message.message->GetTimestamp();
        if (frames.empty() || frames.back() != time)
            frames.push_back(time);
    }
    ASSERT_GT(frames.size(), 50u);
    for (size_t i = 1; i < frames.size(); ++i) {
        const auto step = static_cast<int32_t>(frames[i] - frames[i - 1]);
        // 25 pictures a second: no two pictures closer than half a frame.
        // (At a file's end the next play starts where the file's audio
        // ended, which may lie past its last picture.)
        EXPECT_GE(step, 3600 / 2) << "frame " << i;
    }
}

} // namespace
