/*
 * Drives camera preset requests end to end against local HTTP servers and checks both what the
 * servers accepted and what was logged. The tests build stream settings as JSON, parse them with
 * readStreams and pass a pointer to the result into CameraControl, which sends the requests from
 * its own thread. The fixture's run helper waits for that thread before reading the captured
 * output, and accepted then asks the server for its list. That list grows for as long as a server
 * lives, so expected requests and counts are totals for the test so far.
 */
#include "output/cameraControl.h"

#include "output/networkScanner.h"
#include "packageFolder.h"
#include "runtime/http.h"
#include "runtime/logger.h"

#include "testSupport/discoveryFinding.h"
#include "testSupport/httpPeers.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A password that would move the request to another host if it reached the
// URL unencoded.
const std::string cameraUser = "ptz-op";
const std::string cameraPassword = "p@ss:w/rd?#1";

class Ptz : public ::testing::Test {
protected:
    // The HTTP client is set up once for the whole suite and not per test, so it outlives each
    // server and CameraControl that a test creates.
    static void SetUpTestSuite() { Http::init(); }
    static void TearDownTestSuite() { Http::cleanup(); }
    // Logger settings outlast a test: one test raises the level to Trace and another turns console
    // output off, so both are put back here for whichever test runs next.
    void TearDown() override {
        Logger::setLevel(Logger::Info);
        Logger::setConsoleOutput(true);
    }

    // The PTZ requests the camera accepted, as [query, scheme, user].
    static std::vector<std::vector<std::string>> accepted(const PythonHttpServer& camera) {
        const auto reply = Http::get(camera.url("/ptz-requests"), "", 10);
        rapidjson::Document list;
        list.Parse(reply->body.c_str());
        std::vector<std::vector<std::string>> result;
        // A reply that is not a JSON array becomes a single row holding the body, so a comparison
        // with the expected rows fails and shows what the server said.
        if (!list.IsArray())
            return {{"(no list: " + reply->body + ")"}};
        for (const auto& request : list.GetArray()) {
            std::vector<std::string> fields;
            // A null field, such as a missing user, turns into the text "(null)" and keeps its
            // position in the row.
            for (const auto& field : request.GetArray())
                fields.emplace_back(field.IsString() ? field.GetString() : "(null)");
            result.push_back(fields);
        }
        return result;
    }

    // Runs a PTZ operation and returns what it logged once the PTZ thread
    // has sent what it queued.
    static std::string run(CameraControl& cameras, const std::function<void()>& call) {
        Logger::setConsoleOutput(true);
        // The capture has to exist before the call, and its text may be read only after the wait:
        // failures are logged from the PTZ thread, so reading earlier could miss a line.
        StdoutCapture capture;
        call();
        EXPECT_TRUE(cameras.waitUntilIdle(std::chrono::seconds(30)));
        return capture.text();
    }

