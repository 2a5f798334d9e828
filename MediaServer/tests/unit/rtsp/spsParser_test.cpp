/*
 * Checks that SpsParser reads the picture size and the reorder depth from H.264 sequence parameter
 * sets, and that unusable input gives no size. One part builds its input by hand: writeSps turns a
 * Syntax into bits through SpsWriter, and the result is parsed both as raw bytes and as base64.
 * The other part encodes one frame with ffmpeg, takes the first SPS and PPS of the stream and
 * compares the parsed values with what ffprobe reports. That part needs both programs in /usr/bin.
 */
#include "rtsp/sdp.h"
#include "rtsp/spsParser.h"
#include "testSupport/rtpCapture.h"
#include "testSupport/tempDir.h"
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Writes an SPS the way an encoder does: syntax bits, trailing bits, then
// emulation-prevention bytes.
class SpsWriter {
public:
    // Appends the low bits of value, highest first. A width of 0 appends nothing, which ue(0)
    // relies on for its empty prefix.
    void u(uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i)
            bitsWritten.push_back(((value >> i) & 1) != 0);
    }
    // Exp-Golomb code: value + 1 in binary, after one zero fewer than it has digits. For 3 that is
    // 100 after two zeros: 00100.
    void ue(uint64_t value) {
        int zeros = 0;
        while (((value + 1) >> (zeros + 1)) != 0)
            ++zeros;
        u(0, zeros);
        u(value + 1, zeros + 1);
    }
    // Folds signed values into unsigned codes: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
    void se(int64_t value) { ue(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value)); }
    std::string nalUnit() const {
        // Works on a copy, so the trailing bits never enter the writer's own state and writing
        // could go on afterwards.
        std::vector<bool> bits = bitsWritten;
        // The stop bit always lands in the last byte, so a unit never ends in a zero byte. The
        // padding after it makes the size a multiple of 8, which the packing loop needs to index
        // bits[i + j].
        bits.push_back(true);
        while (bits.size() % 8)
            bits.push_back(false);
        std::string rbsp;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t j = 0; j < 8; ++j)
                byte = static_cast<uint8_t>((byte << 1) | (bits[i + j] ? 1 : 0));
            rbsp.push_back(static_cast<char>(byte));
        }
        std::string out;
        int zeros = 0;
        for (char c : rbsp) {
            // A byte of 0 to 3 after two zeros would look like a start code or an escape. The
            // count restarts after the inserted 3, then counts the byte itself: 00 00 00 00
            // becomes 00 00 03 00 00.
            if (zeros >= 2 && static_cast<uint8_t>(c) <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(c);
            zeros = c == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<bool> bitsWritten;
};

// The defaults give 120 * 16 by 68 * 16 pixels: 1920x1088, uncropped.
struct Syntax {
    uint32_t profile = 66;
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    uint64_t log2MaxFrameNumMinus4 = 0;
    uint32_t pocType = 2;
    uint32_t widthMbs = 120;
    uint32_t heightMapUnits = 68;
    // When false, a map unit covers two macroblock rows, so 34 units are again 34 * 2 * 16 = 1088
    // lines.
    bool frameMbsOnly = true;
    // Empty, or exactly four values. They count crop units, not pixels; the unit depends on the
    // chroma format and on frameMbsOnly.
    std::vector<uint64_t> crop; // left, right, top, bottom
    bool scalingLists = false;
};

// The fields carry no markers, so the order of the writes is the format: one field too many or too
// few shifts everything after it, the size included.
std::string writeSps(const Syntax& s) {
    SpsWriter w;
    w.u(0x67, 8);
    w.u(s.profile, 8);
    w.u(0, 8);
    // Level 4, on which the buffer sizes expected in ReorderFramesWithoutVui depend.
    w.u(40, 8);
    w.ue(0);
    // Only these two profiles get the chroma and scaling fields here; with another profile,
    // chromaFormat, separatePlanes and scalingLists have no effect.
    if (s.profile == 100 || s.profile == 244) {
        w.ue(s.chromaFormat);
        if (s.chromaFormat == 3)
            w.u(s.separatePlanes, 1);
        w.ue(0);
        w.ue(0);
        w.u(0, 1);
        w.u(s.scalingLists, 1);
        if (s.scalingLists) {
            // 4:4:4 has four more 8x8 lists than the other formats. The first six lists are 4x4
            // with 16 entries, the rest 8x8 with 64.
            for (int i = 0; i < (s.chromaFormat == 3 ? 12 : 8); ++i) {
                w.u(1, 1);
                const int size = i < 6 ? 16 : 64;
                // The scale starts at 8, so -8 brings it to 0 and the list ends after one delta. A
                // parser that still read 16 would lose its place.
                if (i == 1) {
                    w.se(-8); // nextScale 0 at once: the default list
                    continue;
                }
                // The scale runs 8, 6, 9, 7, 10 and so on, never reaching 0, so every entry has
                // its delta in the stream.
                for (int j = 0; j < size; ++j)
                    w.se(j % 2 ? 3 : -2);
            }
        }
    }
    w.ue(s.log2MaxFrameNumMinus4);
    w.ue(s.pocType);
    if (s.pocType == 0)
        w.ue(2);
    if (s.pocType == 1) {
        w.u(0, 1);
        w.se(-3);
        w.se(5);
        // This count must match the number of offsets written after it.
        w.ue(3);
        w.se(1);
        w.se(-1);
        w.se(2);
    }
    w.ue(4);
    w.u(0, 1);
    w.ue(s.widthMbs - 1);
    w.ue(s.heightMapUnits - 1);
    w.u(s.frameMbsOnly, 1);
    if (!s.frameMbsOnly)
        w.u(1, 1);
    w.u(1, 1);
    w.u(!s.crop.empty(), 1);
    for (auto offset : s.crop)
        w.ue(offset);
    w.u(0, 1); // no VUI
    return w.nalUnit();
}

struct SyntaxCase {
    const char* name;
    Syntax syntax;
    // 0x0 stands for an SPS that must be refused.
    Sdp::Resolution expected;
};

// Test names, not bytes, in the output.
void PrintTo(const SyntaxCase& value, std::ostream* out) { *out << value.name; }

class SpsParserSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SpsParserSyntax, Size) {
    const auto& c = GetParam();
    const std::string sps = writeSps(c.syntax);
    EXPECT_EQ(SpsParser::FromBytes(sps).Parse(), c.expected);
    EXPECT_EQ(SpsParser(base64Encode(sps)).Parse(), c.expected);
}

