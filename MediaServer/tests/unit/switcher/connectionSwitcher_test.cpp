// The switcher in the test's own loop: live streams fed byte by byte, an
// output client, and the notifications as a WebSocket receiver gets them.
#include "switcher/connectionSwitcher.h"

#include "switcher/switcherClock.h"
#include "switcher/switcherNotifications.h"
#include "testSupport/countOf.h"
#include "testSupport/logCapture.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/testEventLoop.h"
#include "unit/switcher/switcherPlaylists.h"
#include "unit/switcher/switcherTestSupport.h"
#include "utils/url.h"
#include "websocket/wsNotificationManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace switchertest;
using namespace switcherplaylists;

class ConnectionSwitcherTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ServerContext::instance().notificationManager = std::make_shared<WsNotificationManager>(Url(receiver.url()));
        for (int i = 0; i < 3; ++i)
            sources.push_back(std::make_shared<TestSource>(0x1000u * (i + 1)));
    }

    void TearDown() override {
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
        ServerContext::instance().notificationManager.reset();
        loop.runPasses(3);
    }

    std::shared_ptr<ConnectionSwitcher> makeSwitcher(const std::string& name = "output0",
                                                     const std::string& defaultAudio = "cam1") {
        auto switcher = std::make_shared<ConnectionSwitcher>(name, SwitcherStream(defaultAudio, STREAM));
        ServerContext::instance().switchers[name] = switcher;
        switcher->addLink(sink, nullptr, true, true);
        return switcher;
    }

    // cam1..cam3 of the same format.
    void addCameras(int count = 2) {
        for (int i = 0; i < count; ++i)
            addLive("cam" + std::to_string(i + 1), sources[static_cast<size_t>(i)], makeSdp(kSps1080, "4d4028"));
    }

    // Starts the output on cam1: its key frame cuts the video in, its audio
    // follows, and video flows.
    void startOnCam1(const std::shared_ptr<ConnectionSwitcher>& switcher) {
        switcher->playlistSwitch(playlistOf("p1", {liveItem("cam1", "cam1")}));
        sources[0]->video(true, 90000);
        sources[0]->audio(48000);
        sources[0]->video(false, 93600);
        ASSERT_TRUE(switcher->isReady());
    }

    // Waits for `count` notifications in all and returns them as
    // "type data" lines.
    std::vector<std::string> notifications(size_t count) {
        loop.runUntil([&] { return receiver.all().size() >= count; });
        loop.runPasses(5);
        std::vector<std::string> lines;
        for (const auto& n : receiver.all()) {
            if (n.type != "InStreamStart")
                lines.push_back(n.type + " " + n.rawData);
        }
        return lines;
    }

    size_t countOf(const std::string& type) { return receiver.ofType(type).size(); }
    // Notifications of the type that name the stream.
    size_t countOf(const std::string& type, const std::string& stream) {
        size_t count = 0;
        for (const auto& n : receiver.ofType(type))
            count += n.rawData.find("\"stream_name\":\"" + stream + "\"") != std::string::npos;
        return count;
    }

    // Source checks every quarter second in [from, to] of the test's clock.
    static void checkSources(const std::shared_ptr<ConnectionSwitcher>& switcher, int64_t from, int64_t to) {
        for (int64_t now = from; now <= to; now += kQuarter)
            switcher->checkSources(now);
    }
    static constexpr int64_t kSecond = 1000000;
    static constexpr int64_t kQuarter = kSecond / 4;

    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    std::vector<std::shared_ptr<TestSource>> sources;
    std::shared_ptr<OutputSink> sink = std::make_shared<OutputSink>();
};

// Golden notifications of a playlist start: the queue of a new switcher,
// the queue emptied by play-next, the playlist, then video and audio.
TEST_F(ConnectionSwitcherTest, PlaylistSwitchNotifiesInOrder) {
    addCameras(2);
    auto switcher = makeSwitcher();
    switcher->playlistSwitch(playlistOf("p1", {liveItem("cam2", "cam2"), liveItem("cam1"), liveItem("cam2")}));
    const std::vector<std::string> expected = {
        "PlaylistQueueChange {\"switcher_name\":\"output0\",\"queue\":[]}",
        "PlaylistQueueChange {\"switcher_name\":\"output0\",\"queue\":[]}",
        "PlaylistSwitch {\"switcher_name\":\"output0\",\"playlist_name\":\"p1\"}",
        "StreamSwitchVideo {\"switcher_name\":\"output0\",\"stream_name\":\"cam2\",\"playlist_name\":\"p1\","
        "\"playlist_active_stream\":0}",
        "StreamSwitchAudio {\"switcher_name\":\"output0\",\"stream_name\":\"cam2\",\"master_audio\":false}",
    };
    EXPECT_EQ(notifications(7), expected);
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "p1");
    EXPECT_EQ(switcher->getPendingFlags(), 7u);
    EXPECT_TRUE(switcher->hasDataWatchdog());
}

// Video cuts over at the first key frame of the new source once the old
// source has finished its frame; the output keeps one SSRC, one unbroken
// sequence and rising timestamps, and sender reports follow the first
// message of each track.
TEST_F(ConnectionSwitcherTest, CutsAtKeyFrameWithContinuousOutput) {
    addCameras(2);
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");

    SwitcherPlaylistItem next = liveItem("cam2");
    switcher->automationSwitchStream("none", next); // refused: no automation placeholder
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    switcher->playlistSwitch(playlistOf("p2", {liveItem("cam2")}));
    ASSERT_NE(switcher->getPendingVideo(), nullptr);

    sources[1]->video(false, 5000);            // not a key frame: dropped
    sources[0]->videoPart(false, true, 97200); // cam1 starts a frame
    sources[1]->video(true, 8600);             // held back until cam1's frame ends
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    sources[1]->video(false, 12200);
    sources[0]->videoPart(false, false, 97200); // cam1 ends its frame
    sources[0]->video(false, 100800);           // cut over: nothing more from cam1
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    sources[1]->video(false, 15800);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
    EXPECT_EQ(switcher->getPendingFlags() & ConnectionSwitcher::pendingVideoFlag, 0u);
    for (uint32_t t = 19400; t < 19400 + 10 * 3600; t += 3600)
        sources[1]->video(false, t);

    const auto video = sink->ofKind(true);
    ASSERT_GE(video.size(), 16u);
    std::vector<uint32_t> inputSsrcs;
    for (size_t i = 0; i < video.size(); ++i) {
        const auto& m = *video[i].message;
        EXPECT_EQ(m.GetSsrc(), video[0].message->GetSsrc());
        EXPECT_EQ(m.GetPayloadType(), 96u);
        if (i > 0) {
            EXPECT_EQ(static_cast<uint16_t>(m.GetSequenceNumber() - video[i - 1].message->GetSequenceNumber()), 1) << i;
            EXPECT_GE(static_cast<int32_t>(m.GetTimestamp() - video[i - 1].message->GetTimestamp()), 0) << i;
        }
    }
    // cam1 sent 5 packets before the cut (one dropped: it came while cam2 waited).
    EXPECT_EQ(video[0].message->GetSsrc(), sources[0]->ssrc);
    EXPECT_FALSE(sink->ofKind(true, true).empty());

    // A client that links now gets the cached sender reports at once: the
    // video's, and the audio's too once the audio encoder has sent (a slow
    // machine may get that far).
    auto late = std::make_shared<OutputSink>();
    switcher->addLink(late, nullptr, true, true);
    std::size_t videoReports = 0;
    for (const auto& received : late->received) {
        EXPECT_TRUE(received.message->IsRtcp());
        if (received.message->IsRtcpVideo()) {
            ++videoReports;
            EXPECT_EQ(received.message->GetSsrc(), video[0].message->GetSsrc());
        }
    }
    EXPECT_EQ(videoReports, 1u);
    EXPECT_LE(late->received.size(), 2u);
}

