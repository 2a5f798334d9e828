#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

class TempDir;

// What the test camera serves.
struct TestCameraOptions {
    std::string path = "/axis-media/media.amp";
    int width = 320;
    int height = 240;
    int fps = 25;
    int gop = 25;                 // frames from one key frame to the next
    std::string profile = "main"; // "baseline", "main" or "high"
    int bitrateKbps = 512;
    std::string pattern = "ball"; // a videotestsrc pattern: "snow" fills the bitrate
    bool audio = true;
    int audioRate = 48000;
    int audioChannels = 1;
    int tone = 440; // Hz of the audio's sine
    std::string auth = "none"; // "none", "basic" or "digest"
    std::string user = "user";
    std::string password = "password";
    bool verbose = false;     // one "REQUEST <method> <url>" line per request
    int bframes = 0;          // B-frames between reference frames: RTP timestamps go back within a group
    bool refuseRenew = false; // key-frame requests get "451 Parameter Not Understood"
    bool sayKeyFrames = false; // one "KEY-FRAME" line per key frame sent
    bool videoValve = false;   // stopMedia stops and resumes the video only
    bool warmUp = false;       // runs its media once before it listens: its first client is served as a running camera's
};

// The RTSP test camera (tools/testCamera.py on GStreamer's RTSP server) as
// a child process on 127.0.0.1. It serves H.264 + AAC at one path, plain or
// tunnelled in HTTP on the same port, and answers SET_PARAMETER
// "Renew-Stream: yes" with 200 and a key frame (or, told to, with 451). Its output goes to files, so
// a test that never reads it cannot stall it. Stopped when destroyed.
class TestCamera {
public:
    explicit TestCamera(TestCameraOptions options = {});
    ~TestCamera();
    TestCamera(const TestCamera&) = delete;
    TestCamera& operator=(const TestCamera&) = delete;

    // Starts the camera and waits until it listens. Port 0 takes a free
    // port that no other test and no outgoing connection is given while
    // this process lives (see findFreeTcpPort), so that a camera restarted
    // after stop() can ask for its old port again. false when it did not
    // come up (see errorOutput()).
    bool start(int port = 0);
    // SIGTERM, then SIGKILL when it has not ended after 5 seconds.
    void stop();
    bool isRunning();

    int port() const { return listenPort; }
    // The camera's process, for tests that pause it (SIGSTOP/SIGCONT).
    pid_t processId() const { return pid; }
    const TestCameraOptions& options() const { return settings; }

    // scheme://127.0.0.1:<port><path>, with the URL-encoded user and
    // password when withCredentials is set.
    std::string url(bool withCredentials = false, const std::string& scheme = "rtsp") const;

    // Stops the media of every session (with videoValve, its video only),
    // the sessions still answered, or lets it flow again; false when the
    // camera did not confirm it.
    bool stopMedia(bool stop);

    // Standard output and error of the current (or last) run.
    std::string output() const;
    std::string errorOutput() const;
    // Waits until the standard output holds `needle` `count` times.
    bool waitForOutput(const std::string& needle, int count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    bool startAt(int port);
    bool reap(bool block);

    TestCameraOptions settings;
    std::unique_ptr<TempDir> dir;
    pid_t pid = -1;
    int listenPort = 0;
    int run = 0;
};
