// Streams pushed to a WebSocket client (sub-protocol "rtp") by the real
// kestrova_ms: a test camera as the live source, the Python websockets client
// of tools/wsStreamClient.py, ffprobe and ffmpeg as judges of the MP4.
#include "testSupport/childProcess.h"
#include "testSupport/mediaServerProcess.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/countOf.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One row printed by the Python client, split at its first space: "SDP v=0" becomes the tag "SDP"
// and the text "v=0".
struct Line {
    std::string tag;
    // Filled only for MSG, CLOSED and END. In a MSG row the tests read index 0 as the medium (1 is
    // video), 2 as the media time, 4 as the sequence number and 6 as the payload checksum.
    std::vector<long long> numbers;
    std::string text;
};

std::vector<Line> parseLines(const std::string& output) {
    std::vector<Line> lines;
    std::istringstream in(output);
    std::string row;
    while (std::getline(in, row)) {
        Line line;
        const size_t space = row.find(' ');
        line.tag = row.substr(0, space);
        // A row without a space needs its own case: npos + 1 wraps to 0, and substr(0) would
        // repeat the whole row as text.
        line.text = space == std::string::npos ? "" : row.substr(space + 1);
        if (line.tag == "MSG" || line.tag == "CLOSED" || line.tag == "END") {
            std::istringstream numbers(line.text);
            long long value = 0;
            // Stops at the first word that is not a number, so a row may end in words and still
            // keep the numbers before them.
            while (numbers >> value)
                line.numbers.push_back(value);
        }
        lines.push_back(line);
    }
    return lines;
}

bool hasTag(const std::vector<Line>& lines, const std::string& tag) {
    for (const auto& line : lines)
        if (line.tag == tag)
            return true;
    return false;
}

// A page that opens the WebSocket, feeds the fragmented MP4 to Media Source
// Extensions, plays it and posts how fast currentTime advanced against the
// wall clock, the decoded frames and a picture of the video; a server for it.
const char* kPushPage = R"(<!DOCTYPE html>
<html><body><video id="v" muted playsinline></video><canvas id="c"></canvas><script>
const report = (r) => fetch('/result', {method: 'POST', body: JSON.stringify(r)});
const params = new URLSearchParams(location.search);
const type = 'video/mp4; codecs="' + params.get('codecs') + '"';
const video = document.getElementById('v');
const media = new MediaSource();
video.src = URL.createObjectURL(media);
media.addEventListener('sourceopen', () => {
  if (!MediaSource.isTypeSupported(type)) { report({error: 'unsupported ' + type}); return; }
  const buffer = media.addSourceBuffer(type);
  const queue = [];
  let started = false;
  const pump = () => {
    if (buffer.updating || queue.length == 0) return;
    buffer.appendBuffer(queue.shift());
  };
  buffer.addEventListener('updateend', () => {
    if (!started && buffer.buffered.length > 0) {
      started = true;
      video.currentTime = buffer.buffered.start(0);
      video.play().then(measure, (e) => report({error: 'play: ' + e}));
    }
    pump();
  });
  buffer.addEventListener('error', () => report({error: 'append failed'}));
  const ws = new WebSocket('ws://127.0.0.1:' + params.get('port') + '/', 'rtp');
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => ws.send(JSON.stringify({type: 'ALIAS_NAME', data: params.get('alias'),
                                            output_format: 'MP4_FRAGMENTED'}));
  ws.onmessage = (event) => {
    const bytes = new Uint8Array(event.data);
    if (bytes[1] == 5) { queue.push(bytes.slice(2)); pump(); }
    if (bytes[1] == 6) ws.send(JSON.stringify({type: 'PONG'}));
  };
  ws.onerror = () => report({error: 'websocket error'});
});
video.addEventListener('error', () => report({error: 'playback: ' + (video.error && video.error.message)}));
async function measure() {
  await new Promise((r) => setTimeout(r, 1000));
  const t0 = video.currentTime, w0 = performance.now();
  await new Promise((r) => setTimeout(r, 3000));
  const t1 = video.currentTime, w1 = performance.now();
  const canvas = document.getElementById('c');
  canvas.width = video.videoWidth; canvas.height = video.videoHeight;
  canvas.getContext('2d').drawImage(video, 0, 0);
  report({speed: (t1 - t0) / ((w1 - w0) / 1000), frames: video.getVideoPlaybackQuality().totalVideoFrames,
          width: video.videoWidth, picture: canvas.toDataURL('image/png')});
}
</script></body></html>
)";