// A pushed-audio format announced before the audio processing exists is
// applied when it starts.
TEST_F(ConnectionSwitcherTest, EarlyPushAudioFormatIsKept) {
    addCameras(1);
    auto early = makeSwitcher("early");
    auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
    info->container = 0;
    info->codec = 0;
    info->bitsPerChannel = 16;
    early->setPushAudioInfo(info);
    startOnCam1(early);
    ASSERT_NE(early->getAudioProcessing(), nullptr);
    EXPECT_NO_THROW(early->addPushAudioData(MessageContainer(std::string(960, '\0')), 1.0f, 1.0f));

    auto late = makeSwitcher("late");
    startOnCam1(late);
    EXPECT_THROW(late->addPushAudioData(MessageContainer(std::string(960, '\0')), 1.0f, 1.0f), RuntimeError);
}

// A second key frame of the pending source while the outgoing frame is
// unfinished restarts the held-back messages from that key frame.
TEST_F(ConnectionSwitcherTest, SecondKeyFrameRestartsTheHeldBackMessages) {
    addCameras(2);
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    switcher->playlistSwitch(playlistOf("p2", {liveItem("cam2")}));
    sources[0]->videoPart(false, true, 97200);
    sources[1]->video(true, 1000);
    sources[1]->video(false, 4600);
    sources[1]->video(true, 8200);
    const size_t before = sink->ofKind(true).size();
    sources[0]->videoPart(false, false, 97200);
    sources[1]->video(false, 11800);
    const auto video = sink->ofKind(true);
    // cam1's last part, then the second key frame and the frame after it.
    ASSERT_EQ(video.size(), before + 3);
    EXPECT_TRUE(video[before + 1].message->IsKeyFrame());
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
}

// Asking for the active stream while a cut is pending cancels the cut.
TEST_F(ConnectionSwitcherTest, RequestForActiveStreamCancelsPendingCut) {
    addCameras(2);
    // What feeds the stream itself, before any switcher.
    const size_t streamLinks = sources[1]->liveLinkCount();
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    switcher->playlistSwitch(playlistOf("p2", {liveItem("cam2")}));
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    switcher->playlistSwitch(playlistOf("p3", {liveItem("cam1")}));
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingFlags() & ConnectionSwitcher::pendingVideoFlag, 0u);
    sources[1]->video(true, 1000);
    sources[0]->video(false, 97200);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    // Released: cam2 no longer delivers to the switcher.
    EXPECT_EQ(sources[1]->liveLinkCount(), streamLinks);
    const auto lines = notifications(12);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "StreamSwitchVideo {\"switcher_name\":\"output0\",\"stream_name\":\"cam1\","
                            "\"playlist_name\":\"p3\",\"playlist_active_stream\":0}");
}

// Errors of each kind, with the compatibility descriptions.
TEST_F(ConnectionSwitcherTest, IncompatibleAndMissingSourcesReportErrors) {
    addCameras(1);
    addLive("small", sources[1], makeSdp(kSps720, "4d401f"));
    addLive("cd", sources[2], makeSdp(kSps1080, "4d4028", 96, 97, "44100", "1210"));
    auto switcher = makeSwitcher();
    startOnCam1(switcher);

    switcher->playlistSwitch(playlistOf("p2", {liveItem("small")}));
    switcher->playlistSwitch(playlistOf("p3", {liveItem("cam1", "cd")}));
    switcher->playlistSwitch(playlistOf("p4", {liveItem("ghost")}));
    SwitcherPlaylistItem recording;
    recording.video = SwitcherStream("/rec/a.rtp", RECORDING);
    switcher->playlistSwitch(playlistOf("p5", {recording}));

    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideoError", 3));
    ASSERT_TRUE(receiver.waitFor("StreamSwitchAudioError", 1));
    const auto video = receiver.ofType("StreamSwitchVideoError");
    EXPECT_EQ(video[0].rawData,
              "{\"info\":\"Video stream is incompatible with already started stream\","
              "\"old_stream\":{\"video\":{\"resolution\":\"1920x1088\",\"sample_rate\":\"90000\","
              "\"h264_profile\":\"main\",\"h264_profile_constraints\":\"64\",\"h264_level\":\"4.0\"}},"
              "\"new_stream\":{\"video\":{\"resolution\":\"1280x720\",\"sample_rate\":\"90000\","
              "\"h264_profile\":\"main\",\"h264_profile_constraints\":\"64\",\"h264_level\":\"3.1\"}},"
              "\"switcher_name\":\"output0\",\"stream_name\":\"small\",\"playlist_name\":\"p2\","
              "\"playlist_active_stream\":0}");
    EXPECT_EQ(video[1].rawData, "{\"info\":\"Stream is not available\",\"switcher_name\":\"output0\","
                                "\"stream_name\":\"ghost\",\"playlist_name\":\"p4\",\"playlist_active_stream\":0}");
    EXPECT_EQ(video[2].rawData, "{\"info\":\"Stream is not available\",\"switcher_name\":\"output0\","
                                "\"recording_file_path\":\"/rec/a.rtp\",\"playlist_name\":\"p5\","
                                "\"playlist_active_stream\":0}");
    EXPECT_EQ(receiver.ofType("StreamSwitchAudioError")[0].rawData,
              "{\"info\":\"Audio stream is incompatible with already started stream\","
              "\"old_stream\":{\"audio\":{\"sample_rate\":\"48000\",\"channel_count\":1}},"
              "\"new_stream\":{\"audio\":{\"sample_rate\":\"44100\",\"channel_count\":1}},"
              "\"switcher_name\":\"output0\",\"stream_name\":\"cd\",\"master_audio\":\"false\"}");
    // Nothing changed; the failed playlists did not become current.
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "p1");
}

// Item ends by time-out: repeat counts, the end of a PLAY_ALL playlist,
// the hand-over to a queued playlist and the restart of a looping one.
TEST_F(ConnectionSwitcherTest, RepeatCountsAndPlaylistEnds) {
    addCameras(2);
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    LogCapture logs;
    // Time-out 1 µs: every video message of the active source ends the item.
    switcher->playlistSwitch(playlistOf("p2", {liveItem("cam1", "", 1, 2), liveItem("cam2", "", 1, 1)}));
    uint32_t t = 200000;
    sources[0]->video(false, t += 3600);
    EXPECT_TRUE(logs.contains("Switcher - switch to the same stream: start count: 1"));
    EXPECT_EQ(switcher->getStartCount(), 2u);
    sources[0]->video(false, t += 3600);
    EXPECT_TRUE(logs.contains("Switcher - switch to the next stream"));
    EXPECT_EQ(switcher->getPlayPosition(), 1);
    sources[1]->video(true, 5000); // cut to cam2
    ASSERT_EQ(switcher->getActiveVideo()->name, "cam2");
    sources[1]->video(false, 8600); // ends cam2: the last item plays again
    EXPECT_TRUE(logs.contains("Switcher - stay on last playlist stream"));
    EXPECT_EQ(switcher->getPlayPosition(), 1);

    switcher->playlistQueuePush(playlistOf("q1", {liveItem("cam1")}, PLAY_ALL_LOOP));
    EXPECT_EQ(switcher->getPlaylistQueue().size(), 1u);
    sources[1]->video(false, 12200);
    EXPECT_TRUE(logs.contains("Switcher - switch to the next playlist"));
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "q1");
    EXPECT_TRUE(switcher->getPlaylistQueue().empty());

    switcher->playlistSwitch(playlistOf("loop", {liveItem("cam1", "", 1), liveItem("cam2", "", 1)}, PLAY_ALL_LOOP));
    switcher->playlistQueuePush(playlistOf("never", {liveItem("cam1")}));
    sources[0]->video(true, t += 3600); // cam1 was pending: it cuts in
    ASSERT_EQ(switcher->getActiveVideo()->name, "cam1");
    sources[0]->video(false, t += 3600); // and its item ends
    EXPECT_EQ(switcher->getPlayPosition(), 1);
    sources[1]->video(true, 20000);
    sources[1]->video(false, 23600);
    EXPECT_TRUE(logs.contains("Switcher - restart playlist"));
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "loop");
    EXPECT_EQ(switcher->getPlaylistQueue().size(), 1u);

    // Repeat 0: the item never ends and the count keeps rising.
    switcher->playlistSwitch(playlistOf("forever", {liveItem("cam2", "", 1, 0), liveItem("cam1")}));
    for (int i = 0; i < 3; ++i)
        sources[1]->video(false, 30000u + static_cast<uint32_t>(i) * 3600u);
    EXPECT_TRUE(logs.contains("Switcher - switch to the same stream: start count: 3"));
    EXPECT_EQ(switcher->getPlayPosition(), 0);
}

