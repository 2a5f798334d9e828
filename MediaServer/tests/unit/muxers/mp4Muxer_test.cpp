// RTP messages through the muxer: samples rebuilt from packets, their
// durations, audio held for the first video fragment, the end of stream.
#include "communication/messageContainer.h"
#include "muxers/aacStream.h"
#include "muxers/h264Stream.h"
#include "muxers/mp4Muxer.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "testSupport/rtpCapture.h"
#include "unit/muxers/mp4TestBoxes.h"
#include "utils/base64.h"
#include "utils/runtimeError.h"

#include <gtest/gtest.h>

using namespace mp4test;

namespace {

// Builds one RTP packet with the fixed 12-byte header: version 2, no padding, extension or CSRC
// entries, multi-byte fields big-endian. The marker shares its byte with the payload type, so
// payloadType must stay below 128. Header bytes not set here remain zero, which leaves the SSRC
// the same for every packet.
std::string rtp(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, bool marker, const std::string& payload) {
    std::string packet(12, '\0');
    packet[0] = static_cast<char>(0x80);
    packet[1] = static_cast<char>((marker ? 0x80 : 0) | payloadType);
    packet[2] = static_cast<char>(sequence >> 8);
    packet[3] = static_cast<char>(sequence);
    for (int i = 0; i < 4; ++i)
        packet[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
    packet[8] = 0x12;
    packet[11] = 0x34;
    return packet + payload;
}

class RtpPackets {
public:
    // Channel 0 and payload type 96 have to agree with the video section of sdpText. The sequence
    // number advances per call, so packets look lossless as long as they are fed in the order they
    // were made.
    std::shared_ptr<InterleavedMessage> video(uint32_t timestamp, bool marker, const std::string& payload) {
        return parse(0, rtp(96, videoSequence++, timestamp, marker, payload));
    }
    // RFC 3640 high bit rate: one 13+3-bit header per unit.
    std::shared_ptr<InterleavedMessage> audio(uint32_t timestamp, const std::vector<std::string>& units) {
        std::string payload;
        // The AU-headers-length field counts bits, not bytes: three units give 48, written as 00
        // 30.
        const size_t headerBits = 16 * units.size();
        payload += static_cast<char>(headerBits >> 8);
        payload += static_cast<char>(headerBits);
        for (const auto& unit : units) {
            // A unit of 3 bytes gives the header 00 18: the size takes the upper 13 bits and the
            // mask keeps the 3-bit index at zero. Sizes above 8191 do not fit.
            payload += static_cast<char>(unit.size() >> 5);
            payload += static_cast<char>((unit.size() << 3) & 0xF8);
        }
        for (const auto& unit : units)
            payload += unit;
        return parse(2, rtp(97, audioSequence++, timestamp, true, payload));
    }

private:
    // Sends the packet through the real interleaved framing, so tests feed the same message type
    // the parser produces. The checks are EXPECT because gtest's ASSERT macros need a function
    // returning void; when nothing was parsed the caller gets a null pointer.
    static std::shared_ptr<InterleavedMessage> parse(uint8_t channel, const std::string& packet) {
        const auto parsed = parseFrames(interleavedFrame(channel, packet));
        EXPECT_EQ(parsed.messages.size(), 1u);
        EXPECT_EQ(parsed.invalid, 0);
        return parsed.messages.empty() ? nullptr : parsed.messages[0];
    }
    // RTP numbers each stream on its own, so video and audio count separately.
    uint16_t videoSequence = 100;
    uint16_t audioSequence = 200;
};

// Describes the two streams RtpPackets sends. Passing audio as false drops the whole audio
// section, and parameterSets as false drops only the SPS and PPS. The profile-level-id 42c01e
// repeats bytes 66, 0xC0 and 30 that sps() writes, so a change there belongs here too.
std::string sdpText(bool audio = true, bool parameterSets = true) {
    std::string text = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
                       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                       "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e";
    if (parameterSets)
        text += ";sprop-parameter-sets=" + base64Encode(sps(0)) + "," + base64Encode(pps(0, 0));
    text += "\r\na=control:trackID=1\r\n";
    if (audio)
        text += "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1190;sizelength=13;"
                "indexlength=3;indexdeltalength=3\r\na=control:trackID=2\r\n";
    return text;
}

// One call of the muxer's sink, with its arguments as received.
struct Chunk {
    std::string bytes;
    bool last;
};

// Collects sink calls in order. Joining the chunks gives the file because output is treated as
// append-only.
struct MuxerOutput {
    std::vector<Chunk> chunks;
    std::string file() const {
        std::string all;
        for (const auto& chunk : chunks)
            all += chunk.bytes;
        return all;
    }
    int ends() const {
        int count = 0;
        for (const auto& chunk : chunks)
            count += chunk.last ? 1 : 0;
        return count;
    }
};

// The sink keeps a reference to out, so out must outlive the muxer. The tests declare it first,
// which makes it the later one to be destroyed, and anything written during destruction is still
// recorded.
std::unique_ptr<Mp4Muxer> makeMuxer(int mode, MuxerOutput& out, const std::string& text = sdpText()) {
    Sdp sdp(text);
    return std::make_unique<Mp4Muxer>(mode, sdp, [&out](const std::string& chunk, bool last) {
        out.chunks.push_back({chunk, last});
    });
}

InterleavedMessageContainer container(const std::shared_ptr<InterleavedMessage>& message) {
    return InterleavedMessageContainer(message, MessageInfo{});
}

// The end is signalled by the last flag on a container that carries no message.
InterleavedMessageContainer endOfStream() {
    MessageInfo info;
    info.last = true;
    return InterleavedMessageContainer(nullptr, info);
}

// Lists the track ID of each movie fragment in file order. In tfhd the ID follows the 4 bytes of
// version and flags, hence the + 4; the search is bounded to one moof so that each fragment
// reports its own track.
std::vector<uint32_t> fragmentTracks(const std::string& file) {
    std::vector<uint32_t> tracks;
    for (const auto& box : topLevel(file)) {
        if (box.type == "moof")
            tracks.push_back(be32(file, find(file, "traf/tfhd", box.body(), box.offset + box.size)->body() + 4));
    }
    return tracks;
}

// The count in stsz comes after version/flags and the common sample size, 4 bytes each. A missing
// table reads as 0 samples.
uint32_t sampleCount(const std::string& file, const std::string& trak) {
    const auto stsz = find(file, "moov/" + trak + "/mdia/minf/stbl/stsz");
    return stsz ? be32(file, stsz->body() + 8) : 0;
}

TEST(H264Stream, FuAPictureBecomesOneUnitBehindTheParameterSets) {
    RtpPackets r;
    H264Stream stream(sps(0), pps(0, 0));
    // The NAL header byte is cut off because FU-A does not send it: the receiver rebuilds it from
    // the two FU bytes. The remaining 7 bytes are split 3, 2 and 2.
    const std::string body = slice(5, 0, 0).substr(1);
    const std::string a = body.substr(0, 3), b = body.substr(3, 2), c = body.substr(5);
    // 0x7c is an FU indicator of type 28. The second byte holds the start bit (0x80), the end bit
    // (0x40) and the real type 5, so 85, 05 and 45 are start, middle and end. The indicator's
    // upper bits joined with type 5 give the 0x65 expected below.
    EXPECT_TRUE(stream.AddMessage(r.video(1000, false, std::string("\x7c\x85", 2) + a)).empty());
    EXPECT_TRUE(stream.AddMessage(r.video(1000, false, std::string("\x7c\x05", 2) + b)).empty());
    // Even a finished picture is held back, since its duration is known only once the next
    // timestamp arrives: 4600 - 1000 = 3600 ticks, or 40 ms at 90 kHz.
    EXPECT_TRUE(stream.AddMessage(r.video(1000, true, std::string("\x7c\x45", 2) + c)).empty());
    const auto units = stream.AddMessage(r.video(4600, true, slice(1, 0, 0)));
    ASSERT_EQ(units.size(), 1u);
    // The explicit length is needed because the literal begins with zero bytes and would otherwise
    // give an empty string.
    const std::string startCode("\0\0\0\1", 4);
    const std::string expected = startCode + sps(0) + startCode + pps(0, 0) + startCode + "\x65" + body;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(units[0]->data.get()), units[0]->size), expected);
    EXPECT_EQ(units[0]->duration, 3600u);
    // Later units carry a start code only.
    const auto next = stream.AddMessage(r.video(8200, true, slice(1, 0, 0)));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(next[0]->data.get()), next[0]->size),
              startCode + slice(1, 0, 0));
}

