// The box writer's output read back box by box: sizes, offsets, durations
// and flags of the sequential and the fragmented form.
#include "muxers/mp4BoxWriter.h"
#include "unit/muxers/mp4TestBoxes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

using namespace mp4test;

namespace {

// Test callbacks capture what the muxer writes in one string, and the tests then parse that string
// back as an MP4 file. A BoxOutput is the token shared by a test and its muxer, so it has to
// outlive the muxer's last call. Calls run in a fixed order: create the muxer, add tracks, set
// parameter sets and decoder info, put samples, finish. In the sequential form the index is
// written at the end, so the tables are read only after MP4E_finish. Expected values are worked
// out by hand from the durations and sizes put in.
struct BoxOutput {
    std::string bytes;
    bool inOrder = true; // each callback's offset is the end of what came before
    // Stays in force until the test clears it; bytes refused this way are not appended.
    int failWith = 0;    // status returned from the next callback
};

// Plays the part of the output file. The status goes back to the muxer, where 0 means the write
// succeeded.
int collectBoxes(int64_t offset, const void* data, size_t size, void* token) {
    auto* out = static_cast<BoxOutput*>(token);
    if (out->failWith)
        return out->failWith;
    // Compared before the append, while the string's size is still the end of the previous write.
    // A write that went back to patch an earlier header would clear the flag for good.
    if (offset != static_cast<int64_t>(out->bytes.size()))
        out->inOrder = false;
    out->bytes.append(static_cast<const char*>(data), size);
    return 0;
}

// Cleared first because the struct holds a union and fields this helper does not set. The language
// copy takes four bytes so that the terminating zero goes along. At 90 kHz a duration of 3600 is
// 40 ms.
mp4e_track_info_t videoInfo() {
    mp4e_track_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.object_type = 0x21;
    std::memcpy(info.language, "und", 4);
    info.track_media_kind = e_video;
    info.timescale = 90000;
    info.u.v.width = 320;
    info.u.v.height = 240;
    return info;
}

// The 48 kHz timescale equals the sampling rate, so a frame of 1024 samples lasts exactly 1024
// ticks. The object type is found again in the 'esds' bytes.
mp4e_track_info_t audioInfo() {
    mp4e_track_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.object_type = 0x40;
    std::memcpy(info.language, "und", 4);
    info.track_media_kind = e_audio;
    info.timescale = 48000;
    info.u.a.channel_count = 2;
    return info;
}

// Bytes 1 to 3 (4d 40 1e) are repeated at the head of 'avcC', and the length 9 appears there as 00
// 09.
const std::string kBoxSps = std::string("\x67\x4d\x40\x1e\xab\x40\x50\x1e\xc8", 9);
const std::string kBoxPps = std::string("\x68\xee\x3c\x80", 4);
const std::string kDsi = std::string("\x11\x90", 2);

std::string sampleBytes(size_t size, char fill) {
    return std::string(size, fill);
}

// Returns (sample count, duration) pairs. The entry count follows four bytes of version and flags,
// and each entry takes eight bytes, so entry 1 has its count at body + 16 and its duration at body
// + 20. A missing box gives an empty list, which makes the comparison fail instead of reading
// through an empty result.
std::vector<std::pair<uint32_t, uint32_t>> sttsOf(const std::string& file, const std::string& trak) {
    const auto stts = find(file, "moov/" + trak + "/mdia/minf/stbl/stts");
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    if (!stts)
        return runs;
    const uint32_t count = be32(file, stts->body() + 4);
    for (uint32_t i = 0; i < count; ++i)
        runs.emplace_back(be32(file, stts->body() + 8 + 8 * i), be32(file, stts->body() + 12 + 8 * i));
    return runs;
}

// Reads a counted table of 32-bit values. skip is the distance from the box body to the count: 4
// for 'stco' and 'stss', 8 for 'stsz', which has a common sample size in front of its count. A
// missing box and an empty table both return an empty vector, so absence has to be tested with
// find.
std::vector<uint32_t> tableOf(const std::string& file, const std::string& path, size_t skip) {
    const auto box = find(file, path);
    std::vector<uint32_t> values;
    if (!box)
        return values;
    const uint32_t count = be32(file, box->body() + skip);
    for (uint32_t i = 0; i < count; ++i)
        values.push_back(be32(file, box->body() + skip + 4 + 4 * i));
    return values;
}

// Video 3000, 3000, 3001, 2999 at 90 kHz (IDR first and third); audio three
// frames of 1024 at 48 kHz.
struct SequentialFile {
    BoxOutput out;
    std::vector<std::string> video = {sampleBytes(100, 'a'), sampleBytes(50, 'b'), sampleBytes(70, 'c'),
                                      sampleBytes(30, 'd')};
    std::vector<std::string> audio = {sampleBytes(20, 'x'), sampleBytes(21, 'y'), sampleBytes(22, 'z')};

