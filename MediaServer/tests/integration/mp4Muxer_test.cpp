// MP4 and fragmented MP4 made from real RTP (the test camera over RTSP, and
// GStreamer's packetiser with multi-slice pictures) read back by ffprobe and
// decoded by ffmpeg; packet times must follow the RTP timestamps.
#include "communication/messageContainer.h"
#include "muxers/mp4Muxer.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "testSupport/childProcess.h"
#include "testSupport/rtpCapture.h"
#include "testSupport/rtspTestClient.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "utils/base64.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Stream {
    std::string sdp;
    std::vector<std::shared_ptr<InterleavedMessage>> messages;
};

// Runs the messages through a muxer of the mode, with the end of stream.
std::string mux(int mode, const Stream& stream) {
    Sdp sdp(stream.sdp);
    std::string file;
    int ends = 0;
    Mp4Muxer muxer(mode, sdp, [&](const std::string& chunk, bool last) {
        file += chunk;
        ends += last ? 1 : 0;
    });
    for (const auto& message : stream.messages)
        muxer.AddMessage(InterleavedMessageContainer(message, MessageInfo{}));
    MessageInfo end;
    end.last = true;
    muxer.AddMessage(InterleavedMessageContainer(nullptr, end));
    EXPECT_EQ(ends, 1);
    return file;
}

void expectDecodes(const std::string& path) {
    const auto result =
        runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, std::chrono::seconds(60));
    EXPECT_TRUE(result.finished && result.exitedNormally && result.exitStatus == 0) << result.standardError;
    EXPECT_EQ(result.standardError, "") << path;
}

std::vector<std::vector<std::string>> probeRows(const std::string& path, const std::vector<std::string>& what) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error"};
    argv.insert(argv.end(), what.begin(), what.end());
    argv.insert(argv.end(), {"-of", "csv=p=0", path});
    std::string errors;
    const auto output = outputOf(argv, &errors);
    EXPECT_EQ(errors, "") << path;
    return csvRows(output);
}

// Presentation times and durations of a stream's packets, in its time base.
std::vector<std::pair<int64_t, int64_t>> packetTimes(const std::string& path, const std::string& stream) {
    std::vector<std::pair<int64_t, int64_t>> times;
    for (const auto& row : probeRows(path, {"-select_streams", stream, "-show_entries", "packet=pts,duration"})) {
        if (row.size() >= 2)
            times.emplace_back(std::stoll(row[0]), std::stoll(row[1]));
    }
    return times;
}

// Distinct timestamps of the media's RTP messages, in order.
std::vector<uint32_t> pictureTimestamps(const Stream& stream) {
    std::vector<uint32_t> stamps;
    for (const auto& message : stream.messages) {
        if (message->IsVideo() && (stamps.empty() || stamps.back() != message->GetTimestamp()))
            stamps.push_back(message->GetTimestamp());
    }
    return stamps;
}

// Each written picture starts at its RTP timestamp (relative to the first)
// and lasts until the next one; the last picture of the stream is not
// written. (ffmpeg evens out the durations it reports for fragments by a
// tick; the times it presents at are exact.)
void expectVideoTimes(const std::string& path, const Stream& stream) {
    const auto stamps = pictureTimestamps(stream);
    const auto times = packetTimes(path, "v");
    ASSERT_EQ(times.size(), stamps.size() - 1) << path;
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(times[i].first, static_cast<int64_t>(stamps[i] - stamps[0])) << path << " picture " << i;
        EXPECT_NEAR(times[i].second, static_cast<int64_t>(stamps[i + 1] - stamps[i]), 1) << path << " picture " << i;
    }
}

