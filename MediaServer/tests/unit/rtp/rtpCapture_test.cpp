// Streams packetised by real encoders and packetisers (GStreamer's
// rtph264pay and rtpmp4gpay, ffmpeg's RTP muxer) parse to what tshark's
// RTP/RTCP dissectors and ffprobe report.
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "testSupport/childProcess.h"
#include "testSupport/rtspTestClient.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/rtpCapture.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <set>

namespace {

// tsharkRows writes these two numbers out again in its decode-as rules, so a change here must be
// repeated there. They are only labels for the capture file; the sockets that really receive
// packets may have other ports.
constexpr uint16_t kRtpPort = 5004;
constexpr uint16_t kRtcpPort = 5005;

// The two lists hold bare packets for tshark, while frames holds the same packets with interleaved
// headers for the parser. Arrival order is kept in all three, which lets the tests compare packet
// i with message i.
struct Packets {
    std::vector<std::string> rtp;
    std::vector<std::string> rtcp;
    std::string frames; // interleaved, RTP on channel 0 (RTCP on 1) in arrival order
};

// tshark's reading of the packets, one row per packet.
std::vector<std::vector<std::string>> tsharkRows(const TempDir& dir, const std::vector<PcapPacket>& packets) {
    // The name is fixed, so calls that share a directory use the same capture path. That works
    // because each call has read tshark's output before it returns.
    const std::string pcap = dir.file("capture.pcap");
    writePcap(pcap, packets);
    std::string errors;
    // The order of the -e options fixes the column numbers used in expectMatchesTshark: 0 is the
    // port, 1 to 3 the RTP fields and 4 to 7 the sender report fields. A field that a packet lacks
    // is printed empty, so an RTP row still has its RTCP columns. The -d options are needed
    // because tshark would not otherwise take these ports for RTP and RTCP.
    const std::string output =
        outputOf({"/usr/bin/tshark", "-n", "-r", pcap, "-d", "udp.port==5004,rtp", "-d", "udp.port==5005,rtcp", "-T",
                  "fields", "-E", "separator=;", "-e", "udp.dstport", "-e", "rtp.seq", "-e", "rtp.timestamp", "-e",
                  "rtp.marker", "-e", "rtcp.senderssrc", "-e", "rtcp.timestamp.ntp.msw", "-e",
                  "rtcp.timestamp.ntp.lsw", "-e", "rtcp.timestamp.rtp"},
                 &errors);
    // EXPECT is used because ASSERT cannot return from a function with a result. The row count
    // check in the caller then stops the comparison.
    EXPECT_FALSE(output.empty()) << errors;
    return csvRows(output, ';');
}

// gst-launch escapes '=' and ',' in the caps it prints.
std::string replaceBackslashes(const std::string& text) {
    // Every backslash goes, not just one of a pair. Nothing is lost from parameter sets, since the
    // base64 alphabet has no backslash.
    std::string result;
    for (char c : text) {
        if (c != '\\')
            result += c;
    }
    return result;
}

// Base 0 lets stoull read both decimal columns and values with a 0x prefix, the form tshark uses
// for an SSRC. An empty column counts as 0, and text that is no number throws.
uint64_t number(const std::string& text) { return text.empty() ? 0 : std::stoull(text, nullptr, 0); }

// Every message against tshark's row for the same packet.
void expectMatchesTshark(const TempDir& dir, const std::vector<std::string>& packets, bool rtcp,
                         const std::vector<std::shared_ptr<InterleavedMessage>>& messages) {
    // The packets must all be of one kind, because rtcp picks the port, and with it the dissector,
    // for the whole list.
    std::vector<PcapPacket> pcap;
    for (const auto& packet : packets)
        pcap.push_back({rtcp ? kRtcpPort : kRtpPort, packet});
    const auto rows = tsharkRows(dir, pcap);
    // Equal counts make the indexing below valid. A failed ASSERT here leaves only this function;
    // the calling test runs on.
    ASSERT_EQ(rows.size(), messages.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        ASSERT_GE(row.size(), 8u);
        const auto& message = *messages[i];
        // RTP rows need only columns 1 to 3, so the loop moves on before the sender report checks.
        if (!rtcp) {
            EXPECT_EQ(message.GetSequenceNumber(), number(row[1])) << "packet " << i;
            EXPECT_EQ(message.GetTimestamp(), number(row[2])) << "packet " << i;
            // tshark versions differ in how they print a boolean, so both forms of a set marker
            // are accepted.
            EXPECT_EQ(message.GetMarker(), row[3] == "1" || row[3] == "True" ? 1u : 0u) << "packet " << i;
            continue;
        }
        ASSERT_TRUE(message.IsSenderReport()) << "packet " << i;
        EXPECT_EQ(message.GetSsrc(), number(row[4]));
        const uint64_t seconds = number(row[5]);
        const uint64_t fraction = number(row[6]);
        // NTP counts seconds from 1900, and 2208988800 of them pass before 1970. The fraction is
        // in units of 2^-32 second: 2147483648 * 1000000 >> 32 gives 500000 microseconds.
        // Multiplying before the shift keeps the precision and fits in 64 bits, as the fraction is
        // below 2^32.
        const auto expected =
            static_cast<int64_t>(seconds * 1000000 + ((fraction * 1000000) >> 32) - 2208988800ULL * 1000000);
        EXPECT_EQ(message.GetNtpTime(), expected);
        EXPECT_EQ(message.GetTimestamp(), number(row[7]));
    }
}

// Key-frame flags of the frames of an H.264 stream, in order, as ffprobe sees them.
std::vector<bool> ffprobeKeyFrames(const std::string& path) {
    // The option p=0 leaves out the section name, so the flag is the first column of each row. The
    // stream is decoded for this, and the result has one entry per frame, not per packet or slice.
    std::string errors;
    const std::string output = outputOf({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_frames",
                                         "-show_entries", "frame=key_frame", "-of", "csv=p=0", path},
                                        &errors);
    EXPECT_FALSE(output.empty()) << errors;
    std::vector<bool> keys;
    for (const auto& row : csvRows(output))
        keys.push_back(row.at(0) == "1");
    return keys;
}

// When ffprobe prints no usable row, the result is a default Resolution instead of an exception
// from stoi or an access past the end.
Sdp::Resolution ffprobeSize(const std::string& path) {
    const std::string output =
        outputOf({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=width,height",
                  "-of", "csv=p=0", path});
    const auto rows = csvRows(output);
    if (rows.empty() || rows[0].size() < 2)
        return {};
    return {std::stoi(rows[0][0]), std::stoi(rows[0][1])};
}

// Frames in order of their (distinct) timestamps; for each, the number of
// packets flagged as key frame.
std::vector<int> keyFlagsPerFrame(const std::vector<std::shared_ptr<InterleavedMessage>>& messages) {
    // A change of timestamp opens a new entry, so the packets of one frame must stand together.
    // Video timestamps 0, 0, 3000 with only the second packet flagged give {1, 0}. The first flag
    // is needed because a stream may start at timestamp 0, the initial value of last, and
    // flags.back() would then be called on an empty vector.
    std::vector<int> flags;
    bool first = true;
    uint32_t last = 0;
    for (const auto& message : messages) {
        if (message->GetMediaType() != MediaTypeVideo || message->IsRtcp())
            continue;
        if (first || message->GetTimestamp() != last)
            flags.push_back(0);
        first = false;
        last = message->GetTimestamp();
        if (message->IsKeyFrame())
            ++flags.back();
    }
    return flags;
}

// Comparing by index needs decoding and display order to agree, which holds for streams without
// B-frames. A key frame must have exactly one flagged packet: a second flag on another slice or
// fragment fails just as a missing one does. At least two key frames are required, so that one
// after the start of the stream is covered.
void expectKeyFramesLikeFfprobe(const std::vector<std::shared_ptr<InterleavedMessage>>& messages,
                                const std::string& elementaryStream) {
    const auto keys = ffprobeKeyFrames(elementaryStream);
    const auto flags = keyFlagsPerFrame(messages);
    ASSERT_EQ(flags.size(), keys.size());
    int keyFrames = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(flags[i], keys[i] ? 1 : 0) << "frame " << i;
        keyFrames += keys[i] ? 1 : 0;
    }
    EXPECT_GE(keyFrames, 2);
}