    // Builds the whole file while the object is constructed. The checks are EXPECT because the
    // fatal ASSERT macros cannot be used in a constructor, so a failed step does not stop the
    // later ones.
    SequentialFile() {
        MP4E_mux_t* mux = MP4E_create_mux(1, 0, &out, collectBoxes);
        EXPECT_NE(mux, nullptr);
        const auto v = videoInfo();
        const auto a = audioInfo();
        // Tracks are addressed by the index returned here, counted from 0. The track_ID in the
        // file is one higher, so audio has index 1 and ID 2.
        EXPECT_EQ(MP4E_new_track(mux, &v), 0);
        EXPECT_EQ(MP4E_new_track(mux, &a), 1);
        EXPECT_EQ(MP4E_set_sps(mux, 0, kBoxSps.data(), static_cast<int>(kBoxSps.size())), 0);
        EXPECT_EQ(MP4E_set_pps(mux, 0, kBoxPps.data(), static_cast<int>(kBoxPps.size())), 0);
        EXPECT_EQ(MP4E_set_dsi(mux, 1, kDsi.data(), 2), 0);
        const uint32_t durations[] = {3000, 3000, 3001, 2999};
        // Sample kinds: 1 is a sync sample, 0 depends on others, and 2, used further down,
        // continues the previous sample.
        const int kinds[] = {1, 0, 1, 0};
        for (size_t i = 0; i < video.size(); ++i) {
            EXPECT_EQ(
                MP4E_put_sample(mux, 0, video[i].data(), static_cast<int>(video[i].size()), durations[i], kinds[i]), 0);
            // Audio runs out one round before video, so the media data lies in the order V A V A V
            // A V: seven boxes.
            if (i < audio.size()) {
                EXPECT_EQ(MP4E_put_sample(mux, 1, audio[i].data(), static_cast<int>(audio[i].size()), 1024, 1), 0);
            }
        }
        EXPECT_EQ(MP4E_finish(mux), 0);
    }
};

// Creating the muxer already writes the 24 bytes of 'ftyp', before any track exists.
TEST(Mp4BoxWriter, FileTypeBoxComesFirst) {
    BoxOutput out;
    MP4E_mux_t* mux = MP4E_create_mux(1, 0, &out, collectBoxes);
    ASSERT_NE(mux, nullptr);
    // The literal is split after \x18 because a hex escape takes every hex digit that follows, and
    // the f of ftyp is one. The explicit length keeps the embedded zeros.
    EXPECT_EQ(out.bytes, std::string("\0\0\0\x18"
                                     "ftypmp42\0\0\0\0mp42isom",
                                     24));
    EXPECT_EQ(mux->file_offset, 24);
    EXPECT_EQ(MP4E_finish(mux), 0);
}

// Equal neighbouring durations share one 'stts' run: 3000, 3000, 3001, 2999 become (2, 3000), (1,
// 3001), (1, 2999).
TEST(Mp4BoxWriter, SequentialDurationsRunsAndMovieDuration) {
    SequentialFile f;
    const std::string& file = f.out.bytes;
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, 3000}, {1, 3001}, {1, 2999}}), sttsOf(file, "trak#0"));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{3, 1024}}), sttsOf(file, "trak#1"));
    const auto mvhd = find(file, "moov/mvhd");
    ASSERT_TRUE(mvhd);
    // 108 bytes is the size of the form with 32-bit times, on which the fixed field positions
    // below depend.
    EXPECT_EQ(mvhd->size, 108u);
    EXPECT_EQ(be32(file, mvhd->body() + 12), 1000u); // timescale
    // The movie header counts in milliseconds and the division truncates: 133.33 becomes 133. The
    // track's own 'mdhd', checked below, keeps the exact 12000 ticks.
    EXPECT_EQ(be32(file, mvhd->body() + 16), 133u);  // 12000 * 1000 / 90000
    EXPECT_EQ(be32(file, mvhd->body() + 96), 3u);    // next_track_ID
    const auto tkhd = find(file, "moov/trak#1/tkhd");
    ASSERT_TRUE(tkhd);
    EXPECT_EQ(tkhd->size, 92u);
    EXPECT_EQ(be32(file, tkhd->body()), 7u);          // flags
    EXPECT_EQ(be32(file, tkhd->body() + 12), 2u);     // track_ID
    // 'tkhd' uses the movie's timescale of 1000, not the track's 48000.
    EXPECT_EQ(be32(file, tkhd->body() + 20), 64u);    // 3072 * 1000 / 48000
    EXPECT_EQ(be16(file, tkhd->body() + 36), 0x0100); // audio volume
    const auto mdhd = find(file, "moov/trak#0/mdia/mdhd");
    ASSERT_TRUE(mdhd);
    EXPECT_EQ(mdhd->size, 32u);
    EXPECT_EQ(be32(file, mdhd->body() + 12), 90000u);
    EXPECT_EQ(be32(file, mdhd->body() + 16), 12000u);
    // Three letters of five bits, each less 0x60: u is 21, n is 14, d is 4, and 21 * 1024 + 14 *
    // 32 + 4 = 0x55C4.
    EXPECT_EQ(be16(file, mdhd->body() + 20), 0x55C4); // "und"
}

