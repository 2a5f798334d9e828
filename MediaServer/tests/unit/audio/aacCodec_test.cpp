/*
 * Tests AAC decoding and encoding by comparing this code's samples with those ffmpeg gets from the
 * same frames. For decoding, frames are packed into RTP messages, or captured from a GStreamer
 * sender over UDP, and the decoded planar floats are held against ffmpeg's output. For encoding,
 * the packets get ADTS headers so that ffmpeg can read them, and the tone is measured in what
 * comes back. The tests run these external tools and exchange files with them through temporary
 * directories.
 */
#include "decoders/aacDecoder.h"
#include "rtp/audioPacket.h"
#include "encoders/aacEncoder.h"
#include "rtp/interleavedMessage.h"
#include "testSupport/audioSignal.h"
#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

using namespace audioTest;

namespace {

// AAC RTP messages (RFC 3640) of raw AAC frames, `perMessage` units each.
std::vector<std::shared_ptr<InterleavedMessage>> aacMessages(const std::vector<std::string>& frames,
                                                             size_t perMessage) {
    std::vector<std::shared_ptr<InterleavedMessage>> messages;
    uint32_t timestamp = 1000;
    for (size_t i = 0; i < frames.size(); i += perMessage) {
        std::vector<std::shared_ptr<AudioPacket>> packets;
        uint32_t bytes = 0;
        // The last message may carry fewer units: 10 frames at 3 per message give 3, 3, 3 and 1.
        for (size_t j = i; j < std::min(frames.size(), i + perMessage); ++j) {
            packets.push_back(makePacket(frames[j]));
            bytes += static_cast<uint32_t>(frames[j].size());
        }
        messages.push_back(InterleavedMessage::CreateAacMessage(packets, bytes, 0, 2, 97, 0, 0x1234, timestamp));
        // The RTP clock counts samples, and an AAC frame covers 1024 of them. A message with three
        // units moves the timestamp from 1000 to 4072.
        timestamp += static_cast<uint32_t>(1024 * packets.size());
    }
    return messages;
}

void expectSamePcm(const std::vector<std::vector<float>>& ours, const std::vector<std::vector<float>>& reference) {
    // Sizes are compared first with fatal checks, because the loops below index both sides by the
    // size of `ours`. Such a failure leaves this helper but not the test that called it.
    ASSERT_EQ(ours.size(), reference.size());
    for (size_t c = 0; c < ours.size(); ++c) {
        ASSERT_EQ(ours[c].size(), reference[c].size()) << "channel " << c;
        // Only the largest deviation of a channel is reported, which gives one readable failure
        // instead of thousands. A small tolerance is allowed because two float decodings need not
        // agree to the last bit.
        float worst = 0;
        for (size_t i = 0; i < ours[c].size(); ++i)
            worst = std::max(worst, std::fabs(ours[c][i] - reference[c][i]));
        EXPECT_LT(worst, 1e-4f) << "channel " << c;
    }
}

// The format of a generated tone and the number of AAC units packed into one RTP message.
struct AacCase {
    int channels;
    int sampleRate;
    size_t unitsPerMessage;
};

class AacDecoderAgainstFfmpeg : public ::testing::TestWithParam<AacCase> {};

TEST_P(AacDecoderAgainstFfmpeg, DecodesLikeFfmpeg) {
    const AacCase& param = GetParam();
    TempDir dir("aac_decode");
    const std::string adts = dir.file("tone.aac");
    const std::string reference = dir.file("tone.f32");
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(param.sampleRate) +
                                                 ":duration=1",
                        "-ac", std::to_string(param.channels), "-c:a", "aac", "-b:a", "96k", "-f", "adts", adts}));
    // ffmpeg decodes the very file our frames are taken from, so encoder losses are the same on
    // both sides and any difference comes from decoding.
    ASSERT_TRUE(ffmpeg({"-i", adts, "-f", "f32le", "-c:a", "pcm_f32le", reference}));

    auto frames = splitAdts(readWholeFile(adts));
    // Guards against an encode that gave next to nothing. The lowest rate sets the bound: one
    // second at 16000 Hz is about 15.6 frames of 1024 samples.
    ASSERT_GT(frames.size(), 12u);
    AACDecoder decoder(param.channels, param.sampleRate);
    std::vector<std::vector<float>> ours;
    size_t decodedFrames = 0;
    for (const auto& message : aacMessages(frames, param.unitsPerMessage)) {
        auto decoded = decoder.Decode(*message);
        for (const auto& frame : decoded) {
            // Planar float is what appendPlanarFloat reads, so another format would make the
            // comparison below meaningless.
            EXPECT_EQ(frame->frame->format, AV_SAMPLE_FMT_FLTP);
            EXPECT_EQ(frame->frame->sample_rate, param.sampleRate);
        }
        decodedFrames += decoded.size();
        appendPlanarFloat(decoded, ours);
    }
    // One decoded frame per unit: this catches units lost when several share a message, before the
    // samples are compared.
    EXPECT_EQ(decodedFrames, frames.size());
    expectSamePcm(ours, readF32le(readWholeFile(reference), param.channels));
}

