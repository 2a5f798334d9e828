/*
 * Checks raw video at three levels: RawFrameFile on its own, the camera_frame stream calls, and a
 * complete TrackerController. Files come either from filler bytes, where only the size matters, or
 * from ffmpeg, where the picture does. The last two levels learn their file from an environment
 * variable, which therefore has to be set before the stream or the tracker is created. The fixture
 * resets the frame hooks around each test and supplies the temporary folder the files live in.
 */
#include "testSupport/cameraFrameTestHooks.h"
#include "frames/cameraFrames.h"
#include "frames/frameSource.h"
#include "frames/rawFrameFile.h"
#include "frames/syntheticScene.h"
#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"
#include "tracker/trackerController.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// The stand-in frame service: raw frame files made by ffmpeg, the choice of a
// channel's source, and a tracker running on such a file.
namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 180;
// One full-size brightness plane plus two colour planes of a quarter size each: 320 * 180 * 3 / 2
// = 86400 bytes.
constexpr size_t kYuvFrameBytes = kWidth * kHeight * 3 / 2;

// Raw YUV 4:2:0 frames of a white box crossing a grey picture left to right
// in 6 s at 25 fps, still for the last 2 s.
std::string makeCrossingFile(const TempDir& dir) {
    const std::string path = dir.file("crossing.yuv");
    ChildProcess ffmpeg;
    // The box's left edge goes from x = 10 to 10 + 5.6 * 50 = 290, so its 14 pixels stay inside
    // the 320 wide picture. The white source has no duration of its own; shortest=1 ends the
    // output with the 8 s background.
    EXPECT_TRUE(ffmpeg.start({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "color=c=0x3c3c3c:s=320x180:r=25:d=8", "-f", "lavfi", "-i",
                              "color=c=white:s=14x36:r=25", "-filter_complex",
                              "[0][1]overlay=x='10+min(t\\,5.6)*50':y=72:shortest=1", "-f", "rawvideo", "-pix_fmt",
                              "yuv420p", "-y", path}));
    EXPECT_TRUE(ffmpeg.waitForExit(std::chrono::seconds(120)));
    // Read only after the wait above, since there is no exit status before the process ends. These
    // are EXPECT checks because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(ffmpeg.exitedNormally() && ffmpeg.exitStatus() == 0) << ffmpeg.standardError();
    return path;
}

// Sets a variable for the length of a scope. The end of the scope removes it and does not bring
// back an earlier value.
struct ScopedEnvironment {
    ScopedEnvironment(const char* name, const std::string& value) : name(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnvironment() { unsetenv(name); }
    // Only the pointer is kept, so the name must outlive this object; the destructor still needs
    // it.
    const char* name;
};

// Resetting both before and after keeps a test independent of hook settings left by others, even
// when it fails half way.
class CameraFramesTest : public ::testing::Test {
protected:
    void SetUp() override { CameraFrameTestHooks::reset(); }
    void TearDown() override { CameraFrameTestHooks::reset(); }
    TempDir dir{"kestrova_frames"};
};

} // namespace

TEST_F(CameraFramesTest, RawFilesMustHoldWholeFramesOfTheStreamSize) {
    struct Case {
        const char* what;
        size_t bytes;
        uint32_t width, height;
        bool opens;
    };
    // A file opens only if it holds one or more whole frames of the requested size. The last two
    // cases keep a valid file of 172800 bytes and vary the request, so the refusal comes from the
    // dimensions.
    const Case cases[] = {
        {"two frames", 2 * kYuvFrameBytes, kWidth, kHeight, true},
        {"empty", 0, kWidth, kHeight, false},
        {"a byte more", kYuvFrameBytes + 1, kWidth, kHeight, false},
        {"half a frame", kYuvFrameBytes / 2, kWidth, kHeight, false},
        {"odd width asked", 2 * kYuvFrameBytes, kWidth + 1, kHeight, false},
        {"zero height asked", 2 * kYuvFrameBytes, kWidth, 0, false},
    };
    for (const Case& c : cases) {
        const std::string path = dir.writeFile("frames.yuv", std::string(c.bytes, '\x10'));
        RawFrameFile file(path);
        std::string error;
        EXPECT_EQ(file.open(c.width, c.height, 25, error), c.opens) << c.what;
        // The error text must be set exactly when opening fails; it is declared inside the loop so
        // that no message carries over from the previous case.
        EXPECT_EQ(error.empty(), c.opens) << c.what << ": " << error;
    }
    std::string error;
    RawFrameFile missing(dir.file("missing.yuv"));
    EXPECT_FALSE(missing.open(kWidth, kHeight, 25, error));
    EXPECT_NE(error.find("missing.yuv"), std::string::npos) << error;
    RawFrameFile folder(dir.path());
    EXPECT_FALSE(folder.open(kWidth, kHeight, 25, error));
}

