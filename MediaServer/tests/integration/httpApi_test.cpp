// The control API of the real kestrova_ms binary, driven with curl.
#include "testSupport/childProcess.h"
#include "testSupport/freePort.h"
#include "testSupport/tempDir.h"
#include "testSupport/apiEnvelope.h"

#include <gtest/gtest.h>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <regex>
#include <string>
#include <vector>

namespace {

// The path is fixed when the test is compiled, so these tests drive the binary of that same build
// configuration.
const std::string kServerBinary = KESTROVA_MS_BINARY;

// A status of 0 means that no HTTP code was obtained: it is the default, and curl's own "000" for
// a missing response also parses to 0.
struct ApiReply {
    int status = 0;
    std::string body;
};

// A test that never starts the server member skips the shutdown checks, because TearDown looks
// only at a process that is still running.
class HttpApiServerTest : public testing::Test {
protected:
    void TearDown() override {
        if (server.running()) {
            // The server has to handle SIGTERM and leave with status 0; being killed by the signal
            // would fail the exitedNormally check.
            server.sendSignal(SIGTERM);
            EXPECT_TRUE(server.waitForExit());
            EXPECT_TRUE(server.exitedNormally());
            EXPECT_EQ(server.exitStatus(), 0) << server.standardOutput();
        }
    }

    // The extra text goes in just before the closing brace, so it must bring its own leading
    // comma, as in ,"io_read_thread_count":0. The values are not escaped. Each call picks a new
    // RTSP port.
    std::string config(const std::string& apiAddress, int apiPort, const std::string& extra = "") {
        return R"({"RTSP_address":"127.0.0.1","RTSP_port":)" + std::to_string(findFreeTcpPort()) +
               R"(,"API_address":")" + apiAddress + R"(","API_port":)" + std::to_string(apiPort) +
               R"(,"API_username":"kvr","API_pass":"kelo","notification_url":"")" + extra + "}";
    }

    // Callers still wait for the "Server successfully started" line before the first request,
    // since a request sent earlier could find no listener.
    bool start(const std::string& configText) {
        return server.start({kServerBinary, dir.file("ms.pid"), dir.writeFile("config.json", configText)});
    }

    ApiReply curl(const std::string& path, std::vector<std::string> options = {}) {
        // Without -f curl exits with 0 on a 401 or 400 too, so the exit status checked below tells
        // only whether the transfer worked. The -w format puts the code on a line of its own after
        // the body.
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
        argv.insert(argv.end(), options.begin(), options.end());
        // The request goes to the fixture's apiPort, so the configuration must have been made with
        // the same port.
        argv.push_back("http://127.0.0.1:" + std::to_string(apiPort) + path);
        ProcessResult result = runProcess(argv);
        ApiReply reply;
        EXPECT_TRUE(result.finished && result.exitStatus == 0) << path << ": " << result.standardError;
        // The last newline is the one from -w, as the body may hold others: "OK\n\n200" gives the
        // body "OK\n" and the status 200.
        const size_t split = result.standardOutput.rfind('\n');
        if (split == std::string::npos)
            return reply;
        reply.body = result.standardOutput.substr(0, split);
        reply.status = std::atoi(result.standardOutput.c_str() + split + 1);
        return reply;
    }