// The cases mix mono and stereo, three sample rates, and one to three units in a message.
INSTANTIATE_TEST_SUITE_P(Formats, AacDecoderAgainstFfmpeg,
                         ::testing::Values(AacCase{1, 48000, 1}, AacCase{2, 48000, 3}, AacCase{1, 16000, 2},
                                           AacCase{2, 44100, 1}));

// The test camera's RTP: GStreamer's AAC payloader over UDP, with an ADTS
// copy of the same encoded frames as ffmpeg's reference.
TEST(AacDecoder, DecodesCameraRtpLikeFfmpeg) {
    TempDir dir("aac_rtp");
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    // The sender runs with sync=false and so emits as fast as it can. A large receive buffer is
    // requested to hold such a burst while the receiver thread is busy.
    int bufferSize = 4 * 1024 * 1024;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    // The socket was bound to port 0, so the port the system chose must be read back before the
    // sender can be told.
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    std::vector<std::string> packets;
    std::atomic<bool> done{false};
    // Loopback datagrams are queued at the receiver when the sender's call
    // returns: once the sender has ended, reading until the socket is empty
    // gets them all.
    std::thread receiver([&] {
        char buffer[65536];
        for (;;) {
            // The flag is read before polling, not after. If it were read after an empty poll, a
            // datagram arriving between the two could be left in the socket. This way the thread
            // stops only after a poll that began with the sender finished and still found nothing.
            const bool ended = done;
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                if (ended)
                    break;
                continue;
            }
            ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
            if (n > 0)
                packets.emplace_back(buffer, static_cast<size_t>(n));
        }
    });
    const std::string adts = dir.file("camera.aac");
    // The stream is split behind the encoder, so the RTP packets and the ADTS file hold the same
    // encoded frames. Encoding twice would compare two different inputs.
    ProcessResult gst = runProcess(
        {"/usr/bin/gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=60", "samplesperbuffer=1024", "freq=440",
         "!", "audio/x-raw,rate=48000,channels=2", "!", "avenc_aac", "!", "tee", "name=t", "!", "queue", "!",
         "rtpmp4gpay", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(port), "sync=false", "t.", "!",
         "queue", "!", "aacparse", "!", "audio/mpeg,stream-format=adts", "!", "filesink", "location=" + adts},
        std::chrono::seconds(60));
    done = true;
    // The thread must be finished before the socket is closed and before `packets` is read here,
    // as nothing else guards that vector.
    receiver.join();
    close(sock);
    ASSERT_TRUE(gst.exitedNormally && gst.exitStatus == 0) << gst.standardError;
    ASSERT_FALSE(packets.empty());

    const std::string reference = dir.file("camera.f32");
    ASSERT_TRUE(ffmpeg({"-i", adts, "-f", "f32le", "-c:a", "pcm_f32le", reference}));
    auto expected = readF32le(readWholeFile(reference), 2);

    AACDecoder decoder(2, 48000);
    std::vector<std::vector<float>> ours;
    uint32_t lastTimestamp = 0;
    for (const auto& rtp : packets) {
        // The parser expects RTP framed as on an RTSP connection: a dollar sign, the channel, and
        // the length in two bytes with the high one first. A packet of 300 bytes gets the length
        // bytes 1 and 44.
        std::string frame = "$";
        frame.push_back(2);
        frame.push_back(static_cast<char>(rtp.size() >> 8));
        frame.push_back(static_cast<char>(rtp.size() & 0xFF));
        frame += rtp;
        InterleavedMessage message;
        size_t position = 0;
        ASSERT_EQ(message.Parse(position, frame.data(), frame.size(), 0, 2, 0, lastTimestamp), 0);
        ASSERT_TRUE(message.IsAudio());
        // The timestamp is handed to the parsing of the next packet, so the packets must be fed in
        // the order of their arrival.
        lastTimestamp = message.GetTimestamp();
        appendPlanarFloat(decoder.Decode(message), ours);
    }
    // UDP on loopback may in theory lose a datagram; the camera's audio is
    // compared as far as it arrived in order.
    ASSERT_EQ(ours.size(), 2u);
    // Counts one unit of 1024 samples for each packet, so a packet that decoded to nothing would
    // show here.
    ASSERT_EQ(packets.size() * 1024, ours[0].size());
    ASSERT_LE(ours[0].size(), expected[0].size());
    // The reference may run longer than what arrived, and expectSamePcm demands equal lengths, so
    // its end is cut off.
    expected[0].resize(ours[0].size());
    expected[1].resize(ours[1].size());
    expectSamePcm(ours, expected);
}

