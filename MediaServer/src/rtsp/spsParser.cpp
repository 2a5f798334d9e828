/*
 * Turns the bytes of a sequence parameter set into a picture size and a reorder depth. The input
 * is stripped once, then Parse reads the fields strictly in bitstream order, because the position
 * of a field depends on those before it; fields of no interest are still read to get past them.
 * Bad input ends in an empty size, so width 0 stands for failure. ReorderFrames runs Parse and
 * then returns the member it leaves behind.
 */
#include "rtsp/spsParser.h"

#include "utils/base64.h"

#include <algorithm>

namespace {

constexpr uint8_t kNalSps = 7;
// Far beyond any level's limit (8192 pixels); keeps the arithmetic small.
constexpr uint32_t kMaxMacroblocks = 1024;

// Only these profiles carry the chroma format, bit depths and scaling lists after the parameter
// set id. A wrong answer here would shift every later field, the picture size included.
bool hasChromaFormat(uint32_t profileIdc) {
    switch (profileIdc) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122:
    case 128: case 134: case 135: case 138: case 139: case 244:
        return true;
    default:
        return false;
    }
}

// Largest decoded picture buffer of a level, in macroblocks.
uint32_t maxDpbMbs(uint32_t levelIdc, bool level1b) {
    if (level1b)
        return 396;
    switch (levelIdc) {
    case 9: case 10: return 396;
    case 11: return 900;
    case 12: case 13: case 20: return 2376;
    case 21: return 4752;
    case 22: case 30: return 8100;
    case 31: return 18000;
    case 32: return 20480;
    case 40: case 41: return 32768;
    case 42: return 34816;
    case 50: return 110400;
    case 51: case 52: return 184320;
    // An unlisted level gets the largest buffer, so the estimate made from it errs towards holding
    // back more pictures.
    default: return 696320;
    }
}

} // namespace

SpsParser::SpsParser(const std::string& base64Text) {
    SetBytes(base64Decode(base64Text));
}

SpsParser SpsParser::FromBytes(const std::string& nalUnit) {
    SpsParser parser;
    parser.SetBytes(nalUnit);
    return parser;
}

void SpsParser::SetBytes(const std::string& nalUnit) {
    // 00 00 03 is written by the encoder to avoid start codes; the 03 is not
    // part of the syntax.
    bytes.clear();
    bytes.reserve(nalUnit.size());
    int zeros = 0;
    for (char c : nalUnit) {
        const auto byte = static_cast<uint8_t>(c);
        // The bytes 00 00 03 01 become 00 00 01. The zero count restarts after a dropped 03, so a
        // following 00 00 03 is recognised as well.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        bytes.push_back(c);
    }
    Rewind();
}

uint32_t SpsParser::ReadUe() {
    int zeros = 0;
    while (ReadBit() == 0) {
        // Reading past the end yields zero bits, so without the failed test the loop would run on;
        // more than 31 leading zeros would not fit the result.
        if (failed || ++zeros > 31) {
            failed = true;
            return 0;
        }
    }
    // Exp-Golomb code: for the bits 00101 there are two leading zeros, and the two bits after the
    // 1 are 01, which gives 4 - 1 + 1 = 4.
    return static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + ReadBits(zeros));
}

int32_t SpsParser::ReadSe() {
    const uint64_t k = uint64_t(ReadUe()) + 1;
    const auto half = static_cast<int32_t>(k / 2);
    // Unsigned codes 1, 2, 3, 4 map to 1, -1, 2, -2: code 4 makes k 5, which is odd, so half of
    // it, 2, is negated.
    return (k & 1) ? -half : half;
}

bool SpsParser::SkipScalingList(int size) {
    int32_t lastScale = 8;
    int32_t nextScale = 8;
    for (int j = 0; j < size && !failed; ++j) {
        if (nextScale != 0) {
            const int32_t delta = ReadSe();
            if (delta < -128 || delta > 127) {
                failed = true;
                return false;
            }
            // Adding 256 keeps the remainder from going negative: 8 with a delta of -128 gives
            // 136. A delta of -8 gives 0, after which the list has no more deltas to read.
            nextScale = (lastScale + delta + 256) % 256;
        }
        lastScale = nextScale == 0 ? lastScale : nextScale;
    }
    return !failed;
}

