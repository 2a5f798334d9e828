// Restoring recordings of the test camera over the control API of the real
// kestrova_ms, driven with curl: the recorded file is damaged in several
// ways, rebuilt, and the rebuilt file read by the independent reader.
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/recordingBlock.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using Reply = MediaServerProcess::Reply;

// The block form of the recording information, keys in their order.
const std::regex blockShape("\\{\"recording_file_path\":\"[^\"]+\",\"start_time\":[0-9]+,\"end_time\":[0-9]+,"
                            "\"duration\":[0-9]+,\"bytes\":[0-9]+,\"video_frame_count\":[0-9]+,"
                            "\"audio_frame_count\":[0-9]+,\"spf\":0,\"stream_list\":\\[.*\\],"
                            "\"sdp\":\"v=0\\\\r\\\\n.*\"\\}");

// One interleaved frame as byte positions in the whole file: offset is its '$' and end is one past
// its last payload byte, so a file cut at end still holds the frame complete.
struct DataFrame {
    size_t offset;
    size_t end;
    uint8_t channel;
    bool marker;
};

// The frames of a recording file's data section, up to its first damage.
std::vector<DataFrame> dataFramesOf(const std::string& bytes) {
    // Damage is no error here: a file shorter than the 23 bytes before the SDP gives an empty
    // list, and the walk below keeps the frames it has already found. Callers therefore check the
    // size of the list before indexing it or taking its last frame.
    std::vector<DataFrame> frames;
    if (bytes.size() < 23)
        return frames;
    uint32_t sdpLength = 0;
    // The SDP length sits at byte 19, which is not aligned for a uint32_t, hence the copy. It is
    // read in the machine's own byte order, unlike the big-endian frame lengths below. An SDP of
    // 500 bytes puts the first frame at 523.
    std::memcpy(&sdpLength, bytes.data() + 19, 4);
    size_t position = 23 + static_cast<size_t>(sdpLength);
    // Each frame has a four-byte header: '$', the channel and a two-byte length. The first byte
    // that is not '$' ends the walk, which is how it stops at the index behind the data.
    while (position + 4 <= bytes.size() && bytes[position] == '$') {
        // High byte first: 0x05 0xDC is 1500, so a frame at 523 ends at 2027, where the next one
        // starts. The casts keep bytes from 0x80 up from being sign-extended into a wrong length.
        const size_t length =
            (static_cast<uint8_t>(bytes[position + 2]) << 8) | static_cast<uint8_t>(bytes[position + 3]);
        if (position + 4 + length > bytes.size())
            break;
        // The second byte of the RTP header carries the marker in its top bit; on H.264 video it
        // is set on the last packet of a picture. The length test keeps the read inside this
        // frame's payload.
        const bool marker = length > 1 && (static_cast<uint8_t>(bytes[position + 5]) & 0x80) != 0;
        frames.push_back({position, position + 4 + length, static_cast<uint8_t>(bytes[position + 1]), marker});
        position += 4 + length;
    }
    return frames;
}