TEST(AacDecoder, GrowsItsInputBufferInWholeKilobytes) {
    AACDecoder decoder(1, 48000);
    EXPECT_EQ(decoder.GetInputCapacity(), 0);
    struct Step {
        size_t unitSize;
        int capacity;
    };
    // The steps share one decoder and depend on their order. The capacity leaves room beyond the
    // unit: 1000 bytes would fit into 1024 but get 2048, and 2000 get 3072. The steps with 960 and
    // 10 bytes show that a smaller unit does not shrink the buffer.
    for (const Step& step : {Step{1000, 2048}, Step{960, 2048}, Step{2000, 3072}, Step{10, 3072}}) {
        // The unit is mere filler and its decoding result is ignored, since only its size matters
        // for the buffer.
        auto messages = aacMessages({std::string(step.unitSize, '\x11')}, 1);
        decoder.Decode(*messages[0]);
        EXPECT_EQ(decoder.GetInputCapacity(), step.capacity) << step.unitSize;
    }
}

TEST(AacDecoder, SkipsARefusedUnitAndDecodesTheOthers) {
    TempDir dir("aac_refused");
    const std::string adts = dir.file("tone.aac");
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.2", "-c:a", "aac",
                        "-f", "adts", adts}));
    auto frames = splitAdts(readWholeFile(adts));
    ASSERT_GE(frames.size(), 4u);
    AACDecoder decoder(1, 48000);
    // A unit whose first element is a reserved syntax element id.
    std::string refused(40, '\0');
    refused[0] = static_cast<char>(0xE0);
    // The refused unit stands third of four in one message, so the good unit behind it is decoded
    // only if the decoder carries on after the error. Three frames must come out.
    auto messages = aacMessages({frames[0], frames[1], refused, frames[2]}, 4);
    EXPECT_EQ(decoder.Decode(*messages[0]).size(), 3u);
}

TEST(AacEncoder, EncodesAToneThatFfmpegDecodes) {
    const int rate = 48000;
    AACEncoder encoder(2, rate, AV_SAMPLE_FMT_FLTP, 64000, AV_CH_LAYOUT_STEREO);
    std::vector<std::string> encoded;
    int firstPayload = -1;
    // 94 frames of 1024 samples make about two seconds at 48000 Hz. Each starts at sample i *
    // 1024, so the timestamps run on without a gap.
    for (int i = 0; i < 94; ++i) {
        // Starting at -1 makes a call that leaves the value untouched fail the comparison with the
        // sum, which is 0 when no packet comes out.
        int payloadBytes = -1;
        auto packets = encoder.Encode({makeSineFrame(1024, 2, rate, 1000, 0.5, static_cast<int64_t>(i) * 1024)},
                                      payloadBytes);
        int sum = 0;
        for (const auto& p : packets) {
            sum += p->packet->size;
            encoded.emplace_back(reinterpret_cast<const char*>(p->packet->data), p->packet->size);
        }
        EXPECT_EQ(payloadBytes, sum);
        if (i == 0)
            firstPayload = payloadBytes;
    }
    // The encoder's own delay: nothing comes out for the first frame.
    EXPECT_EQ(firstPayload, 0);
    // Fewer packets than the 94 input frames are accepted, because the encoder holds some back and
    // is not flushed here.
    ASSERT_GT(encoded.size(), 80u);

    TempDir dir("aac_encode");
    // The encoder delivers raw AAC frames. Without ADTS headers ffmpeg could find neither their
    // borders nor their format.
    const std::string adts = dir.writeFile("out.aac", buildAdts(encoded, rate, 2));
    EXPECT_NE(ffprobe({"-show_entries", "stream=codec_name,profile,sample_rate,channels", "-of", "csv=p=0", adts})
                  .find("aac,LC,48000,2"),
              std::string::npos);
    const std::string pcm = dir.file("out.f32");
    ASSERT_TRUE(ffmpeg({"-i", adts, "-f", "f32le", "-c:a", "pcm_f32le", pcm}));
    auto decoded = readF32le(readWholeFile(pcm), 2);
    ASSERT_GT(decoded[0].size(), static_cast<size_t>(rate / 2));
    // The second channel is measured, starting 8192 samples in so that the encoder's start-up is
    // left out.
    const float* middle = decoded[1].data() + 8192;
    EXPECT_NEAR(toneAmplitude(middle, 16384, 1000, rate), 0.5, 0.05);
    // The same measurement at a frequency that was not put in must find almost nothing. Otherwise
    // noise or distortion could pass for the tone.
    EXPECT_LT(toneAmplitude(middle, 16384, 440, rate), 0.01);
}

} // namespace