TEST(Mp4BoxWriter, SequentialOffsetsPointBehindEachMediaDataHeader) {
    SequentialFile f;
    const std::string& file = f.out.bytes;
    // ftyp, one mdat per sample, moov last.
    const auto top = topLevel(file);
    // Fatal, because front() and back() on an empty list would be undefined.
    ASSERT_EQ(top.size(), 1 + 7 + 1u);
    EXPECT_EQ(top.front().type, "ftyp");
    EXPECT_EQ(top.back().type, "moov");
    for (const auto& [trak, samples] : {std::pair{std::string("trak#0"), f.video}, {"trak#1", f.audio}}) {
        const auto offsets = tableOf(file, "moov/" + trak + "/mdia/minf/stbl/stco", 4);
        const auto sizes = tableOf(file, "moov/" + trak + "/mdia/minf/stbl/stsz", 8);
        ASSERT_EQ(offsets.size(), samples.size()) << trak;
        ASSERT_EQ(sizes.size(), samples.size()) << trak;
        for (size_t i = 0; i < samples.size(); ++i) {
            // A chunk offset points at the payload itself, so the box type is in the four bytes
            // before it and the box size in the four before those. The size counts the 8-byte
            // header: a sample of 100 bytes has a box of 108.
            EXPECT_EQ(file.substr(offsets[i] - 4, 4), "mdat") << trak << " sample " << i;
            EXPECT_EQ(be32(file, offsets[i] - 8), samples[i].size() + 8) << trak << " sample " << i;
            EXPECT_EQ(sizes[i], samples[i].size());
            EXPECT_EQ(file.substr(offsets[i], sizes[i]), samples[i]);
        }
    }
    // Every sample is a chunk of its own.
    const auto stsc = find(file, "moov/trak#0/mdia/minf/stbl/stsc");
    ASSERT_TRUE(stsc);
    // After version and flags comes an entry count of 1, then first chunk 1, one sample per chunk,
    // and sample description 1. A run lasts until the next entry, so this single one covers all
    // the chunks.
    EXPECT_EQ(file.substr(stsc->body(), stsc->size - 8), std::string("\0\0\0\0\0\0\0\1\0\0\0\1\0\0\0\1\0\0\0\1", 20));
    // Sync samples of video; audio is all sync and has no table.
    EXPECT_EQ(tableOf(file, "moov/trak#0/mdia/minf/stbl/stss", 4), (std::vector<uint32_t>{1, 3}));
    // tableOf would return an empty vector for an empty table too. The difference matters: no
    // 'stss' means every sample is a sync sample, an empty one means none is.
    EXPECT_FALSE(find(file, "moov/trak#1/mdia/minf/stbl/stss"));
    EXPECT_TRUE(f.out.inOrder);
}