// Serves the folder given as its argument on a port the system picks, and tells the test through
// its output: "PORT n" at the start, "RESULT json" for each posted report. Both are flushed, since
// output into a pipe would otherwise stay in Python's buffer. JSON.stringify escapes line breaks,
// so a report fits on one row.
const char* kPushPageServer = R"(import http.server, os, sys
os.chdir(sys.argv[1])
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        self.send_response(204)
        self.end_headers()
        print('RESULT ' + body.decode(), flush=True)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('PORT %d' % server.server_address[1], flush=True)
server.serve_forever()
)";

// Each test gets its own camera and server, with the camera registered as the stream "cam1" and
// published under the alias "abc". The stream has to be added before the alias that names it. If a
// step in SetUp fails, googletest does not run the test body.
class WsStreamPushTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(camera.start()) << camera.errorOutput();
        ASSERT_TRUE(server.start("", "debug", ",\"stream_switching\":true"));
        auto reply = server.post("/api/stream/add", "{\"rtsp_url\":\"" + camera.url() + "\",\"stream_name\":\"cam1\"}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        reply = server.post("/api/alias/add_live", "{\"alias_name\":\"abc\",\"stream_name\":\"cam1\",\"timeout\":0,"
                                                   "\"buffer\":false,\"persistent\":true}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // WebSocket clients connect to the same port as RTSP clients.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.rtspPort()) + "/"; }

    // Runs the client with the given messages for `seconds` (or until the
    // server closes) and returns its lines.
    ProcessResult runClient(const std::vector<std::string>& messages, double seconds,
                            const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(KESTROVA_TEST_TOOLS_DIR) + "/wsStreamClient.py",
                                      url(),
                                      "rtp",
                                      "--seconds",
                                      std::to_string(seconds)};
        // Every message gets its own "--send", in the order given; the case with two ALIAS_NAME
        // messages depends on that order.
        for (const auto& message : messages) {
            argv.push_back("--send");
            argv.push_back(message);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The limit leaves 20 seconds beyond the client's own running time for start and exit. The
        // cast drops the fraction, so 11.5 gives 31 seconds.
        return runProcess(argv, std::chrono::seconds(static_cast<int>(seconds) + 20));
    }

    // The camera is declared before the server and so destroyed after it: the server is gone
    // before its live source is.
    TestCamera camera;
    MediaServerProcess server;
    TempDir dir{"wsStreamPush"};
};

// The stream description and the session description come first, then RTP
// from a key frame (nothing before it, not even audio) with times counted
// from 0 in each medium's clock; a keep-alive after 10 s is answered and the
// stream goes on.
TEST_F(WsStreamPushTest, RtpModeSendsDescriptionsThenRtpFromAKeyFrame) {
    // The keep-alive is due at 10 s, so 11.5 s leaves about a second and a half in which the
    // stream must show that it goes on.
    const auto result = runClient({"{\"type\":\"ALIAS_NAME\",\"data\":\"abc\"}"}, 11.5);
    ASSERT_TRUE(result.finished) << result.standardError;
    const auto lines = parseLines(result.standardOutput);
    // Rows 0 to 3 are read by index below, so fewer than four must end the test here.
    ASSERT_GE(lines.size(), 4u) << result.standardOutput;
    EXPECT_EQ(lines[0].tag, "OPEN");
    ASSERT_EQ(lines[1].tag, "META") << result.standardOutput;
    EXPECT_EQ(lines[1].text.rfind("{\"stream_metadata\": {\"playback_speed\": 1.000000,\"video\": {\"sps\": \"", 0), 0u)
        << lines[1].text;
    EXPECT_NE(lines[1].text.find("\"width\": 320,\"height\": 240}"), std::string::npos) << lines[1].text;
    EXPECT_NE(lines[1].text.find(",\"audio\": {\"sample_rate\": 48000,\"channel_count\": 1,"), std::string::npos)
        << lines[1].text;
    EXPECT_EQ(lines[2].tag, "SDP");
    EXPECT_EQ(lines[2].text, "v=0");
    ASSERT_EQ(lines[3].tag, "MSG");
    EXPECT_EQ(lines[3].numbers[0], 1) << "the first media message is video";
    EXPECT_EQ(lines[3].numbers[2], 0) << "the first video time is 0";

    // Indexed by medium, 1 or 2, with slot 0 unused. Starting at -1 lets a first time of 0 pass
    // the check for rising times.
    long long lastTime[3] = {-1, -1, -1};
    int counts[3] = {0, 0, 0};
    bool keepAliveSeen = false;
    int afterKeepAlive = 0;
    for (const auto& line : lines) {
        if (line.tag == "KEEPALIVE") {
            keepAliveSeen = true;
            EXPECT_EQ(line.text, "{\"type\": \"PONG\"}");
        }
        if (line.tag != "MSG" || line.numbers.size() < 6)
            continue;
        const int kind = static_cast<int>(line.numbers[0]);
        // Has to be fatal and come before the arrays are used, because the number from the output
        // becomes their index.
        ASSERT_TRUE(kind == 1 || kind == 2) << kind;
        // Equal times are allowed: a picture split over several RTP packets has the same time in
        // each of them.
        EXPECT_GE(line.numbers[2], lastTime[kind]) << "media time goes back";
        lastTime[kind] = line.numbers[2];
        ++counts[kind];
        if (keepAliveSeen)
            ++afterKeepAlive;
    }
    EXPECT_GT(counts[1], 200);
    EXPECT_GT(counts[2], 100);
    EXPECT_TRUE(keepAliveSeen) << result.standardOutput;
    EXPECT_GT(afterKeepAlive, 20) << "the stream goes on after an answered keep-alive";
    // About eleven seconds of video, in milliseconds of its own clock.
    EXPECT_GT(lastTime[1], 9000);
    // The upper limit also catches a wrong unit: 11.5 s counted in the 90 kHz RTP clock would give
    // 1035000 instead of about 11500.
    EXPECT_LT(lastTime[1], 13000);
}

// MP4 output: no descriptions, chunks from the first key frame. Fragmented
// MP4 concatenated is a file that ffprobe reads and ffmpeg decodes without
// error; plain MP4 starts with its file type and media data (its index comes
// only with the end of a finite stream).
TEST_F(WsStreamPushTest, Mp4ChunksMakeAPlayableFile) {
    constexpr int kPictures = 60;
    for (const char* format : {"MP4_FRAGMENTED", "MP4"}) {
        SCOPED_TRACE(format);
        // Converted to a string because comparing two character pointers with == would compare
        // addresses, not text.
        const bool fragmented = std::string(format) == "MP4_FRAGMENTED";
        const std::string file = dir.path() + "/" + format + ".mp4";
        // Fragmented: whole fragments up to a count of pictures, however
        // long the camera takes on a loaded machine.
        std::vector<std::string> extra = {"--out", file};
        if (fragmented)
            extra.insert(extra.end(), {"--video-fragments", std::to_string(kPictures)});
        // The two formats end differently. The fragmented run stops by itself after 60 video
        // fragments and has 60 seconds only as a limit, while the plain run has no such stop and
        // simply collects for 4 seconds.
        const auto result =
            runClient({std::string("{\"type\":\"ALIAS_NAME\",\"data\":\"abc\",\"output_format\":\"") + format + "\"}"},
                      fragmented ? 60 : 4, extra);
        const auto lines = parseLines(result.standardOutput);
        EXPECT_FALSE(hasTag(lines, "META"));
        EXPECT_FALSE(hasTag(lines, "SDP"));
        EXPECT_TRUE(hasTag(lines, "MSG")) << result.standardOutput;

        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Ends the test on a missing or nearly empty file, for which the substr call below could
        // throw.
        ASSERT_GT(bytes.size(), 1000u);
        // An MP4 box starts with a four-byte size followed by its four-byte type, so the type of
        // the first box is at offset 4.
        EXPECT_EQ(bytes.substr(4, 4), "ftyp");
        // Without its index the plain file cannot be opened by ffprobe or ffmpeg, so the checks
        // after this one are for fragments only.
        if (!fragmented) {
            EXPECT_NE(bytes.find("mdat"), std::string::npos);
            continue;
        }
        // Prints one codec name per stream, so the exact match also proves that there are just two
        // tracks, with video first.
        const auto probe = runProcess(
            {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file});
        EXPECT_EQ(probe.standardOutput, "h264\naac\n") << probe.standardError;
        // ffmpeg can finish with status 0 although it reported damaged pictures, so the error
        // output must be empty as well. With -nostdin it leaves the input of the test run alone.
        const auto decode = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
        EXPECT_TRUE(decode.exitedNormally && decode.exitStatus == 0);
        EXPECT_EQ(decode.standardError, "");
        const auto frames = runProcess({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file});
        // Every picture received decodes.
        EXPECT_TRUE(hasTag(lines, "DONE")) << result.standardOutput;
        // The exact count holds because each video fragment carries one picture. Empty ffprobe
        // output turns into 0 and fails here too.
        EXPECT_EQ(std::atoi(frames.standardOutput.c_str()), kPictures) << frames.standardOutput;
    }
}

// A camera that sends B-frames: the fragments keep the pictures in the order
// they came (decode times rising, never after the presentation times) and
// present them in display order; every picture decodes without an error.
TEST_F(WsStreamPushTest, BFramesReachTheFragmentsInBothOrders) {
    constexpr int kPictures = 60;
    TestCameraOptions options;
    options.bframes = 2;
    // A second camera beside the one of the fixture, with its own stream and alias, since B-frames
    // are an option set when a camera is created.
    TestCamera bFrameCamera(options);
    ASSERT_TRUE(bFrameCamera.start()) << bFrameCamera.errorOutput();
    auto reply =
        server.post("/api/stream/add", "{\"rtsp_url\":\"" + bFrameCamera.url() + "\",\"stream_name\":\"cam2\"}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    reply = server.post("/api/alias/add_live", "{\"alias_name\":\"bf\",\"stream_name\":\"cam2\",\"timeout\":0,"
                                               "\"buffer\":false,\"persistent\":true}");
    ASSERT_EQ(reply.status, 200) << reply.body;

    const std::string file = dir.path() + "/bframes.mp4";
    const auto result = runClient({"{\"type\":\"ALIAS_NAME\",\"data\":\"bf\",\"output_format\":\"MP4_FRAGMENTED\"}"},
                                  60, {"--out", file, "--video-fragments", std::to_string(kPictures)});
    ASSERT_TRUE(hasTag(parseLines(result.standardOutput), "DONE")) << result.standardOutput;

    const auto decode = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
    EXPECT_TRUE(decode.exitedNormally && decode.exitStatus == 0);
    EXPECT_EQ(decode.standardError, "");
    // Packets are listed in file order, which is the order of decoding; ffprobe writes pts before
    // dts, and the sscanf below relies on that.
    const auto packets = runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pts,dts", "-of", "csv=p=0", file});
    std::istringstream packetLines(packets.standardOutput);
    // The smallest possible value lets the first packet pass whatever time it starts at.
    long long previousDts = LLONG_MIN;
    long long latestPts = LLONG_MIN;
    int count = 0;
    int reordered = 0;
    for (std::string line; std::getline(packetLines, line);) {
        long long pts = 0, dts = 0;
        // ffprobe writes N/A for a time that is missing, which sscanf cannot read as a number, so
        // such a packet ends the test.
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts), 2) << line;
        EXPECT_GT(dts, previousDts) << "packet " << count;
        EXPECT_LE(dts, pts) << "packet " << count;
        // Counts pictures shown earlier than one that already arrived. With presentation times 0,
        // 3, 1, 2 the latest is 3 after the second packet, so 1 and 2 each add one and the result
        // is 2.
        reordered += pts < latestPts;
        latestPts = std::max(latestPts, pts);
        previousDts = dts;
        ++count;
    }
    EXPECT_EQ(count, kPictures) << packets.standardError;
    // Proves that the camera really sent B-frames, without which the checks above would pass
    // trivially. Two in every three pictures would give about 40 of 60; the limit of 15 leaves the
    // encoder room to use fewer.
    EXPECT_GT(reordered, kPictures / 4);
    // Frames, unlike packets, come out of the decoder in display order, so here the presentation
    // times themselves must rise strictly.
    const auto frames = runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "frame=pts", "-of", "csv=p=0", file});
    std::istringstream frameLines(frames.standardOutput);
    long long previous = LLONG_MIN;
    int decoded = 0;
    for (std::string line; std::getline(frameLines, line); ++decoded) {
        const long long pts = std::atoll(line.c_str());
        EXPECT_GT(pts, previous) << "frame " << decoded;
        previous = pts;
    }
    EXPECT_EQ(decoded, kPictures);
}