TEST_F(CameraFramesTest, AnFfmpegFileIsServedFrameByFrameInALoop) {
    const std::string path = makeCrossingFile(dir);
    const std::string bytes = readWholeFile(path);
    // 8 s at 25 fps give 200 frames. This is an ASSERT because the substr calls below rely on that
    // length.
    ASSERT_EQ(bytes.size(), 200 * kYuvFrameBytes);
    RawFrameFile file(path);
    std::string error;
    ASSERT_TRUE(file.open(kWidth, kHeight, 25, error)) << error;
    EXPECT_EQ(file.frameCount(), 200u);
    std::vector<uint8_t> frame(kYuvFrameBytes);
    // The first frame, one in the middle and one past the end: index 205 wraps to 205 % 200 = 5.
    for (uint64_t index : {uint64_t{0}, uint64_t{137}, uint64_t{200 + 5}}) {
        ASSERT_TRUE(file.render(index, frame.data(), error)) << error;
        EXPECT_EQ(std::string(frame.begin(), frame.end()), bytes.substr((index % 200) * kYuvFrameBytes, kYuvFrameBytes))
            << index;
    }
}

TEST_F(CameraFramesTest, ChoiceOfTheSource) {
    std::string error;
    EXPECT_TRUE(FrameSourceChoice::fromText("scene:sweep", error));
    EXPECT_TRUE(FrameSourceChoice::fromText("scene:still", error));
    EXPECT_FALSE(FrameSourceChoice::fromText("scene:nothing", error));
    EXPECT_EQ(error, "unknown scene \"nothing\"");
    EXPECT_FALSE(FrameSourceChoice::fromText("file:", error));
    // A path with the "file:" prefix and a bare absolute path must both give a RawFrameFile.
    // Choosing does not open the file; a missing one shows up only when a stream is made.
    EXPECT_TRUE(dynamic_cast<RawFrameFile*>(FrameSourceChoice::fromText("file:/x.yuv", error).get()));
    EXPECT_TRUE(dynamic_cast<RawFrameFile*>(FrameSourceChoice::fromText("/x.yuv", error).get()));

    // Through the service: a stream of a channel whose file is missing
    // cannot be made, and says why.
    ScopedEnvironment variable(FrameSourceChoice::kVariable, "file:" + dir.file("none.yuv"));
    CameraFrameMap* settings = camera_frame_map_new();
    camera_frame_map_set_uint32(settings, "format", kCameraFrameFormatYuv420);
    camera_frame_map_set_uint32(settings, "channel", 60);
    camera_frame_map_set_uint32(settings, "width", kWidth);
    camera_frame_map_set_uint32(settings, "height", kHeight);
    camera_frame_map_set_uint32(settings, "framerate", 25);
    // GLib expects a null error pointer going in. g_clear_error frees the error and sets the
    // pointer back to null, which lets the second call reuse it.
    GError* gerror = nullptr;
    EXPECT_EQ(camera_frame_stream_new(settings, &gerror), nullptr);
    ASSERT_NE(gerror, nullptr);
    EXPECT_NE(std::string(gerror->message).find("none.yuv"), std::string::npos) << gerror->message;
    g_clear_error(&gerror);
    // Other formats and sizes are refused before any source is asked.
    camera_frame_map_set_uint32(settings, "format", 1);
    EXPECT_EQ(camera_frame_stream_new(settings, &gerror), nullptr);
    g_clear_error(&gerror);
    camera_frame_map_free(settings);
}

TEST_F(CameraFramesTest, ATrackerFollowsTheBoxOfAnFfmpegFile) {
    const std::string path = makeCrossingFile(dir);
    ScopedEnvironment variable(FrameSourceChoice::kVariable, "file:" + path);
    const uint32_t channel = 61;
    CameraFrameTestHooks::Controls controls;
    controls.virtualClock = true;
    // Set before the controller exists, so that its stream starts with these controls.
    CameraFrameTestHooks::setControls(channel, controls);

    std::vector<TrackerController::CameraViewConfiguration> views(3);
    // View 0 covers the whole picture; 1 and 2 are halves that meet at x = 160. The box's centre,
    // at 17 + 50 * t, passes that edge after about 2.9 s.
    views[0] = {"Hall", true, 0.0f, 0.0f, 1.0f, 1.0f, "hall", 0, ""};
    views[1] = {"Left", false, 0.0f, 0.0f, 0.5f, 1.0f, "left", 0, ""};
    views[2] = {"Right", false, 0.5f, 0.0f, 1.0f, 1.0f, "right", 0, ""};
    // The callback uses these three by reference, so they are declared outside the block and
    // outlive the controller.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> seen;
    {
        TrackerController controller("file", channel, kWidth, kHeight, 25, 5, {}, views,
                                     [&](const std::string&, int index) {
                                         std::lock_guard lock(mutex);
                                         seen.push_back(index);
                                         changed.notify_all();
                                     });
        // Declared after the controller and so destroyed before it: the mutex is free again while
        // the controller shuts down, and a callback still running then can finish.
        std::unique_lock lock(mutex);
        // The condition is tested under the lock before the first wait, so reports that arrived
        // earlier still count.
        const bool leftThenRight = changed.wait_for(lock, std::chrono::seconds(120), [&] {
            std::vector<int> zones;
            for (int index : seen) {
                // Reports of the whole view are skipped and only the first two others decide: 0,
                // 1, 0, 2 passes, while 2, 1 can never pass and runs into the time limit.
                if (index != 0)
                    zones.push_back(index);
            }
            return zones.size() >= 2 && zones[0] == 1 && zones[1] == 2;
        });
        EXPECT_TRUE(leftThenRight) << ::testing::PrintToString(seen);
    }
    // Checked after the block, once the controller is destroyed: it must have closed its stream by
    // then.
    EXPECT_EQ(CameraFrameTestHooks::counters(channel).streamsOpen, 0u);
}
