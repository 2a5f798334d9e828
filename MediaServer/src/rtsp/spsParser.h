#pragma once

#include "rtsp/sdp.h"
#include "utils/bitReader.h"

#include <cstdint>
#include <string>

// Reads the picture size from an H.264 sequence parameter set (the NAL unit
// with its header byte). Emulation-prevention bytes are removed first and
// every read is bounded: reading past the end yields zero bits and marks the
// parse as failed, which gives the size {0, 0}.
class SpsParser : public BitReader {
public:
    // From the base64 text of a sprop-parameter-sets item.
    explicit SpsParser(const std::string& base64Text);
    // From the raw NAL unit bytes.
    static SpsParser FromBytes(const std::string& nalUnit);

    uint32_t ReadUe();
    int32_t ReadSe();
    // Displayed size (cropping applied); {0, 0} when the bytes are not a
    // readable SPS.
    Sdp::Resolution Parse();
    // How many pictures a decoder may hold back to output them in display
    // order: max_num_reorder_frames when the SPS states it, 0 for profiles
    // without B-slices, else the level's picture buffer. -1 when the bytes
    // are not a readable SPS.
    int ReorderFrames();

private:
    SpsParser() = default;
    void SetBytes(const std::string& nalUnit);
    bool SkipScalingList(int size);
    bool SkipHrdParameters();
    // From the VUI parameters; -1 when they do not state it.
    int ReadReorderFrames();

    int reorderFrames = -1;
};