TEST(H264Stream, PictureEndsAtMarkerOrAtNewTimestamp) {
    struct Case {
        const char* name;
        bool marker;
    };
    for (const auto& c : {Case{"marker", true}, Case{"no marker", false}}) {
        RtpPackets r;
        H264Stream stream(sps(0), pps(0, 0));
        EXPECT_TRUE(stream.AddMessage(r.video(0, false, slice(5, 0, 0))).empty()) << c.name;
        // sps() describes 20 by 15 macroblocks, 300 in all, so a slice starting at 150 is the
        // second half of the same picture.
        EXPECT_TRUE(stream.AddMessage(r.video(0, c.marker, slice(5, 150, 0))).empty()) << c.name;
        const auto units = stream.AddMessage(r.video(3000, c.marker, slice(1, 0, 0)));
        ASSERT_EQ(units.size(), 2u) << c.name;
        // Both slices carry the full picture duration; it is not split between them. The muxer has
        // to count it once per picture.
        EXPECT_EQ(units[0]->duration, 3000u);
        EXPECT_EQ(units[1]->duration, 3000u);
    }
}

TEST(H264Stream, FragmentsWithoutTheirStartAreLeftOut) {
    RtpPackets r;
    H264Stream stream(sps(0), pps(0, 0));
    // A middle and an end fragment whose start was lost, then a whole picture.
    EXPECT_TRUE(stream.AddMessage(r.video(0, false, std::string("\x7c\x05\x11\x22", 4))).empty());
    // The marker on the orphaned end fragment closes a picture that has no units, so nothing is
    // held for timestamp 0 and the next call returns nothing either.
    EXPECT_TRUE(stream.AddMessage(r.video(0, true, std::string("\x7c\x45\x33", 3))).empty());
    EXPECT_TRUE(stream.AddMessage(r.video(3000, true, slice(5, 0, 0))).empty());
    const auto units = stream.AddMessage(r.video(6000, true, slice(1, 0, 0)));
    ASSERT_EQ(units.size(), 1u);
    const std::string startCode("\0\0\0\1", 4);
    // The dropped fragments must not use up the parameter sets: they still lead the first unit
    // that really comes out.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(units[0]->data.get()), units[0]->size),
              startCode + sps(0) + startCode + pps(0, 0) + startCode + slice(5, 0, 0));
}