// Starts from the defaults, so a case names only what it changes.
Syntax with(std::function<void(Syntax&)> change) {
    Syntax s;
    change(s);
    return s;
}

// Crop units are 2x2 pixels for 4:2:0 frames, 2x1 for 4:2:2, 1x1 for 4:4:4 and monochrome, and
// twice as high when fields are allowed. So "scalingLists" gives 1920 - 2 * (1 + 2) = 1914 by 1088
// - 2 * 4 = 1080, and "fields" 1088 - 4 * 2 = 1080. "cropTooLarge" removes 960 * 2 = 1920 pixels,
// the whole width.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpsParserSyntax,
    ::testing::Values(
        SyntaxCase{"crop1080", with([](Syntax& s) { s.crop = {0, 0, 0, 4}; }), {1920, 1080}},
        SyntaxCase{"noCrop", Syntax{}, {1920, 1088}},
        SyntaxCase{"pocType0", with([](Syntax& s) { s.pocType = 0; }), {1920, 1088}},
        SyntaxCase{"pocType1", with([](Syntax& s) { s.pocType = 1; }), {1920, 1088}},
        SyntaxCase{"fields", with([](Syntax& s) { s.frameMbsOnly = false; s.heightMapUnits = 34; s.crop = {0, 0, 0, 2}; }),
                   {1920, 1080}},
        SyntaxCase{"scalingLists", with([](Syntax& s) { s.profile = 100; s.scalingLists = true; s.crop = {1, 2, 0, 4}; }),
                   {1914, 1080}},
        SyntaxCase{"scalingLists444", with([](Syntax& s) { s.profile = 244; s.chromaFormat = 3; s.scalingLists = true; s.crop = {1, 2, 3, 4}; }),
                   {1917, 1081}},
        SyntaxCase{"chroma422", with([](Syntax& s) { s.profile = 100; s.chromaFormat = 2; s.crop = {1, 0, 1, 1}; }),
                   {1918, 1086}},
        SyntaxCase{"monochrome", with([](Syntax& s) { s.profile = 100; s.chromaFormat = 0; s.crop = {1, 1, 1, 1}; }),
                   {1918, 1086}},
        // Separate colour planes are coded as monochrome: monochrome crop units.
        SyntaxCase{"separatePlanes", with([](Syntax& s) { s.profile = 244; s.chromaFormat = 3; s.separatePlanes = true; s.crop = {1, 1, 1, 1}; }),
                   {1918, 1086}},
        // Long zero runs early in the SPS: emulation prevention before the size.
        SyntaxCase{"emulationPrevention", with([](Syntax& s) { s.log2MaxFrameNumMinus4 = (uint64_t(1) << 29) - 1; s.crop = {0, 0, 0, 4}; }),
                   {1920, 1080}},
        SyntaxCase{"cropTooLarge", with([](Syntax& s) { s.crop = {960, 0, 0, 0}; }), {0, 0}},
        SyntaxCase{"absurdWidth", with([](Syntax& s) { s.widthMbs = 100000; }), {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpsParser, EmulationPreventionIsPresentInThatCase) {
    Syntax s;
    s.log2MaxFrameNumMinus4 = (uint64_t(1) << 29) - 1;
    // The explicit length keeps the zero bytes. Without it the pattern would be an empty string,
    // which is found in any text, and the check could not fail.
    EXPECT_NE(writeSps(s).find(std::string("\x00\x00\x03", 3)), std::string::npos);
}

TEST(SpsParser, UnreadableInputGivesNoSize) {
    const std::string sps = writeSps(Syntax{});
    // The default SPS has 10 bytes, the last holding just the VUI flag and trailing bits. Cuts of
    // 0 to 8 bytes lose part of the height or more; 9 bytes would still hold the whole size, so
    // the loop stops before that.
    for (size_t cut = 0; cut < sps.size() - 1; ++cut)
        EXPECT_EQ(SpsParser::FromBytes(sps.substr(0, cut)).Parse(), (Sdp::Resolution{})) << cut;
    // A valid start, then only zeros: the next Exp-Golomb code never finds its 1 bit, and the
    // parser has to give up.
    EXPECT_EQ(SpsParser::FromBytes(std::string("\x67\x42\x00\x28", 4) + std::string(40, '\0')).Parse(),
              (Sdp::Resolution{}));
    EXPECT_EQ(SpsParser::FromBytes(std::string("\x68\xce\x3c\x80", 4)).Parse(), (Sdp::Resolution{})); // a PPS
    EXPECT_EQ(SpsParser("").Parse(), (Sdp::Resolution{}));
    EXPECT_EQ(SpsParser("!!!not base64").Parse(), (Sdp::Resolution{}));
}

// Without the VUI's statement: none for profiles without B-slices, else as
// many pictures as the level's buffer holds at that size (level 4: 32768
// macroblocks).
TEST(SpsParser, ReorderFramesWithoutVui) {
    EXPECT_EQ(SpsParser::FromBytes(writeSps({})).ReorderFrames(), 0);
    Syntax high;
    high.profile = 100;
    EXPECT_EQ(SpsParser::FromBytes(writeSps(high)).ReorderFrames(), 4); // 32768 / (120 * 68)
    high.widthMbs = 20;
    high.heightMapUnits = 15;
    EXPECT_EQ(SpsParser::FromBytes(writeSps(high)).ReorderFrames(), 16); // capped
    // -1 means unknown, as 0 is a real answer: no reordering.
    EXPECT_EQ(SpsParser::FromBytes(std::string("\x68\xce\x3c\x80", 4)).ReorderFrames(), -1);
}

TEST(SpsParser, ExpGolombReads) {
    SpsWriter w;
    for (uint64_t v : {0, 1, 2, 3, 254, 65535})
        w.ue(v);
    for (int64_t v : {0, 1, -1, 2, -2, 1000, -1000})
        w.se(v);
    // No NAL header was written: the reads start at the very first bit and must follow the order
    // of the writes.
    auto parser = SpsParser::FromBytes(w.nalUnit());
    for (uint32_t v : {0u, 1u, 2u, 3u, 254u, 65535u})
        EXPECT_EQ(parser.ReadUe(), v);
    for (int32_t v : {0, 1, -1, 2, -2, 1000, -1000})
        EXPECT_EQ(parser.ReadSe(), v);
    EXPECT_FALSE(parser.Failed());
    // At most 8 trailing bits are left, so reading 16 runs past the end.
    parser.ReadBits(16);
    EXPECT_TRUE(parser.Failed());
}

struct EncodeCase {
    const char* name;
    // Width x height, used both to ask ffmpeg for the picture and to check the result.
    const char* size;
    std::vector<std::string> options;
    uint8_t profileIdc;
};

// Test names, not bytes, in the output.
void PrintTo(const EncodeCase& value, std::ostream* out) { *out << value.name; }

class SpsOfX264Encodes : public ::testing::TestWithParam<EncodeCase> {};

// The SPS that libx264 writes, read through a description, against the size
// that ffprobe reports for the same stream.
TEST_P(SpsOfX264Encodes, SizeLikeFfprobe) {
    const auto& c = GetParam();
    TempDir dir("kestrova_sps");
    const std::string file = dir.file("stream.h264");
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     std::string("testsrc=size=") + c.size + ":rate=25", "-frames:v", "1", "-c:v",
                                     "libx264"};
    // ffmpeg applies options to the output file named after them, so the case's options must come
    // before the file.
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"-f", "h264", file});
    std::string errors;
    outputOf(argv, &errors);
    const std::string stream = readWholeFile(file);
    ASSERT_FALSE(stream.empty()) << errors;

    // One row without a section name: column 0 is the width, 1 the height, 2 the reorder delay.
    // The indexes below depend on this.
    const auto probe = csvRows(outputOf({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                         "stream=width,height,has_b_frames", "-of", "csv=p=0", file}));
    ASSERT_FALSE(probe.empty());
    const Sdp::Resolution expected{std::stoi(probe[0].at(0)), std::stoi(probe[0].at(1))};
    std::string sps, pps;
    for (const auto& unit : annexBNalUnits(stream)) {
        // The low five bits of the first byte are the unit type: 7 is an SPS, 8 a PPS. The first
        // of each is kept.
        if ((unit[0] & 0x1F) == 7 && sps.empty())
            sps = unit;
        if ((unit[0] & 0x1F) == 8 && pps.empty())
            pps = unit;
    }
    ASSERT_FALSE(sps.empty());
    // The profile is the byte right after the NAL header.
    EXPECT_EQ(static_cast<uint8_t>(sps[1]), c.profileIdc);
    Sdp sdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;"
            "sprop-parameter-sets=" +
            base64Encode(sps) + "," + base64Encode(pps) + "\r\na=control:trackID=0\r\n");
    EXPECT_EQ(sdp.GetResolution(), expected);
    // Ties ffprobe's answer to the size asked for, so the parser is not measured against a wrong
    // reference.
    EXPECT_EQ(std::to_string(expected.width) + "x" + std::to_string(expected.height), c.size);
    // The decoder's reorder delay, which ffmpeg takes from the same field.
    EXPECT_EQ(SpsParser::FromBytes(sps).ReorderFrames(), std::stoi(probe[0].at(2)));
}