// Headless Chromium plays the fragmented MP4 from the WebSocket through Media
// Source Extensions at real-time speed, from the camera's alias and from a
// switcher's; the picture it shows is kept as "wsStreamPush_<alias>.png" in
// the working folder.
TEST_F(WsStreamPushTest, ChromiumPlaysFragmentedMp4AtRealTimeSpeed) {
    // Checked before any switcher is set up, so a machine without the browser skips the test
    // instead of failing it.
    if (access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
    // The three requests build on each other by name: the switcher, then a playlist that feeds it
    // from "cam1", then the alias "sw" that publishes it.
    auto reply = server.post("/api/switcher/add",
                             "{\"switcher_name\":\"output0\",\"default_audio_stream\":{\"stream_name\":\"cam1\"}}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    reply = server.post("/api/switcher/playlist_switch",
                        "{\"switcher_name\":\"output0\",\"playlist_name\":\"p0\",\"play_type\":\"PLAY_ALL\","
                        "\"stream_list\":[{\"video\":{\"stream_name\":\"cam1\"},\"audio\":{\"stream_name\":"
                        "\"cam1\"}}]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    reply = server.post("/api/alias/add_switcher", "{\"alias_name\":\"sw\",\"switcher_name\":\"output0\","
                                                   "\"timeout\":0,\"buffer\":false,\"persistent\":true}");
    ASSERT_EQ(reply.status, 200) << reply.body;

    // The page has a folder of its own because the Python server hands out whatever lies in the
    // folder it is given; the script itself stays outside.
    const std::string site = dir.path() + "/site";
    std::filesystem::create_directories(site);
    // The stream is a temporary that closes at the end of the statement, so the page is completely
    // written before any server reads it.
    std::ofstream(site + "/index.html") << kPushPage;
    std::ofstream(dir.path() + "/mseServer.py") << kPushPageServer;
    for (const std::string alias : {"abc", "sw"}) {
        SCOPED_TRACE(alias);
        // A new page server for each alias starts with empty output, so a RESULT row found below
        // can only belong to this round.
        ChildProcess pages;
        ASSERT_TRUE(pages.start({"/usr/bin/python3", dir.path() + "/mseServer.py", site}));
        ASSERT_TRUE(pages.waitForOutput("PORT "));
        const std::string& out = pages.standardOutput();
        // "PORT " has five characters. For "PORT 40123" at the start of the output, at is 5 and
        // the line break is at 10, which leaves the five digits.
        const size_t at = out.find("PORT ") + 5;
        const std::string port = out.substr(at, out.find('\n', at) - at);
        ChildProcess browser;
        // Two ports are in play: the one in the address serves the page, the one in the query is
        // where the page opens its WebSocket. The page hands the codecs value to Media Source
        // Extensions, so it must fit what the camera sends. The autoplay flag lets play() start
        // without a click, and a profile per alias keeps the two browsers apart.
        ASSERT_TRUE(browser.start({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                   "--user-data-dir=" + dir.path() + "/profile-" + alias,
                                   "--autoplay-policy=no-user-gesture-required", "--no-first-run",
                                   "http://127.0.0.1:" + port + "/index.html?codecs=avc1.4D400D,mp4a.40.2&alias=" +
                                       alias + "&port=" + std::to_string(server.rtspPort())}));
        // The page posts either its measurements, about four seconds after playback starts, or an
        // error as soon as it meets one, so a page that fails normally ends this wait early too.
        ASSERT_TRUE(pages.waitForOutput("RESULT ", std::chrono::seconds(60)))
            << browser.standardError().substr(0, 2000);
        const size_t resultAt = pages.standardOutput().find("RESULT ") + 7;
        const std::string json =
            pages.standardOutput().substr(resultAt, pages.standardOutput().find('\n', resultAt) - resultAt);
        rapidjson::Document document;
        document.Parse(json.c_str());
        // These two checks come before the members are read, because RapidJSON's operator[]
        // requires an object and an existing member. The message is cut short since a full report
        // contains a whole picture.
        ASSERT_TRUE(document.IsObject()) << json.substr(0, 500);
        ASSERT_FALSE(document.HasMember("error")) << json.substr(0, 500);
        // Media time gained divided by wall time over a span of about 3 seconds: 3.0 s played in
        // 3.0 s gives 1.0, while 2.4 s played would give 0.8 and fail, as playback that stalls
        // does.
        EXPECT_NEAR(document["speed"].GetDouble(), 1.0, 0.15);
        EXPECT_GT(document["frames"].GetInt(), 50);
        EXPECT_EQ(document["width"].GetInt(), 320);
        const std::string picture = document["picture"].GetString();
        const std::string prefix = "data:image/png;base64,";
        // Must hold before the prefix is cut off below, otherwise the decoder would get something
        // other than base64 text.
        ASSERT_EQ(picture.rfind(prefix, 0), 0u);
        // The relative file name puts the picture in the working folder. "OK" is printed only
        // after the write, so an exception in Python shows up as missing output.
        const auto decoded = runProcess({"/usr/bin/python3", "-c",
                                         "import base64,sys; open(sys.argv[1],'wb').write("
                                         "base64.b64decode(sys.argv[2])); print('OK')",
                                         "wsStreamPush_" + alias + ".png", picture.substr(prefix.size())});
        EXPECT_EQ(decoded.standardOutput, "OK\n") << decoded.standardError;
    }
}

// Several clients of one stream, joining at different times, each get every
// video packet the camera sent from their first key frame on, in order, with
// its sequence number and payload, and media times of their own that start
// at 0. A relay in front of the camera notes what the camera sent.
TEST_F(WsStreamPushTest, EveryClientGetsEveryVideoPacketTheCameraSent) {
    const std::string record = dir.file("camera.txt");
    ChildProcess relay;
    // The relay connects on to the camera's port and listens on another one, which it prints once
    // it is ready.
    ASSERT_TRUE(relay.start({"/usr/bin/python3", std::string(KESTROVA_TEST_TOOLS_DIR) + "/rtspHoldRelay.py",
                             "--target-port", std::to_string(camera.port()), "--record", record}));
    ASSERT_TRUE(relay.waitForOutput("PORT ")) << relay.standardError();
    // atoi stops at the line break after the digits, so the port needs no cutting at its end.
    const int relayPort = std::atoi(relay.standardOutput().substr(relay.standardOutput().find("PORT ") + 5).c_str());
    // Host and port are the relay's but the path is the camera's, so the server pulls the same
    // stream through the relay. The fixture's "cam1" goes to the camera directly and is not
    // recorded.
    auto reply = server.post("/api/stream/add", "{\"rtsp_url\":\"rtsp://127.0.0.1:" + std::to_string(relayPort) +
                                                    camera.options().path + "\",\"stream_name\":\"tapped\"}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    reply = server.post("/api/alias/add_live", "{\"alias_name\":\"tap\",\"stream_name\":\"tapped\",\"timeout\":0,"
                                               "\"buffer\":true,\"persistent\":true}");
    ASSERT_EQ(reply.status, 200) << reply.body;

    constexpr int kClients = 4;
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
        // The second half joins once the first is streaming.
        if (i == kClients / 2) {
            ASSERT_TRUE(clients.front()->waitForOutput("MSG 1 ", std::chrono::seconds(30)))
                << clients.front()->standardOutput() << clients.front()->standardError();
        }
        // Held by pointer so that a process object stays where it is when the vector grows.
        clients.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(clients.back()->start({"/usr/bin/python3",
                                           std::string(KESTROVA_TEST_TOOLS_DIR) + "/wsStreamClient.py", url(), "rtp",
                                           "--seconds", "6", "--send", "{\"type\":\"ALIAS_NAME\",\"data\":\"tap\"}"}));
    }
    // All clients have to finish while the relay still runs, as stopping it would cut off their
    // stream.
    for (auto& client : clients)
        ASSERT_TRUE(client->waitForExit(std::chrono::seconds(60))) << client->standardError();
    // The relay is stopped and waited for before its record is read, so nothing is still being
    // added to the file.
    relay.sendSignal(SIGTERM);
    relay.waitForExit();

    // What the camera sent, without the parameter sets and SEI that go to
    // WebSocket clients in the stream description only.
    std::vector<std::pair<long long, long long>> sent;
    {
        std::ifstream in(record);
        long long sequence = 0, crc = 0, nal = 0;
        // Each row of the record holds sequence number, payload checksum and NAL unit type; in
        // H.264, type 6 is SEI, 7 a sequence and 8 a picture parameter set. The sequence numbers
        // stay as the camera gave them, so a dropped packet leaves the same gap in this list as in
        // the client's.
        while (in >> sequence >> crc >> nal)
            if (nal != 6 && nal != 7 && nal != 8)
                sent.emplace_back(sequence, crc);
    }
    ASSERT_GT(sent.size(), 200u);

    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        std::vector<std::pair<long long, long long>> received;
        long long firstTime = -1;
        for (const auto& line : parseLines(clients[i]->standardOutput())) {
            // Seven numbers are needed because index 6 is read below; audio rows are left out
            // since the comparison is about video only.
            if (line.tag != "MSG" || line.numbers.size() < 7 || line.numbers[0] != 1)
                continue;
            // Media times start at 0, so -1 can safely stand for "no packet yet".
            if (firstTime < 0)
                firstTime = line.numbers[2];
            received.emplace_back(line.numbers[4], line.numbers[6]);
        }
        // Also guards front() below, which must not be called on an empty vector.
        ASSERT_GT(received.size(), 100u) << clients[i]->standardOutput();
        EXPECT_EQ(firstTime, 0) << "media time counts from the client's own first packet";
        // Finds the packet at which this client joined. Sequence number and checksum must both
        // match, so a renumbered or altered packet is not found.
        const auto start = std::find(sent.begin(), sent.end(), received.front());
        ASSERT_NE(start, sent.end()) << "first packet " << received.front().first << "/" << received.front().second
                                     << " was not sent by the camera; it sent " << sent.front().first << "/"
                                     << sent.front().second << " to " << sent.back().first << "/"
                                     << sent.back().second;
        const auto offset = static_cast<size_t>(start - sent.begin());
        // Keeps the index below inside the record: a client that joined at 120 and received 300
        // packets needs at least 420 sent ones.
        ASSERT_LE(offset + received.size(), sent.size());
        // Compares position by position from the joining point on, so one lost, repeated or
        // swapped packet shows as a mismatch at the place where it happened.
        for (size_t k = 0; k < received.size(); ++k)
            ASSERT_EQ(received[k], sent[offset + k]) << "packet " << k << " of the client: sequence "
                                                     << received[k].first << ", camera sent " << sent[offset + k].first;
    }
}

// Control messages: which ones close the connection and which only log.
TEST_F(WsStreamPushTest, BadControlMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        // Decides which of two endings is expected: a CLOSED row when the server hangs up, or a
        // TIMEOUT row when the client uses up its two seconds.
        bool closes;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"not JSON", {"hello"}, true, "bad request: invalid JSON: hello"},
        {"not an object", {"[1,2]"}, true, "bad request: invalid JSON: [1,2]"},
        {"unknown type", {"{\"type\":\"HELLO\"}"}, false, "bad request: unknown message type: HELLO"},
        {"no data", {"{\"type\":\"ALIAS_NAME\"}"}, true, "missing, invalid type or empty ALIAS_NAME"},
        {"empty data", {"{\"type\":\"ALIAS_NAME\",\"data\":\"\"}"}, true, "missing, invalid type or empty ALIAS_NAME"},
        {"unknown alias", {"{\"type\":\"ALIAS_NAME\",\"data\":\"nope\"}"}, true, "alias not found, alias: nope"},
        {"second live alias",
         {"{\"type\":\"ALIAS_NAME\",\"data\":\"abc\"}", "{\"type\":\"ALIAS_NAME\",\"data\":\"abc\"}"},
         true,
         "repetitive alias is allowed only for recordings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's log runs through all cases, and "no data" and "empty data" expect the same
        // text. Taking the count first makes the second of them wait for a row of its own.
        const size_t before = countOf(server.output(), c.logged);
        const auto result = runClient(c.messages, 2);
        const auto lines = parseLines(result.standardOutput);
        EXPECT_EQ(hasTag(lines, "CLOSED"), c.closes) << result.standardOutput;
        EXPECT_EQ(hasTag(lines, "TIMEOUT"), !c.closes) << result.standardOutput;
        // Waits rather than searching once, because the client can be finished before the server's
        // log row has reached this process.
        EXPECT_TRUE(server.waitForLogged(c.logged, before)) << c.logged;
    }
    // A lower-case format is no format: RTP with its descriptions.
    const auto result = runClient({"{\"type\":\"ALIAS_NAME\",\"data\":\"abc\",\"output_format\":\"mp4\"}"}, 2);
    EXPECT_TRUE(hasTag(parseLines(result.standardOutput), "META")) << result.standardOutput;
}

} // namespace