TEST(AACStream, UnitsShareTheTimeToTheNextPacket) {
    RtpPackets r;
    AACStream stream;
    EXPECT_TRUE(stream.AddMessage(r.audio(5000, {"aaa", "bb", "c"})).empty());
    // The packet gives one timestamp for three units, so each gets a third of the distance to the
    // next one: 3072 / 3 = 1024 ticks. The new unit "d" stays held.
    const auto samples = stream.AddMessage(r.audio(5000 + 3072, {"d"}));
    ASSERT_EQ(samples.size(), 3u);
    const std::vector<std::string> expected = {"aaa", "bb", "c"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(samples[i]->data.get()), samples[i]->size), expected[i]);
        EXPECT_EQ(samples[i]->duration, 1024u);
    }
}

TEST(Mp4Muxer, FileTypeBoxDuringConstruction) {
    MuxerOutput out;
    auto muxer = makeMuxer(Mp4Muxer::ModeSequential, out);
    ASSERT_EQ(out.chunks.size(), 1u);
    // 24 bytes are the 8-byte box header, major brand, minor version and two compatible brands.
    // Other tests count on this being the single chunk present before any media is written.
    EXPECT_EQ(out.chunks[0].bytes.size(), 24u);
    EXPECT_EQ(out.chunks[0].bytes.substr(4, 4), "ftyp");
    EXPECT_FALSE(out.chunks[0].last);
}

