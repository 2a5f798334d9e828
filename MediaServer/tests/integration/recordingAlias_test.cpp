// "/api/alias/add_recording" of the real kestrova_ms, driven with curl: the
// replies for good and bad bodies and the alias list afterwards; a recording
// alias played over the WebSocket stream push.
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/rtspTestClient.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Reply = MediaServerProcess::Reply;

struct RecordedChain {
    std::vector<std::string> paths; // relative to the prefix, in time order
    std::string list;               // the same as "recording_list" items
    uintmax_t largestFile = 0;
};

// Records the camera into one-second files under "cam/" until the given
// number of files is complete and the next has begun (files are cut by the
// media's time, which a camera short of processor time makes slower than
// the clock's), and lists them for a recording alias.
RecordedChain recordChain(MediaServerProcess& server, NotificationReceiver& receiver, const TempDir& recordings,
                          size_t completeFiles) {
    RecordedChain chain;
    const Reply added = server.post("/api/recording/add",
                                    "{\"stream_name\":\"cam\",\"recording_name\":\"rec\",\"mip_levels\":["
                                    "{\"recording_file_path\":\"cam/%time.rtp\",\"recording_segment_duration\":1}]}");
    EXPECT_EQ(added.status, 200) << added.body;
    EXPECT_TRUE(receiver.waitFor("RecordingBlockStart", completeFiles + 1, std::chrono::seconds(60)))
        << server.output();
    EXPECT_EQ(server.post("/api/recording/remove", "{\"stream_name\":\"cam\",\"recording_name\":\"rec\"}").status, 200);
    EXPECT_TRUE(receiver.waitFor("RecordingStop"));

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(recordings.path() + "/cam")) {
        files.push_back("cam/" + entry.path().filename().string());
        chain.largestFile = std::max(chain.largestFile, entry.file_size());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
        chain.list += (chain.list.empty() ? "" : ",") + std::string("{\"recording_file_path\":\"") + file + "\"}";
    chain.paths = std::move(files);
    return chain;
}

// A packet's arrival and the media time it carries (seconds from the first).
struct PacketTime {
    std::chrono::steady_clock::time_point arrival;
    double media = 0;
};

// How far a stream sent in real time fell behind it (positive) or ran ahead
// (negative) between its first and its last third: the median of arrival
// less media time over each third. Delays on the way only make packets
// late, and a sender that catches up after a stall leaves most of a third
// on time, so the median ignores stalls shorter than about a sixth of the
// stream.
double paceDrift(const std::vector<PacketTime>& packets) {
    const auto medianOffset = [&](size_t from, size_t to) {
        std::vector<double> offsets;
        for (size_t i = from; i < to; ++i)
            offsets.push_back(std::chrono::duration<double>(packets[i].arrival - packets[0].arrival).count() -
                              packets[i].media);
        std::sort(offsets.begin(), offsets.end());
        return offsets[offsets.size() / 2];
    };
    const size_t third = packets.size() / 3;
    return medianOffset(packets.size() - third, packets.size()) - medianOffset(0, third);
}

} // namespace

