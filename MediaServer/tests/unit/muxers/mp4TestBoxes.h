/*
 * Splits MP4 bytes into boxes, follows paths through their nesting, and reads or writes single
 * bits to take apart and build H.264 units. A path search lists one level of boxes, picks a match
 * and descends, skipping the fixed fields that some boxes put before their children. Boxes hold
 * only positions, so they have to be used with the string they came from. Number and bit reads
 * past the end give zeros, so damaged output shows up as a failed comparison.
 */
#pragma once

// Reading MP4 output back in tests: boxes by path, big-endian numbers and
// Exp-Golomb values of parameter sets and slice headers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mp4test {

// The size includes the 8-byte header, so a box ends at offset + size and its body is size - 8
// bytes long.
struct Box {
    std::string type;
    size_t offset = 0; // of the box header in the file
    size_t size = 0;
    size_t body() const { return offset + 8; }
};

inline uint32_t be32(const std::string& bytes, size_t at) {
    if (at + 4 > bytes.size())
        return 0;
    // Each char goes through uint8_t first: where char is signed, a byte such as 0x90 would
    // otherwise extend its sign over the higher bytes.
    return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

inline uint16_t be16(const std::string& bytes, size_t at) {
    if (at + 2 > bytes.size())
        return 0;
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
}

// Boxes laid one after the other in [begin, end).
inline std::vector<Box> boxesIn(const std::string& file, size_t begin, size_t end) {
    std::vector<Box> boxes;
    size_t at = begin;
    while (at + 8 <= end) {
        Box box;
        box.offset = at;
        box.size = be32(file, at);
        box.type = file.substr(at + 4, 4);
        // A size below 8 would stall or misplace the walk, and a box running past the end is
        // incomplete. Either one ends the list, keeping the boxes before it; the special sizes 0
        // and 1 are not supported.
        if (box.size < 8 || at + box.size > end)
            break;
        boxes.push_back(box);
        at += box.size;
    }
    return boxes;
}

inline std::vector<Box> topLevel(const std::string& file) {
    return boxesIn(file, 0, file.size());
}

// Where the children of a box begin (sample entries and 'stsd' have fields first).
inline size_t childStart(const Box& box) {
    // Skips version/flags and the entry count, 4 bytes each.
    if (box.type == "stsd")
        return box.body() + 8;
    // Skips the 8 bytes common to sample entries and 70 of video fields; mp4a below has 20 of
    // audio fields instead.
    if (box.type == "avc1")
        return box.body() + 78;
    if (box.type == "mp4a")
        return box.body() + 28;
    return box.body();
}

inline std::vector<Box> children(const std::string& file, const Box& box) {
    return boxesIn(file, childStart(box), box.offset + box.size);
}

// "moov/trak#1/mdia/minf/stbl/stts": '#n' picks the n-th (0-based) of that type.
inline std::optional<Box> find(const std::string& file, const std::string& path, size_t begin = 0,
                               size_t end = std::string::npos) {
    std::vector<Box> level = boxesIn(file, begin, end == std::string::npos ? file.size() : end);
    std::optional<Box> found;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        size_t index = 0;
        const size_t hash = part.find('#');
        if (hash != std::string::npos) {
            index = std::stoul(part.substr(hash + 1));
            part = part.substr(0, hash);
        }
        found.reset();
        for (const auto& box : level) {
            // The index drops only on boxes of the right type, because && skips the decrement
            // otherwise. For "trak#1" the first trak lowers it to 0 and the second is taken.
            if (box.type == part && index-- == 0) {
                found = box;
                break;
            }
        }
        if (!found)
            return std::nullopt;
        // Also runs after the last path part, where the list goes unused.
        level = children(file, *found);
        start = slash + 1;
    }
    return found;
}

inline std::vector<std::string> types(const std::vector<Box>& boxes) {
    std::vector<std::string> result;
    for (const auto& box : boxes)
        result.push_back(box.type);
    return result;
}