TEST(Mp4Muxer, LastPictureAndAudioAreNotWrittenAndTheEndComesOnce) {
    MuxerOutput out;
    RtpPackets r;
    auto muxer = makeMuxer(Mp4Muxer::ModeSequential, out);
    muxer->AddMessage(container(r.video(0, true, slice(5, 0, 0))));
    muxer->AddMessage(container(r.audio(0, {"a1"})));
    muxer->AddMessage(container(r.video(3000, true, slice(1, 0, 0))));
    muxer->AddMessage(container(r.audio(1024, {"a2"})));
    // This picture and the audio unit "a3" have no successor, so their durations stay unknown and
    // they are left out. That is why each track below has 2 samples out of 3 sent.
    muxer->AddMessage(container(r.video(6000, true, slice(1, 0, 0))));
    muxer->AddMessage(container(r.audio(2048, {"a3"})));
    muxer->AddMessage(endOfStream());
    // Taken after the end, so the comparison below also catches output from late messages, a
    // second end or the destructor.
    const size_t chunks = out.chunks.size();
    ASSERT_GT(chunks, 1u);
    EXPECT_TRUE(out.chunks.back().last);
    EXPECT_TRUE(out.chunks.back().bytes.empty());
    EXPECT_EQ(out.ends(), 1);
    // Ignored after the end.
    muxer->AddMessage(container(r.video(9000, true, slice(1, 0, 0))));
    muxer->AddMessage(endOfStream());
    muxer.reset();
    EXPECT_EQ(out.chunks.size(), chunks);

    const std::string file = out.file();
    // Sequential mode writes the index after the media, so moov can only be complete once the
    // stream has ended.
    EXPECT_EQ(topLevel(file).back().type, "moov");
    EXPECT_EQ(sampleCount(file, "trak#0"), 2u);
    EXPECT_EQ(sampleCount(file, "trak#1"), 2u);
    // The first stts entry starts 8 bytes into the body with a sample count, then a delta. Two
    // pictures of 3000 ticks each share one entry.
    const auto stts = find(file, "moov/trak#0/mdia/minf/stbl/stts");
    EXPECT_EQ(be32(file, stts->body() + 8), 2u);
    EXPECT_EQ(be32(file, stts->body() + 12), 3000u);
    const auto esds = find(file, "moov/trak#1/mdia/minf/stbl/stsd/mp4a/esds");
    // Offset 35 is the start of the decoder-specific info: 4 bytes of version/flags, 8 for the ES
    // descriptor, 5 + 13 for the decoder config and 5 for the last tag and length, with lengths
    // stored in four bytes. The value is the config=1190 of the SDP.
    EXPECT_EQ(file.substr(esds->body() + 35, 2), std::string("\x11\x90", 2));
}

TEST(Mp4Muxer, FragmentedHoldsAudioUntilTheFirstVideoFragment) {
    MuxerOutput out;
    RtpPackets r;
    auto muxer = makeMuxer(Mp4Muxer::ModeFragmented, out);
    muxer->AddMessage(container(r.audio(0, {"first"})));
    muxer->AddMessage(container(r.audio(1024, {"second"})));
    muxer->AddMessage(container(r.video(0, true, slice(5, 0, 0))));
    // "first" is already complete here, as "second" gave it a duration, yet the output is still
    // the ftyp chunk alone.
    EXPECT_EQ(out.chunks.size(), 1u);
    muxer->AddMessage(container(r.video(3600, true, slice(1, 0, 0))));
    // The video fragment does not bring the held audio with it; that follows on the next audio
    // message, which also completes "second".
    EXPECT_EQ(fragmentTracks(out.file()), std::vector<uint32_t>{1});
    muxer->AddMessage(container(r.audio(2048, {"third"})));
    const std::string file = out.file();
    EXPECT_EQ(fragmentTracks(file), (std::vector<uint32_t>{1, 2, 2}));
    const auto top = topLevel(file);
    // Indexes count ftyp, moov and then a moof and mdat pair per fragment: 2 and 3 are video, 4
    // and 5 "first", 6 and 7 "second". The mdat payload is its size less the 8-byte header.
    EXPECT_EQ(file.substr(top[5].body(), top[5].size - 8), "first");
    EXPECT_EQ(file.substr(top[7].body(), top[7].size - 8), "second");
    // After version/flags and track ID comes the first optional tfhd field, where the audio unit's
    // duration of 1024 is expected.
    const auto tfhd = find(file, "traf/tfhd", top[4].body(), top[4].offset + top[4].size);
    EXPECT_EQ(be32(file, tfhd->body() + 8), 1024u);
}