    // Returns one member without the enclosing braces; callers join members with commas and add
    // the braces. Values are pasted in without JSON escaping, so arguments must not contain quotes
    // or backslashes.
    static std::string streamJson(const std::string& name, const std::string& ip, int port, const std::string& auth,
                                  const std::string& query, const std::string& mdnsName = "") {
        return "\"" + name + R"(": {"ip": ")" + ip + R"(","port": )" + std::to_string(port) + R"(,"auth": ")" + auth +
               R"(","query": ")" + query + R"(","channel": "av","mdnsName": ")" + mdnsName + "\"}";
    }
};

// A PTZ camera that takes the connection and never answers (as one whose
// network is unplugged behind a switch): the kernel completes the
// handshake, nothing ever reads the request.
class SilentCamera {
public:
    // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. If
    // a step fails, port stays 0, which the test checks before using it, and the destructor still
    // closes a socket that was opened.
    SilentCamera() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    ~SilentCamera() {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would hold the same descriptor and close it a second time.
    SilentCamera(const SilentCamera&) = delete;
    SilentCamera& operator=(const SilentCamera&) = delete;

    int port = 0;

private:
    int fd = -1;
};

// Takes its argument by value, so the caller's list keeps its order. Applied to both sides of a
// comparison, it ignores arrival order but still notices missing, extra or repeated requests.
std::vector<std::vector<std::string>> sortedRequests(std::vector<std::vector<std::string>> requests) {
    std::sort(requests.begin(), requests.end());
    return requests;
}

} // namespace

TEST_F(Ptz, PresetsByNumberAndNameWithBasicAndDigest) {
    PythonHttpServer basic(cameraUser, cameraPassword, "basic");
    PythonHttpServer digest(cameraUser, cameraPassword, "digest");
    ASSERT_TRUE(basic.started()) << basic.standardError();
    ASSERT_TRUE(digest.started()) << digest.standardError();
    // The password itself contains a colon, so "ptz-op:p@ss:w/rd?#1" logs in only if it is split
    // at the first one.
    const std::string auth = cameraUser + ":" + cameraPassword;

    const auto scanner = discoveryFinding("AXIS-PTZ-Camera-00408C._axis-video._tcp.local;127.0.0.1;80");
    ASSERT_FALSE(scanner->getDeviceList().empty());

    CameraControl cameras([scanner](const std::string& mdnsName) { return scanner->getIp(mdnsName); });
    // The queries cover three cases: camera=2 among other parameters is carried over alone, an
    // empty "camera=" is carried over as it is, and a query without camera adds nothing to the
    // preset request.
    const auto streams = OutputConfiguration::readStreams("{" + streamJson("basicCam", "127.0.0.1", basic.listeningPort(), auth,
                                                 "resolution=640x480&camera=2&fps=5") +
                                "," + streamJson("digestCam", "127.0.0.1", digest.listeningPort(), auth, "camera=") + "," +
                                streamJson("plainCam", "127.0.0.1", digest.listeningPort(), auth, "fps=5") + "," +
                                // Only discovery knows where this one is.
                                streamJson("foundCam", "192.0.2.1", basic.listeningPort(), auth, "", "axis-ptz-camera") +
                                "}");
    ASSERT_EQ(streams.error(), "");
    // This points into streams, which therefore has to stay alive and unchanged while presets are
    // requested.
    const OutputConfiguration::Streams* configured = &streams.value();

    // One call at a time; two cameras' requests go out side by side, in
    // either order.
    std::string printed = run(cameras, [&] { cameras.gotoPresetNo(configured, "basicCam", 2); });
    printed += run(cameras, [&] {
        cameras.gotoPresetName(configured, "basicCam", "goal left");
        cameras.gotoPresetName(configured, "foundCam", "Tor/Süd & Nord?#");
    });
    EXPECT_EQ(printed, "");
    // Preset names arrive percent-encoded as UTF-8: the slash becomes %2F, ü its two bytes %C3%BC,
    // and & becomes %26. A bare & or # would cut the name short.
    const std::vector<std::vector<std::string>> basicExpected = {
        {"gotoserverpresetno=2&camera=2", "Basic", cameraUser},
        {"gotoserverpresetname=goal%20left&camera=2", "Basic", cameraUser},
        {"gotoserverpresetname=Tor%2FS%C3%BCd%20%26%20Nord%3F%23", "Basic", cameraUser},
    };
    EXPECT_EQ(sortedRequests(accepted(basic)), sortedRequests(basicExpected));

    printed = run(cameras, [&] { cameras.gotoPresetNo(configured, "digestCam", 3); });
    printed += run(cameras, [&] {
        cameras.gotoPresetName(configured, "digestCam", "home");
        cameras.gotoPresetNo(configured, "plainCam", 1);
    });
    EXPECT_EQ(printed, "");
    const std::vector<std::vector<std::string>> digestExpected = {
        {"gotoserverpresetno=3&camera=", "Digest", cameraUser},
        {"gotoserverpresetname=home&camera=", "Digest", cameraUser},
        {"gotoserverpresetno=1", "Digest", cameraUser},
    };
    // digestCam and plainCam share this server, so its list holds the requests of both.
    EXPECT_EQ(sortedRequests(accepted(digest)), sortedRequests(digestExpected));
}

TEST_F(Ptz, FailuresAreLoggedWithoutCredentials) {
    PythonHttpServer camera(cameraUser, cameraPassword, "digest");
    ASSERT_TRUE(camera.started()) << camera.standardError();
    const int port = camera.listeningPort();
    const std::string target = "127.0.0.1:" + std::to_string(port) + "/axis-cgi/com/ptz.cgi?";

    // The discovery the output asks; none at first.
    std::shared_ptr<NetworkScanner> discovery;
    // The lambda captures by reference so that a case can swap the discovery later. The pointer is
    // declared before cameras and so is destroyed after it, which keeps the reference valid for
    // the PTZ thread.
    CameraControl cameras([&discovery](const std::string& mdnsName) {
        return discovery ? discovery->getIp(mdnsName) : std::string();
    });
    const auto streams = OutputConfiguration::readStreams("{" + streamJson("cam", "127.0.0.1", port, cameraUser + ":" + cameraPassword,
                                                 "camera=1") +
                                "," + streamJson("wrongPassword", "127.0.0.1", port, cameraUser + ":guess", "") +
                                "," + streamJson("lost", "192.0.2.1", port, "", "", "axis-nowhere") + "}");
    ASSERT_EQ(streams.error(), "");
    const OutputConfiguration::Streams* configured = &streams.value();
    // This discovery knows only axis-other, so a lookup of axis-nowhere fails even though a
    // scanner is present.
    const auto otherCamera = discoveryFinding("axis-other._axis-video._tcp.local;127.0.0.1;80");

    struct Case {
        std::string name;
        std::function<void()> call;
        std::string logged; // the whole output, "" for none
        // A running total, since the cases share one server: the cases must stay in this order. A
        // 404 still counts because its credentials were accepted, giving 1 and then 2; the refused
        // login and the requests that are never sent leave it at 2.
        std::size_t acceptedAfter;
    };
    const std::vector<Case> cases = {
        {"unknown preset (404)", [&] { cameras.gotoPresetNo(configured, "cam", 7); },
         "[ Warning ] PTZ control: request failed: http://" + target + "gotoserverpresetno=7&camera=1", 1},
        {"unknown preset name (404)", [&] { cameras.gotoPresetName(configured, "cam", "nowhere special"); },
         "[ Warning ] PTZ control: request failed: http://" + target +
             "gotoserverpresetname=nowhere%20special&camera=1",
         2},
        {"refused credentials (401)", [&] { cameras.gotoPresetNo(configured, "wrongPassword", 1); },
         "[ Warning ] PTZ control: request failed: http://" + target + "gotoserverpresetno=1", 2},
        {"stream not configured", [&] { cameras.gotoPresetNo(configured, "unknown", 1); }, "", 2},
        {"mDNS name and no discovery", [&] { cameras.gotoPresetNo(configured, "lost", 1); },
         "[ Warning ] PTZ control: cannot find IP for axis-nowhere", 2},
        {"mDNS name discovery does not know",
         [&] {
             discovery = otherCamera;
             cameras.gotoPresetNo(configured, "lost", 1);
             discovery.reset();
         },
         "[ Warning ] PTZ control: cannot find IP for axis-nowhere", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string printed = run(cameras, c.call);
        if (c.logged.empty()) {
            EXPECT_EQ(printed, "");
        } else {
            // The expected text may have something before it on its line, so it is searched for;
            // the newline count then rules out any second message.
            EXPECT_NE(printed.find(c.logged + "\n"), std::string::npos) << printed;
            EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        }
        EXPECT_EQ(accepted(camera).size(), c.acceptedAfter);
    }

    // Not even the client's trace lines carry the credentials.
    Logger::setLevel(Logger::Trace);
    const std::string traced = run(cameras, [&] {
        cameras.gotoPresetNo(configured, "cam", 9);
        cameras.gotoPresetNo(configured, "wrongPassword", 9);
    });
    // Shows that the failures were captured at all; with empty output the searches for secrets
    // below would pass without proving anything.
    EXPECT_NE(traced.find("PTZ control: request failed"), std::string::npos) << traced;
    // The list holds the right password, the wrong one, and "p%40ss", the start of the right one
    // once its @ is percent-encoded.
    for (const std::string& secret : {cameraPassword, std::string("guess"), std::string("p%40ss")})
        EXPECT_EQ(traced.find(secret), std::string::npos) << secret << " in " << traced;
}

// A camera that never answers holds up no other camera's preset: each switch
// to the answering camera moves it within a second, while the silent one's
// requests wait out their time-out one after the other. Ending the PTZ
// control waits for the requests in flight together, within one time-out.
TEST_F(Ptz, ASilentCameraDelaysNoOtherCamera) {
    SilentCamera silent;
    ASSERT_NE(silent.port, 0);
    PythonHttpServer answering(cameraUser, cameraPassword, "basic");
    ASSERT_TRUE(answering.started()) << answering.standardError();
    const std::string auth = cameraUser + ":" + cameraPassword;
    // Both unplugged entries lead to the same silent listener but are separate streams, which lets
    // the end of the test have two unanswered requests at once.
    const auto streams = OutputConfiguration::readStreams(
        "{" + streamJson("unplugged", "127.0.0.1", silent.port, auth, "") + "," +
        streamJson("unplugged2", "127.0.0.1", silent.port, auth, "") + "," +
        streamJson("stage", "127.0.0.1", answering.listeningPort(), auth, "") + "}");
    ASSERT_EQ(streams.error(), "");
    const OutputConfiguration::Streams* configured = &streams.value();

    // Held by pointer so that the test can destroy it at a chosen moment and time the destructor.
    auto cameras = std::make_unique<CameraControl>();
    // Neighbouring presets differ, so the previous round's request cannot pass for the current
    // one. Presets 1 and 2 come back later and must be sent again.
    const std::vector<int> presets = {1, 2, 3, 1, 2};
    for (std::size_t round = 0; round < presets.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The cut to the silent camera moves it; then the cut to the stage.
        cameras->gotoPresetNo(configured, "unplugged", presets[round]);
        // The clock starts once the silent camera's call has returned, so the time measured covers
        // the stage camera's request and the polling for it.
        const auto switched = std::chrono::steady_clock::now();
        cameras->gotoPresetNo(configured, "stage", presets[round]);
        const std::string expected = "gotoserverpresetno=" + std::to_string(presets[round]);
        ASSERT_TRUE(waitFor(
            [&] {
                const auto requests = accepted(answering);
                // Both conditions are needed: in round 3 preset 1 is expected again, and only a
                // count of 4 tells it from the request of round 0.
                return requests.size() == round + 1 && requests.back().front() == expected;
            },
            std::chrono::seconds(30)));
        const auto took = std::chrono::steady_clock::now() - switched;
        EXPECT_LT(took, std::chrono::seconds(1))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    // Both silent cameras have a request in flight: the shutdown waits for
    // them together.
    cameras->gotoPresetNo(configured, "unplugged2", 1);
    const auto ending = std::chrono::steady_clock::now();
    // Requests that time out during the shutdown would otherwise print their warnings into the
    // test output; TearDown turns the console back on.
    Logger::setConsoleOutput(false);
    cameras.reset();
    const auto took = std::chrono::steady_clock::now() - ending;
    EXPECT_LT(took, std::chrono::seconds(9))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}