TEST(RecordingAliasApi, AddRecordingRepliesAndRefusals) {
    TempDir recordings{"kestrova_recalias"};
    MediaServerProcess server;
    ASSERT_TRUE(server.start("", "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));

    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string message;
    };
    const std::string invalid = "Missing attribute, invalid type or JSON parse error";
    const std::vector<Case> cases = {
        {"files and a camera, defaults",
         "{\"alias_name\":\"clip\",\"recording_list\":[{\"recording_file_path\":\"a/%date/one.rtp\","
         "\"trim_start_time\":1000000},7,{\"rtsp_url\":\"rtsp://127.0.0.1:1/x\",\"protocol\":\"rtsp\"}]}",
         200, ""},
        {"all options, speeds below the minimum",
         "{\"alias_name\":\"fast\",\"timeout\":0,\"persistent\":true,\"realtime\":true,\"realtime_speed\":0,"
         "\"speed\":-3,\"spf\":-1,\"send_notification\":true,\"access_notification_user_data\":\"u\\\"d\","
         "\"recording_list\":[]}",
         200, ""},
        {"same name again", "{\"alias_name\":\"clip\",\"recording_list\":[]}", 409, "Alias clip already exists"},
        {"path outside the prefix",
         "{\"alias_name\":\"out\",\"recording_list\":[{\"recording_file_path\":\"../../etc/passwd\"}]}", 400,
         "Invalid path: " + recordings.path() +
             "/../../etc/passwd, err: Path doesn't start with recordings prefix, path: /etc/passwd"},
        {"item without source", "{\"alias_name\":\"none\",\"recording_list\":[{\"trim_start_time\":1}]}", 400,
         "Missing or invalid type of attribute recording_file_path or rtsp_url"},
        {"list not an array", "{\"alias_name\":\"x\",\"recording_list\":{}}", 400, invalid},
        {"negative timeout", "{\"alias_name\":\"neg\",\"timeout\":-1,\"recording_list\":[]}", 400, invalid},
        {"timeout not an integer", "{\"alias_name\":\"str\",\"timeout\":\"30\",\"recording_list\":[]}", 400, invalid},
        {"no name", "{\"recording_list\":[]}", 400, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = server.post("/api/alias/add_recording", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.message, c.message);
    }
    EXPECT_EQ(server.post("/api/alias/list").message,
              "[{\"type\":\"recording\",\"alias_name\":\"clip\",\"timeout\":30,\"persistent\":false},"
              "{\"type\":\"recording\",\"alias_name\":\"fast\",\"timeout\":0,\"persistent\":true}]");
    EXPECT_TRUE(server.stop()) << server.output();
}

// The WebSocket stream push plays a recording alias like an RTSP player does:
// descriptions first, then video from time 0, and the access is reported.
TEST(RecordingAliasWsPush, RecordingAliasStreamsOverWebSocket) {
    TempDir recordings{"kestrova_recaliasws"};
    TestCamera camera;
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    ASSERT_TRUE(receiver.start());
    MediaServerProcess server;
    ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));

    ASSERT_EQ(server
                  .post("/api/stream/add",
                        "{\"rtsp_url\":\"" + camera.url() + "\",\"stream_name\":\"cam\",\"keep_alive\":false}")
                  .status,
              200);
    ASSERT_EQ(server
                  .post("/api/recording/add",
                        "{\"stream_name\":\"cam\",\"recording_name\":\"rec\",\"mip_levels\":["
                        "{\"recording_file_path\":\"cam/one.rtp\",\"recording_segment_duration\":3600}]}")
                  .status,
              200);
    ASSERT_TRUE(receiver.waitFor("RecordingBlockStart", 1, std::chrono::seconds(30))) << server.output();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    loop.runUntil([&] { return std::chrono::steady_clock::now() >= end; });
    ASSERT_EQ(server.post("/api/recording/remove", "{\"stream_name\":\"cam\",\"recording_name\":\"rec\"}").status, 200);
    ASSERT_TRUE(receiver.waitFor("RecordingStop"));

    Reply alias = server.post("/api/alias/add_recording",
                              "{\"alias_name\":\"clip\",\"send_notification\":true,\"recording_list\":["
                              "{\"recording_file_path\":\"cam/one.rtp\"}]}");
    ASSERT_EQ(alias.status, 200) << alias.body;

    const ProcessResult result =
        runProcess({"/usr/bin/python3", std::string(KESTROVA_TEST_TOOLS_DIR) + "/wsStreamClient.py",
                    "ws://127.0.0.1:" + std::to_string(server.rtspPort()) + "/", "rtp", "--seconds", "3", "--send",
                    "{\"type\":\"ALIAS_NAME\",\"data\":\"clip\"}"},
                   std::chrono::seconds(25));
    ASSERT_TRUE(result.finished) << result.standardError;
    std::vector<std::string> tags;
    std::vector<std::string> firstMessage;
    std::istringstream in(result.standardOutput);
    std::string row;
    size_t videoMessages = 0;
    while (std::getline(in, row)) {
        std::istringstream words(row);
        std::string tag;
        words >> tag;
        tags.push_back(tag);
        if (tag != "MSG")
            continue;
        std::vector<std::string> fields;
        std::string word;
        while (words >> word)
            fields.push_back(word);
        videoMessages += !fields.empty() && fields[0] == "1" ? 1 : 0;
        if (firstMessage.empty())
            firstMessage = fields;
    }
    ASSERT_GE(tags.size(), 4u) << result.standardOutput << server.output();
    EXPECT_EQ(tags[0], "OPEN");
    EXPECT_EQ(tags[1], "META");
    EXPECT_EQ(tags[2], "SDP");
    ASSERT_EQ(tags[3], "MSG");
    ASSERT_GE(firstMessage.size(), 3u);
    EXPECT_EQ(firstMessage[0], "1") << "the first media message is video";
    EXPECT_EQ(firstMessage[2], "0") << "the first video time is 0";
    EXPECT_GT(videoMessages, 10u) << result.standardOutput;
    EXPECT_TRUE(receiver.waitFor("RecordingAccessStart")) << server.output();
    EXPECT_TRUE(server.stop()) << server.output();
}

