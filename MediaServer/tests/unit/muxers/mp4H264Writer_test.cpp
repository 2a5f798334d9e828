// Annex-B input through the H.264 writer: parameter sets stored once and
// renumbered, slices as length-prefixed samples, refused units.
#include "muxers/mp4H264Writer.h"
#include "unit/muxers/mp4TestBoxes.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mp4test;

namespace {

// Lists of NAL units are joined into an Annex-B stream, sent through the H.264 writer into a
// muxer, and collected in a string that is parsed again. A test writes one or more calls,
// finishes, and then compares the stored parameter sets and samples with units built by the same
// generators. Finishing comes before reading because the sequential form writes its index last.
// Ids inside the units are read back bit by bit, since the writer may change them on the way.
int collectWritten(int64_t, const void* data, size_t size, void* token) {
    static_cast<std::string*>(token)->append(static_cast<const char*>(data), size);
    return 0;
}

std::string annexBOf(const std::vector<std::string>& units) {
    std::string out;
    // The explicit length is needed because the start code begins with zeros, which would
    // otherwise end the string at once.
    for (const auto& unit : units)
        out += std::string("\0\0\0\1", 4) + unit;
    return out;
}

// Owns the output string, the muxer and the writer state for one test. The muxer holds the address
// of file, so the object must stay where it is until finish() has run.
struct Writer {
    std::string file;
    MP4E_mux_t* mux = nullptr;
    h264_writer_t writer{};
    explicit Writer(bool fragmented = false) {
        mux = MP4E_create_mux(fragmented ? 0 : 1, fragmented ? 1 : 0, &file, collectWritten);
        EXPECT_EQ(mp4_h26x_write_init(&writer, mux, 320, 240), 0);
    }
    // Passes all units in one call with one duration. Slices of one picture belong in the same
    // call, as the duration counts once for the picture and not for each slice.
    int write(const std::vector<std::string>& units, uint32_t duration = 3000) {
        const std::string bytes = annexBOf(units);
        return mp4_h26x_write_nal(&writer, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()), duration);
    }
    // The muxer is finished before the writer state is freed. Clearing mux keeps the destructor
    // from finishing a second time.
    void finish() {
        EXPECT_EQ(MP4E_finish(mux), 0);
        mp4_h26x_write_free(&writer);
        mux = nullptr;
    }
    // Covers tests that leave early through a failed ASSERT or never call finish() themselves.
    ~Writer() {
        if (mux)
            finish();
    }
};