    TempDir dir{"httpApiServer"};
    // Declared after dir and so destroyed before it: the directory with the configuration outlives
    // the process object.
    ChildProcess server;
    int apiPort = findFreeTcpPort();
};

TEST_F(HttpApiServerTest, ServesTheSmallRoutesWithAuthorization) {
    ASSERT_TRUE(start(config("127.0.0.1", apiPort, R"(,"io_read_thread_count":0)")));
    ASSERT_TRUE(server.waitForOutput("Server successfully started")) << server.standardOutput();

    EXPECT_EQ(curl("/api/version").body, apiEnvelope(200, "2.24.3"));
    EXPECT_EQ(curl("/api/check").body, apiEnvelope(200, "OK"));
    // The exact comparison relies on the thread count of 0 above, which leaves queue_list empty.
    EXPECT_EQ(curl("/api/status").body,
              "{\"status\": 200, \"message\": {\"recording_thread_pool\":{\"limiter_count\":0,\"queue_list\":[]}}}\n");

    ApiReply refused = curl("/api/clear_all");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, apiEnvelope(401, "Unauthorized"));
    EXPECT_EQ(curl("/api/clear_all", {"-u", "kvr:wrong"}).status, 401);
    ApiReply cleared = curl("/api/clear_all", {"-u", "kvr:kelo"});
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, apiEnvelope(200, "OK"));

    ApiReply unknown = curl("/api/unknown", {"-u", "kvr:kelo"});
    EXPECT_EQ(unknown.status, 400);
    // The slashes come back escaped, as \/ in the JSON text.
    EXPECT_EQ(unknown.body, apiEnvelope(400, "Method not found: \\/api\\/unknown"));

    ApiReply metrics = curl("/api/metrics", {"-u", "kvr:kelo"});
    EXPECT_EQ(metrics.status, 200);
    // regex_match has to cover the whole body, so a metric added, missing or moved fails the test.
    EXPECT_TRUE(std::regex_match(metrics.body, std::regex("ms_event_loop_duration_seconds [0-9]+\\.[0-9]{6}\n"
                                                          "ms_http_requests_per_second [0-9]+\n"
                                                          "ms_live_connection_count 0\n"
                                                          "ms_recording_connections_count 0\n"
                                                          "ms_switcher_connections_count 0\n")))
        << metrics.body;
}

TEST_F(HttpApiServerTest, StatusShowsTheThreadPoolOfTheServer) {
    ASSERT_TRUE(start(config("127.0.0.1", apiPort, R"(,"io_read_thread_count":2)")));
    ASSERT_TRUE(server.waitForOutput("Server successfully started")) << server.standardOutput();
    ApiReply status = curl("/api/status");
    EXPECT_EQ(status.status, 200);
    // rfind from position 0 can match only at the start, which makes this a prefix check; the
    // queue list after it is left open.
    EXPECT_EQ(status.body.rfind("{\"status\": 200, \"message\": {\"recording_thread_pool\":{\"limiter_count\":0,", 0),
              0u)
        << status.body;
}

TEST_F(HttpApiServerTest, StartFailsOnBadAddressOrBusyPort) {
    struct Case {
        std::string address;
        bool occupyPort;
        std::string error;
    };
    // The host name fails while the address is parsed, before any bind; the numeric address passes
    // that step and fails on the occupied port.
    for (const Case& c : std::vector<Case>{{"localhost", false, "Http API Server - get socket address error"},
                                           {"127.0.0.1", true, "Http API Server - bind socket error"}}) {
        // The test holds the listening socket itself: a port picked free and
        // bound later could be taken by another test in between.
        int occupant = -1;
        int port = apiPort;
        if (c.occupyPort) {
            occupant = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(occupant, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            // The port is still 0 here, so the kernel picks a free one, and getsockname below
            // reads which.
            ASSERT_EQ(::bind(occupant, reinterpret_cast<sockaddr*>(&address), length), 0);
            ASSERT_EQ(::listen(occupant, 4), 0);
            ASSERT_EQ(::getsockname(occupant, reinterpret_cast<sockaddr*>(&address), &length), 0);
            port = ntohs(address.sin_port);
        }
        // The process should end by itself, so it is run to completion and the fixture's server
        // stays unused.
        ProcessResult result = runProcess({kServerBinary, "", dir.writeFile("second.json", config(c.address, port))});
        // Closed ahead of the assertion below, which may leave the test early.
        if (occupant >= 0)
            ::close(occupant);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitStatus, 1) << c.address;
        EXPECT_NE(result.standardOutput.find(c.error), std::string::npos) << result.standardOutput;
        EXPECT_EQ(result.standardOutput.find("Server successfully started"), std::string::npos);
    }
}

} // namespace