bool SpsParser::SkipHrdParameters() {
    const uint32_t cpbCount = ReadUe() + 1;
    if (cpbCount > 32) {
        failed = true;
        return false;
    }
    ReadBits(4); // bit_rate_scale
    ReadBits(4); // cpb_size_scale
    for (uint32_t i = 0; i < cpbCount && !failed; ++i) {
        ReadUe();  // bit_rate_value_minus1
        ReadUe();  // cpb_size_value_minus1
        ReadBit(); // cbr_flag
    }
    ReadBits(20); // four delay and length fields
    return !failed;
}

int SpsParser::ReadReorderFrames() {
    if (!ReadBit()) // vui_parameters_present_flag
        return -1;
    // The value 255 announces an explicit aspect ratio, two 16-bit numbers that must be passed
    // over.
    if (ReadBit() && ReadBits(8) == 255) // aspect ratio, extended
        ReadBits(32);
    if (ReadBit()) // overscan_info_present_flag
        ReadBit();
    if (ReadBit()) { // video_signal_type_present_flag
        ReadBits(4);
        if (ReadBit())
            ReadBits(24);
    }
    if (ReadBit()) { // chroma_loc_info_present_flag
        ReadUe();
        ReadUe();
    }
    if (ReadBit()) { // timing_info_present_flag
        ReadBits(32);
        ReadBits(32);
        ReadBit();
    }
    const uint32_t nalHrd = ReadBit();
    if (nalHrd && !SkipHrdParameters())
        return -1;
    const uint32_t vclHrd = ReadBit();
    if (vclHrd && !SkipHrdParameters())
        return -1;
    // This bit is present once if either HRD block is, not once for each block.
    if (nalHrd || vclHrd)
        ReadBit(); // low_delay_hrd_flag
    ReadBit();     // pic_struct_present_flag
    if (!ReadBit() || failed) // bitstream_restriction_flag
        return -1;
    ReadBit(); // motion_vectors_over_pic_boundaries_flag
    for (int i = 0; i < 4; ++i)
        ReadUe();
    const uint32_t reorder = ReadUe();
    if (failed || reorder > 16)
        return -1;
    return static_cast<int>(reorder);
}

int SpsParser::ReorderFrames() {
    const auto size = Parse();
    if (size.width == 0)
        return -1;
    return reorderFrames;
}