// A page that feeds the file to Media Source Extensions in one append, plays
// it to the end and posts what the browser made of it; a small server for it.
const char* kMsePage = R"(<!DOCTYPE html>
<html><body><video id="v" muted playsinline></video><script>
const report = (r) => fetch('/result', {method: 'POST', body: JSON.stringify(r)});
(async () => {
  try {
    const type = 'video/mp4; codecs="' + new URLSearchParams(location.search).get('codecs') + '"';
    if (!MediaSource.isTypeSupported(type)) { report({error: 'unsupported ' + type}); return; }
    const data = await (await fetch('/stream.mp4')).arrayBuffer();
    const media = new MediaSource();
    const video = document.getElementById('v');
    video.src = URL.createObjectURL(media);
    await new Promise((resolve) => media.addEventListener('sourceopen', resolve, {once: true}));
    const buffer = media.addSourceBuffer(type);
    await new Promise((resolve, reject) => {
      buffer.addEventListener('updateend', resolve, {once: true});
      buffer.addEventListener('error', () => reject('append failed'), {once: true});
      buffer.appendBuffer(data);
    });
    const ranges = [];
    for (let i = 0; i < buffer.buffered.length; ++i) ranges.push([buffer.buffered.start(i), buffer.buffered.end(i)]);
    media.endOfStream();
    video.addEventListener('error', () => report({error: 'playback: ' + (video.error && video.error.message)}));
    video.addEventListener('ended', () => report({
      ranges: ranges, ended: video.currentTime,
      frames: video.getVideoPlaybackQuality().totalVideoFrames,
      width: video.videoWidth}));
    await video.play();
  } catch (e) { report({error: String(e)}); }
})();
</script></body></html>
)";

const char* kMseServer = R"(import http.server, os, sys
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

struct MseResult {
    std::string error;
    std::vector<std::pair<double, double>> ranges;
    double ended = 0;
    int frames = 0;
    int width = 0;
};

// Headless Chromium plays the fragmented file; codecs as for isTypeSupported.
MseResult playInChromium(const TempDir& dir, const std::string& fragmented, const std::string& codecs) {
    MseResult result;
    const std::string site = dir.file("site");
    ::mkdir(site.c_str(), 0700);
    dir.writeFile("site/stream.mp4", fragmented);
    dir.writeFile("site/index.html", kMsePage);
    const std::string script = dir.writeFile("mseServer.py", kMseServer);
    ChildProcess server;
    if (!server.start({"/usr/bin/python3", script, site}) || !server.waitForOutput("PORT ")) {
        result.error = "no page server: " + server.standardError();
        return result;
    }
    const auto& out = server.standardOutput();
    const std::string port =
        out.substr(out.find("PORT ") + 5, out.find('\n', out.find("PORT ")) - out.find("PORT ") - 5);
    ChildProcess browser;
    const std::string profile = dir.file("profile");
    if (!browser.start({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--user-data-dir=" + profile, "--autoplay-policy=no-user-gesture-required", "--no-first-run",
                        "http://127.0.0.1:" + port + "/index.html?codecs=" + codecs})) {
        result.error = "chromium did not start";
        return result;
    }
    if (!server.waitForOutput("RESULT ", std::chrono::seconds(60))) {
        result.error = "no result from the page: " + browser.standardError().substr(0, 2000);
        return result;
    }
    const size_t at = server.standardOutput().find("RESULT ") + 7;
    const std::string json = server.standardOutput().substr(at, server.standardOutput().find('\n', at) - at);
    rapidjson::Document document;
    document.Parse(json.c_str());
    if (document.HasParseError() || !document.IsObject()) {
        result.error = "bad result " + json;
        return result;
    }
    if (document.HasMember("error")) {
        result.error = document["error"].GetString();
        return result;
    }
    for (const auto& range : document["ranges"].GetArray())
        result.ranges.emplace_back(range[0].GetDouble(), range[1].GetDouble());
    result.ended = document["ended"].GetDouble();
    result.frames = document["frames"].GetInt();
    result.width = document["width"].GetInt();
    return result;
}

// "avc1.PPCCLL" from the SPS's profile, constraint and level bytes.
std::string avcCodec(const std::string& sps) {
    char text[16];
    std::snprintf(text, sizeof(text), "avc1.%02X%02X%02X", static_cast<uint8_t>(sps.at(1)),
                  static_cast<uint8_t>(sps.at(2)), static_cast<uint8_t>(sps.at(3)));
    return text;
}