TEST(Mp4BoxWriter, SampleEntriesCarryParameterSetsAndDecoderInfo) {
    SequentialFile f;
    const std::string& file = f.out.bytes;
    const auto avcC = find(file, "moov/trak#0/mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_TRUE(avcC);
    // The byte ff holds reserved ones and the value 3, meaning 4-byte unit lengths. In e1 the low
    // five bits count one SPS, whose 16-bit length 9 follows. After the SPS come a PPS count of 1
    // and the length 4.
    const std::string expectedAvcC =
        std::string("\x01\x4d\x40\x1e\xff\xe1\x00\x09", 8) + kBoxSps + "\x01" + std::string("\x00\x04", 2) + kBoxPps;
    EXPECT_EQ(file.substr(avcC->body(), avcC->size - 8), expectedAvcC);
    const auto avc1 = find(file, "moov/trak#0/mdia/minf/stbl/stsd/avc1");
    EXPECT_EQ(be16(file, avc1->body() + 24), 320);
    EXPECT_EQ(be16(file, avc1->body() + 26), 240);
    const auto esds = find(file, "moov/trak#1/mdia/minf/stbl/stsd/mp4a/esds");
    ASSERT_TRUE(esds);
    // Nested descriptors, each a tag and a length spread over four bytes (80 80 80 nn). The
    // lengths depend on each other: the decoder info takes 2, its parent 13 + 5 + 2 = 20 (0x14),
    // and the outermost 3 + 25 + 6 = 34 (0x22). Decoder info of another size changes all three.
    const std::string expectedEsds = std::string("\0\0\0\0"
                                                 "\x03\x80\x80\x80\x22\0\0\0"
                                                 "\x04\x80\x80\x80\x14\x40\x14\x00\x06\x00\0\0\0\0\0\0\0\0"
                                                 "\x05\x80\x80\x80\x02\x11\x90"
                                                 "\x06\x80\x80\x80\x01\x02",
                                                 43);
    EXPECT_EQ(file.substr(esds->body(), esds->size - 8), expectedEsds);
    const auto mp4a = find(file, "moov/trak#1/mdia/minf/stbl/stsd/mp4a");
    EXPECT_EQ(be16(file, mp4a->body() + 16), 2);            // channels
    // The rate is 16.16 fixed point. The unsigned suffix matters, since 48000 << 16 does not fit a
    // signed 32-bit integer.
    EXPECT_EQ(be32(file, mp4a->body() + 24), 48000u << 16); // rate
    const auto hdlr = find(file, "moov/trak#1/mdia/hdlr");
    EXPECT_EQ(file.substr(hdlr->body() + 8, 4), "soun");
    // 8 bytes of header, 24 of fixed fields and 13 of name, the terminating zero included.
    EXPECT_EQ(hdlr->size, 45u);
    EXPECT_EQ(file.substr(hdlr->body() + 24, 13), std::string("SoundHandler\0", 13));
}

TEST(Mp4BoxWriter, TrackWithoutSamplesLeftOutOfSequentialMovie) {
    BoxOutput out;
    MP4E_mux_t* mux = MP4E_create_mux(1, 0, &out, collectBoxes);
    const auto v = videoInfo();
    const auto a = audioInfo();
    ASSERT_EQ(MP4E_new_track(mux, &v), 0);
    ASSERT_EQ(MP4E_new_track(mux, &a), 1);
    ASSERT_EQ(MP4E_set_dsi(mux, 1, kDsi.data(), 2), 0);
    const std::string sample = "abc";
    // Duration 0 stays 0: the default duration of these tracks is 0.
    ASSERT_EQ(MP4E_put_sample(mux, 1, sample.data(), 3, 0, 1), 0);
    ASSERT_EQ(MP4E_finish(mux), 0);
    const auto moov = find(out.bytes, "moov");
    ASSERT_TRUE(moov);
    EXPECT_EQ(types(children(out.bytes, *moov)), (std::vector<std::string>{"mvhd", "trak"}));
    // The audio track keeps ID 2 although its 'trak' is now the only one: IDs follow the track
    // index, not the position in 'moov'. The next free ID therefore stays 3.
    EXPECT_EQ(be32(out.bytes, find(out.bytes, "moov/trak/tkhd")->body() + 12), 2u);
    EXPECT_EQ(be32(out.bytes, find(out.bytes, "moov/mvhd")->body() + 96), 3u);
    EXPECT_EQ(sttsOf(out.bytes, "trak"), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}}));
}

