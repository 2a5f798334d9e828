// Recording sources of the switcher while the server reads recording files
// on its thread pool ("io_read_async" on, the media server's own default):
// each is checked the moment it is asked for, so it is read at once and is
// available, and the setting is left as it was.
#include "switcher/connectionSwitcher.h"

#include "recording/recordingPublisher.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/testEventLoop.h"
#include "unit/recording/recordingPlaybackFixture.h"
#include "unit/switcher/switcherTestSupport.h"
#include "utils/threadPool.h"
#include "utils/url.h"
#include "websocket/wsNotificationManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace switchertest;
using playbackTest::PrefixScope;
using playbackTest::Recordings;

class SwitcherRecordingPoolTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Recordings::instance().error().empty()) << Recordings::instance().error();
        ASSERT_GE(Recordings::instance().files().size(), 3u);
        auto& context = ServerContext::instance();
        savedAsync = context.config.io_read_async;
        context.config.io_read_async = true;
        context.threadPool = std::make_shared<ThreadPool>(1, 64);
        ASSERT_TRUE(receiver.start());
        context.notificationManager = std::make_shared<WsNotificationManager>(Url(receiver.url()));
        switcher = std::make_shared<ConnectionSwitcher>("output0", SwitcherStream());
        context.switchers["output0"] = switcher;
        switcher->addLink(sink, nullptr, true, true);
    }

    void TearDown() override {
        auto& context = ServerContext::instance();
        switcher.reset();
        context.switchers.clear();
        context.notificationManager.reset();
        loop.runPasses(3);
        context.threadPool.reset();
        context.config.io_read_async = savedAsync;
    }

    const std::string& file(size_t index) const { return Recordings::instance().files()[index].path; }

    PrefixScope prefix;
    bool savedAsync = false;
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    std::shared_ptr<ConnectionSwitcher> switcher;
    std::shared_ptr<OutputSink> sink = std::make_shared<OutputSink>();
};

// A recording item with a recording as master and one as secondary audio:
// all three are taken and the output plays.
TEST_F(SwitcherRecordingPoolTest, RecordingSourcesAreAvailable) {
    switcher->setMasterAudio(std::make_shared<SwitcherStream>(file(2), RECORDING));
    switcher->setSecondaryAudio(std::make_shared<SwitcherStream>(file(1), RECORDING), 0.5f, 1.0f);
    SwitcherPlaylistItem item;
    item.video = SwitcherStream(file(0), RECORDING);
    item.audio = item.video;
    auto playlist = std::make_shared<SwitcherPlaylist>();
    playlist->name = "p1";
    playlist->items = {item};
    switcher->playlistSwitch(playlist);

    ASSERT_NE(switcher->getPendingVideo(), nullptr);
    EXPECT_EQ(switcher->getPendingVideo()->name, file(0));
    ASSERT_NE(switcher->getPendingAudio(), nullptr);
    EXPECT_EQ(switcher->getPendingAudio()->name, file(2));
    EXPECT_TRUE(ServerContext::instance().config.io_read_async);

    ASSERT_TRUE(loop.runUntil([&] {
        const auto& secondary = switcher->getActiveSecondaryAudio();
        return secondary && secondary->name == file(1) && sink->ofKind(true).size() >= 25 &&
               !sink->ofKind(false).empty();
    }));
    EXPECT_EQ(switcher->getActiveVideo()->name, file(0));
    EXPECT_EQ(switcher->getActiveAudio()->name, file(2));
    EXPECT_TRUE(receiver.ofType("StreamSwitchVideoError").empty());
    EXPECT_TRUE(receiver.ofType("StreamSwitchAudioError").empty());
}

} // namespace