// Reads bits most significant first.
class BitReader {
public:
    BitReader(const std::string& bytes, size_t byteOffset) : bytes(bytes), position(byteOffset * 8) {}
    uint32_t bits(int n) {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i, ++position) {
            const size_t at = position / 8;
            const uint32_t bit = at < bytes.size() ? (static_cast<uint8_t>(bytes[at]) >> (7 - position % 8)) & 1 : 0;
            value = (value << 1) | bit;
        }
        return value;
    }
    // Counts zeros up to the first 1 bit, then reads that many more bits. For 00101 there are two
    // zeros, so the result is 4 - 1 + 1 = 4.
    uint32_t ue() {
        int zeros = 0;
        while (bits(1) == 0 && zeros < 32)
            ++zeros;
        return (1u << zeros) - 1 + bits(zeros);
    }

private:
    // A reference, so the string must outlive the reader; do not pass a temporary.
    const std::string& bytes;
    size_t position;
};

// Writes bits most significant first; stop() adds the RBSP stop bit.
class BitWriter {
public:
    void bits(int n, uint32_t value) {
        for (int i = n - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }
    void ue(uint32_t value) {
        // Widened to 64 bits so that adding 1 cannot wrap at the largest value. A value of 7 is
        // coded as 8, binary 1000, behind three zeros.
        const uint64_t coded = uint64_t{value} + 1;
        int length = 0;
        while ((coded >> length) > 1)
            ++length;
        bits(length, 0);
        for (int i = length; i >= 0; --i)
            bit(static_cast<uint32_t>((coded >> i) & 1));
    }
    // Call it once, after the last field: it adds bits to the same buffer and returns a copy. If
    // the writer is already byte-aligned, a whole 0x80 byte is added.
    std::string stop() {
        bit(1);
        while (count % 8)
            bit(0);
        return bytes;
    }

private:
    void bit(uint32_t value) {
        // A new byte starts at each multiple of eight, so bytes.back() below always exists.
        if (count % 8 == 0)
            bytes.push_back(0);
        if (value)
            bytes.back() = static_cast<char>(bytes.back() | (0x80 >> (count % 8)));
        ++count;
    }
    std::string bytes;
    size_t count = 0;
};

// H.264 units built bit by bit (no start codes).
// A baseline SPS: width in macroblocks picks one of several distinct sets.
inline std::string sps(uint32_t id, uint32_t widthMbs = 20, uint32_t level = 30) {
    BitWriter w;
    w.bits(8, 0x67);
    w.bits(8, 66);
    w.bits(8, 0xC0);
    w.bits(8, level);
    w.ue(id);
    w.ue(0); // log2_max_frame_num - 4
    // Type 2 has no further fields of its own; another type would need more values written here.
    w.ue(2); // pic_order_cnt_type
    w.ue(1); // max_num_ref_frames
    w.bits(1, 0);
    w.ue(widthMbs - 1);
    w.ue(14);     // height in map units - 1
    w.bits(1, 1); // frame_mbs_only
    w.bits(1, 1); // direct_8x8
    w.bits(1, 0); // cropping
    w.bits(1, 0); // vui
    return w.stop();
}

// A different extra gives different bytes under the same ids, which makes a changed set with an
// unchanged id.
inline std::string pps(uint32_t id, uint32_t spsId, uint32_t extra = 0) {
    BitWriter w;
    w.bits(8, 0x68);
    w.ue(id);
    w.ue(spsId);
    w.bits(1, 0);
    w.bits(1, 0);
    w.ue(0);
    w.ue(extra); // num_ref_idx_l0_default_active - 1
    w.ue(0);
    w.bits(1, 0);
    w.bits(2, 0);
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.bits(1, 1);
    w.bits(1, 0);
    w.bits(1, 0);
    return w.stop();
}

inline std::string slice(int type, uint32_t firstMb, uint32_t ppsId, int payloadBits = 40) {
    BitWriter w;
    w.bits(8, type == 5 ? 0x65 : 0x41);
    w.ue(firstMb);
    w.ue(type == 5 ? 7 : 5);
    w.ue(ppsId);
    for (int i = 0; i < payloadBits; ++i)
        w.bits(1, (i * 7 + 3) % 5 == 0);
    return w.stop();
}

} // namespace mp4test
