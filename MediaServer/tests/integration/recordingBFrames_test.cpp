// H.264 with B-frames (what libx264 makes by default): a clip pushed into a
// recording-push alias of the real kestrova_ms is recorded and plays back
// through a recording alias with every frame, in order.
#include "testSupport/childProcess.h"
#include "testSupport/framecrc.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/recordingBlock.h"
#include "testSupport/tempDir.h"
#include "testSupport/testEventLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One clip passes through stages that each need the one before: ffmpeg encodes it, a second run
// pushes it over RTSP, the block notification gives the path of the recorded file, and a third run
// decodes that file through another alias. A lost frame shows in the block's count or in the
// number of decoded times, a misplaced one in the order of those times.
TEST(RecordingBFrames, PushedClipIsRecordedAndPlaysBackInOrder) {
    TempDir recordings{"kestrova_recbframes"};
    TempDir scratch{"kestrova_recbframes_clip"};
    const std::string clip = scratch.file("clip.mp4");
    // libx264's defaults: B-frames (three), a key frame every 250 frames.
    constexpr int kFrames = 100;
    // 100 frames at 25 per second last 4 s, the same length "-t" sets for the otherwise endless
    // sine source. The pixel format is given because testsrc produces RGB, for which libx264 would
    // choose a 4:4:4 format.
    const ProcessResult made = runProcess({"/usr/bin/ffmpeg",
                                           "-nostdin",
                                           "-v",
                                           "error",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "testsrc=size=320x240:rate=25",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "sine=frequency=440:sample_rate=48000",
                                           "-frames:v",
                                           std::to_string(kFrames),
                                           "-t",
                                           "4",
                                           "-c:v",
                                           "libx264",
                                           "-pix_fmt",
                                           "yuv420p",
                                           "-c:a",
                                           "aac",
                                           "-b:a",
                                           "64k",
                                           clip});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    const ProcessResult types = runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                            "frame=pict_type", "-of", "csv=p=0", clip});
    ASSERT_NE(types.standardOutput.find('B'), std::string::npos) << "the clip has no B-frames";

    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    ASSERT_TRUE(receiver.start());
    MediaServerProcess server;
    // The receiver has to be started first, since its URL is part of the server's configuration.
    ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/";
    // A 60 s segment is far longer than the 4 s clip, so one block can hold all of it and its
    // frame count can be compared with the whole clip.
    auto added = server.post("/api/alias/add_recording_push",
                             "{\"alias_name\":\"push\",\"timeout\":30,\"recording_name\":\"rec\",\"stream_name\":"
                             "\"upload\",\"mip_levels\":[{\"recording_file_path\":\"bframes/%time.rtp\","
                             "\"recording_segment_duration\":60}],\"user_id\":\"u1\"}");
    ASSERT_EQ(added.status, 200) << added.body;

    // Copying the streams keeps the encoded B-frames as they are, and "-re" sends them at the
    // clip's own pace, so the push takes about 4 s.
    const ProcessResult pushed = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c",
                                             "copy", "-f", "rtsp", "-rtsp_transport", "tcp", base + "push"},
                                            std::chrono::seconds(60));
    ASSERT_TRUE(pushed.finished);
    EXPECT_EQ(pushed.exitStatus, 0) << pushed.standardError;
    EXPECT_EQ(pushed.standardError, "");
    ASSERT_TRUE(receiver.waitFor("RecordingStop")) << server.output();
    // Packets travel in decoding order, so presentation times step back, as in frames 0, 4, 2, 1,
    // 3.
    EXPECT_EQ(server.output().find("not monotonous"), std::string::npos);

    std::string path;
    for (const auto& notification : receiver.ofType("RecordingBlockCreated"))
        path = parseRecordingBlock(notification.type, notification.rawData).path;
    // Stopping here when no block was reported also keeps back() from being called on an empty
    // list.
    ASSERT_FALSE(path.empty());
    const RecordingBlock block =
        parseRecordingBlock("RecordingBlockCreated", receiver.ofType("RecordingBlockCreated").back().rawData);
    EXPECT_EQ(block.videoFrames, static_cast<unsigned>(kFrames));

    added = server.post("/api/alias/add_recording",
                        "{\"alias_name\":\"play\",\"recording_list\":[{\"recording_file_path\":\"" + path + "\"}]}");
    ASSERT_EQ(added.status, 200) << added.body;
    // Passthrough keeps ffmpeg from repeating or dropping frames to even out the rate, which would
    // hide a loss. The encoder time base of -1 keeps the input's 90 kHz clock, hence 90000 / 25 =
    // 3600 ticks per frame.
    const ProcessResult played =
        runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", base + "play", "-map",
                    "0:v", "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "framecrc", "-"},
                   std::chrono::seconds(60));
    ASSERT_TRUE(played.finished);
    EXPECT_EQ(played.standardError.substr(0, 3000), "");
    // Decoded in presentation order: every pushed frame, 3600 ticks apart.
    const std::vector<int64_t> times = framecrcPtsTimes(played.standardOutput);
    EXPECT_EQ(times.size(), static_cast<size_t>(kFrames));
    // A repeated time fails here as well as a step back.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GT(times[i], times[i - 1]) << i;
    EXPECT_TRUE(server.stop()) << server.output();
}

} // namespace