// Every test gets a fresh fixture, and so its own camera, server and recordings directory. The
// tests share the path from camera to recorded file in recordOneFile, then write damaged copies
// beside that file and restore from those.
class RecordingRestoreTest : public testing::Test {
protected:
    void SetUp() override {
        TestCameraOptions options;
        options.gop = 10; // a key frame every 0.4 s
        camera = std::make_unique<TestCamera>(options);
        // The camera and the receiver must run before the later steps use them: the receiver's URL
        // is an argument of the server's start, and the camera's URL goes into the stream request.
        ASSERT_TRUE(camera->start()) << camera->errorOutput();
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));
    }

    void TearDown() override { EXPECT_TRUE(server.stop()) << server.output(); }

    // One file of about two seconds of the camera, closed with its index.
    std::string recordOneFile() {
        Reply added = server.post("/api/stream/add", "{\"rtsp_url\":\"" + camera->url() +
                                                         "\",\"stream_name\":\"cam\",\"keep_alive\":false}");
        EXPECT_EQ(added.status, 200) << added.body;
        Reply recording = server.post(
            "/api/recording/add", "{\"stream_name\":\"cam\",\"recording_name\":\"rec\",\"mip_levels\":["
                                  "{\"recording_file_path\":\"cam/source.rtp\",\"recording_segment_duration\":3600}]}");
        EXPECT_EQ(recording.status, 200) << recording.body;
        // The two seconds are counted from the reported start of the block, not from the request,
        // so the time to connect to the camera does not shorten the recording. At a key frame
        // every 0.4 s this gives about five key frames.
        EXPECT_TRUE(receiver.waitFor("RecordingBlockStart", 1, std::chrono::seconds(30))) << server.output();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Waiting inside the event loop, rather than sleeping, keeps the loop that the receiver is
        // built on running in the meantime.
        loop.runUntil([&] { return std::chrono::steady_clock::now() >= end; });
        EXPECT_EQ(server.post("/api/recording/remove", "{\"stream_name\":\"cam\",\"recording_name\":\"rec\"}").status,
                  200);
        // The file is read after the stop has been reported, because the tests need it with its
        // index in place. The checks here are EXPECTs since ASSERT needs a void function; callers
        // test the returned bytes for being empty instead.
        EXPECT_TRUE(receiver.waitFor("RecordingStop"));
        return readWholeFile(recordings.file("cam/source.rtp"));
    }

    // The reader prints a JSON array with one object per file, so callers look at element 0. Parse
    // copies the strings into the document, which may therefore outlive the process result.
    rapidjson::Document check(const std::string& path) {
        ProcessResult result = runProcess({"/usr/bin/python3", rtpFileChecker(), path});
        rapidjson::Document files;
        files.Parse(result.standardOutput.c_str());
        EXPECT_TRUE(files.IsArray() && files.Size() == 1) << result.standardOutput << result.standardError;
        return files;
    }

    // Both paths are relative to the recordings prefix and go into the JSON unescaped, so they
    // must not contain quotes or backslashes.
    Reply restore(const std::string& source, const std::string& destination) {
        return server.post("/api/recording/restore", "{\"recording_file_path\":\"" + source +
                                                         "\",\"destination_file_path\":\"" + destination + "\"}");
    }

    // The order of these members matters, as they are destroyed in reverse: the receiver is built
    // on the loop and must go before it, and the directory outlasts the server that records into
    // it.
    TempDir recordings{"kestrova_restoreapi"};
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    MediaServerProcess server;
    std::unique_ptr<TestCamera> camera;
};

} // namespace