// Items of 'avcC': the SPS list, then the PPS list.
std::pair<std::vector<std::string>, std::vector<std::string>> avcCSets(const std::string& file) {
    std::pair<std::vector<std::string>, std::vector<std::string>> sets;
    const auto avcC = find(file, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    if (!avcC)
        return sets;
    // Skips version, profile, compatibility, level and the unit-length byte.
    size_t at = avcC->body() + 5;
    // The upper three bits of this byte are reserved ones, so e1 means one SPS. The PPS count
    // further down uses its whole byte and needs no mask.
    const int spsCount = static_cast<uint8_t>(file[at++]) & 0x1F;
    for (int i = 0; i < spsCount; ++i) {
        const uint16_t size = be16(file, at);
        sets.first.push_back(file.substr(at + 2, size));
        at += 2 + size;
    }
    const int ppsCount = static_cast<uint8_t>(file[at++]);
    for (int i = 0; i < ppsCount; ++i) {
        const uint16_t size = be16(file, at);
        sets.second.push_back(file.substr(at + 2, size));
        at += 2 + size;
    }
    return sets;
}

struct Sample {
    std::string bytes;
    uint32_t duration;
};

// Joins three tables into one list. It takes entry i of 'stco' as the place of sample i, which
// holds only while every sample is a chunk of its own. A missing table gives an empty list.
std::vector<Sample> samplesOf(const std::string& file) {
    std::vector<Sample> result;
    const auto stsz = find(file, "moov/trak/mdia/minf/stbl/stsz");
    const auto stco = find(file, "moov/trak/mdia/minf/stbl/stco");
    const auto stts = find(file, "moov/trak/mdia/minf/stbl/stts");
    if (!stsz || !stco || !stts)
        return result;
    std::vector<uint32_t> durations;
    // Unrolls the runs into one duration per sample: (2, 3000), (1, 3001) becomes 3000, 3000,
    // 3001.
    for (uint32_t i = 0; i < be32(file, stts->body() + 4); ++i) {
        for (uint32_t k = 0; k < be32(file, stts->body() + 8 + 8 * i); ++k)
            durations.push_back(be32(file, stts->body() + 12 + 8 * i));
    }
    for (uint32_t i = 0; i < be32(file, stsz->body() + 8); ++i) {
        const uint32_t size = be32(file, stsz->body() + 12 + 4 * i);
        const uint32_t offset = be32(file, stco->body() + 8 + 4 * i);
        // A sample beyond the listed durations gets 0 instead of reading past the end.
        result.push_back({file.substr(offset, size), i < durations.size() ? durations[i] : 0});
    }
    return result;
}

// NAL units of a sample (4-byte lengths).
std::vector<std::string> unitsOf(const std::string& sample) {
    std::vector<std::string> units;
    size_t at = 0;
    // Stops when fewer than four bytes are left, too few for another length. Every round moves on
    // by at least four, so a length of 0 cannot hang the loop.
    while (at + 4 <= sample.size()) {
        const uint32_t size = be32(sample, at);
        units.push_back(sample.substr(at + 4, size));
        at += 4 + size;
    }
    return units;
}

// The id follows the NAL header byte and the three bytes of profile, compatibility and level.
uint32_t spsIdOf(const std::string& unit) {
    BitReader r(unit, 4);
    return r.ue();
}

// Returns the PPS's own id first, then the id of the SPS it refers to.
std::pair<uint32_t, uint32_t> ppsIdsOf(const std::string& unit) {
    BitReader r(unit, 1);
    const uint32_t id = r.ue();
    return {id, r.ue()};
}

// The first macroblock and the slice type come before the PPS id. Their codes vary in length, so
// they have to be read to get past them.
uint32_t slicePpsIdOf(const std::string& unit) {
    BitReader r(unit, 1);
    r.ue();
    r.ue();
    return r.ue();
}

TEST(Mp4H264Writer, SlicesBecomeLengthPrefixedSamplesAndSetsAreStoredOnce) {
    Writer w;
    ASSERT_EQ(w.write({sps(0), pps(0, 0), slice(5, 0, 0)}), 0);
    ASSERT_EQ(w.write({slice(1, 0, 0)}, 3001), 0);
    // The same parameter sets before the next IDR cost nothing.
    ASSERT_EQ(w.write({sps(0), pps(0, 0), slice(5, 0, 0)}, 2999), 0);
    w.finish();
    const auto sets = avcCSets(w.file);
    EXPECT_EQ(sets.first, std::vector<std::string>{sps(0)});
    EXPECT_EQ(sets.second, std::vector<std::string>{pps(0, 0)});
    const auto samples = samplesOf(w.file);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(unitsOf(samples[0].bytes), std::vector<std::string>{slice(5, 0, 0)});
    EXPECT_EQ(samples[1].duration, 3001u);
    EXPECT_EQ(samples[2].duration, 2999u);
    // 8 bytes of header, 4 of version and flags, 4 of count and two entries of 4: the two IDR
    // pictures are the sync samples.
    EXPECT_EQ(find(w.file, "moov/trak/mdia/minf/stbl/stss")->size, 8u + 4 + 4 + 8);
}

// The second SPS has the same id but other content, so it is stored as id 1. The second PPS has
// the same bytes as the first, yet now refers to the new SPS, so it too gets an entry and id of
// its own. Slices that name PPS 0 must then be rewritten to 1, or they would decode with the old
// sets. The last call shows that this mapping lasts beyond the call that set it.
TEST(Mp4H264Writer, DifferentParameterSetsWithOneIdAreRenumbered) {
    Writer w;
    ASSERT_EQ(w.write({sps(0, 20), pps(0, 0), slice(5, 0, 0)}), 0);
    ASSERT_EQ(w.write({sps(0, 40), pps(0, 0), slice(5, 0, 0)}), 0);
    ASSERT_EQ(w.write({slice(1, 0, 0)}), 0);
    w.finish();
    const auto sets = avcCSets(w.file);
    ASSERT_EQ(sets.first.size(), 2u);
    ASSERT_EQ(sets.second.size(), 2u);
    EXPECT_EQ(sets.first[0], sps(0, 20));
    EXPECT_EQ(sets.first[1], sps(1, 40));
    EXPECT_EQ(spsIdOf(sets.first[1]), 1u);
    EXPECT_EQ(ppsIdsOf(sets.second[0]), (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_EQ(ppsIdsOf(sets.second[1]), (std::pair<uint32_t, uint32_t>{1, 1}));
    const auto samples = samplesOf(w.file);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(slicePpsIdOf(unitsOf(samples[0].bytes).at(0)), 0u);
    EXPECT_EQ(slicePpsIdOf(unitsOf(samples[1].bytes).at(0)), 1u);
    EXPECT_EQ(slicePpsIdOf(unitsOf(samples[2].bytes).at(0)), 1u);
    // Compares the whole unit: the longer code for id 1 shifts every bit behind it, and those bits
    // must survive the shift.
    EXPECT_EQ(unitsOf(samples[1].bytes).at(0), slice(5, 0, 1));
}

TEST(Mp4H264Writer, StreamIdsAreMappedToSlots) {
    // Stream ids 5 and 9 become file ids 0: the first slot.
    Writer w;
    ASSERT_EQ(w.write({sps(5), pps(9, 5), slice(5, 0, 9)}), 0);
    w.finish();
    const auto sets = avcCSets(w.file);
    EXPECT_EQ(sets.first, std::vector<std::string>{sps(0)});
    EXPECT_EQ(sets.second, std::vector<std::string>{pps(0, 0)});
    // The slice's PPS id 9 has to follow the renumbering to 0. at(0) throws if no sample was
    // stored, where [] would be undefined.
    EXPECT_EQ(unitsOf(samplesOf(w.file).at(0).bytes), std::vector<std::string>{slice(5, 0, 0)});
}

TEST(Mp4H264Writer, PictureOfTwoSlicesIsOneSampleInBothForms) {
    // 320x240 is 20 x 15 = 300 macroblocks, so a slice starting at 150 is the lower half of the
    // same picture.
    const auto first = slice(5, 0, 0), second = slice(5, 150, 0);
    {
        Writer w;
        ASSERT_EQ(w.write({sps(0), pps(0, 0), first, second}, 3600), 0);
        w.finish();
        const auto samples = samplesOf(w.file);
        ASSERT_EQ(samples.size(), 1u);
        // The extra 8 bytes are the two 4-byte lengths.
        EXPECT_EQ(samples[0].bytes.size(), first.size() + second.size() + 8);
        EXPECT_EQ(unitsOf(samples[0].bytes), (std::vector<std::string>{first, second}));
        EXPECT_EQ(samples[0].duration, 3600u);
    }
    {
        Writer w(true);
        ASSERT_EQ(w.write({sps(0), pps(0, 0), first, second}, 3600), 0);
        ASSERT_EQ(w.write({slice(1, 0, 0), slice(1, 150, 0)}, 3600), 0);
        w.finish();
        const auto top = topLevel(w.file);
        ASSERT_EQ(types(top), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat"}));
        // One fragment per picture, each with the picture's duration.
        const auto trun = find(w.file, "traf/trun", top[2].body(), top[2].offset + top[2].size);
        // The first picture's fragment has first-sample flags at body + 12, which moves duration
        // and size to 16 and 20. Those four bytes are also why it takes 104 bytes and the next one
        // 100.
        EXPECT_EQ(be32(w.file, trun->body() + 16), 3600u);
        EXPECT_EQ(be32(w.file, trun->body() + 20), first.size() + second.size() + 8);
        EXPECT_EQ(top[2].size, 104u);
        EXPECT_EQ(top[4].size, 100u);
        const auto tfdt = find(w.file, "traf/tfdt", top[4].body(), top[4].offset + top[4].size);
        // Low half of the 64-bit decode time. It is one picture's 3600 and not 7200, so the second
        // slice added no time.
        EXPECT_EQ(be32(w.file, tfdt->body() + 8), 3600u);
        EXPECT_EQ(unitsOf(w.file.substr(top[3].body(), top[3].size - 8)), (std::vector<std::string>{first, second}));
    }
}

TEST(Mp4H264Writer, DelimitersAreSkipped) {
    const std::string aud("\x09\xf0", 2);
    {
        Writer w;
        ASSERT_EQ(w.write({aud, sps(0), pps(0, 0), slice(5, 0, 0)}), 0);
        w.finish();
        EXPECT_EQ(samplesOf(w.file).size(), 1u);
    }
    {
        Writer w;
        // The call ends with a delimiter and holds no slice. The parameter sets must still be
        // there when the next call brings the picture.
        ASSERT_EQ(w.write({sps(0), pps(0, 0), aud}), 0);
        ASSERT_EQ(w.write({slice(5, 0, 0)}), 0);
        w.finish();
        const auto sets = avcCSets(w.file);
        EXPECT_EQ(sets.first.size(), 1u);
        EXPECT_EQ(sets.second.size(), 1u);
        EXPECT_EQ(samplesOf(w.file).size(), 1u);
    }
}

// A refused call returns -1; a dropped slice returns 0 and simply leaves no sample. The table
// keeps the two outcomes apart.
TEST(Mp4H264Writer, SlicesBeforeParameterSetsOrKeyFrameAreRefusedOrDropped) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> calls;
        int status; // of the last call
        size_t samples;
    };
    // SPS ids run from 0 to 31 and PPS ids from 0 to 255, so 32 and 256 are the first values
    // outside. Each case gets a fresh writer, so no stored set carries over to the next.
    const std::vector<Case> cases = {
        {"slice before SPS", {{slice(5, 0, 0)}}, -1, 0},
        {"PPS before SPS", {{pps(0, 0)}}, -1, 0},
        {"slice before PPS dropped", {{sps(0), slice(5, 0, 0)}}, 0, 0},
        {"P slice before IDR dropped", {{sps(0), pps(0, 0), slice(1, 0, 0)}, {slice(5, 0, 0)}}, 0, 1},
        {"SPS id out of range", {{sps(32)}}, -1, 0},
        {"PPS id out of range", {{sps(0), pps(256, 0)}}, -1, 0},
        {"PPS names SPS out of range", {{sps(0), pps(0, 40)}}, -1, 0},
        {"slice names PPS out of range", {{sps(0), pps(0, 0), slice(5, 0, 300)}}, -1, 0},
        {"forbidden byte sequence", {{sps(0), pps(0, 0), std::string("\x65\x88\x00\x00\x02\x10", 6)}}, -1, 0},
        {"truncated slice header", {{sps(0), pps(0, 0), std::string("\x65\x00", 2)}}, -1, 0},
    };
    for (const auto& c : cases) {
        Writer w;
        int status = 0;
        for (const auto& call : c.calls)
            status = w.write(call);
        EXPECT_EQ(status, c.status) << c.name;
        // Finishing has to succeed even when the last input was refused.
        w.finish();
        EXPECT_EQ(samplesOf(w.file).size(), c.samples) << c.name;
    }
}

// All of them use stream id 0 and differ only in the second argument, 10 to 41, so each takes a
// new slot until all 32 ids are used. The value 100 would be the 33rd.
TEST(Mp4H264Writer, MoreDistinctSpsThanIdsAreRefused) {
    Writer w;
    for (uint32_t i = 0; i < 32; ++i)
        ASSERT_EQ(w.write({sps(0, 10 + i)}), 0) << i;
    EXPECT_EQ(w.write({sps(0, 100)}), -1);
    // Known ones are still accepted.
    EXPECT_EQ(w.write({sps(0, 10)}), 0);
}

TEST(Mp4H264Writer, EmulationPreventionIsKept) {
    // A slice whose payload holds 00 00 03 01 on the wire.
    std::string escaped = slice(5, 0, 0, 7);
    escaped.pop_back(); // the byte of the stop bit alone
    // The closing 80 supplies a new stop bit. The 03 has to stay in the sample, since without it
    // the bytes 00 00 01 would read as a start code.
    escaped += std::string("\x00\x00\x03\x01\x80", 5);
    Writer w;
    ASSERT_EQ(w.write({sps(0), pps(0, 0), escaped}), 0);
    w.finish();
    const auto samples = samplesOf(w.file);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(unitsOf(samples[0].bytes), std::vector<std::string>{escaped});
}

TEST(Mp4H264Writer, StartCodesOfThreeAndFourBytesAndTrailingZeros) {
    // Built by hand because annexBOf writes only four-byte start codes. The bytes ahead of the
    // first start code must be ignored, and the zeros at the end must not become part of the
    // slice.
    const std::string bytes = std::string("junk\0\0\1", 7) + sps(0) + std::string("\0\0\0\1", 4) + pps(0, 0) +
                              std::string("\0\0\1", 3) + slice(5, 0, 0) + std::string("\0\0\0", 3);
    Writer w;
    ASSERT_EQ(mp4_h26x_write_nal(&w.writer, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()), 3000),
              0);
    w.finish();
    EXPECT_EQ(unitsOf(samplesOf(w.file).at(0).bytes), std::vector<std::string>{slice(5, 0, 0)});
}

} // namespace