// Leftover or malformed bytes fail the test but do not stop it. The messages come back either way,
// and the callers compare their number with the packets they sent.
std::vector<std::shared_ptr<InterleavedMessage>> parseAll(const std::string& frames) {
    const auto parsed = parseFrames(frames);
    EXPECT_EQ(parsed.invalid, 0);
    EXPECT_EQ(parsed.incomplete, 0);
    return parsed.messages;
}

// All packets get the same channel, so this suits a list of a single kind; mixed RTP and RTCP is
// interleaved packet by packet in the tests themselves.
std::string interleaveAll(const std::vector<std::string>& packets, uint8_t channel) {
    std::string frames;
    for (const auto& packet : packets)
        frames += interleavedFrame(channel, packet);
    return frames;
}

// The mode, interval and aud values are pasted as text into the gst-launch pipeline. An interval
// of -1 makes rtph264pay send the parameter sets with every IDR picture, and a positive one is a
// number of seconds. The name becomes part of the test's name, so it may hold only letters, digits
// and underscores.
struct GstCase {
    const char* name;
    const char* aggregateMode;
    int configInterval;
    bool aud;
};

// Test names, not bytes, in the output.
void PrintTo(const GstCase& value, std::ostream* out) { *out << value.name; }

// The fixture has no state of its own; it only carries the parameter, and each case makes its own
// directory and files.
class GstH264Capture : public ::testing::TestWithParam<GstCase> {};