// A looping playlist whose items all fail stops after one round: here a
// secondary audio that does not fit the output fails every switch.
TEST_F(ConnectionSwitcherTest, LoopingPlaylistOfFailingItemsStopsAfterOneRound) {
    addCameras(2);
    addLive("cd", sources[2], makeSdp(kSps1080, "4d4028", 96, 97, "44100", "1210"));
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    switcher->playlistSwitch(playlistOf("loop", {liveItem("cam1", "", 1), liveItem("cam2", "", 1)}, PLAY_ALL_LOOP));
    switcher->setSecondaryAudio(std::make_shared<SwitcherStream>("cd", STREAM), 1.0f, 1.0f);
    LogCapture logs;
    sources[0]->video(false, 400000);
    EXPECT_TRUE(logs.contains("Switcher - no stream of playlist \"loop\" could be switched"));
    ASSERT_TRUE(receiver.waitFor("StreamSwitchAudioError", 3));
    // The check that follows does not try again the cameras the round has
    // just tried, however soon it comes.
    switcher->onSourceCheck();
    loop.runPasses(5);
    EXPECT_EQ(countOf("StreamSwitchAudioError"), 3u);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
}

// Queue operations and their notifications.
TEST_F(ConnectionSwitcherTest, QueuePushClearAndPlayNext) {
    addCameras(1);
    auto switcher = makeSwitcher("out \"q\"");
    switcher->playlistQueuePlayNext(); // empty: nothing
    EXPECT_FALSE(switcher->hasDataWatchdog());
    switcher->playlistQueuePush(playlistOf("a", {liveItem("cam1")}));
    switcher->playlistQueuePush(playlistOf("b", {liveItem("cam1")}));
    switcher->playlistQueueClear();
    switcher->playlistQueueClear(); // already empty: no notification
    switcher->playlistQueuePush(playlistOf("c", {liveItem("cam1")}));
    switcher->playlistQueuePlayNext();
    const std::vector<std::string> expected = {
        "PlaylistQueueChange {\"switcher_name\":\"out \\\"q\\\"\",\"queue\":[]}",
        "PlaylistQueueChange {\"switcher_name\":\"out \\\"q\\\"\",\"queue\":[\"a\"]}",
        "PlaylistQueueChange {\"switcher_name\":\"out \\\"q\\\"\",\"queue\":[\"a\",\"b\"]}",
        "PlaylistQueueChange {\"switcher_name\":\"out \\\"q\\\"\",\"queue\":[]}",
        "PlaylistQueueChange {\"switcher_name\":\"out \\\"q\\\"\",\"queue\":[\"c\"]}",
        "PlaylistQueueChange {\"switcher_name\":\"out \\\"q\\\"\",\"queue\":[]}",
        "PlaylistSwitch {\"switcher_name\":\"out \\\"q\\\"\",\"playlist_name\":\"c\"}",
    };
    auto lines = notifications(9);
    lines.resize(std::min(lines.size(), expected.size()));
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(switcher->hasDataWatchdog());
}

// Automation switches only the track its placeholder locked, by name.
TEST_F(ConnectionSwitcherTest, AutomationSwitchesOnlyLockedTracks) {
    addCameras(2);
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    SwitcherPlaylistItem placeholder;
    placeholder.video = SwitcherStream("tracker", AUTOMATION);
    switcher->playlistSwitch(playlistOf("auto", {placeholder}));
    LogCapture logs;
    switcher->automationSwitchStream("other", liveItem("cam2"));
    EXPECT_TRUE(
        logs.contains("Switcher - automation request, switch video stream is not allowed, automation_name: other"));
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    SwitcherPlaylistItem nested;
    nested.video = SwitcherStream("x", AUTOMATION);
    switcher->automationSwitchStream("tracker", nested);
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    switcher->automationSwitchStream("tracker", liveItem("cam2"));
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideo", 3));
    const auto videos = receiver.ofType("StreamSwitchVideo");
    EXPECT_EQ(videos[1].rawData, "{\"switcher_name\":\"output0\",\"automation_name\":\"tracker\","
                                 "\"playlist_name\":\"auto\",\"playlist_active_stream\":0}");
    EXPECT_EQ(videos[2].rawData, "{\"switcher_name\":\"output0\",\"stream_name\":\"cam2\","
                                 "\"playlist_name\":\"auto\",\"playlist_active_stream\":0}");
}