// A recording alias over a chain of one-second files plays in ffmpeg and in
// GStreamer, and its video times run on across the files without a gap.
TEST(RecordingAliasChain, ChainOfFilesPlaysContinuously) {
    TempDir recordings{"kestrova_recaliaschain"};
    TestCameraOptions options;
    options.gop = 10; // a key frame every 0.4 s
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    ASSERT_TRUE(receiver.start());
    MediaServerProcess server;
    ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));
    ASSERT_EQ(server
                  .post("/api/stream/add",
                        "{\"rtsp_url\":\"" + camera.url() + "\",\"stream_name\":\"cam\",\"keep_alive\":false}")
                  .status,
              200);
    const RecordedChain chain = recordChain(server, receiver, recordings, 3);
    ASSERT_GE(chain.paths.size(), 3u);
    // Played by one player after another: no time-out, which would run from
    // the alias's registration however long the players take.
    Reply alias = server.post("/api/alias/add_recording",
                              "{\"alias_name\":\"chain\",\"timeout\":0,\"persistent\":true,\"recording_list\":[" +
                                  chain.list + "]}");
    ASSERT_EQ(alias.status, 200) << alias.body;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/chain";

    {
        SCOPED_TRACE("ffmpeg");
        const ProcessResult played = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-timeout",
                                                 "15000000", "-i", url, "-f", "null", "-"},
                                                std::chrono::seconds(40));
        EXPECT_TRUE(played.finished);
        EXPECT_EQ(played.exitStatus, 0) << played.standardError;
        EXPECT_EQ(played.standardError, "") << server.output();
    }
    {
        SCOPED_TRACE("GStreamer");
        const ProcessResult played = runProcess({"/usr/bin/gst-launch-1.0", "-q", "rtspsrc", "location=" + url,
                                                 "protocols=tcp", "!", "decodebin", "!", "fakesink"},
                                                std::chrono::seconds(40));
        EXPECT_TRUE(played.finished);
        EXPECT_EQ(played.exitStatus, 0) << played.standardError << played.standardOutput;
    }
    {
        SCOPED_TRACE("timestamps");
        const ProcessResult probe =
            runProcess({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "15000000",
                        "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0", url},
                       std::chrono::seconds(40));
        std::istringstream in(probe.standardOutput);
        std::vector<double> times;
        for (std::string row; std::getline(in, row);) {
            char* parsedEnd = nullptr;
            const double time = std::strtod(row.c_str(), &parsedEnd);
            if (parsedEnd != row.c_str())
                times.push_back(time);
        }
        ASSERT_GT(times.size(), 50u) << probe.standardError << probe.standardOutput.substr(0, 300);
        std::sort(times.begin(), times.end());
        // 25 pictures a second: a gap over one frame is lost time.
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_LE(times[i] - times[i - 1], 0.041 * 2) << "at " << times[i - 1];
        EXPECT_GE(times.back() - times.front(), 2.5);
    }
    // The video times a player sees on an alias.
    const auto videoTimes = [&](const std::string& name, const std::string& body) {
        Reply added = server.post("/api/alias/add_recording", "{\"alias_name\":\"" + name + "\"," + body + "}");
        EXPECT_EQ(added.status, 200) << added.body;
        const ProcessResult probe =
            runProcess({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "15000000",
                        "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                        "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/" + name},
                       std::chrono::seconds(40));
        std::istringstream in(probe.standardOutput);
        std::vector<double> times;
        for (std::string row; std::getline(in, row);) {
            char* parsedEnd = nullptr;
            const double time = std::strtod(row.c_str(), &parsedEnd);
            if (parsedEnd != row.c_str())
                times.push_back(time);
        }
        std::sort(times.begin(), times.end());
        return times;
    };
    {
        SCOPED_TRACE("trims");
        const auto times = videoTimes("trimmed", "\"recording_list\":[{\"recording_file_path\":\"" + chain.paths[1] +
                                                     "\",\"trim_start_time\":200000,\"trim_end_time\":700000}]");
        ASSERT_GT(times.size(), 2u);
        EXPECT_NEAR(times.back() - times.front(), 0.5, 0.44);
    }
    {
        SCOPED_TRACE("speed 2");
        const std::string body = "\"realtime\":true,\"speed\":2,\"recording_list\":[{\"recording_file_path\":\"" +
                                 chain.paths[1] + "\"},{\"recording_file_path\":\"" + chain.paths[2] + "\"}]";
        // About two seconds of recording in one second of media, sent in
        // real time: the media's own time against the arrival of the packets
        // that carry it.
        Reply added = server.post("/api/alias/add_recording", "{\"alias_name\":\"paced\"," + body + "}");
        ASSERT_EQ(added.status, 200) << added.body;
        RtspTestClient player(loop);
        ASSERT_TRUE(player.connect(server.rtspPort()));
        ASSERT_TRUE(player.play("rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/paced",
                                "RTP/AVP/TCP;unicast;interleaved=0-1", ""));
        RtspTestClient::Reply played;
        ASSERT_TRUE(player.readReply(played));
        ASSERT_EQ(played.status, 200) << played.head;
        std::vector<PacketTime> packets;
        uint32_t firstTimestamp = 0;
        for (RtspTestClient::Frame frame; player.readFrame(frame, std::chrono::seconds(10));) {
            if (frame.channel != 0)
                continue;
            if (packets.empty())
                firstTimestamp = frame.timestamp();
            packets.push_back({std::chrono::steady_clock::now(),
                               static_cast<int32_t>(frame.timestamp() - firstTimestamp) / 90000.0});
        }
        ASSERT_GT(packets.size(), 20u);
        EXPECT_NEAR(packets.back().media, 1.0, 0.3);
        EXPECT_NEAR(paceDrift(packets), 0.0, 0.3) << "seconds the media fell behind real time, or ran ahead";
    }
    EXPECT_TRUE(server.stop()) << server.output();
}

