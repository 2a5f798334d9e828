// Cameras given by a name whose name server never answers, against the real
// program and the real PTZ sender: the project's test name server stands in
// front of them through a resolv.conf of their own, in a private mount
// namespace. Its look-up outlasts every request's time-out, so each request
// must end by its own time-out, its owner's stop must not wait for it, and a
// camera given by address must not wait behind it.
#include "output/cameraControl.h"
#include "runtime/http.h"

#include "testSupport/curlClient.h"
#include "testSupport/httpPeers.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/privateMounts.h"
#include "testSupport/tempDir.h"
#include "testSupport/testNameServer.h"
#include "testSupport/unansweredAddress.h"
#include "testSupport/secondsOf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 2 x 15 s: longer than any time-out of the program (PTZ 5 s, proxy 10 s).
const std::string kLongLookUp = "timeout:15 attempts:2";
const std::string kDeadName = "cam2.example";
constexpr auto kPtzTimeout = 5s;
constexpr auto kProxyTimeout = 10s;
// A request for a camera by address on loopback, on a busy machine.
constexpr auto kPromptAnswer = 2s;

class CameraNameLookup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!names.startOnPort53())
            GTEST_SKIP() << "port 53 cannot be bound here (not root)";
        names.setAnswering(TestNameServer::Answering::Never);
        resolvConf = writeResolvConf(dir.path(), names.nameserverEntry(), kLongLookUp);
    }

    TestNameServer names;
    TempDir dir{"kestrova_lookup"};
    std::string resolvConf;
};

struct Timed {
    CurlReply reply;
    double seconds = 0;
};

Timed timedRequest(const std::vector<std::string>& arguments) {
    const auto start = Clock::now();
    Timed timed;
    timed.reply = curlRequest(arguments);
    timed.seconds = secondsOf(Clock::now() - start);
    return timed;
}

} // namespace

// kestrova in front of the name server: a proxied request for the camera
// given by the name and one for a camera whose address takes no connection
// (as many as the proxy has slots), and one for a camera by address sent
// meanwhile. The address's answer comes at once; the other two answer with
// an error within their time-out plus 1 s. Then SIGTERM while another request
// for the name waits for its look-up: kestrova ends promptly.
TEST_F(CameraNameLookup, ProxiedRequestsKeepTheirTimeOutAndTheStopWaitsForNone) {
    const std::vector<std::string> wrapper = withResolvConf(resolvConf, {});
    if (wrapper.empty())
        GTEST_SKIP() << "no private mount namespace here";
    PythonHttpServer camera;
    ASSERT_TRUE(camera.started()) << camera.standardError();
    const std::string cameraPort = camera.url("").substr(camera.url("").rfind(':') + 1);

    KestrovaSetup setup;
    ASSERT_TRUE(setup.startKestrova(wrapper));
    const std::string api = "http://127.0.0.1:" + std::to_string(setup.webPort());
    ASSERT_TRUE(waitFor([&] { return curlRequest({api + "/api_check.cgi"}).httpStatus == 200; }, 60s)) << setup.log();

    const auto byName = [&] {
        return timedRequest({"-H", "x-target-camera-ip: " + kDeadName, "-H", "x-target-camera-port: 80", "-H",
                             "x-target-camera-path: /echo", api + "/proxy.cgi"});
    };
    // Beside it, a camera whose address takes no connection: neither holds
    // one of the proxy's two slots while it waits.
    UnansweredAddress unplugged;
    ASSERT_TRUE(unplugged.valid());
    std::vector<std::future<Timed>> named;
    named.push_back(std::async(std::launch::async, byName));
    named.push_back(std::async(std::launch::async, [&] {
        return timedRequest({"-H", "x-target-camera-ip: 127.0.0.1", "-H",
                             "x-target-camera-port: " + std::to_string(unplugged.port()), "-H",
                             "x-target-camera-path: /echo", api + "/proxy.cgi"});
    }));
    // Both are waiting for the name by now.
    ASSERT_TRUE(waitFor([&] { return names.questionsSeenFor(kDeadName) > 0; }, 10s));
    std::this_thread::sleep_for(300ms);
    const Timed byAddress =
        timedRequest({"-H", "x-target-camera-ip: 127.0.0.1", "-H", "x-target-camera-port: " + cameraPort, "-H",
                      "x-target-camera-path: /echo", api + "/proxy.cgi"});
    EXPECT_EQ(byAddress.reply.httpStatus, 200) << byAddress.reply.body << byAddress.reply.error;
    EXPECT_LT(byAddress.seconds, secondsOf(kPromptAnswer));
    for (auto& request : named) {
        const Timed answer = request.get();
        EXPECT_GE(answer.reply.httpStatus, 500) << answer.reply.headers << answer.reply.error;
        EXPECT_LT(answer.seconds, secondsOf(kProxyTimeout + 1s));
        std::printf("proxied request for a camera that does not answer: status %d after %.2f s\n",
                    answer.reply.httpStatus, answer.seconds);
    }
    std::printf("proxied request by address meanwhile: %.2f s\n", byAddress.seconds);

    // The stop, while a request waits for its look-up.
    const int asked = names.questionsSeenFor(kDeadName);
    auto waiting = std::async(std::launch::async, byName);
    ASSERT_TRUE(waitFor([&] { return names.questionsSeenFor(kDeadName) > asked; }, 10s));
    const auto stopAt = Clock::now();
    EXPECT_EQ(setup.stopKestrova(SIGTERM, 60s), 0) << setup.log();
    const double stopSeconds = secondsOf(Clock::now() - stopAt);
    std::printf("stop with a look-up running: %.2f s\n", stopSeconds);
    EXPECT_LT(stopSeconds, 5.0) << setup.log();
    waiting.get();
}