// Setting the master or the secondary audio is an audio switch, not an
// item's start: while an item with an automation video plays, the tracker
// may still switch the video after each of them.
TEST_F(ConnectionSwitcherTest, AudioSettingsLeaveTheAutomationLocks) {
    struct Case {
        const char* what;
        std::function<void(ConnectionSwitcher&)> set;
    };
    const Case cases[] = {
        {"master audio set",
         [](ConnectionSwitcher& s) { s.setMasterAudio(std::make_shared<SwitcherStream>("cam3", STREAM)); }},
        {"master audio removed",
         [](ConnectionSwitcher& s) {
             s.setMasterAudio(std::make_shared<SwitcherStream>("cam3", STREAM));
             s.setMasterAudio(nullptr);
         }},
        {"secondary audio set",
         [](ConnectionSwitcher& s) {
             s.setSecondaryAudio(std::make_shared<SwitcherStream>("cam3", STREAM), 1.0f, 1.0f);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        addCameras(3);
        auto switcher = makeSwitcher(c.what);
        startOnCam1(switcher);
        SwitcherPlaylistItem placeholder;
        placeholder.video = SwitcherStream("tracker", AUTOMATION);
        placeholder.audio = SwitcherStream("cam1", STREAM);
        switcher->playlistSwitch(playlistOf("auto", {placeholder}));
        c.set(*switcher);
        LogCapture logs;
        switcher->automationSwitchStream("tracker", liveItem("cam2"));
        EXPECT_FALSE(logs.contains("switch video stream is not allowed")) << logs.text();
        ASSERT_NE(switcher->getPendingVideo(), nullptr);
        EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
        ServerContext::instance().switchers.clear();
    }
}

// Master and secondary audio requests.
TEST_F(ConnectionSwitcherTest, MasterAndSecondaryAudio) {
    addCameras(3);
    auto switcher = makeSwitcher();
    switcher->setMasterAudio(std::make_shared<SwitcherStream>("cam3", STREAM)); // stored only
    EXPECT_EQ(switcher->getPendingAudio(), nullptr);
    switcher->playlistSwitch(playlistOf("p1", {liveItem("cam1", "cam2")}));
    ASSERT_NE(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio()->name, "cam3");

    // A secondary audio that is not there is left out, with one warning;
    // the switches go through.
    LogCapture logs;
    switcher->setSecondaryAudio(std::make_shared<SwitcherStream>("ghost", STREAM), 0.5f, 0.25f);
    EXPECT_EQ(switcher->getSecondaryAudioLevel(), 0.5f);
    EXPECT_EQ(switcher->getMasterAudioLevel(), 0.25f);
    switcher->setMasterAudio(nullptr);
    EXPECT_EQ(::countOf(logs.text(), "Switcher - secondary audio stream \"ghost\" is not available"), 1u);
    EXPECT_EQ(switcher->getPendingAudio()->name, "cam2");

    ASSERT_TRUE(receiver.waitFor("StreamSwitchAudio", 3));
    loop.runPasses(5);
    EXPECT_EQ(countOf("StreamSwitchAudioError"), 0u);
    const auto audio = receiver.ofType("StreamSwitchAudio");
    ASSERT_GE(audio.size(), 1u);
    EXPECT_EQ(audio[0].rawData, "{\"switcher_name\":\"output0\",\"stream_name\":\"cam3\",\"master_audio\":true}");
}

// A playlist starts at its first item that can be switched; one whose
// items all fail does not start, and the playlist before goes on.
TEST_F(ConnectionSwitcherTest, PlaylistStartsAtTheFirstItemThatCanBeSwitched) {
    addCameras(2);
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    switcher->playlistSwitch(playlistOf("p2", {liveItem("ghost", "ghost"), liveItem("cam2", "cam2")}, PLAY_ALL_LOOP));
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "p2");
    EXPECT_EQ(switcher->getPlayPosition(), 1);
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideo", 2));
    EXPECT_EQ(receiver.ofType("StreamSwitchVideo").back().rawData,
              "{\"switcher_name\":\"output0\",\"stream_name\":\"cam2\",\"playlist_name\":\"p2\","
              "\"playlist_active_stream\":1}");

    switcher->playlistSwitch(playlistOf("p3", {liveItem("ghost"), liveItem("phantom")}));
    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideoError", 3));
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "p2");
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
}

// The active video's stream goes: the playlist moves on at once. With no
// other item left, nothing changes (the data watchdog is left to act).
TEST_F(ConnectionSwitcherTest, LostVideoMovesThePlaylistOn) {
    addCameras(3);
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    switcher->playlistSwitch(
        playlistOf("loop", {liveItem("cam1", "cam1", 0), liveItem("cam2", "cam2", 0)}, PLAY_ALL_LOOP));
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    ServerContext::instance().liveConnections.erase("cam1");
    LogCapture logs;
    switcher->onSourceCheck();
    EXPECT_TRUE(logs.contains("Switcher - video stream \"cam1\" is lost: switch to the next stream"));
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
    EXPECT_EQ(switcher->getPlayPosition(), 1);
    // Told once: a second look changes nothing.
    switcher->onSourceCheck();
    EXPECT_EQ(::countOf(logs.text(), "is lost"), 1u);

    // Its audio, gone with it, does not hold the cut back.
    sources[1]->audio(48000);
    EXPECT_EQ(switcher->getActiveAudio()->name, "cam2");
    sources[1]->video(true, 90000);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
    EXPECT_TRUE(switcher->isReady());

    ServerContext::instance().liveConnections.erase("cam2");
    switcher->onSourceCheck();
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    EXPECT_FALSE(switcher->isClosing());
}

// A master audio that is missing leaves the item's own audio playing,
// warned of once over several switches; it is taken up again at the next
// switch after its stream is back, and its loss falls back again.
TEST_F(ConnectionSwitcherTest, MissingMasterAudioLeavesTheItemAudio) {
    addCameras(2);
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    switcher->playlistSwitch(playlistOf("p2", {liveItem("cam1", "cam1", 1), liveItem("cam2", "cam2", 1)}));
    sources[0]->video(false, 100000); // the first item ends: cam2 is pending
    LogCapture logs;
    switcher->setMasterAudio(std::make_shared<SwitcherStream>("cam3", STREAM));
    ASSERT_NE(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio()->name, "cam2");
    sources[1]->audio(48000);
    sources[1]->video(true, 90000);
    EXPECT_EQ(switcher->getActiveAudio()->name, "cam2");
    sources[1]->video(false, 93600); // the item ends, plays again: cam3 still missing
    EXPECT_EQ(::countOf(logs.text(), "Switcher - master audio stream \"cam3\" is not available: the item's own "
                                     "audio plays instead"),
              1u);
    EXPECT_EQ(countOf("StreamSwitchAudioError"), 0u);

    addLive("cam3", sources[2], makeSdp(kSps1080, "4d4028"));
    sources[1]->video(false, 97200);
    ASSERT_NE(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio()->name, "cam3");
    sources[2]->audio(48000);
    EXPECT_EQ(switcher->getActiveAudio()->name, "cam3");

    ServerContext::instance().liveConnections.erase("cam3");
    switcher->onSourceCheck();
    ASSERT_NE(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio()->name, "cam2");
    EXPECT_EQ(::countOf(logs.text(), "Switcher - master audio stream \"cam3\" is not available"), 2u);
    sources[1]->audio(49024);
    EXPECT_EQ(switcher->getActiveAudio()->name, "cam2");
    EXPECT_TRUE(switcher->isReady());
}

// The playlist's first camera is down while the output is built: its
// stream connects and never gets ready. It is waited for two seconds, then
// passed over like a lost one; the next camera plays. It rests: the
// playlist passes it by without a word or a notification until it sends
// again, then switches to it.
TEST_F(ConnectionSwitcherTest, FirstVideoThatNeverGetsReadyIsPassedOver) {
    addCameras(2);
    const int64_t start = switcherClock::steadyUs();
    auto cam3 = addConnecting("cam3", sources[2]);
    auto switcher = makeSwitcher();
    switcher->playlistSwitch(
        playlistOf("loop", {liveItem("cam3", "cam3", 1), liveItem("cam2", "cam2", 1)}, PLAY_ALL_LOOP));
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam3");
    LogCapture logs;
    checkSources(switcher, start, start + 2 * kSecond);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam3");
    checkSources(switcher, start + 2 * kSecond + kQuarter, start + 2 * kSecond + kQuarter);
    EXPECT_TRUE(logs.contains("Switcher - video stream \"cam3\" is lost: switch to the next stream"));
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
    sources[1]->video(true, 90000);
    sources[1]->audio(48000);
    sources[1]->video(false, 93600); // its item ends: cam3 is passed by, cam2 goes on
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
    EXPECT_EQ(switcher->getActiveAudio()->name, "cam2");
    EXPECT_TRUE(switcher->isReady());
    sources[1]->video(false, 97200);
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(::countOf(logs.text(), "is lost: switch to the next stream"), 1u);
    EXPECT_EQ(::countOf(logs.text(), "[ WARN"), 1u);

    // It gets ready and sends: the next item end switches to it.
    makeReady(cam3, sources[2]);
    sources[2]->video(false, 3600);
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    sources[1]->video(false, 100800);
    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, "cam3");
    ASSERT_TRUE(loop.runUntil([&] { return countOf("StreamSwitchVideo", "cam3") >= 2; }));
    loop.runPasses(5);
    EXPECT_EQ(countOf("StreamSwitchVideo", "cam3"), 2u); // the first try and the return
    EXPECT_EQ(countOf("StreamSwitchVideoError"), 0u);
}