// Chromium buffers the pictures end to end from 0 and plays them to the
// last one's end: the fragments' durations make the timeline.
// Pictures in display order end where the last written one ends; reordered
// pictures give that end (in seconds) themselves.
void expectPlaysInChromium(const TempDir& dir, const std::string& fragmented, const Stream& stream,
                           const std::string& codecs, bool withAudio = false, double reorderedEnd = 0) {
    if (access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
    const auto stamps = pictureTimestamps(stream);
    const double expectedEnd =
        reorderedEnd > 0 ? reorderedEnd : static_cast<double>(stamps.back() - stamps.front()) / 90000.0;
    // The audio track (48 kHz) ends where its last written frame does: the
    // last message's end is not known, so it is left out.
    double audioEnd = expectedEnd;
    if (withAudio) {
        std::vector<uint32_t> audio;
        for (const auto& message : stream.messages) {
            if (message->IsAudio())
                audio.push_back(message->GetTimestamp());
        }
        ASSERT_GT(audio.size(), 2u);
        audioEnd = static_cast<double>(static_cast<int32_t>(audio.back() - audio.front())) / 48000.0;
    }
    const auto result = playInChromium(dir, fragmented, codecs);
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.ranges.size(), 1u);
    EXPECT_NEAR(result.ranges[0].first, 0.0, 0.001);
    // With audio the buffered range is where both tracks have data, and the
    // end is the longer track's (a camera on a loaded machine may send its
    // audio well ahead of its video).
    EXPECT_NEAR(result.ranges[0].second, std::min(expectedEnd, audioEnd), withAudio ? 0.05 : 0.03);
    EXPECT_NEAR(result.ended, std::max(expectedEnd, audioEnd), 0.05);
    EXPECT_EQ(result.frames, static_cast<int>(stamps.size()) - 1);
    EXPECT_EQ(result.width, 320);
}

// Audio frames start where their RTP timestamps put them, relative to the
// first: none overlaps or leaves a gap that the camera did not (a camera on
// a loaded machine may skip audio; its frames are 1024 ticks apart).
void expectContinuousAudio(const std::string& path, const Stream& stream) {
    std::vector<int64_t> expected;
    std::shared_ptr<InterleavedMessage> previous;
    uint32_t first = 0;
    size_t gaps = 0;
    for (const auto& message : stream.messages) {
        if (!message->IsAudio())
            continue;
        if (previous && !previous->GetAccessUnits().empty()) {
            const uint32_t elapsed = message->GetTimestamp() - previous->GetTimestamp();
            const size_t units = previous->GetAccessUnits().size();
            if (expected.empty())
                first = previous->GetTimestamp();
            for (size_t k = 0; k < units; ++k)
                expected.push_back(static_cast<int32_t>(previous->GetTimestamp() - first) +
                                   static_cast<int64_t>(k * (elapsed / units)));
            gaps += elapsed != 1024 * units;
        }
        previous = message;
    }
    const auto audio = packetTimes(path, "a");
    ASSERT_GT(audio.size(), 20u);
    ASSERT_EQ(audio.size(), expected.size());
    for (size_t i = 1; i < audio.size(); ++i)
        EXPECT_EQ(audio[i].first - audio[0].first, expected[i]) << "audio packet " << i;
    EXPECT_LE(gaps, expected.size() / 10) << "the camera's audio is mostly continuous";
}