// Follows three samples of two tracks through the fragmented form, in which each put writes a
// 'moof' and an 'mdat' of its own and each track keeps its own decode time.
TEST(Mp4BoxWriter, FragmentsOneSampleEach) {
    BoxOutput out;
    MP4E_mux_t* mux = MP4E_create_mux(0, 1, &out, collectBoxes);
    const auto v = videoInfo();
    const auto a = audioInfo();
    ASSERT_EQ(MP4E_new_track(mux, &v), 0);
    ASSERT_EQ(MP4E_new_track(mux, &a), 1);
    ASSERT_EQ(MP4E_set_sps(mux, 0, kBoxSps.data(), static_cast<int>(kBoxSps.size())), 0);
    ASSERT_EQ(MP4E_set_pps(mux, 0, kBoxPps.data(), static_cast<int>(kBoxPps.size())), 0);
    ASSERT_EQ(MP4E_set_dsi(mux, 1, kDsi.data(), 2), 0);
    const std::string key = sampleBytes(40, 'k'), other = sampleBytes(30, 'o'), sound = sampleBytes(10, 's');
    ASSERT_EQ(MP4E_put_sample(mux, 0, key.data(), 40, 3600, 1), 0);
    ASSERT_EQ(MP4E_put_sample(mux, 1, sound.data(), 10, 1024, 1), 0);
    ASSERT_EQ(MP4E_put_sample(mux, 0, other.data(), 30, 3601, 0), 0);
    // One count for both tracks, matching the sequence numbers 1, 2, 3 checked below.
    EXPECT_EQ(mux->fragment_counter, 3);
    ASSERT_EQ(MP4E_finish(mux), 0);
    EXPECT_TRUE(out.inOrder);
    const std::string& file = out.bytes;

    const auto top = topLevel(file);
    EXPECT_EQ(types(top), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat", "moof", "mdat"}));
    // The type comparison above does not stop the test, and the loop below indexes up to top[7].
    ASSERT_EQ(top.size(), 8u);
    // Empty tables and the extends box.
    EXPECT_EQ(tableOf(file, "moov/trak#0/mdia/minf/stbl/stsc", 4), std::vector<uint32_t>{});
    EXPECT_EQ(tableOf(file, "moov/trak#1/mdia/minf/stbl/stsz", 8), std::vector<uint32_t>{});
    const auto mvex = find(file, "moov/mvex");
    ASSERT_TRUE(mvex);
    EXPECT_EQ(types(children(file, *mvex)), (std::vector<std::string>{"mehd", "trex", "trex"}));
    // 'moov' goes out before the first fragment and the output is never rewound, so the total
    // duration is written as 0.
    EXPECT_EQ(be32(file, find(file, "moov/mvex/mehd")->body() + 4), 0u);
    EXPECT_EQ(be32(file, find(file, "moov/mvex/trex#1")->body() + 4), 2u);

    // What one fragment should hold. tfhdValue is the single default that the 'tfhd' flags
    // announce: sample flags for video, duration for audio.
    struct Expected {
        size_t moofSize;
        uint32_t sequence;
        uint32_t trackId;
        uint32_t tfhdFlags;
        uint32_t tfhdValue;
        uint64_t decodeTime;
        uint32_t trunFlags;
        std::vector<uint32_t> trunFields; // after sample_count and data_offset
        std::string data;
    };
    // A 'moof' takes 72 bytes up to its 'trun', and the 'trun' 20 bytes plus 4 for each field. The
    // key picture has three fields (first-sample flags, duration, size): 72 + 20 + 12 = 104. The
    // other picture has no first-sample flags, giving 100. Audio has its duration in 'tfhd' and
    // leaves only the size, giving 96. The third fragment starts at 3600, the duration of the
    // first video sample; the audio between them does not count.
    const std::vector<Expected> expected = {
        {104, 1, 1, 0x020020, 0x01010000, 0, 0x000305, {0x02000000, 3600, 40}, key},
        {96, 2, 2, 0x020008, 1024, 0, 0x000201, {10}, sound},
        {100, 3, 1, 0x020020, 0x01010000, 3600, 0x000301, {3601, 30}, other},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        const Box& moof = top[2 + 2 * i];
        const Box& mdat = top[3 + 2 * i];
        EXPECT_EQ(moof.size, e.moofSize) << i;
        // The search is bounded to this 'moof', so that a box of an earlier fragment cannot be
        // found in its place.
        const auto mfhd = find(file, "mfhd", moof.body(), moof.offset + moof.size);
        EXPECT_EQ(be32(file, mfhd->body() + 4), e.sequence) << i;
        const auto tfhd = find(file, "traf/tfhd", moof.body(), moof.offset + moof.size);
        ASSERT_TRUE(tfhd);
        EXPECT_EQ(tfhd->size, 20u);
        EXPECT_EQ(be32(file, tfhd->body()), e.tfhdFlags) << i;
        EXPECT_EQ(be32(file, tfhd->body() + 4), e.trackId) << i;
        EXPECT_EQ(be32(file, tfhd->body() + 8), e.tfhdValue) << i;
        // Decode time: the track's durations so far, 64-bit (version 1).
        const auto tfdt = find(file, "traf/tfdt", moof.body(), moof.offset + moof.size);
        ASSERT_TRUE(tfdt);
        EXPECT_EQ(tfdt->size, 20u);
        // The version is the top byte, so this is version 1 with no flags, which makes the time
        // below 64 bits wide.
        EXPECT_EQ(be32(file, tfdt->body()), 0x01000000u);
        EXPECT_EQ((uint64_t{be32(file, tfdt->body() + 4)} << 32) | be32(file, tfdt->body() + 8), e.decodeTime) << i;
        const auto trun = find(file, "traf/trun", moof.body(), moof.offset + moof.size);
        ASSERT_TRUE(trun);
        EXPECT_EQ(be32(file, trun->body()), e.trunFlags) << i;
        EXPECT_EQ(be32(file, trun->body() + 4), 1u) << i;
        // Counted from the start of the 'moof', as the 0x020000 bit in 'tfhd' says. It steps over
        // the 'moof' and the 8-byte 'mdat' header: 104 + 8 = 112 for the first fragment.
        const uint32_t dataOffset = be32(file, trun->body() + 8);
        EXPECT_EQ(dataOffset, e.moofSize + 8) << i;
        for (size_t k = 0; k < e.trunFields.size(); ++k)
            EXPECT_EQ(be32(file, trun->body() + 12 + 4 * k), e.trunFields[k]) << i << " field " << k;
        // 'trun' ends exactly where 'moof' ends, so no bytes are left over between the fields and
        // the 'mdat'.
        EXPECT_EQ(trun->offset + trun->size, moof.offset + moof.size);
        EXPECT_EQ(mdat.size, e.data.size() + 8) << i;
        EXPECT_EQ(file.substr(moof.offset + dataOffset, e.data.size()), e.data) << i;
    }
}

// Reordered pictures (I P B: presented at 0, 7200, 3600 after decode times
// 0, 3600, 7200 plus a delay of 3600): the sequential index gets 'ctts' runs,
// fragments their offsets in 'trun', and both an edit that starts the
// presentation at the first picture; a track without offsets gets neither.
TEST(Mp4BoxWriter, CompositionOffsetsAndTheEditThatSkipsTheDelay) {
    // With decode times 0, 3600, 7200, 10800 these give presentation times 3600, 10800, 7200,
    // 14400. The smallest, 3600, is the delay the edit has to skip.
    const uint32_t offsets[] = {3600, 7200, 0, 3600};
    const int kinds[] = {1, 0, 0, 0};
    // The same input goes through both forms, and the trace tells which one a failure belongs to.
    for (int fragmented : {0, 1}) {
        SCOPED_TRACE(fragmented);
        BoxOutput out;
        MP4E_mux_t* mux = MP4E_create_mux(!fragmented, fragmented, &out, collectBoxes);
        const auto v = videoInfo();
        const auto a = audioInfo();
        ASSERT_EQ(MP4E_new_track(mux, &v), 0);
        ASSERT_EQ(MP4E_new_track(mux, &a), 1);
        ASSERT_EQ(MP4E_set_sps(mux, 0, kBoxSps.data(), static_cast<int>(kBoxSps.size())), 0);
        ASSERT_EQ(MP4E_set_pps(mux, 0, kBoxPps.data(), static_cast<int>(kBoxPps.size())), 0);
        ASSERT_EQ(MP4E_set_dsi(mux, 1, kDsi.data(), 2), 0);
        const std::string picture = sampleBytes(20, 'p'), sound = sampleBytes(10, 's');
        for (size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(MP4E_put_sample(mux, 0, picture.data(), 20, 3600, kinds[i], offsets[i]), 0);
            // Audio leaves out the offset argument, so its track must show neither an edit nor
            // offsets.
            ASSERT_EQ(MP4E_put_sample(mux, 1, sound.data(), 10, 1024, 1), 0);
        }
        ASSERT_EQ(MP4E_finish(mux), 0);
        const std::string& file = out.bytes;

        // The edit mixes two clocks: its length is in the movie's milliseconds, its media time in
        // the track's ticks. In the sequential form 18000 - 3600 = 14400 ticks at 90 kHz are 160
        // ms.
        const auto elst = find(file, "moov/trak#0/edts/elst");
        ASSERT_TRUE(elst);
        EXPECT_EQ(be32(file, elst->body() + 4), 1u);
        // Fragmented: the length of all fragments (0); else from the first
        // presentation (3600) to the last one's end (14400 + 3600).
        EXPECT_EQ(be32(file, elst->body() + 8), fragmented ? 0u : 160u);
        EXPECT_EQ(be32(file, elst->body() + 12), 3600u); // media time
        // Normal playback speed, 1.0 in 16.16 fixed point.
        EXPECT_EQ(be32(file, elst->body() + 16), 0x00010000u);
        EXPECT_FALSE(find(file, "moov/trak#1/edts"));
        if (!fragmented) {
            const auto ctts = find(file, "moov/trak#0/mdia/minf/stbl/ctts");
            ASSERT_TRUE(ctts);
            // Fatal, because the loop below reads four (count, offset) pairs. No two neighbouring
            // offsets are equal, so none of them merge.
            ASSERT_EQ(be32(file, ctts->body() + 4), 4u);
            std::vector<uint32_t> runs;
            for (size_t i = 0; i < 8; ++i)
                runs.push_back(be32(file, ctts->body() + 8 + 4 * i));
            EXPECT_EQ(runs, (std::vector<uint32_t>{1, 3600, 1, 7200, 1, 0, 1, 3600}));
            EXPECT_FALSE(find(file, "moov/trak#1/mdia/minf/stbl/ctts"));
            continue;
        }
        EXPECT_FALSE(find(file, "moov/trak#0/mdia/minf/stbl/ctts"));
        size_t pictureIndex = 0;
        for (const auto& box : topLevel(file)) {
            if (box.type != "moof")
                continue;
            const auto tfhd = find(file, "traf/tfhd", box.body(), box.offset + box.size);
            const auto trun = find(file, "traf/trun", box.body(), box.offset + box.size);
            ASSERT_TRUE(tfhd && trun);
            const uint32_t flags = be32(file, trun->body());
            // Anything but track 1 is audio, which must not carry the composition-offset flag
            // 0x800.
            if (be32(file, tfhd->body() + 4) != 1) {
                EXPECT_EQ(flags & 0x800, 0u);
                continue;
            }
            ASSERT_LT(pictureIndex, 4u);
            const uint32_t offset = offsets[pictureIndex++];
            // An offset of 0 is left out together with its flag, as for the third picture. The
            // index has already moved on, so messages count pictures from 1.
            EXPECT_EQ((flags & 0x800) != 0, offset != 0) << pictureIndex;
            if (offset) {
                // The composition offset is the last field of a sample's record and each 'trun'
                // holds one sample, so it sits in the last four bytes of the box.
                EXPECT_EQ(be32(file, trun->offset + trun->size - 4), offset) << pictureIndex;
            }
        }
        // Without this the test would also pass if the loop met no video fragment at all.
        EXPECT_EQ(pictureIndex, 4u);
    }
}

// Kind 2 hands over more bytes of the sample before it. The sequential form can still enlarge its
// index entry; a fragment is already written, so there the bytes get a second one.
TEST(Mp4BoxWriter, ContinuationGrowsSequentialSampleAndAddsNoTimeToFragments) {
    const std::string first = "first", second = "second";
    {
        BoxOutput out;
        MP4E_mux_t* mux = MP4E_create_mux(1, 0, &out, collectBoxes);
        const auto v = videoInfo();
        ASSERT_EQ(MP4E_new_track(mux, &v), 0);
        ASSERT_EQ(MP4E_put_sample(mux, 0, first.data(), 5, 3000, 1), 0);
        ASSERT_EQ(MP4E_put_sample(mux, 0, second.data(), 6, 3000, 2), 0);
        ASSERT_EQ(MP4E_finish(mux), 0);
        EXPECT_EQ(tableOf(out.bytes, "moov/trak/mdia/minf/stbl/stsz", 8), std::vector<uint32_t>{11});
        // The continuation's own duration of 3000 is dropped, otherwise the sample would last
        // 6000.
        EXPECT_EQ(sttsOf(out.bytes, "trak"), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3000}}));
        const auto offsets = tableOf(out.bytes, "moov/trak/mdia/minf/stbl/stco", 4);
        ASSERT_EQ(offsets.size(), 1u);
        // Both parts are read in one piece from a single offset, so no box header may lie between
        // them.
        EXPECT_EQ(out.bytes.substr(offsets[0], 11), first + second);
    }
    {
        BoxOutput out;
        MP4E_mux_t* mux = MP4E_create_mux(0, 1, &out, collectBoxes);
        const auto v = videoInfo();
        ASSERT_EQ(MP4E_new_track(mux, &v), 0);
        ASSERT_EQ(MP4E_put_sample(mux, 0, first.data(), 5, 3000, 1), 0);
        ASSERT_EQ(MP4E_put_sample(mux, 0, second.data(), 6, 3000, 2), 0);
        ASSERT_EQ(MP4E_finish(mux), 0);
        const auto top = topLevel(out.bytes);
        ASSERT_EQ(top.size(), 6u);
        const auto trun = find(out.bytes, "traf/trun", top[4].body(), top[4].offset + top[4].size);
        ASSERT_TRUE(trun);
        // This 'trun' has no first-sample flags, so the duration comes right after the data
        // offset. It is 0 because the first fragment already counted the picture's 3000 ticks.
        EXPECT_EQ(be32(out.bytes, trun->body() + 12), 0u); // duration
        EXPECT_EQ(be32(out.bytes, trun->body() + 16), 6u); // size
    }
}