TEST_P(GstH264Capture, ParsesLikeTsharkAndFindsEveryKeyFrame) {
    const auto& param = GetParam();
    TempDir dir("kestrova_rtp");
    const std::string rtpFile = dir.file("video.rtp");
    const std::string h264File = dir.file("video.h264");
    // The tee hands one encoding to two branches, RTP packets and the plain byte stream, so
    // ffprobe judges the same pictures that the parser sees. Each branch has a queue so that one
    // does not block the other. With key-int-max=8, 24 pictures hold at least three key frames, at
    // 0, 8 and 16, and the mtu of 1200 makes larger NAL units go out in fragments.
    const std::string pipeline =
        std::string("videotestsrc num-buffers=24 pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
                    "x264enc key-int-max=8 speed-preset=ultrafast bitrate=300 aud=") +
        (param.aud ? "true" : "false") +
        " ! video/x-h264,stream-format=byte-stream ! tee name=t t. ! queue ! rtph264pay pt=96 mtu=1200 "
        "aggregate-mode=" +
        param.aggregateMode + " config-interval=" + std::to_string(param.configInterval) +
        " ! rtpstreampay ! filesink location=" + rtpFile + " t. ! queue ! filesink location=" + h264File;
    std::vector<std::string> argv = {"/usr/bin/gst-launch-1.0", "-q"};
    // gst-launch wants each element and property as its own argument, so the pipeline is split at
    // spaces. The directory's path therefore must not contain a space.
    const auto words = csvRows(pipeline, ' ');
    argv.insert(argv.end(), words.at(0).begin(), words.at(0).end());
    std::string errors;
    outputOf(argv, &errors);
    // rtpstreampay puts a length before each packet, which keeps the packet boundaries in a plain
    // file.
    const auto packets = splitRfc4571(readWholeFile(rtpFile));
    // More packets than the 24 pictures means that at least one picture was spread over several
    // packets, which keyFlagsPerFrame has to join again.
    ASSERT_GT(packets.size(), 24u) << errors;

    const auto messages = parseAll(interleaveAll(packets, 0));
    ASSERT_EQ(messages.size(), packets.size());
    expectMatchesTshark(dir, packets, false, messages);
    expectKeyFramesLikeFfprobe(messages, h264File);
    for (const auto& message : messages) {
        EXPECT_EQ(message->GetMediaType(), 1u);
        // A STAP-A of parameter sets alone is media without NAL units.
        if (message->IsRtp() && (message->GetData()[message->GetPayloadOffset()] & 0x1F) != 24) {
            // The low five bits of the first payload byte are the NAL unit type. 0x18 gives 24 and
            // is left out, while 0x7C gives 28, so fragments come here along with single NAL
            // units.
            EXPECT_FALSE(message->GetNalUnits().empty());
        }
    }
}