// The camera's RTP from its first key frame on, until the video holds more
// than `pictures` distinct timestamps.
void captureCamera(const TestCamera& camera, size_t pictures, Stream& stream) {
    TestEventLoop loop;
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(camera.port()));
    client.request("DESCRIBE", camera.url(), "Accept: application/sdp\r\n");
    RtspTestClient::Reply reply;
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);
    stream.sdp = reply.body;
    ASSERT_TRUE(
        client.play(camera.url(), "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);

    std::set<uint32_t> timestamps;
    bool started = false;
    while (timestamps.size() <= pictures) {
        RtspTestClient::Frame frame;
        ASSERT_TRUE(client.readFrame(frame));
        const auto parsed = parseFrames(interleavedFrame(frame.channel, frame.packet));
        ASSERT_EQ(parsed.messages.size(), 1u);
        const auto& message = parsed.messages[0];
        if (!started && !(message->IsVideo() && message->IsKeyFrame()))
            continue;
        started = true;
        if (message->IsVideo())
            timestamps.insert(message->GetTimestamp());
        stream.messages.push_back(message);
    }
    client.close();
}

TEST(Mp4MuxerCamera, FilesAndFragmentsFromTheTestCameraPlay) {
    TestCameraOptions options;
    options.fps = 25;
    options.gop = 10;
    options.audioRate = 48000;
    options.audioChannels = 1;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    // Two groups of pictures, from the first key frame on.
    Stream stream;
    captureCamera(camera, 2 * static_cast<size_t>(options.gop), stream);
    if (HasFatalFailure())
        return;

    TempDir dir("kestrova_mp4");
    for (int mode : {Mp4Muxer::ModeSequential, Mp4Muxer::ModeFragmented}) {
        SCOPED_TRACE(mode == 0 ? "sequential" : "fragmented");
        const std::string path = dir.writeFile(mode == 0 ? "camera.mp4" : "camera_fragmented.mp4", mux(mode, stream));
        const auto streams = probeRows(path, {"-show_entries", "stream=codec_name,width,height,sample_rate,channels"});
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0], (std::vector<std::string>{"h264", "320", "240"}));
        EXPECT_EQ(streams[1], (std::vector<std::string>{"aac", "48000", "1"}));
        expectDecodes(path);
        expectVideoTimes(path, stream);
        expectContinuousAudio(path, stream);
    }
    Sdp sdp(stream.sdp);
    expectPlaysInChromium(dir, mux(Mp4Muxer::ModeFragmented, stream), stream, avcCodec(sdp.GetSps()) + ",mp4a.40.2",
                          true);
}

// A camera sending B-frames: pictures arrive in decode order with RTP
// timestamps (presentation times) that go back within a group. The file
// keeps both orders: packets in arrival order with decode times rising and
// never after their presentation times, which are the RTP timestamps; the
// decoded pictures come out at every written timestamp in rising order,
// from zero, in step with the audio; Chromium plays every picture.
TEST(Mp4MuxerCamera, BFramesKeepDecodeAndPresentationOrder) {
    TestCameraOptions options;
    options.fps = 25;
    options.gop = 12;
    options.bframes = 2;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    Stream stream;
    captureCamera(camera, 3 * static_cast<size_t>(options.gop), stream);
    if (HasFatalFailure())
        return;

    const auto stamps = pictureTimestamps(stream);
    // The last picture's end is not known: it is not written.
    std::vector<int64_t> presented;
    size_t reordered = 0;
    for (size_t i = 0; i + 1 < stamps.size(); ++i) {
        presented.push_back(static_cast<int32_t>(stamps[i] - stamps[0]));
        reordered += i > 0 && static_cast<int32_t>(stamps[i] - stamps[i - 1]) < 0;
    }
    ASSERT_GT(reordered, stamps.size() / 4) << "the camera sent no B-frames";
    std::sort(presented.begin(), presented.end());

    TempDir dir("kestrova_mp4");
    for (int mode : {Mp4Muxer::ModeSequential, Mp4Muxer::ModeFragmented}) {
        SCOPED_TRACE(mode == 0 ? "sequential" : "fragmented");
        const std::string path = dir.writeFile(mode == 0 ? "bframes.mp4" : "bframes_fragmented.mp4", mux(mode, stream));
        expectDecodes(path);
        const auto packets = probeRows(path, {"-select_streams", "v", "-show_entries", "packet=pts,dts"});
        ASSERT_EQ(packets.size(), stamps.size() - 1);
        int64_t previousDts = INT64_MIN;
        for (size_t i = 0; i < packets.size(); ++i) {
            ASSERT_EQ(packets[i].size(), 2u);
            const int64_t pts = std::stoll(packets[i][0]);
            const int64_t dts = std::stoll(packets[i][1]);
            EXPECT_EQ(pts, static_cast<int32_t>(stamps[i] - stamps[0])) << "packet " << i;
            EXPECT_GT(dts, previousDts) << "packet " << i;
            EXPECT_LE(dts, pts) << "packet " << i;
            previousDts = dts;
        }
        std::vector<int64_t> decoded;
        for (const auto& row : probeRows(path, {"-select_streams", "v", "-show_entries", "frame=pts"}))
            decoded.push_back(std::stoll(row.at(0)));
        ASSERT_EQ(decoded.size(), presented.size());
        for (size_t i = 0; i < decoded.size(); ++i)
            EXPECT_EQ(decoded[i], presented[i]) << "picture " << i;
        expectContinuousAudio(path, stream);
        // Audio starts with the pictures, not a reorder delay before them.
        const auto audio = packetTimes(path, "a");
        ASSERT_FALSE(audio.empty());
        EXPECT_LE(std::llabs(audio.front().first * 90000 / 48000), 3 * 3600);
    }
    Sdp sdp(stream.sdp);
    expectPlaysInChromium(dir, mux(Mp4Muxer::ModeFragmented, stream), stream, avcCodec(sdp.GetSps()) + ",mp4a.40.2",
                          true, static_cast<double>(presented.back() + 3600) / 90000.0);
}