// The master audio's camera is down while the output is built: after the
// wait the item's own audio plays, warned of once; the master audio is
// back as soon as its camera sends.
TEST_F(ConnectionSwitcherTest, MasterAudioThatNeverGetsReadyLeavesTheItemAudio) {
    addCameras(2);
    const int64_t start = switcherClock::steadyUs();
    auto cam3 = addConnecting("cam3", sources[2]);
    auto switcher = makeSwitcher();
    switcher->setMasterAudio(std::make_shared<SwitcherStream>("cam3", STREAM));
    switcher->playlistSwitch(playlistOf("p1", {liveItem("cam2", "cam2")}));
    ASSERT_NE(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio()->name, "cam3");
    LogCapture logs;
    checkSources(switcher, start, start + 2 * kSecond);
    EXPECT_EQ(switcher->getPendingAudio()->name, "cam3");
    checkSources(switcher, start + 2 * kSecond + kQuarter, start + 3 * kSecond);
    ASSERT_NE(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio()->name, "cam2");
    sources[1]->video(true, 90000);
    sources[1]->audio(48000);
    EXPECT_EQ(switcher->getActiveAudio()->name, "cam2");
    EXPECT_TRUE(switcher->isReady());
    EXPECT_EQ(::countOf(logs.text(), "Switcher - master audio stream \"cam3\" is not available: the item's own "
                                     "audio plays instead"),
              1u);

    makeReady(cam3, sources[2]);
    sources[2]->audio(48000);
    sources[2]->audio(49024);
    EXPECT_EQ(switcher->getActiveAudio()->name, "cam3");
}

// A secondary audio asked for while its stream still connects joins the
// mix once the stream is ready, without a warning; one that is not ready
// within the wait is warned of once, and joins when it is.
TEST_F(ConnectionSwitcherTest, SecondaryAudioJoinsWhenReady) {
    addCameras(2);
    auto cam3 = addConnecting("cam3", sources[2]);
    auto fourth = std::make_shared<TestSource>(0x4000u);
    auto cam4 = addConnecting("cam4", fourth);
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    LogCapture logs;
    int64_t start = switcherClock::steadyUs();
    switcher->setSecondaryAudio(std::make_shared<SwitcherStream>("cam3", STREAM), 1.0f, 1.0f);
    checkSources(switcher, start, start + kSecond);
    EXPECT_EQ(switcher->getPendingSecondaryAudio(), nullptr);
    makeReady(cam3, sources[2]);
    checkSources(switcher, start + kSecond + kQuarter, start + kSecond + kQuarter);
    ASSERT_NE(switcher->getPendingSecondaryAudio(), nullptr);
    sources[2]->audio(48000);
    ASSERT_NE(switcher->getActiveSecondaryAudio(), nullptr);
    EXPECT_EQ(switcher->getActiveSecondaryAudio()->name, "cam3");
    EXPECT_FALSE(logs.contains("not available"));

    start = switcherClock::steadyUs();
    switcher->setSecondaryAudio(std::make_shared<SwitcherStream>("cam4", STREAM), 1.0f, 1.0f);
    checkSources(switcher, start, start + 2 * kSecond);
    EXPECT_FALSE(logs.contains("not available"));
    checkSources(switcher, start + 2 * kSecond + kQuarter, start + 3 * kSecond);
    EXPECT_EQ(::countOf(logs.text(), "Switcher - secondary audio stream \"cam4\" is not available: it is left out "
                                     "of the mix"),
              1u);
    makeReady(cam4, fourth);
    checkSources(switcher, start + 3 * kSecond + kQuarter, start + 3 * kSecond + kQuarter);
    ASSERT_NE(switcher->getPendingSecondaryAudio(), nullptr);
    EXPECT_EQ(switcher->getPendingSecondaryAudio()->name, "cam4");
}

// The on-air camera leaves in the middle of a frame (a packet without the
// marker bit, then its stream is gone) while a cut to another camera
// waits: its frame is ended and the cut goes on at the new camera's key
// frame, whether that came before the loss (held back) or after it.
TEST_F(ConnectionSwitcherTest, CutOutlivesItsOldCamera) {
    for (const bool keyFrameFirst : {true, false}) {
        SCOPED_TRACE(keyFrameFirst ? "key frame held back before the loss" : "key frame after the loss");
        addCameras(2);
        auto switcher = makeSwitcher(keyFrameFirst ? "held" : "after");
        startOnCam1(switcher);
        sources[0]->videoPart(false, true, 97200);
        switcher->playlistSwitch(playlistOf("p2", {liveItem("cam2", "cam2")}));
        ASSERT_NE(switcher->getPendingVideo(), nullptr);
        if (keyFrameFirst) {
            sources[1]->video(true, 90000);
            EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
        }
        const size_t sent = sink->ofKind(true).size();
        ServerContext::instance().liveConnections.erase("cam1");
        LogCapture logs;
        switcher->checkSources(switcherClock::steadyUs());
        EXPECT_TRUE(logs.contains("Switcher - video stream \"cam1\" is lost while the cut to \"cam2\" waits"));
        // Its audio, gone with it, gives way to the new camera's.
        sources[1]->audio(48000);
        sources[1]->video(!keyFrameFirst, keyFrameFirst ? 93600 : 90000);
        EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
        const auto video = sink->ofKind(true);
        ASSERT_GT(video.size(), sent);
        EXPECT_TRUE(video[sent].message->IsKeyFrame());
        ServerContext::instance().switchers.clear();
    }
}