Sdp::Resolution SpsParser::Parse() {
    Rewind();
    reorderFrames = -1;
    ReadBits(1); // forbidden_zero_bit
    ReadBits(2); // nal_ref_idc
    if (ReadBits(5) != kNalSps || failed)
        return {};
    const uint32_t profileIdc = ReadBits(8);
    ReadBits(3); // constraint_set0..2
    const uint32_t constraintSet3 = ReadBit();
    ReadBits(2); // constraint_set4..5
    ReadBits(2); // reserved
    const uint32_t levelIdc = ReadBits(8);
    ReadUe();    // seq_parameter_set_id

    uint32_t chromaFormatIdc = 1;
    uint32_t separateColourPlane = 0;
    if (hasChromaFormat(profileIdc)) {
        chromaFormatIdc = ReadUe();
        if (chromaFormatIdc > 3)
            return {};
        if (chromaFormatIdc == 3)
            separateColourPlane = ReadBit();
        ReadUe(); // bit_depth_luma_minus8
        ReadUe(); // bit_depth_chroma_minus8
        ReadBit(); // qpprime_y_zero_transform_bypass_flag
        if (ReadBit()) { // seq_scaling_matrix_present_flag
            // The first six lists are 4x4 with 16 entries, the others 8x8 with 64; 4:4:4 video has
            // six of the larger kind instead of two.
            const int lists = chromaFormatIdc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !failed; ++i) {
                if (ReadBit() && !SkipScalingList(i < 6 ? 16 : 64))
                    return {};
            }
        }
    }

    ReadUe(); // log2_max_frame_num_minus4
    const uint32_t picOrderCntType = ReadUe();
    if (picOrderCntType == 0) {
        ReadUe(); // log2_max_pic_order_cnt_lsb_minus4
    } else if (picOrderCntType == 1) {
        ReadBit(); // delta_pic_order_always_zero_flag
        ReadSe();  // offset_for_non_ref_pic
        ReadSe();  // offset_for_top_to_bottom_field
        const uint32_t cycle = ReadUe();
        if (cycle > 255)
            return {};
        for (uint32_t i = 0; i < cycle && !failed; ++i)
            ReadSe();
    } else if (picOrderCntType > 2) {
        return {};
    }

    ReadUe();  // max_num_ref_frames
    ReadBit(); // gaps_in_frame_num_value_allowed_flag
    const uint64_t widthInMbs = uint64_t(ReadUe()) + 1;
    const uint64_t heightInMapUnits = uint64_t(ReadUe()) + 1;
    const uint32_t frameMbsOnly = ReadBit();
    if (!frameMbsOnly)
        ReadBit(); // mb_adaptive_frame_field_flag
    ReadBit();     // direct_8x8_inference_flag
    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (ReadBit()) {
        cropLeft = ReadUe();
        cropRight = ReadUe();
        cropTop = ReadUe();
        cropBottom = ReadUe();
    }
    if (failed || widthInMbs > kMaxMacroblocks || heightInMapUnits > kMaxMacroblocks)
        return {};

    // With separate colour planes each plane is coded as monochrome
    // (ChromaArrayType 0), so the monochrome crop units apply.
    const uint32_t chromaArrayType = separateColourPlane ? 0 : chromaFormatIdc;
    // When field coding is allowed, a map unit covers two macroblock rows, so both the height and
    // the vertical crop unit double.
    const uint64_t fieldFactor = 2 - frameMbsOnly;
    uint64_t cropUnitX = 1;
    uint64_t cropUnitY = fieldFactor;
    if (chromaArrayType == 1) {
        cropUnitX = 2;
        cropUnitY = 2 * fieldFactor;
    } else if (chromaArrayType == 2) {
        cropUnitX = 2;
    }
    const uint64_t codedWidth = widthInMbs * 16;
    const uint64_t codedHeight = heightInMapUnits * fieldFactor * 16;
    const uint64_t cropWidth = cropUnitX * (cropLeft + cropRight);
    // For 1080p in 4:2:0, 68 rows give a coded height of 1088; a bottom crop of 4 in units of 2
    // removes 8 lines and leaves 1080.
    const uint64_t cropHeight = cropUnitY * (cropTop + cropBottom);
    // Equality is refused too, so a readable set cannot yield a zero size, which callers take as
    // failure.
    if (cropWidth >= codedWidth || cropHeight >= codedHeight)
        return {};

    // Pictures may be held back for reordering only when B-slices are
    // possible: never in the Baseline profile nor in the intra-only ones.
    const bool intraOnly = constraintSet3 && (profileIdc == 100 || profileIdc == 110 || profileIdc == 122 ||
                                              profileIdc == 244 || profileIdc == 44);
    // The size has passed its checks by now, so a damaged VUI costs only the stated depth. The
    // fallback divides the level's buffer by the frame size: level 40 at 120 by 68 macroblocks
    // gives 32768 / 8160, so 4 pictures. Level 11 with constraint set 3 counts as level 1b there.
    const int stated = ReadReorderFrames();
    if (stated >= 0)
        reorderFrames = stated;
    else if (profileIdc == 66 || intraOnly)
        reorderFrames = 0;
    else
        reorderFrames = static_cast<int>(std::min<uint64_t>(
            16, maxDpbMbs(levelIdc, levelIdc == 11 && constraintSet3 && (profileIdc == 77 || profileIdc == 88)) /
                    (widthInMbs * heightInMapUnits * fieldFactor)));
    return {static_cast<int32_t>(codedWidth - cropWidth), static_cast<int32_t>(codedHeight - cropHeight)};
}
