// The output stays on the air while one of its cameras is down, and takes
// the camera up again once it is back: the media server's switcher leaves
// the lost camera's turns out, the worker adds its stream again, and the
// looping default playlist cuts to it.
#include "testSupport/outputWorkerFixture.h"

#include <csignal>

namespace {

using namespace outputWorker;

class OutputFailoverTest : public OutputWorkerFixture {};

// cam1 of the default playlist (cam1, cam2; one-second items) is killed:
// the switcher is never closed and made again (no new playlist start), the
// player decodes on, and within 30 s of the camera's return the playlist
// cuts to it again.
TEST_F(OutputFailoverTest, KilledCameraLeavesTheRotationAndComesBack) {
    TestCamera& first = addCamera();
    addCamera();
    makeOutput();
    ASSERT_TRUE(until([&] {
        return built({"cam1", "cam2"}, kTokens) && started({"cam1", "cam2"});
    })) << server.output();
    OutputPlayer player(aliasUrl("local_token"));
    ASSERT_TRUE(player.started);
    ASSERT_TRUE(until([&] { return player.frames() >= 50 && notifications("StreamSwitchVideo", "cam1").size() >= 2; }));

    const std::size_t playlistStarts = receiver.ofType("PlaylistSwitch").size();
    const int port = first.port();
    ASSERT_EQ(kill(first.processId(), SIGKILL), 0);
    first.stop();
    ASSERT_TRUE(until([&] { return !notifications("InStreamStop", "cam1").empty(); })) << server.output();
    // Five seconds of pictures while it is away: the turns of cam1 go by.
    const std::size_t framesAway = player.frames();
    EXPECT_TRUE(until([&] { return player.frames() >= framesAway + 125; }, 30s)) << player.frames() - framesAway;
    EXPECT_EQ(switchers(), std::vector<std::string>{"output0"});
    EXPECT_EQ(receiver.ofType("PlaylistSwitch").size(), playlistStarts);

    ASSERT_TRUE(first.start(port)) << first.errorOutput();
    const auto back = std::chrono::steady_clock::now();
    const std::size_t switchesBefore = notifications("StreamSwitchVideo", "cam1").size();
    EXPECT_TRUE(until([&] { return notifications("StreamSwitchVideo", "cam1").size() > switchesBefore; }, 30s))
        << server.output();
    std::printf("killed camera: back in the rotation %.1f s after its return\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
    const std::size_t framesBack = player.frames();
    EXPECT_TRUE(until([&] { return player.frames() >= framesBack + 25; }));
    EXPECT_EQ(receiver.ofType("PlaylistSwitch").size(), playlistStarts);
    EXPECT_EQ(player.stop(), "");
}

} // namespace
