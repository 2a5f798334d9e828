// The restore route inside the process, served by the test's loop to curl:
// two restores at once answer independently, and a restore still running
// when the API goes is ended before the server is freed.
#include "http/httpApi.h"
#include "recording/recorder.h"
#include "rtsp/sdp.h"
#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"
#include "testSupport/testEventLoop.h"
#include "unit/recording/recordingTestStream.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace rectest;

namespace {

class RestoreApi : public ::testing::Test {
protected:
    void SetUp() override {
        savedPrefix = ServerContext::instance().config.recordings_prefix;
        ServerContext::instance().config.recordings_prefix = dir.path();
        // Many batches: the restore runs over many passes of the loop.
        auto session = std::make_shared<RtspSessionInfo>();
        session->SetSdp(std::make_unique<Sdp>(kAvSdp));
        MipLevel level;
        level.recordingFilePath = "in.rtp";
        level.firstSegmentDuration = 3600;
        level.segmentDuration = 3600;
        auto recorder = std::make_shared<Recorder>("source", std::vector<MipLevel>{level}, 0, Recorder::kNoStartTime, 0,
                                                   0, session);
        Parser parser;
        for (const auto& packet : makeStream(10.0, 25, 25))
            recorder->receiveInterleavedMessage(parser.next(packet), nullptr);
        recorder.reset();

        api = std::make_unique<HttpApi>("127.0.0.1", 0, "kvr", "kelo");
        ASSERT_TRUE(api->init());
    }
    void TearDown() override {
        api.reset();
        ServerContext::instance().config.recordings_prefix = savedPrefix;
    }

    void startRestore(ChildProcess& curl, const std::string& destination) {
        ASSERT_TRUE(
            curl.start({"/usr/bin/curl", "-sS", "--max-time", "20", "-u", "kvr:kelo", "--data-binary",
                        "{\"recording_file_path\":\"in.rtp\",\"destination_file_path\":\"" + destination + "\"}",
                        "http://127.0.0.1:" + std::to_string(api->getBoundPort()) + "/api/recording/restore"}));
    }

    TestEventLoop loop;
    TempDir dir{"kestrova_restoreapi"};
    std::string savedPrefix;
    std::unique_ptr<HttpApi> api;
};

} // namespace

TEST_F(RestoreApi, TwoRestoresAtOnceAnswerIndependently) {
    ChildProcess first, second;
    startRestore(first, "one.rtp");
    startRestore(second, "two.rtp");
    // Usually both are pending at once; on a loaded machine the first may
    // finish before the second curl connects, which must not fail the test.
    ASSERT_TRUE(loop.runUntil([&] {
        first.waitForExit(std::chrono::milliseconds(1));
        second.waitForExit(std::chrono::milliseconds(1));
        return !first.running() && !second.running();
    }));
    EXPECT_EQ(api->getPendingRestoreCount(), 0u);
    EXPECT_EQ(first.standardOutput().rfind("{\"status\": 200, \"message\": {\"recording_file_path\":\"one.rtp\",", 0),
              0u)
        << first.standardOutput();
    EXPECT_EQ(second.standardOutput().rfind("{\"status\": 200, \"message\": {\"recording_file_path\":\"two.rtp\",", 0),
              0u)
        << second.standardOutput();
}

TEST_F(RestoreApi, RunningRestoreIsAnsweredWhenTheApiGoes) {
    ChildProcess curl;
    startRestore(curl, "out.rtp");
    ASSERT_TRUE(loop.runUntil([&] { return api->getPendingRestoreCount() == 1; }));
    api.reset();
    loop.runPasses(3);
    // The reply is made before the server frees the connection, which may
    // close before it is written: curl ends either way, nothing dangles.
    ASSERT_TRUE(curl.waitForExit());
    const std::string output = curl.standardOutput();
    EXPECT_TRUE(output.empty() || output == "{\"status\": 404, \"message\": \"Recording info not found\"}") << output;
}