// With no earlier sample to grow, the bytes become sample 1, not marked as sync. The sync table
// therefore names only sample 2; its numbers count from 1.
TEST(Mp4BoxWriter, ContinuationWithNothingToContinueIsASampleOfItsOwn) {
    BoxOutput out;
    MP4E_mux_t* mux = MP4E_create_mux(1, 0, &out, collectBoxes);
    const auto v = videoInfo();
    ASSERT_EQ(MP4E_new_track(mux, &v), 0);
    ASSERT_EQ(MP4E_put_sample(mux, 0, "orphan", 6, 3000, 2), 0);
    ASSERT_EQ(MP4E_put_sample(mux, 0, "key", 3, 3000, 1), 0);
    ASSERT_EQ(MP4E_finish(mux), 0);
    EXPECT_EQ(tableOf(out.bytes, "moov/trak/mdia/minf/stbl/stsz", 8), (std::vector<uint32_t>{6, 3}));
    EXPECT_EQ(tableOf(out.bytes, "moov/trak/mdia/minf/stbl/stss", 4), std::vector<uint32_t>{2});
}

TEST(Mp4BoxWriter, StatusCodes) {
    EXPECT_EQ(MP4E_put_sample(nullptr, 0, "x", 1, 0, 0), -1);
    EXPECT_EQ(MP4E_finish(nullptr), -1);
    EXPECT_EQ(MP4E_new_track(nullptr, nullptr), -1);

    BoxOutput out;
    MP4E_mux_t* mux = MP4E_create_mux(1, 0, &out, collectBoxes);
    EXPECT_EQ(MP4E_new_track(mux, nullptr), -1);
    const auto a = audioInfo();
    // The refused call above used up no index, so the first accepted track still gets 0.
    ASSERT_EQ(MP4E_new_track(mux, &a), 0);
    EXPECT_EQ(MP4E_put_sample(mux, 0, nullptr, 1, 0, 1), -1);
    EXPECT_EQ(MP4E_put_sample(mux, 5, "x", 1, 0, 1), -1);
    EXPECT_EQ(MP4E_set_dsi(mux, 0, kDsi.data(), 2), 0);
    // Decoder info can be set once per track. A second value gets a status of its own, -4, and the
    // 'esds' check below shows that the first value was kept.
    EXPECT_EQ(MP4E_set_dsi(mux, 0, "\x12\x10", 2), -4);
    // The first one stays.
    ASSERT_EQ(MP4E_put_sample(mux, 0, "x", 1, 1024, 1), 0);
    // A failing callback's status comes back unchanged from the call that wrote.
    out.failWith = 7;
    EXPECT_EQ(MP4E_put_sample(mux, 0, "y", 1, 1024, 1), 7);
    out.failWith = 0;
    // The muxer remains usable after a failed write and can still be finished.
    EXPECT_EQ(MP4E_finish(mux), 0);
    const auto esds = find(out.bytes, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
    ASSERT_TRUE(esds);
    // The decoder info starts 35 bytes into the body: 4 of version and flags, 8 of outer
    // descriptor, 18 of decoder configuration, and 5 of its own tag and length.
    EXPECT_EQ(out.bytes.substr(esds->body() + 35, 2), kDsi);

    // Creation writes 'ftyp' itself, so a callback that refuses the first write leaves no muxer to
    // return.
    BoxOutput refused;
    refused.failWith = 3;
    EXPECT_EQ(MP4E_create_mux(1, 0, &refused, collectBoxes), nullptr);
}

} // namespace