// Each of the three aggregate modes runs with both intervals. The last argument takes the test
// name from the case, so the names must be unique.
INSTANTIATE_TEST_SUITE_P(
    AggregateModes, GstH264Capture,
    ::testing::Values(GstCase{"none_everyKeyFrame", "none", -1, true}, GstCase{"none_everySecond", "none", 1, false},
                      GstCase{"zeroLatency_everyKeyFrame", "zero-latency", -1, true},
                      GstCase{"zeroLatency_everySecond", "zero-latency", 1, false},
                      GstCase{"max_everyKeyFrame", "max-stap", -1, true}, GstCase{"max_everySecond", "max-stap", 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ffmpeg's packetiser: STAP-A of AUD/SPS/PPS/SEI, several slices per picture
// (single NAL units and FU-A), sender reports on the RTCP port.
TEST(FfmpegRtpCapture, H264WithSlicesAndSenderReports) {
    TempDir dir("kestrova_rtp");
    const std::string h264File = dir.file("video.h264");
    std::string errors;
    // Twenty pictures with a group size of 8 put key frames at 0, 8 and 16. Three slices per
    // picture test that only one packet of a key frame is flagged, and -bf 0 keeps display order
    // equal to decoding order for the comparison with ffprobe.
    outputOf({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v",
              "20", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g",
              "8", "-bf", "0", "-x264-params", "aud=1:repeat-headers=1:slices=3", "-f", "h264", h264File},
             &errors);
    ASSERT_FALSE(readWholeFile(h264File).empty()) << errors;

    // Socket 0 takes RTP and socket 1 RTCP; both ports go into the URL below. The stream is sent
    // with -c copy, so its pictures are those of the file that ffprobe reads later.
    UdpCapture capture(2);
    const std::string sdpFile = dir.file("video.sdp");
    ASSERT_TRUE(capture.run({"/usr/bin/ffmpeg", "-v", "error", "-i", h264File, "-c", "copy", "-f", "rtp",
                             "-sdp_file", sdpFile,
                             "rtp://127.0.0.1:" + std::to_string(capture.port(0)) +
                                 "?rtcpport=" + std::to_string(capture.port(1))},
                            &errors))
        << errors;
    Packets packets;
    // The socket number doubles as the channel number, which gives the usual pairing of RTP on 0
    // and RTCP on 1.
    for (const auto& packet : capture.packets) {
        (packet.socket == 0 ? packets.rtp : packets.rtcp).push_back(packet.bytes);
        packets.frames += interleavedFrame(static_cast<uint8_t>(packet.socket), packet.bytes);
    }
    // Without this check, a run that sent no report would pass the report checks with nothing to
    // compare.
    ASSERT_FALSE(packets.rtcp.empty());

    const auto all = parseAll(packets.frames);
    // Sorting by IsRtcp keeps the order within each kind, so message i still belongs to packet i
    // of the matching list. A message put in the wrong list shows up as a wrong count.
    std::vector<std::shared_ptr<InterleavedMessage>> media;
    std::vector<std::shared_ptr<InterleavedMessage>> reports;
    for (const auto& message : all)
        (message->IsRtcp() ? reports : media).push_back(message);
    ASSERT_EQ(media.size(), packets.rtp.size());
    expectMatchesTshark(dir, packets.rtp, false, media);
    expectMatchesTshark(dir, packets.rtcp, true, reports);
    expectKeyFramesLikeFfprobe(media, h264File);
    for (const auto& report : reports)
        EXPECT_TRUE(report->IsRtcpVideo());

    // The muxer's own description is held against the stream it describes. H.264 over RTP uses a
    // 90000 Hz clock, and 96 is the first of the dynamic payload types.
    Sdp sdp(readWholeFile(sdpFile));
    EXPECT_EQ(sdp.GetResolution(), ffprobeSize(h264File));
    EXPECT_EQ(sdp.GetSampleInfo(MediaTypeVideo).clockRate, 90000u);
    EXPECT_EQ(sdp.GetPacketizationMode(), 1);
    EXPECT_EQ(sdp.GetPayloadType(MediaTypeVideo), "96");
}

// The size that GStreamer's caps announce (sprop-parameter-sets) against ffprobe.
TEST(GstRtpCapture, SpropParameterSetsGiveTheEncodedSize) {
    TempDir dir("kestrova_rtp");
    const std::string h264File = dir.file("video.h264");
    std::string errors;
    // The key includes the opening quote, so the value starts right behind it and runs to the next
    // quote.
    const std::string key = "sprop-parameter-sets=(string)\"";
    std::string output;
    // npos means not found yet and also keeps the loop below going. After five attempts without a
    // match, the ASSERT ends the test.
    size_t start = std::string::npos;
    // gst-launch's verbose output now and then misses the payloader's last
    // caps change (about once in a hundred runs under load): ask again.
    for (int attempt = 0; attempt < 5 && start == std::string::npos; ++attempt) {
        // The caps are read from the verbose output, while the tee's other branch saves the same
        // encoding for ffprobe. The words are passed one by one, so no shell has to quote the
        // pipeline.
        output = outputOf({"/usr/bin/gst-launch-1.0", "-v", "videotestsrc", "num-buffers=3", "!",
                           "video/x-raw,width=1920,height=1080,framerate=25/1", "!", "x264enc",
                           "speed-preset=ultrafast", "!", "video/x-h264,stream-format=byte-stream", "!", "tee",
                           "name=t", "t.", "!", "queue", "!", "rtph264pay", "!", "fakesink", "t.", "!", "queue", "!",
                           "filesink", "location=" + h264File},
                          &errors);
        start = output.find(key);
    }
    ASSERT_NE(start, std::string::npos) << errors;
    const size_t end = output.find('"', start + key.size());
    // The length is what lies between the two quotes. The key has 30 characters, so with start 100
    // and end 160 the value is the 30 characters from 130 on.
    const std::string sprop = replaceBackslashes(output.substr(start + key.size(), end - start - key.size()));
    Sdp sdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;"
            "sprop-parameter-sets=" +
            sprop + "\r\na=control:trackID=1\r\n");
    // The height is chosen well for this: 1080 is no multiple of 16, so the encoder codes 68 rows
    // of macroblocks, or 1088 lines, and the parameter set crops 8. A parser that ignored the
    // cropping would report 1088. Checking ffprobe first shows whether a failure lies in the
    // stream or in the description.
    const auto size = ffprobeSize(h264File);
    EXPECT_EQ(size, (Sdp::Resolution{1920, 1080}));
    EXPECT_EQ(sdp.GetResolution(), size);
}

// The project's test camera (GStreamer's RTSP server) played over RTSP with
// interleaved TCP: the frames as they reach the server's readers.
TEST(TestCameraRtp, InterleavedFramesParseLikeTsharkAndFfprobe) {
    // The checks below take gop, profile, width and height from these options again, so changed
    // values carry through to the expectations.
    TestCameraOptions options;
    options.gop = 5;
    options.profile = "high";
    options.audioRate = 44100;
    options.audioChannels = 2;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    TestEventLoop loop;
    RtspTestClient client(loop);
    ASSERT_TRUE(client.connect(camera.port()));
    // The description is read before playing starts, and each reply is taken off the connection
    // before the next step. Once the stream runs, media frames share this connection with the
    // replies.
    client.request("DESCRIBE", camera.url(), "Accept: application/sdp\r\n");
    RtspTestClient::Reply reply;
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);
    Sdp sdp(reply.body);
    // Video gets channels 0 and 1 and audio 2 and 3, with RTP on the even one of each pair. The
    // loop below relies on these numbers.
    ASSERT_TRUE(client.play(camera.url(), "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
    ASSERT_TRUE(client.readReply(reply));
    ASSERT_EQ(reply.status, 200);

    // Three groups of pictures and the first picture of the fourth.
    const size_t pictures = 3 * static_cast<size_t>(options.gop) + 1;
    std::string frames;
    std::vector<std::string> video, audio;
    // A set counts pictures and not packets, since all packets of a picture share a timestamp.
    // With a gop of 5, pictures is 16, and the loop ends on the first packet with a 17th
    // timestamp.
    std::set<uint32_t> videoTimestamps;
    // One packet of the picture after them tells that the last one is whole.
    while (videoTimestamps.size() <= pictures) {
        RtspTestClient::Frame frame;
        // A failed read ends the test, so a camera that stops sending cannot keep the loop
        // running.
        ASSERT_TRUE(client.readFrame(frame));
        // Frames of every channel go to the parser, reports included; only the RTP packets are
        // also kept for tshark.
        frames += interleavedFrame(frame.channel, frame.packet);
        if (frame.channel == 0) {
            video.push_back(frame.packet);
            videoTimestamps.insert(frame.timestamp());
        } else if (frame.channel == 2) {
            audio.push_back(frame.packet);
        }
    }
    client.close();

    TempDir dir("kestrova_rtp");
    const auto messages = parseAll(frames);
    // Here the parser's view decides what is video or audio, while the lists for tshark were split
    // by channel number. The comparisons fail if the two disagree.
    std::vector<std::shared_ptr<InterleavedMessage>> videoMessages, audioMessages;
    for (const auto& message : messages) {
        if (message->IsRtcp())
            continue;
        (message->GetMediaType() == MediaTypeVideo ? videoMessages : audioMessages).push_back(message);
    }
    expectMatchesTshark(dir, video, false, videoMessages);
    expectMatchesTshark(dir, audio, false, audioMessages);
    ASSERT_FALSE(audioMessages.empty());
    for (const auto& message : audioMessages)
        EXPECT_FALSE(message->GetAccessUnits().empty());

    // The encoder makes an IDR picture every gop pictures from the first.
    const auto flags = keyFlagsPerFrame(messages);
    // The 17 entries are the 16 whole pictures and the one that ended the loop. That last one may
    // be cut off, so the loop below leaves it out and expects key frames at 0, 5, 10 and 15.
    ASSERT_EQ(flags.size(), pictures + 1);
    for (size_t i = 0; i < pictures; ++i)
        EXPECT_EQ(flags[i], i % static_cast<size_t>(options.gop) == 0 ? 1 : 0) << "picture " << i;

    // The description against ffprobe's reading of the same camera.
    const auto streams = csvRows(outputOf({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                           "stream=codec_type,width,height,sample_rate,channels", "-of", "csv=p=0",
                                           camera.url()}));
    // The order of the streams is left open; the two flags make sure that neither kind was
    // missing, in which case its checks would have been skipped.
    bool sawVideo = false, sawAudio = false;
    for (const auto& row : streams) {
        // ffprobe prints only the fields that a stream has, so columns 1 and 2 are width and
        // height in a video row but sample rate and channels in an audio row.
        if (row.at(0) == "video") {
            sawVideo = true;
            EXPECT_EQ(sdp.GetResolution(), (Sdp::Resolution{std::stoi(row.at(1)), std::stoi(row.at(2))}));
        } else if (row.at(0) == "audio") {
            sawAudio = true;
            EXPECT_EQ(std::to_string(sdp.GetSampleInfo(MediaTypeAudio).clockRate), row.at(1));
            EXPECT_EQ(std::to_string(sdp.GetSampleInfo(MediaTypeAudio).channelCount), row.at(2));
        }
    }
    EXPECT_TRUE(sawVideo && sawAudio);
    // ffprobe and the description could agree on a wrong size, so the description is also held
    // against what the camera was told to send.
    EXPECT_EQ(sdp.GetResolution(), (Sdp::Resolution{options.width, options.height}));
    EXPECT_EQ(h264ProfileToString(sdp.GetProfileLevelId()), "high");
}

// The rate and channel count only configure the encoder. The expected values are read back from
// the encoded file with ffprobe.
struct AacCaptureCase {
    const char* name;
    int sampleRate;
    int channels;
};

// Test names, not bytes, in the output.
void PrintTo(const AacCaptureCase& value, std::ostream* out) { *out << value.name; }

class FfmpegAacCapture : public ::testing::TestWithParam<AacCaptureCase> {};

// Access units of ffmpeg's RFC 3640 packets against the AAC frames ffprobe
// lists, and the description against the stream ffprobe reads.
TEST_P(FfmpegAacCapture, AccessUnitsMatchTheEncodedFrames) {
    const auto& param = GetParam();
    TempDir dir("kestrova_rtp");
    const std::string audioFile = dir.file("audio.m4a");
    std::string errors;
    // An AAC-LC frame covers 1024 samples, so one second makes about 43 frames at 44100 Hz and 47
    // at 48000 Hz, enough to fill several packets.
    outputOf({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=" + std::to_string(param.sampleRate), "-t", "1", "-ac",
              std::to_string(param.channels), "-c:a", "aac", "-b:a", "64k", audioFile},
             &errors);
    ASSERT_FALSE(readWholeFile(audioFile).empty()) << errors;

    UdpCapture capture(2);
    const std::string sdpFile = dir.file("audio.sdp");
    ASSERT_TRUE(capture.run({"/usr/bin/ffmpeg", "-v", "error", "-i", audioFile, "-c", "copy", "-f", "rtp",
                             "-sdp_file", sdpFile,
                             "rtp://127.0.0.1:" + std::to_string(capture.port(0)) +
                                 "?rtcpport=" + std::to_string(capture.port(1))},
                            &errors))
        << errors;
    std::vector<std::string> rtp;
    std::string frames;
    for (const auto& packet : capture.packets) {
        if (packet.socket == 0)
            rtp.push_back(packet.bytes);
        // Sockets 0 and 1 become channels 2 and 3, the pair used for audio in the camera test as
        // well. Reports are parsed too but left out of the media list below.
        frames += interleavedFrame(static_cast<uint8_t>(2 + packet.socket), packet.bytes);
    }
    std::vector<std::shared_ptr<InterleavedMessage>> media;
    for (const auto& message : parseAll(frames)) {
        if (message->IsAudio())
            media.push_back(message);
    }
    ASSERT_EQ(media.size(), rtp.size());
    expectMatchesTshark(dir, rtp, false, media);

    std::vector<uint32_t> units;
    for (const auto& message : media) {
        // Each packet here carries whole access units, so each one must count as the end of a
        // frame.
        EXPECT_TRUE(message->IsFrameEnd());
        for (const auto& unit : message->GetAccessUnits())
            units.push_back(unit.size);
    }
    // An m4a file stores AAC frames without ADTS headers, so ffprobe's packet sizes can be
    // compared directly with the access unit sizes.
    const std::string sizes = outputOf({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                        "packet=size", "-of", "csv=p=0", audioFile});
    std::vector<uint32_t> expected;
    for (const auto& row : csvRows(sizes))
        expected.push_back(static_cast<uint32_t>(std::stoul(row.at(0))));
    // ffmpeg's AAC packetiser gathers several frames per packet and drops
    // the last gathered ones at the end of its input.
    ASSERT_LE(units.size(), expected.size());
    // Up to eight frames may be missing: of 47 expected, at least 39 must arrive. Adding 8 on the
    // left avoids an unsigned subtraction that could wrap.
    EXPECT_GE(units.size() + 8, expected.size());
    // The check above guarantees that this only shortens the list. Both lists are compared from
    // the start, so a frame lost at the beginning or in the middle still fails.
    expected.resize(units.size());
    EXPECT_EQ(units, expected);

    // ffprobe prints the fields in its own order and not in the order asked for: profile comes
    // first, then sample rate and channels.
    const auto stream = csvRows(outputOf({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                          "stream=sample_rate,channels,profile", "-of", "csv=p=0", audioFile}));
    ASSERT_FALSE(stream.empty());
    Sdp sdp(readWholeFile(sdpFile));
    EXPECT_EQ(std::to_string(sdp.GetSampleInfo(MediaTypeAudio).clockRate), stream[0].at(1));
    EXPECT_EQ(std::to_string(sdp.GetSampleInfo(MediaTypeAudio).channelCount), stream[0].at(2));
    EXPECT_EQ(stream[0].at(0), "LC");
    // Object type 2 is AAC-LC in MPEG-4 audio, the same profile that ffprobe names in the line
    // above.
    EXPECT_EQ(sdp.GetAudioObjectType(), 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, FfmpegAacCapture,
                         ::testing::Values(AacCaptureCase{"mono44100", 44100, 1}, AacCaptureCase{"stereo48000", 48000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