// Sizes that are no multiple of 16 need cropping: 202x114 is coded as 208x128. The odd 321x241
// needs 4:4:4, as 4:2:0 crops in steps of 2. The last three cases vary the B-frames for the
// reorder check.
INSTANTIATE_TEST_SUITE_P(
    Profiles, SpsOfX264Encodes,
    ::testing::Values(
        EncodeCase{"baseline", "320x240", {"-pix_fmt", "yuv420p", "-profile:v", "baseline"}, 66},
        EncodeCase{"mainCropped", "640x360", {"-pix_fmt", "yuv420p", "-profile:v", "main"}, 77},
        EncodeCase{"highQuantMatrices",
                   "1280x720",
                   {"-pix_fmt", "yuv420p", "-profile:v", "high", "-x264-params",
                    "cqm4i=9,12,19,26,12,19,26,31,19,26,31,36,26,31,36,41:cqm8i=7,9,11,13,15,17,19,21,9,11,13,15,17,"
                    "19,21,23,11,13,15,17,19,21,23,25,13,15,17,19,21,23,25,27,15,17,19,21,23,25,27,29,17,19,21,23,25,"
                    "27,29,31,19,21,23,25,27,29,31,33,21,23,25,27,29,31,33,35"},
                   100},
        EncodeCase{"interlaced1080", "1920x1080", {"-pix_fmt", "yuv420p", "-x264-params", "interlaced=1"}, 100},
        EncodeCase{"progressive1080", "1920x1080", {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}, 66},
        EncodeCase{"oddSize", "202x114", {"-pix_fmt", "yuv420p"}, 100},
        EncodeCase{"chroma444OddSize", "321x241", {"-pix_fmt", "yuv444p"}, 244},
        EncodeCase{"chroma422", "322x242", {"-pix_fmt", "yuv422p"}, 122},
        EncodeCase{"oneBFrame", "320x240", {"-pix_fmt", "yuv420p", "-bf", "1"}, 100},
        EncodeCase{"bFramesNoPyramid", "320x240", {"-pix_fmt", "yuv420p", "-x264-params", "bframes=3:b-pyramid=none"}, 100},
        EncodeCase{"noBFramesHigh", "320x240", {"-pix_fmt", "yuv420p", "-bf", "0"}, 100}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
