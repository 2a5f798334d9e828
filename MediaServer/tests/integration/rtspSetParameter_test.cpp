// A GStreamer player of the real kestrova_ms sends SET_PARAMETER while it
// plays: the server answers it and the stream goes on.
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/testCamera.h"

#include <gtest/gtest.h>

#include <string>

TEST(RtspSetParameter, GStreamerPlayerGetsItsAnswerAndKeepsPlaying) {
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    MediaServerProcess server;
    ASSERT_TRUE(server.start());
    // The alias added next refers to the stream by its name "cam", so the stream is registered
    // first.
    ASSERT_EQ(server
                  .post("/api/stream/add",
                        "{\"rtsp_url\":\"" + camera.url() + "\",\"stream_name\":\"cam\",\"keep_alive\":false}")
                  .status,
              200);
    ASSERT_EQ(server
                  .post("/api/alias/add_live",
                        "{\"alias_name\":\"live\",\"stream_name\":\"cam\",\"timeout\":0,\"buffer\":false}")
                  .status,
              200);

    // The script is given 40 seconds and runProcess a limit of 60, which leaves 20 seconds for
    // starting the player and ending it. A run that goes past the limit fails on `finished` before
    // its exit status is looked at.
    const ProcessResult played =
        runProcess({"/usr/bin/python3", std::string(KESTROVA_TEST_TOOLS_DIR) + "/rtspSetParameter.py",
                    "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/live", "--seconds", "40"},
                   std::chrono::seconds(60));
    ASSERT_TRUE(played.finished);
    EXPECT_EQ(played.exitStatus, 0) << played.standardOutput << played.standardError << server.output();
    // The exit status alone would not show what the server replied, so the script's printed text
    // must also hold the 200 answer and an AFTER entry.
    EXPECT_NE(played.standardOutput.find("rtsp-code=(int)200"), std::string::npos) << played.standardOutput;
    EXPECT_NE(played.standardOutput.find("AFTER "), std::string::npos) << played.standardOutput;
    EXPECT_TRUE(server.stop()) << server.output();
}