TEST(Mp4Muxer, FragmentedPictureOfTwoSlicesIsOneFragment) {
    MuxerOutput out;
    RtpPackets r;
    auto muxer = makeMuxer(Mp4Muxer::ModeFragmented, out);
    for (uint32_t picture = 0; picture < 3; ++picture) {
        const int type = picture == 0 ? 5 : 1;
        muxer->AddMessage(container(r.video(picture * 3000, false, slice(type, 0, 0))));
        muxer->AddMessage(container(r.video(picture * 3000, true, slice(type, 150, 0))));
    }
    const std::string file = out.file();
    // The third picture is still waiting for a successor, so three pictures give two fragments.
    EXPECT_EQ(fragmentTracks(file), (std::vector<uint32_t>{1, 1}));
    for (const auto& box : topLevel(file)) {
        if (box.type != "moof")
            continue;
        const auto trun = find(file, "traf/trun", box.body(), box.offset + box.size);
        // Flags 0x305 mean that first-sample-flags are present, which pushes the sample duration
        // from byte 12 to byte 16. The duration must be 3000, not 6000, although both slices
        // report 3000.
        const bool sync = be32(file, trun->body()) == 0x000305;
        EXPECT_EQ(be32(file, trun->body() + (sync ? 16 : 12)), 3000u);
    }
}

TEST(Mp4Muxer, StreamWithoutAudioSectionHasNoAudioTrack) {
    MuxerOutput out;
    RtpPackets r;
    auto muxer = makeMuxer(Mp4Muxer::ModeSequential, out, sdpText(false));
    muxer->AddMessage(container(r.video(0, true, slice(5, 0, 0))));
    muxer->AddMessage(container(r.audio(0, {"a1"})));
    muxer->AddMessage(container(r.audio(1024, {"a2"})));
    muxer->AddMessage(container(r.video(3000, true, slice(1, 0, 0))));
    muxer->AddMessage(endOfStream());
    const std::string file = out.file();
    const auto moov = find(file, "moov");
    ASSERT_TRUE(moov);
    EXPECT_EQ(types(children(file, *moov)), (std::vector<std::string>{"mvhd", "trak"}));
    // Byte 96 of a version 0 mvhd body is next_track_ID; 2 means that one track was created.
    EXPECT_EQ(be32(file, find(file, "moov/mvhd")->body() + 96), 2u);
}

TEST(Mp4Muxer, DescriptionWithoutParameterSetsFailsTheVideo) {
    MuxerOutput out;
    RtpPackets r;
    auto muxer = makeMuxer(Mp4Muxer::ModeFragmented, out, sdpText(true, false));
    // Outside the try block because it must not throw: the picture is only held here, and the
    // write that fails happens when the next one completes it.
    muxer->AddMessage(container(r.video(0, true, slice(5, 0, 0))));
    try {
        muxer->AddMessage(container(r.video(3000, true, slice(1, 0, 0))));
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Mp4Muxer - mp4_h26x_write_nal failed");
        EXPECT_EQ(e.fileName(), "mp4Muxer.cpp");
    }
}

TEST(Mp4Muxer, FailingSinkBecomesAnError) {
    Sdp sdp(sdpText());
    RtpPackets r;
    bool fail = false;
    Mp4Muxer muxer(Mp4Muxer::ModeFragmented, sdp, [&fail](const std::string&, bool) {
        if (fail)
            throw std::runtime_error("gone");
    });
    // Set only after construction, since the constructor already sends the ftyp box through the
    // sink.
    fail = true;
    muxer.AddMessage(container(r.video(0, true, slice(5, 0, 0))));
    // The second picture triggers the write of the first. The sink's std::runtime_error must reach
    // the caller as the project's RuntimeError.
    EXPECT_THROW(muxer.AddMessage(container(r.video(3000, true, slice(1, 0, 0)))), RuntimeError);
}

} // namespace