// Cut mid-frame, at the end of the data (index lost) and inside the index:
// each rebuilt file holds every complete frame before the cut, in the same
// channels and from the same start, with an index of its key frames.
TEST_F(RecordingRestoreTest, TruncatedRecordingsAreRebuiltWithAFreshIndex) {
    const std::string original = recordOneFile();
    ASSERT_FALSE(original.empty()) << server.output();
    const auto source = check(recordings.file("cam/source.rtp"));
    ASSERT_STREQ(source[0]["error"].GetString(), "");
    const auto frames = dataFramesOf(original);
    ASSERT_GT(frames.size(), 40u);
    const size_t dataEnd = frames.back().end;
    // Proves that something follows the last frame. Without it the index_lost case would cut
    // nothing off and would pass on an undamaged file.
    ASSERT_LT(dataEnd, original.size());
    const uint8_t videoChannel = static_cast<uint8_t>(source[0]["video_channel"].GetInt());

    struct Case {
        const char* name;
        size_t cut;
    };
    // With 60 frames, mid_frame cuts frame 40 after its four header bytes and five bytes of
    // payload, and frame_header_cut leaves frame 30 with '$', the channel and half of its length.
    const std::vector<Case> cases = {
        {"mid_frame", frames[frames.size() * 2 / 3].offset + 9},
        {"index_lost", dataEnd},
        {"mid_index", dataEnd + 5},
        {"frame_header_cut", frames[frames.size() / 2].offset + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = original.substr(0, c.cut);
        const std::string input = std::string("cam/") + c.name + ".rtp";
        recordings.writeFile(input, damaged);

        // What survives: complete frames before the cut; a picture whose
        // end was lost may be left out.
        size_t video = 0, audio = 0, videoToLastPicture = 0, keys = 0;
        // Frames are in file order, so the first one reaching past the cut ends the count; one
        // ending exactly at the cut still counts. For three video packets with the marker on the
        // third, then two more without it, video is 5 and videoToLastPicture is 3, and the rebuilt
        // file may hold 3 to 5.
        for (const auto& frame : frames) {
            if (frame.end > c.cut)
                break;
            if (frame.channel == videoChannel) {
                ++video;
                if (frame.marker)
                    videoToLastPicture = video;
            } else {
                ++audio;
            }
        }
        // Offsets in the index are compared with the cut directly. A key frame that starts before
        // the cut is counted even if its picture is cut short, which is why one entry fewer is
        // accepted below.
        for (const auto& entry : source[0]["index"].GetArray())
            keys += entry["offset"].GetUint64() < c.cut ? 1 : 0;

        const std::string destination = std::string("restored/") + c.name + ".rtp";
        Reply reply = restore(input, destination);
        ASSERT_EQ(reply.status, 200) << reply.body << server.output();
        EXPECT_TRUE(std::regex_match(reply.message, blockShape)) << reply.message;
        rapidjson::Document block;
        block.Parse(reply.message.c_str());
        ASSERT_TRUE(block.IsObject());
        EXPECT_EQ(std::string(block["recording_file_path"].GetString()), destination);
        EXPECT_EQ(block["start_time"].GetUint64(), source[0]["start"].GetUint64());
        EXPECT_EQ(readWholeFile(recordings.file(input)), damaged) << "the input is never written";

        const auto rebuilt = check(recordings.file(destination));
        const auto& file = rebuilt[0];
        EXPECT_STREQ(file["error"].GetString(), "");
        EXPECT_TRUE(file["first_is_key"].GetBool());
        EXPECT_EQ(file["start"].GetUint64(), source[0]["start"].GetUint64());
        EXPECT_EQ(file["video_channel"].GetInt(), source[0]["video_channel"].GetInt());
        EXPECT_EQ(file["audio_channel"].GetInt(), source[0]["audio_channel"].GetInt());
        EXPECT_EQ(file["size"].GetUint64(), block["bytes"].GetUint64());
        EXPECT_LE(file["video_frames"].GetUint64(), video);
        EXPECT_GE(file["video_frames"].GetUint64(), videoToLastPicture);
        EXPECT_LE(file["audio_frames"].GetUint64(), audio);
        // Up to two audio frames may be missing at the end. Adding on the left, here and for the
        // index, avoids an unsigned subtraction that would wrap around for small counts.
        EXPECT_GE(file["audio_frames"].GetUint64() + 2, audio);
        EXPECT_GE(file["index"].Size() + 1, keys);
        EXPECT_LE(file["index"].Size(), keys);
        EXPECT_GE(file["index"].Size(), 1u);
    }
}

// Files with nothing to rebuild, refused requests, and the input protected.
TEST_F(RecordingRestoreTest, RefusedAndFailedRestores) {
    const std::string original = recordOneFile();
    ASSERT_FALSE(original.empty()) << server.output();
    uint32_t sdpLength = 0;
    std::memcpy(&sdpLength, original.data() + 19, 4);
    // Just the four length bytes change: the file keeps its size and frames but claims an SDP of
    // 2147483647 bytes, far past its end.
    std::string badHeader = original;
    const uint32_t huge = 0x7FFFFFFF;
    std::memcpy(badHeader.data() + 19, &huge, 4);
    recordings.writeFile("cam/header_only.rtp", original.substr(0, 23 + sdpLength));
    recordings.writeFile("cam/bad_header.rtp", badHeader);
    // Eleven bytes end before the SDP length field at byte 19, so not even the header can be read.
    recordings.writeFile("cam/short.rtp", original.substr(0, 11));

    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string message;
    };
    const std::string invalid = "Missing attribute, invalid type or JSON parse error";
    // A source that is missing or yields nothing answers 404, a request refused for its content
    // 400. The two outside paths climb two levels, so the expected /tmp/x.rtp and /etc/passwd hold
    // as long as the recordings directory lies no more than two levels below the root.
    const std::vector<Case> cases = {
        {"header only", "{\"recording_file_path\":\"cam/header_only.rtp\",\"destination_file_path\":\"o1.rtp\"}", 404,
         "Recording info not found"},
        {"bad header", "{\"recording_file_path\":\"cam/bad_header.rtp\",\"destination_file_path\":\"o2.rtp\"}", 404,
         "Recording info not found"},
        {"short", "{\"recording_file_path\":\"cam/short.rtp\",\"destination_file_path\":\"o3.rtp\"}", 404,
         "Recording info not found"},
        {"missing", "{\"recording_file_path\":\"cam/none.rtp\",\"destination_file_path\":\"o4.rtp\"}", 404,
         "Recording info not found"},
        {"same file", "{\"recording_file_path\":\"cam/source.rtp\",\"destination_file_path\":\"cam/./source.rtp\"}",
         400, "Destination is the recording file itself"},
        {"destination outside",
         "{\"recording_file_path\":\"cam/source.rtp\",\"destination_file_path\":\"../../tmp/x.rtp\"}", 400,
         "Path doesn't start with recordings prefix, path: /tmp/x.rtp"},
        {"source outside", "{\"recording_file_path\":\"../../etc/passwd\",\"destination_file_path\":\"o5.rtp\"}", 400,
         "Path doesn't start with recordings prefix, path: /etc/passwd"},
        {"no destination", "{\"recording_file_path\":\"cam/source.rtp\"}", 400, invalid},
        {"empty source", "{\"recording_file_path\":\"\",\"destination_file_path\":\"o6.rtp\"}", 400, invalid},
        {"not an object", "[1]", 400, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = server.post("/api/recording/restore", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.message, c.message);
    }
    // Guards the "same file" case above: cam/./source.rtp names the source in another spelling,
    // and writing to it would have destroyed the recording.
    EXPECT_EQ(readWholeFile(recordings.file("cam/source.rtp")), original);
    EXPECT_FALSE(std::filesystem::exists(recordings.file("o1.rtp")));
    // The server still answers a good restore afterwards.
    EXPECT_EQ(restore("cam/source.rtp", "again.rtp").status, 200);
}

// A rebuilt recording plays through a recording alias: ffprobe decodes its
// pictures, and the access and the frames sent are reported.
TEST_F(RecordingRestoreTest, RebuiltRecordingPlaysThroughARecordingAlias) {
    const std::string original = recordOneFile();
    ASSERT_FALSE(original.empty()) << server.output();
    const auto frames = dataFramesOf(original);
    ASSERT_FALSE(frames.empty());
    // Cutting at the end of the last frame removes the index and keeps all frames, so the file
    // played below depends on the index that the restore builds.
    recordings.writeFile("cam/no_index.rtp", original.substr(0, frames.back().end));
    ASSERT_EQ(restore("cam/no_index.rtp", "cam/rebuilt.rtp").status, 200);

    // The alias name holds a quote to test escaping on the whole way: it is \" in the JSON
    // request, %22 in the URL and \" again in the raw notification.
    Reply alias =
        server.post("/api/alias/add_recording", "{\"alias_name\":\"clip\\\"1\",\"send_notification\":true,"
                                                "\"access_notification_user_data\":\"ud\",\"recording_list\":["
                                                "{\"recording_file_path\":\"cam/rebuilt.rtp\"}]}");
    ASSERT_EQ(alias.status, 200) << alias.body;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/clip%221";
    ProcessResult probe =
        runProcess({"/usr/bin/ffprobe", "-v", "error", "-timeout", "15000000", "-rtsp_transport", "tcp",
                    "-select_streams", "v:0", "-show_entries", "frame=key_frame", "-of", "csv=p=0", url});
    // ffprobe prints one line per decoded picture, 1 for a key frame and 0 otherwise. More than 10
    // lines means that playback went beyond the first group of 10 pictures, and the leading 1 that
    // it began on a key frame.
    size_t pictures = 0;
    for (char c : probe.standardOutput)
        pictures += c == '\n' ? 1 : 0;
    EXPECT_GT(pictures, 10u) << probe.standardError << server.output();
    EXPECT_EQ(probe.standardOutput.substr(0, 1), "1");

    ASSERT_TRUE(receiver.waitFor("RecordingAccessStop")) << server.output();
    ASSERT_TRUE(receiver.waitFor("RecordingSent"));
    const auto starts = receiver.ofType("RecordingAccessStart");
    ASSERT_EQ(starts.size(), 1u);
    // Compares the beginning of the notification and leaves open what follows the client's
    // address.
    EXPECT_EQ(starts[0].rawData.rfind("{\"alias_name\":\"clip\\\"1\",\"user_data\":\"ud\",\"ip\":\"127.0.0.1", 0), 0u)
        << starts[0].rawData;
    const auto sent = receiver.ofType("RecordingSent");
    ASSERT_EQ(sent.size(), 1u);
    rapidjson::Document data;
    data.Parse(sent[0].rawData.c_str());
    ASSERT_TRUE(data.IsObject()) << sent[0].rawData;
    EXPECT_STREQ(data["alias_name"].GetString(), "clip\"1");
    EXPECT_EQ(data["video_frame_count"].GetUint(), data["frame_timestamps"].Size());
}