// PTZ requests of the real sender, in a child process whose resolv.conf
// names the server: a preset for the camera given by the name fails within
// its time-out plus 1 s, one for a camera by address sent meanwhile goes
// through at once, and the queue's end does not wait for a look-up.
TEST_F(CameraNameLookup, PtzRequestsKeepTheirTimeOutAndTheQueuesEndWaitsForNone) {
    PythonHttpServer camera("ptz-op", "secret", "basic");
    ASSERT_TRUE(camera.started()) << camera.standardError();
    const int cameraPort = std::stoi(camera.url("").substr(camera.url("").rfind(':') + 1));
    const std::string accepted = camera.url("/ptz-requests");
    const std::string conf = resolvConf;
    // Names in the hosts file and DNS only: no other name service of this
    // machine is asked, and the name's question must reach the test's server.
    const std::string nsswitch = dir.path() + "/nsswitch.conf";
    writeTextFile(nsswitch, "passwd: files\ngroup: files\nhosts: files dns\n");
    const std::optional<std::string> outcome = runWithPrivateMounts([&]() -> std::string {
        if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return "skip: cannot mount resolv.conf";
        if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
            return "skip: cannot mount nsswitch.conf";
        std::ostringstream out;
        Http::init();
        OutputConfiguration::Streams streams;
        OutputConfiguration::LiveStream named;
        named.name = "cam2";
        named.ip = kDeadName;
        named.port = 80;
        streams["cam2"] = named;
        OutputConfiguration::LiveStream addressed;
        addressed.name = "cam1";
        addressed.ip = "127.0.0.1";
        addressed.port = cameraPort;
        addressed.auth = "ptz-op:secret";
        streams["cam1"] = addressed;
        {
            CameraControl cameras;
            const auto start = Clock::now();
            cameras.gotoPresetNo(&streams, "cam2", 1);
            std::this_thread::sleep_for(300ms);
            const auto sent = Clock::now();
            cameras.gotoPresetNo(&streams, "cam1", 2);
            bool through = false;
            while (!through && Clock::now() - sent < 10s) {
                through = Http::get(accepted, "", 5)->body.find("gotoserverpresetno=2") != std::string::npos;
                if (!through)
                    std::this_thread::sleep_for(20ms);
            }
            out << "address " << (through ? secondsOf(Clock::now() - sent) : -1.0) << "\n";
            const bool idle = cameras.waitUntilIdle(30s);
            out << "name " << (idle ? secondsOf(Clock::now() - start) : -1.0) << "\n";
        }
        // The end of the queue while a request waits for its look-up.
        auto ending = std::make_unique<CameraControl>();
        ending->gotoPresetNo(&streams, "cam2", 3);
        std::this_thread::sleep_for(500ms);
        const auto stopAt = Clock::now();
        ending.reset();
        out << "end " << secondsOf(Clock::now() - stopAt) << "\n";
        Http::cleanup();
        return out.str();
    });
    if (!outcome)
        GTEST_SKIP() << "no private mount namespace here";
    if (outcome->rfind("skip:", 0) == 0)
        GTEST_SKIP() << *outcome;
    std::printf("%s", outcome->c_str());
    std::istringstream lines(*outcome);
    std::map<std::string, double> seconds;
    for (std::string key; lines >> key;)
        lines >> seconds[key];
    ASSERT_EQ(seconds.size(), 3u) << *outcome;
    EXPECT_GE(seconds["address"], 0) << *outcome;
    EXPECT_LT(seconds["address"], secondsOf(kPromptAnswer));
    EXPECT_GE(seconds["name"], 0) << *outcome;
    EXPECT_LT(seconds["name"], secondsOf(kPtzTimeout + 1s));
    EXPECT_LT(seconds["end"], 1.5);
    // The presets for the named camera were looked up, not passed over.
    EXPECT_GT(names.questionsSeenFor(kDeadName), 0) << *outcome;
}