// Where nothing can follow a lost video, the log says so and nothing is
// switched at once; where something can, the playlist moves on. Where a
// camera of the playlist that could not play then comes back (it gets
// ready, or its stream is made again) and sends, it is taken.
TEST_F(ConnectionSwitcherTest, LostVideoWhereNothingCanFollow) {
    struct Case {
        const char* what;
        std::vector<SwitcherPlaylistItem> items;
        int playType;
        bool queued;
        bool follows;
        // The camera of the playlist that comes back and is taken (none:
        // empty).
        std::string comesBack;
        // The camera the waiting playlist takes at once (none: empty).
        std::string takenWhileWaiting = "";
    };
    const auto cam1 = liveItem("cam1");
    const auto cam2 = liveItem("cam2");
    // A camera that is not there: its item fails and is passed over too.
    const auto ghost = liveItem("ghost");
    const Case cases[] = {
        {"last item of PLAY_ALL", {cam1}, PLAY_ALL, false, false, ""},
        // An item that repeats without end, its camera lost, gives way to
        // the playlist's other camera, which can play.
        {"repeat 0", {liveItem("cam1", "", 0, 0), cam2}, PLAY_ALL_LOOP, false, true, ""},
        {"PLAY_ONE_RANDOM", {cam1}, PLAY_ONE_RANDOM, false, false, ""},
        {"a loop of one item", {cam1}, PLAY_ALL_LOOP, false, false, ""},
        {"a queued playlist", {cam1}, PLAY_ALL, true, true, ""},
        {"the next item", {cam1, cam2}, PLAY_ALL, false, true, ""},
        // The lost camera's other items go with it.
        {"the lost camera's next item, then another", {cam1, cam1, cam2}, PLAY_ALL, false, true, ""},
        {"a loop of the lost camera's items", {cam1, cam1, cam1}, PLAY_ALL_LOOP, false, false, ""},
        {"PLAY_ALL of the lost camera's items", {cam1, cam1}, PLAY_ALL, false, false, ""},
        {"the lost camera's items, then a queued playlist", {cam1, cam1}, PLAY_ALL, true, true, ""},
        {"the lost camera and a missing one, then another",
         {cam1, cam1, ghost, cam1, cam2},
         PLAY_ALL_LOOP,
         false,
         true,
         ""},
        // Only an item that can play now can follow; one that comes back is
        // taken once it sends.
        {"the next item's camera is not there", {cam1, ghost}, PLAY_ALL_LOOP, false, false, "ghost"},
        {"the next item's camera connects", {cam1, liveItem("cam3")}, PLAY_ALL, false, false, "cam3"},
        // The playlist's end: its earlier cameras are waited for too.
        {"an earlier item's camera connects, at the end of PLAY_ALL", {liveItem("cam3"), cam1}, PLAY_ALL, false,
         false, "cam3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        addCameras(2);
        auto cam3 = addConnecting("cam3", sources[2]);
        auto switcher = makeSwitcher(c.what);
        startOnCam1(switcher);
        auto playlist = playlistOf("p2", c.items, c.playType);
        switcher->playlistSwitch(playlist);
        if (c.queued)
            switcher->playlistQueuePush(playlistOf("next", {liveItem("cam2")}));
        ASSERT_EQ(switcher->getActiveVideo()->name, "cam1");
        ServerContext::instance().liveConnections.erase("cam1");
        LogCapture logs;
        const int64_t lostAt = switcherClock::steadyUs();
        switcher->checkSources(lostAt);
        EXPECT_EQ(logs.contains("Switcher - video stream \"cam1\" is lost: switch to the next stream"), c.follows);
        EXPECT_EQ(logs.contains("Switcher - video stream \"cam1\" is lost: no other stream of the playlist can follow"),
                  !c.follows);
        const auto& next = switcher->getPendingVideo();
        EXPECT_EQ(next ? next->name : "", c.follows ? "cam2" : c.takenWhileWaiting);
        EXPECT_FALSE(switcher->isClosing());
        if (!c.comesBack.empty()) {
            // Its stream gets ready (or is made again) and sends: the
            // playlist switches to it and cuts at its key frame.
            auto back = c.comesBack == "cam3" ? sources[2] : std::make_shared<TestSource>(0x7000u);
            if (c.comesBack == "cam3")
                makeReady(cam3, back);
            else
                addLive(c.comesBack, back, makeSdp(kSps1080, "4d4028"));
            switcher->checkSources(lostAt + kQuarter);
            back->video(false, 3600);
            switcher->checkSources(lostAt + 2 * kQuarter);
            const auto& pending = switcher->getPendingVideo();
            EXPECT_EQ(pending ? pending->name : "none", c.comesBack) << logs.text();
            back->video(true, 7200);
            EXPECT_EQ(switcher->getActiveVideo()->name, c.comesBack);
            switcher->checkData(lostAt + 2 * kQuarter);
            EXPECT_FALSE(switcher->isClosing());
        }
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// A looping playlist of cameras whose streams are not ready, switched to
// while another camera plays: each is warned of and reported once, then
// rests; the output stays on the camera that plays, and the playlist waits.
// When one of them sends, the playlist switches to it.
TEST_F(ConnectionSwitcherTest, LoopOfCamerasThatAreDownWaitsForThem) {
    addCameras(1);
    auto cam2 = addConnecting("cam2", sources[1]);
    addConnecting("cam3", sources[2]);
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    LogCapture logs;
    switcher->playlistSwitch(
        playlistOf("loop", {liveItem("cam2", "cam2", 1), liveItem("cam3", "cam3", 1)}, PLAY_ALL_LOOP));
    // The playlist on air plays on while the new one waits.
    ASSERT_NE(switcher->getCurrentPlaylist(), nullptr);
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "p1");
    for (int i = 0; i < 20; ++i) {
        sources[0]->video(false, 97200u + static_cast<uint32_t>(i) * 3600u);
        switcher->checkSources(switcherClock::steadyUs());
    }
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
    EXPECT_EQ(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(::countOf(logs.text(), "Switcher - video stream switch: stream \"cam2\" is not ready yet"), 1u);
    EXPECT_EQ(::countOf(logs.text(), "Switcher - video stream switch: stream \"cam3\" is not ready yet"), 1u);

    makeReady(cam2, sources[1]);
    sources[1]->video(true, 90000);
    ASSERT_NE(switcher->getActiveVideo(), nullptr);
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
    EXPECT_EQ(switcher->getCurrentPlaylist()->name, "loop");
    ASSERT_TRUE(receiver.waitFor("StreamSwitchVideo", 2));
    loop.runPasses(5);
    EXPECT_EQ(countOf("StreamSwitchVideoError"), 2u);
    EXPECT_EQ(countOf("StreamSwitchVideo", "cam2"), 1u);
    EXPECT_EQ(countOf("StreamSwitchVideo", "cam3"), 0u);
}

// Cameras down ahead of one that can play, their streams asked for all at
// once as the output is built: they are waited for side by side, so the
// playlist reaches the healthy camera at the first check after one wait,
// however many are down. The watchdog's first silence then counts from
// that camera, not from the playlist's start; when it sends nothing either,
// the output waits for its cameras as a playlist does, for the longest
// pause.
TEST_F(ConnectionSwitcherTest, CamerasDownAheadAreWaitedForSideBySide) {
    for (const int down : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(down) + " down ahead");
        const int64_t start = switcherClock::steadyUs();
        std::vector<std::shared_ptr<TestSource>> feeds;
        std::vector<SwitcherPlaylistItem> items;
        for (int i = 1; i <= down + 1; ++i) {
            const std::string name = "cam" + std::to_string(i);
            feeds.push_back(std::make_shared<TestSource>(0x1000u * static_cast<uint32_t>(i)));
            if (i <= down)
                addConnecting(name, feeds.back());
            else
                addLive(name, feeds.back(), makeSdp(kSps1080, "4d4028"));
            items.push_back(liveItem(name, name, 3 * kSecond));
        }
        const std::string healthy = "cam" + std::to_string(down + 1);
        auto switcher = makeSwitcher("down" + std::to_string(down));
        switcher->playlistSwitch(playlistOf("loop", items, PLAY_ALL_LOOP));
        int64_t reached = -1;
        for (int64_t now = start; now <= start + 8 * kSecond && reached < 0; now += kQuarter) {
            switcher->checkSources(now);
            if (switcher->getPendingVideo() && switcher->getPendingVideo()->name == healthy)
                reached = now - start;
        }
        EXPECT_EQ(reached, 2 * kSecond + kQuarter);
        // The healthy camera has the watchdog's whole silence limit for its
        // first key frame (the sources checked meanwhile, as their timer does).
        checkSources(switcher, start + reached + kQuarter, start + reached + SwitcherTimers::silenceLimitUs);
        switcher->checkData(start + reached + SwitcherTimers::silenceLimitUs);
        EXPECT_FALSE(switcher->isClosing());
        const int64_t longest = start + reached + SwitcherSourceWatch::longestPauseUs;
        checkSources(switcher, start + reached + SwitcherTimers::silenceLimitUs + kQuarter, longest);
        switcher->checkData(longest);
        EXPECT_FALSE(switcher->isClosing());
        switcher->checkSources(longest + kQuarter);
        switcher->checkData(longest + kQuarter);
        EXPECT_TRUE(switcher->isClosing());
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// The output's first cut to a camera slow to start (its connection, or its
// first key frame, outlasts the wait after which another camera would take
// its place), with nothing else to play: no loss, nothing warned of, and it
// plays once its key frame comes, whether the checks come on time or the
// loop is held up between them. A camera that has not started within a
// camera's start is warned of once, then, and still plays when it comes.
TEST_F(ConnectionSwitcherTest, FirstCutWaitsWithoutAWordForACameraSlowToStart) {
    const int64_t cameraStart = SwitcherSourceWatch::startWaitUs;
    // Checks further apart than this find the loop held up.
    const int64_t heldUp = SwitcherSourceWatch::lateCheckUs + kQuarter;
    struct Case {
        const char* what;
        int64_t checkEvery;
        // Its stream gets ready, and sends its first key frame, this long
        // after it was asked for.
        int64_t readyAfter;
        int64_t keyFrameAfter;
        bool warned;
    };
    const Case cases[] = {
        {"ready after 2.5 s, its key frame at 3 s", kQuarter, 2 * kSecond + 2 * kQuarter, 3 * kSecond, false},
        {"the same, the loop held up between checks", heldUp, 2 * kSecond + 2 * kQuarter, 3 * kSecond, false},
        {"ready after 1 s, its key frame at 3 s", kQuarter, kSecond, 3 * kSecond, false},
        {"its key frame just within a camera's start", kQuarter, cameraStart - kSecond, cameraStart - kQuarter,
         false},
        {"not started within a camera's start", kQuarter, cameraStart + 2 * kSecond, cameraStart + 3 * kSecond, true},
        {"the same, the loop held up between checks", heldUp, cameraStart + 2 * kSecond, cameraStart + 3 * kSecond,
         true},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t start = switcherClock::steadyUs();
        auto cam1 = addConnecting("cam1", sources[0]);
        auto switcher = makeSwitcher("slow" + std::to_string(++run));
        LogCapture logs;
        switcher->playlistSwitch(playlistOf("p", {liveItem("cam1", "cam1")}));
        ASSERT_NE(switcher->getPendingVideo(), nullptr);
        int64_t watchdogAt = start + SwitcherTimers::watchdogPeriodUs;
        bool ready = false;
        // When the first warning was logged (0: none).
        int64_t warnedAt = 0;
        for (int64_t now = start; now <= start + c.keyFrameAfter; now += c.checkEvery) {
            if (!ready && now >= start + c.readyAfter) {
                makeReady(cam1, sources[0]);
                ready = true;
            }
            switcher->checkSources(now);
            if (now >= watchdogAt) {
                switcher->checkData(now);
                watchdogAt += SwitcherTimers::watchdogPeriodUs;
            }
            if (warnedAt == 0 && logs.contains("[ WARN"))
                warnedAt = now;
        }
        const std::string waited = logs.text();
        if (c.warned) {
            // Once, at the first look after a camera's start, and not before.
            EXPECT_GT(warnedAt - start, cameraStart) << waited;
            EXPECT_LE(warnedAt - start, cameraStart + c.checkEvery) << waited;
            EXPECT_EQ(::countOf(waited, "Switcher - video stream \"cam1\" is lost") +
                          ::countOf(waited, "Switcher - video stream \"cam1\" that the cut waits for is"),
                      1u)
                << waited;
        } else {
            EXPECT_EQ(::countOf(waited, "[ WARN"), 0u) << waited;
        }
        ASSERT_TRUE(ready);
        ASSERT_NE(switcher->getPendingVideo(), nullptr);
        EXPECT_EQ(switcher->getPendingVideo()->name, "cam1");
        EXPECT_FALSE(switcher->isClosing());

        // Its key frame cuts in, and the output plays.
        sources[0]->video(true, 90000);
        sources[0]->audio(48000);
        sources[0]->video(false, 93600);
        ASSERT_NE(switcher->getActiveVideo(), nullptr);
        EXPECT_EQ(switcher->getActiveVideo()->name, "cam1");
        EXPECT_TRUE(switcher->isReady());
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// An item's own audio from another camera than its video never holds the
// picture back: while it is not ready, not there, or lost, the default
// audio plays with the picture, and it joins once its camera sends.
TEST_F(ConnectionSwitcherTest, AnItemsOwnAudioNeverHoldsItsPicture) {
    enum class Down { Connecting, NotThere, LostWhilePlaying };
    struct Case {
        const char* what;
        Down down;
        // The output already plays cam1 when the item is switched to.
        bool onAir;
    };
    const Case cases[] = {
        {"connecting at the output's start", Down::Connecting, false},
        {"not there at the output's start", Down::NotThere, false},
        {"connecting, switched to while another plays", Down::Connecting, true},
        {"not there, switched to while another plays", Down::NotThere, true},
        {"lost while it plays", Down::LostWhilePlaying, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        addCameras(2);
        std::shared_ptr<ConnectionLive> cam3;
        if (c.down == Down::Connecting)
            cam3 = addConnecting("cam3", sources[2]);
        else if (c.down == Down::LostWhilePlaying)
            cam3 = addLive("cam3", sources[2], makeSdp(kSps1080, "4d4028"));
        auto switcher = makeSwitcher(c.what);
        if (c.onAir)
            startOnCam1(switcher);
        LogCapture logs;
        switcher->playlistSwitch(playlistOf("p", {liveItem("cam2", "cam3")}));
        ASSERT_NE(switcher->getPendingVideo(), nullptr);
        EXPECT_EQ(switcher->getPendingVideo()->name, "cam2");
        if (c.down == Down::LostWhilePlaying) {
            sources[1]->video(true, 90000);
            sources[2]->audio(48000);
            EXPECT_EQ(switcher->getActiveAudio()->name, "cam3");
            ServerContext::instance().liveConnections.erase("cam3");
            switcher->onSourceCheck();
        }
        // The default audio (cam1) stands in, or goes on; the picture plays.
        const auto& standIn = switcher->getPendingAudio() ? switcher->getPendingAudio() : switcher->getActiveAudio();
        ASSERT_NE(standIn, nullptr);
        EXPECT_EQ(standIn->name, "cam1");
        sources[1]->video(c.down != Down::LostWhilePlaying, 93600);
        sources[0]->audio(49024);
        sources[1]->video(false, 97200);
        EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
        EXPECT_EQ(switcher->getActiveAudio()->name, "cam1");
        EXPECT_TRUE(switcher->isReady());
        EXPECT_EQ(::countOf(logs.text(), "audio stream \"cam3\""), 1u) << logs.text();

        // Its camera sends: it joins.
        if (c.down == Down::Connecting)
            makeReady(cam3, sources[2]);
        else
            cam3 = addLive("cam3", sources[2], makeSdp(kSps1080, "4d4028"));
        // A lost one is heard again once the check has linked its new stream.
        switcher->onSourceCheck();
        sources[2]->audio(50048);
        switcher->onSourceCheck();
        sources[2]->audio(51072);
        EXPECT_EQ(switcher->getActiveAudio()->name, "cam3");
        EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
        EXPECT_EQ(countOf("StreamSwitchAudioError"), 0u);
        ServerContext::instance().switchers.clear();
        ServerContext::instance().liveConnections.clear();
    }
}

// With the default audio's clip missing too, the picture's own camera
// gives the output its audio until the item's audio sends.
TEST_F(ConnectionSwitcherTest, WithoutADefaultAudioThePicturesCameraStandsIn) {
    addCameras(2);
    auto cam3 = addConnecting("cam3", sources[2]);
    auto switcher = std::make_shared<ConnectionSwitcher>("output0", SwitcherStream("clips/none.rtp", RECORDING));
    ServerContext::instance().switchers["output0"] = switcher;
    switcher->addLink(sink, nullptr, true, true);
    switcher->playlistSwitch(playlistOf("p", {liveItem("cam2", "cam3")}));
    ASSERT_NE(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio()->name, "cam2");
    sources[1]->video(true, 90000);
    sources[1]->audio(48000);
    EXPECT_TRUE(switcher->isReady());
    makeReady(cam3, sources[2]);
    switcher->onSourceCheck();
    sources[2]->audio(49024);
    sources[2]->audio(50048);
    EXPECT_EQ(switcher->getActiveAudio()->name, "cam3");
    EXPECT_EQ(switcher->getActiveVideo()->name, "cam2");
    loop.runPasses(5);
    EXPECT_EQ(countOf("StreamSwitchAudioError"), 0u);
}

// The data watchdog closes a switcher without output (one whose camera
// sends nothing, once the longest pause is over); the remove request closes
// it too, on a later pass of the loop. A source that stops does not.
TEST_F(ConnectionSwitcherTest, WatchdogAndStopCloseTheSwitcher) {
    addCameras(1);
    auto& switchers = ServerContext::instance().switchers;
    {
        auto switcher = makeSwitcher("idle");
        const int64_t start = switcherClock::steadyUs();
        switcher->playlistSwitch(playlistOf("p1", {liveItem("cam1")}));
        LogCapture logs;
        // Its first silence counts from the playlist's start.
        switcher->checkData(start + SwitcherTimers::silenceLimitUs);
        EXPECT_FALSE(switcher->isClosing());
        switcher->checkData(start + SwitcherSourceWatch::longestPauseUs);
        EXPECT_FALSE(switcher->isClosing());
        switcher->checkData(switcherClock::steadyUs() + SwitcherSourceWatch::longestPauseUs +
                            SwitcherTimers::watchdogPeriodUs);
        // It tells the time it waited: the longest pause and a watchdog's
        // period.
        EXPECT_TRUE(logs.contains("Switcher - no video data received for 65s. Both video and audio streams are "
                                  "mandatory: close switcher"))
            << logs.text();
        EXPECT_EQ(switchers.count("idle"), 1u);
    }
    loop.runPasses(3);
    EXPECT_EQ(switchers.count("idle"), 0u);

    auto running = makeSwitcher("running");
    startOnCam1(running);
    running->checkData(switcherClock::steadyUs() + SwitcherTimers::watchdogPeriodUs);
    loop.runPasses(3);
    EXPECT_EQ(switchers.count("running"), 0u);

    auto stopped = makeSwitcher("stopped");
    stopped->playlistSwitch(playlistOf("p1", {liveItem("cam1")}));
    sources[0]->notifyListeners(Stopped, "", nullptr);
    loop.runPasses(3);
    EXPECT_EQ(switchers.count("stopped"), 1u);
    stopped->sendEvent(Id(CommunicatorTypeHttpApi), Stopped, "", nullptr);
    EXPECT_EQ(switchers.count("stopped"), 1u);
    loop.runPasses(3);
    EXPECT_EQ(switchers.count("stopped"), 0u);
}

// A loop held up for seconds (a loaded machine) is no silence of the output:
// the watch has not judged the camera meanwhile, so the watchdog that comes
// with it does not close the switcher; the camera found lost after, the
// output waits for it as for any lost camera.
TEST_F(ConnectionSwitcherTest, AHeldUpLoopIsNoSilenceOfTheOutput) {
    addCameras(1);
    auto switcher = makeSwitcher();
    startOnCam1(switcher);
    LogCapture logs;
    const int64_t stopped = switcherClock::steadyUs();
    checkSources(switcher, stopped, stopped + kSecond);
    // Held up from here: the check's and the watchdog's turns come late.
    const int64_t resumed = stopped + SwitcherTimers::watchdogPeriodUs;
    switcher->checkSources(resumed);
    switcher->checkData(resumed);
    EXPECT_FALSE(switcher->isClosing()) << logs.text();
    checkSources(switcher, resumed, resumed + SwitcherTimers::watchdogPeriodUs);
    EXPECT_TRUE(logs.contains("Switcher - video stream \"cam1\" is lost")) << logs.text();
    switcher->checkData(resumed + SwitcherTimers::watchdogPeriodUs);
    EXPECT_FALSE(switcher->isClosing()) << logs.text();
}

// The output description: the head of the first source with control "*",
// video as streamid=0 with payload type 96, audio as streamid=1 with 97 and
// profile-level-id 2; the sources' own descriptions stay as they were.
TEST(ConnectionSwitcherSdp, OutputDescriptionIsBuiltOnCopies) {
    auto video = std::make_shared<RtspSessionInfo>();
    video->SetSdp(std::make_unique<Sdp>(makeSdp(kSps1080, "4d4028", 100, 101)));
    video->SetSession("s1");
    video->SetVideoSsrc("AAAA");
    auto audio = std::make_shared<RtspSessionInfo>();
    // A payload type that also appears in the configuration text.
    audio->SetSdp(std::make_unique<Sdp>(makeSdp(kSps1080, "4d4028", 11, 14, "48000", "1188")));
    audio->SetAudioSsrc("BBBB");
    const std::string videoText = video->GetSdp()->GetText();
    const std::string audioText = audio->GetSdp()->GetText();

    auto output = std::make_shared<RtspSessionInfo>();
    ConnectionSwitcher::buildOutputSdp(output, video, output);
    ConnectionSwitcher::buildOutputSdp(output, output, audio);
    ASSERT_TRUE(output->GetSdp());
    EXPECT_EQ(output->GetSdp()->GetText(),
              "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=camera\r\nt=0 0\r\na=control:*\r\n"
              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 packetization-mode=1;profile-level-id=4d4028;sprop-parameter-sets=" +
                  kSps1080 +
                  "\r\na=control:streamid=0\r\n"
                  "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
                  "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1188;sizelength=13;"
                  "indexlength=3;indexdeltalength=3\r\na=control:streamid=1\r\n");
    EXPECT_EQ(output->GetSession(), "s1");
    EXPECT_EQ(output->GetVideoSsrc(), "AAAA");
    EXPECT_EQ(output->GetAudioSsrc(), "BBBB");
    EXPECT_EQ(video->GetSdp()->GetText(), videoText);
    EXPECT_EQ(audio->GetSdp()->GetText(), audioText);
}

// Notification data with names that need escaping stay valid JSON; the
// slash of a path is kept.
TEST(SwitcherNotifications, DataObjects) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    auto playlist = std::make_shared<SwitcherPlaylist>();
    playlist->name = "p1";
    const std::vector<Case> cases = {
        {outStreamData("output0", "127.0.0.1:5000"), "{\"stream_name\":\"output0\", \"ip\":\"127.0.0.1:5000\"}"},
        {playlistSwitchData("a\"b\\c\n", "p"), "{\"switcher_name\":\"a\\\"b\\\\c\\n\",\"playlist_name\":\"p\"}"},
        {streamSwitchData("output0", SwitcherStream("/rec/x.rtp", RECORDING), playlist, 2, std::nullopt),
         "{\"switcher_name\":\"output0\",\"recording_file_path\":\"/rec/x.rtp\",\"playlist_name\":\"p1\","
         "\"playlist_active_stream\":2}"},
        {streamSwitchData("output0", SwitcherStream("cam1", STREAM), playlist, -1, std::nullopt),
         "{\"switcher_name\":\"output0\",\"stream_name\":\"cam1\"}"},
        {streamSwitchErrorData("\"info\":\"Stream is not ready yet\"", "output0", SwitcherStream("cam1", STREAM),
                               playlist, 1, true, std::nullopt),
         "{\"info\":\"Stream is not ready yet\",\"switcher_name\":\"output0\",\"stream_name\":\"cam1\","
         "\"master_audio\":\"true\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

} // namespace