TEST(Mp4MuxerSlices, MultiSlicePicturesPlayAtTheirRate) {
    TempDir dir("kestrova_mp4");
    const std::string rtpFile = dir.file("video.rtp");
    const std::string h264File = dir.file("video.h264");
    const int pictures = 20;
    const std::string pipeline =
        "videotestsrc num-buffers=" + std::to_string(pictures) +
        " pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc key-int-max=8 "
        "speed-preset=ultrafast bitrate=300 option-string=slices=4 ! video/x-h264,stream-format=byte-stream ! "
        "tee name=t t. ! queue ! rtph264pay pt=96 mtu=1200 ! rtpstreampay ! filesink location=" +
        rtpFile + " t. ! queue ! filesink location=" + h264File;
    std::vector<std::string> argv = {"/usr/bin/gst-launch-1.0", "-q"};
    const auto words = csvRows(pipeline, ' ');
    argv.insert(argv.end(), words.at(0).begin(), words.at(0).end());
    std::string errors;
    outputOf(argv, &errors);
    const auto packets = splitRfc4571(readWholeFile(rtpFile));
    ASSERT_GT(packets.size(), static_cast<size_t>(pictures)) << errors;

    std::string spsUnit, ppsUnit;
    int slices = 0;
    for (const auto& unit : annexBNalUnits(readWholeFile(h264File))) {
        const int type = unit.empty() ? 0 : unit[0] & 0x1F;
        if (type == 7 && spsUnit.empty())
            spsUnit = unit;
        if (type == 8 && ppsUnit.empty())
            ppsUnit = unit;
        slices += type == 1 || type == 5 ? 1 : 0;
    }
    ASSERT_EQ(slices, 4 * pictures);
    Stream stream;
    stream.sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=slices\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                 "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
                 base64Encode(spsUnit) + "," + base64Encode(ppsUnit) + "\r\na=control:trackID=1\r\n";
    std::string frames;
    for (const auto& packet : packets)
        frames += interleavedFrame(0, packet);
    const auto parsed = parseFrames(frames);
    ASSERT_EQ(parsed.invalid, 0);
    stream.messages = parsed.messages;

    for (int mode : {Mp4Muxer::ModeSequential, Mp4Muxer::ModeFragmented}) {
        SCOPED_TRACE(mode == 0 ? "sequential" : "fragmented");
        const std::string path = dir.writeFile(mode == 0 ? "slices.mp4" : "slices_fragmented.mp4", mux(mode, stream));
        expectDecodes(path);
        expectVideoTimes(path, stream);
        const auto counted = probeRows(
            path, {"-count_frames", "-select_streams", "v", "-show_entries", "stream=nb_read_frames,r_frame_rate"});
        ASSERT_EQ(counted.size(), 1u);
        EXPECT_EQ(counted[0], (std::vector<std::string>{"30/1", std::to_string(pictures - 1)}));
    }
    expectPlaysInChromium(dir, mux(Mp4Muxer::ModeFragmented, stream), stream, avcCodec(spsUnit));
}

} // namespace