// Several players of one recording alias over a chain of files at once,
// files read on the loop or on the thread pool with a small memory budget:
// every player decodes it all; with the pool the status shows the bytes its
// readers hold, within the budget and a file per reading thread. Both read
// the same chain, recorded once.
TEST(RecordingAliasPool, SeveralPlayersAtOnce) {
    TempDir recordings{"kestrova_recaliaspool"};
    RecordedChain chain;
    {
        // Files of about half a megabyte: the three files each player reads
        // ahead are far more than the budget.
        TestCameraOptions options;
        options.width = 640;
        options.height = 480;
        options.pattern = "snow";
        options.bitrateKbps = 4000;
        options.gop = 10;
        TestCamera camera(options);
        ASSERT_TRUE(camera.start()) << camera.errorOutput();
        TestEventLoop loop;
        NotificationReceiver receiver{loop};
        ASSERT_TRUE(receiver.start());
        MediaServerProcess server;
        ASSERT_TRUE(server.start(receiver.url(), "debug", ",\"recordings_prefix\":\"" + recordings.path() + "\""));
        ASSERT_EQ(server
                      .post("/api/stream/add",
                            "{\"rtsp_url\":\"" + camera.url() + "\",\"stream_name\":\"cam\",\"keep_alive\":false}")
                      .status,
                  200);
        chain = recordChain(server, receiver, recordings, 4);
        ASSERT_GE(chain.paths.size(), 4u);
        EXPECT_TRUE(server.stop()) << server.output();
    }
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "io_read_async on" : "io_read_async off");
        MediaServerProcess server;
        ASSERT_TRUE(server.start("", "debug",
                                 ",\"recordings_prefix\":\"" + recordings.path() + "\",\"io_read_async\":" +
                                     (async ? "true" : "false") +
                                     ",\"io_read_thread_count\":2,\"io_read_memory_limit_mb\":1"));
        ASSERT_EQ(server
                      .post("/api/alias/add_recording",
                            "{\"alias_name\":\"clip\",\"timeout\":0,\"persistent\":true,\"realtime\":true,"
                            "\"recording_list\":[" +
                                chain.list + "]}")
                      .status,
                  200);
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.rtspPort()) + "/clip";
        std::vector<ProcessResult> results(3);
        std::vector<std::thread> players;
        std::atomic<size_t> finished{0};
        for (auto& result : results)
            players.emplace_back([&result, &finished, url] {
                result = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "15000000",
                                     "-i", url, "-f", "null", "-"},
                                    std::chrono::seconds(40));
                ++finished;
            });
        // The pool's state while they play.
        uint64_t mostBytes = 0;
        size_t mostQueues = 0;
        while (finished < results.size()) {
            const Reply status = server.post("/api/status");
            rapidjson::Document json;
            json.Parse(status.message.c_str());
            const bool valid = status.status == 200 && json.IsObject() && json.HasMember("recording_thread_pool") &&
                               json["recording_thread_pool"].IsObject() &&
                               json["recording_thread_pool"].HasMember("limiter_count") &&
                               json["recording_thread_pool"]["limiter_count"].IsUint64() &&
                               json["recording_thread_pool"].HasMember("queue_list") &&
                               json["recording_thread_pool"]["queue_list"].IsArray();
            if (!valid) {
                ADD_FAILURE() << status.body;
                break;
            }
            const auto& pool = json["recording_thread_pool"];
            mostBytes = std::max(mostBytes, pool["limiter_count"].GetUint64());
            mostQueues = std::max<size_t>(mostQueues, pool["queue_list"].Size());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (auto& player : players)
            player.join();
        if (async) {
            // Files read ahead wait, loaded, for their turn. Unbounded, the
            // three players would hold nine files; the pool stops loading at
            // its budget, past which each reading thread may finish one file.
            EXPECT_GT(mostBytes, 0u);
            EXPECT_LE(mostBytes, 1000000u + 2 * chain.largestFile);
        } else {
            EXPECT_EQ(mostQueues, 0u);
            EXPECT_EQ(mostBytes, 0u);
        }
        for (const auto& result : results) {
            EXPECT_TRUE(result.finished);
            EXPECT_EQ(result.exitStatus, 0) << result.standardError;
            EXPECT_EQ(result.standardError, "") << server.output();
        }
        EXPECT_TRUE(server.stop()) << server.output();
    }
}
