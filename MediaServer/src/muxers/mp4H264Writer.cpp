/*
 * Cuts an Annex-B buffer into NAL units, gives the parameter sets new ids and hands the units to
 * the box writer: SPS and PPS to the track, the rest as length-prefixed samples. Each unit passes
 * nextUnit, unescape, renumber and escapeWithStartCode in that order, because an id can only be
 * read and rewritten once the emulation prevention bytes are out. The patcher in h264_writer_t
 * keeps the id maps from call to call, so an SPS has to come before the PPS and slices that depend
 * on it. mp4_h26x_write_init comes first, mp4_h26x_write_free last.
 */
#include "muxers/mp4H264Writer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kNalSlice = 1;
constexpr int kNalPartitionA = 2;
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalAud = 9;
constexpr int kStatusRefused = MP4E_STATUS_BAD_ARGUMENTS;

// Reads bits most significant first; never reads past its range (bits beyond
// it read as zero and mark the reader as overrun).
struct bit_reader_t {
    const unsigned char* data;
    int64_t bitCount;
    int64_t position;
    // Stays set until initReader, so a parser can read several fields and check once at the end.
    bool overrun;
};

void initReader(bit_reader_t* reader, const unsigned char* data, int size) {
    reader->data = data;
    reader->bitCount = static_cast<int64_t>(size) * 8;
    reader->position = 0;
    reader->overrun = false;
}

uint32_t show_bits(bit_reader_t* reader, int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t at = reader->position + i;
        uint32_t bit = 0;
        if (at < reader->bitCount)
            bit = (reader->data[at >> 3] >> (7 - (at & 7))) & 1;
        value = (value << 1) | bit;
    }
    return value;
}

void flush_bits(bit_reader_t* reader, int n) {
    reader->position += n;
    if (reader->position > reader->bitCount)
        reader->overrun = true;
}

uint32_t get_bits(bit_reader_t* reader, int n) {
    const uint32_t value = show_bits(reader, n);
    flush_bits(reader, n);
    return value;
}

int64_t get_pos_bits(const bit_reader_t* reader) {
    return reader->position;
}
int64_t bits_remaining(const bit_reader_t* reader) {
    return reader->bitCount - reader->position;
}

// Unsigned Exp-Golomb; an over-long prefix marks the reader as overrun.
uint32_t ue_bits(bit_reader_t* reader) {
    // Counts the zeros before the first 1, then reads as many bits behind it. For 00101 there are
    // two zeros, the bits behind the 1 are 01, and the result is (1 << 2) - 1 + 1 = 4.
    int zeros = 0;
    for (;;) {
        if (bits_remaining(reader) <= 0) {
            reader->overrun = true;
            return 0;
        }
        if (get_bits(reader, 1))
            break;
        // At most 31 zeros get through, which keeps the largest result, 2^32 - 2, within uint32_t.
        if (++zeros >= 32) {
            reader->overrun = true;
            return 0;
        }
    }
    if (zeros == 0)
        return 0;
    if (bits_remaining(reader) < zeros) {
        reader->overrun = true;
        return 0;
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + get_bits(reader, zeros));
}

// Writes bits most significant first into a bounded buffer; a write past
// its end is dropped and marks the writer as overflowed.
struct bs_t {
    unsigned char* data;
    int64_t capacityBits;
    int64_t position;
    bool overflow;
};

void initWriter(bs_t* bs, unsigned char* data, int capacity) {
    bs->data = data;
    bs->capacityBits = static_cast<int64_t>(capacity) * 8;
    bs->position = 0;
    bs->overflow = false;
}

void h264e_bs_put_bits(bs_t* bs, int n, uint32_t value) {
    // A write that does not fit is dropped whole and leaves the position alone, so a later,
    // shorter one may still succeed. The output is usable only if overflow is still false at the
    // end.
    if (bs->position + n > bs->capacityBits) {
        bs->overflow = true;
        return;
    }
    for (int i = n - 1; i >= 0; --i) {
        const int64_t at = bs->position++;
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (at & 7));
        // A byte is cleared when its first bit is written, so the buffer may hold leftovers from
        // malloc or from an earlier unit.
        if ((at & 7) == 0)
            bs->data[at >> 3] = 0;
        if ((value >> i) & 1)
            bs->data[at >> 3] |= mask;
    }
}

// Unsigned Exp-Golomb, the reverse of ue_bits. For 4, coded is 5 (101 in binary) and bits is 2,
// giving two zeros and then 101. The digits go out one by one because coded needs 33 bits for the
// largest uint32_t, more than one h264e_bs_put_bits call can carry.
void h264e_bs_put_golomb(bs_t* bs, uint32_t value) {
    const uint64_t coded = uint64_t{value} + 1;
    int bits = 0;
    while ((coded >> bits) > 1)
        ++bits;
    h264e_bs_put_bits(bs, bits, 0);
    for (int i = bits; i >= 0; --i)
        h264e_bs_put_bits(bs, 1, static_cast<uint32_t>((coded >> i) & 1));
}

int64_t h264e_bs_get_pos_bits(const bs_t* bs) {
    return bs->position;
}

void h264e_bs_align(bs_t* bs) {
    while (bs->position & 7)
        h264e_bs_put_bits(bs, 1, 0);
}

// Position just past the last 1 bit (the RBSP stop bit) of the range; 0 when
// the range holds no 1 bit.
int64_t stopBitEnd(const unsigned char* data, int size) {
    for (int i = size - 1; i >= 0; --i) {
        if (data[i]) {
            int bit = 0;
            while (!((data[i] >> bit) & 1))
                ++bit;
            return static_cast<int64_t>(i) * 8 + (8 - bit);
        }
    }
    return 0;
}

// Copies the reader's bits up to and including the stop bit, then pads.
// When both sides sit at the same bit of a byte (the common case: an id
// that keeps its length), whole bytes are copied at once.
void copyRemainingBits(bit_reader_t* reader, bs_t* bs, int64_t end) {
    if ((get_pos_bits(reader) & 7) == (h264e_bs_get_pos_bits(bs) & 7)) {
        while ((get_pos_bits(reader) & 7) && get_pos_bits(reader) < end)
            h264e_bs_put_bits(bs, 1, get_bits(reader, 1));
        const int64_t bytes = (end - get_pos_bits(reader)) / 8;
        if (bytes > 0) {
            // memcpy bypasses h264e_bs_put_bits, so the capacity has to be checked here.
            if (h264e_bs_get_pos_bits(bs) + bytes * 8 > bs->capacityBits) {
                bs->overflow = true;
                return;
            }
            std::memcpy(bs->data + h264e_bs_get_pos_bits(bs) / 8, reader->data + get_pos_bits(reader) / 8,
                        static_cast<size_t>(bytes));
            bs->position += bytes * 8;
            reader->position += bytes * 8;
        }
    }
    // Takes the last bits short of a byte after the fast copy, or everything when the two sides
    // are out of step: id 0 is coded in one bit and id 1 in three, so such a change moves all
    // later bits by two.
    while (get_pos_bits(reader) < end) {
        const int n = end - get_pos_bits(reader) >= 16 ? 16 : static_cast<int>(end - get_pos_bits(reader));
        h264e_bs_put_bits(bs, n, get_bits(reader, n));
    }
    // The callers divide the position by 8 to get the size, which is exact only after this
    // padding.
    h264e_bs_align(bs);
}

// Removes emulation prevention; false for a forbidden sequence (two zero
// bytes followed by 0, 1 or 2).
bool unescape(const unsigned char* data, int size, unsigned char* out, int* outSize) {
    int zeros = 0;
    int used = 0;
    for (int i = 0; i < size; ++i) {
        const unsigned char byte = data[i];
        if (zeros >= 2) {
            // A 3 behind two zeros is dropped only at the end of the unit or before a byte of 0 to
            // 3; before a larger byte it is kept as data. Counting restarts after a dropped 3, so
            // 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
            if (byte == 3 && (i + 1 == size || data[i + 1] <= 3)) {
                zeros = 0;
                continue;
            }
            if (byte <= 2)
                return false;
        }
        out[used++] = byte;
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    *outSize = used;
    return true;
}

// Start code, then the unit with emulation prevention put back; false when
// it does not fit.
bool escapeWithStartCode(const unsigned char* data, int size, unsigned char* out, int capacity, int* outSize) {
    if (capacity < 4)
        return false;
    // These four bytes also reserve room for the length: mp4_h26x_write_nal writes it over the
    // start code of a slice and steps over them for parameter sets.
    int used = 0;
    out[used++] = 0;
    out[used++] = 0;
    out[used++] = 0;
    out[used++] = 1;
    int zeros = 0;
    for (int i = 0; i < size; ++i) {
        // Puts a 3 before a byte of 0 to 3 that follows two zeros, so that the unit cannot contain
        // a start code: 00 00 01 becomes 00 00 03 01.
        if (zeros >= 2 && data[i] <= 3) {
            if (used >= capacity)
                return false;
            out[used++] = 3;
            zeros = 0;
        }
        if (used >= capacity)
            return false;
        out[used++] = data[i];
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    *outSize = used;
    return true;
}

// The next NAL unit behind a start code at or after *position: sets its
// range and moves *position to its end. false when none is left.
bool nextUnit(const unsigned char* data, int size, int* position, int* unitStart, int* unitSize) {
    int i = *position;
    // Find a start code: two or more zeros, then 1.
    int zeros = 0;
    bool found = false;
    for (; i < size; ++i) {
        if (data[i] == 0) {
            ++zeros;
        } else if (data[i] == 1 && zeros >= 2) {
            ++i;
            found = true;
            break;
        } else {
            zeros = 0;
        }
    }
    if (!found) {
        *position = size;
        return false;
    }
    const int start = i;
    int end = size;
    zeros = 0;
    for (int j = start; j < size; ++j) {
        if (data[j] == 0) {
            ++zeros;
        } else if (data[j] == 1 && zeros >= 2) {
            // The zeros before the 1 are left out of the unit, so three- and four-byte start codes
            // work alike. In 00 00 01 67 42 00 00 00 01 68, j is 8 and zeros is 3, so the unit
            // ends at 5 and is two bytes long.
            end = j - zeros;
            break;
        } else {
            zeros = 0;
        }
    }
    int unitEnd = end;
    // The last unit has no start code behind it to cut its trailing zeros, so they are stripped
    // here. Nothing may be left: the function then still returns true, with a size of 0.
    if (end == size) {
        while (unitEnd > start && data[unitEnd - 1] == 0)
            --unitEnd;
    }
    *unitStart = start;
    *unitSize = unitEnd - start;
    *position = end;
    return true;
}

// Returns the slot that holds exactly these bytes, or stores them in the first empty one; callers
// take a negative result as a failure. A size of 0 marks an empty slot, so size must be above 0.
// Slots are not given back before mp4_h26x_write_free, which keeps an id already written to the
// file valid.
int findOrStore(unsigned char** copies, int* sizes, int slots, const unsigned char* data, int size) {
    for (int i = 0; i < slots; ++i) {
        if (sizes[i] == size && std::memcmp(copies[i], data, static_cast<size_t>(size)) == 0)
            return i;
    }
    for (int i = 0; i < slots; ++i) {
        if (sizes[i] == 0) {
            auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
            if (!copy)
                return MP4E_STATUS_NO_MEMORY;
            std::memcpy(copy, data, static_cast<size_t>(size));
            copies[i] = copy;
            sizes[i] = size;
            return i;
        }
    }
    // More distinct parameter sets than H.264 has ids for.
    return kStatusRefused;
}

// SPS re-encoded with another id: header byte, profile, constraint flags and
// level copied, ue(id), the rest up to the stop bit.
bool change_sps_id(const unsigned char* rbsp, int size, uint32_t newId, unsigned char* out, int capacity, int* outSize,
                   uint32_t* oldId) {
    const int64_t end = stopBitEnd(rbsp, size);
    bit_reader_t reader;
    initReader(&reader, rbsp, size);
    bs_t bs;
    initWriter(&bs, out, capacity);
    h264e_bs_put_bits(&bs, 8, get_bits(&reader, 8));
    h264e_bs_put_bits(&bs, 24, get_bits(&reader, 24));
    *oldId = ue_bits(&reader);
    if (reader.overrun || get_pos_bits(&reader) >= end || *oldId >= kH264MaxSps)
        return false;
    h264e_bs_put_golomb(&bs, newId);
    copyRemainingBits(&reader, &bs, end);
    if (bs.overflow)
        return false;
    *outSize = static_cast<int>(h264e_bs_get_pos_bits(&bs) / 8);
    return true;
}

// A PPS opens with its own id and the id of the SPS it refers to; both are rewritten, the second
// through spsIdMap. The range checks have to come before the map is indexed with an id read from
// the stream.
bool patch_pps(const unsigned char* rbsp, int size, const int* spsIdMap, uint32_t newPpsId, unsigned char* out,
               int capacity, int* outSize, uint32_t* oldPpsId) {
    const int64_t end = stopBitEnd(rbsp, size);
    bit_reader_t reader;
    initReader(&reader, rbsp, size);
    bs_t bs;
    initWriter(&bs, out, capacity);
    h264e_bs_put_bits(&bs, 8, get_bits(&reader, 8));
    *oldPpsId = ue_bits(&reader);
    const uint32_t spsId = ue_bits(&reader);
    if (reader.overrun || get_pos_bits(&reader) >= end || *oldPpsId >= kH264MaxPps || spsId >= kH264MaxSps)
        return false;
    h264e_bs_put_golomb(&bs, newPpsId);
    h264e_bs_put_golomb(&bs, static_cast<uint32_t>(spsIdMap[spsId]));
    copyRemainingBits(&reader, &bs, end);
    if (bs.overflow)
        return false;
    *outSize = static_cast<int>(h264e_bs_get_pos_bits(&bs) / 8);
    return true;
}

// The PPS id is the third Exp-Golomb field of a slice header, so the two before it are read and
// written back unchanged. Its new length can differ: slot 0 takes one bit, slot 5 takes five
// (00110).
bool patch_slice_header(const unsigned char* rbsp, int size, const int* ppsIdMap, unsigned char* out, int capacity,
                        int* outSize) {
    const int64_t end = stopBitEnd(rbsp, size);
    bit_reader_t reader;
    initReader(&reader, rbsp, size);
    bs_t bs;
    initWriter(&bs, out, capacity);
    h264e_bs_put_bits(&bs, 8, get_bits(&reader, 8));
    const uint32_t firstMb = ue_bits(&reader);
    const uint32_t sliceType = ue_bits(&reader);
    const uint32_t ppsId = ue_bits(&reader);
    if (reader.overrun || get_pos_bits(&reader) >= end || ppsId >= kH264MaxPps)
        return false;
    h264e_bs_put_golomb(&bs, firstMb);
    h264e_bs_put_golomb(&bs, sliceType);
    h264e_bs_put_golomb(&bs, static_cast<uint32_t>(ppsIdMap[ppsId]));
    copyRemainingBits(&reader, &bs, end);
    if (bs.overflow)
        return false;
    *outSize = static_cast<int>(h264e_bs_get_pos_bits(&bs) / 8);
    return true;
}

// Renumbers the parameter-set ids of one unescaped unit into out.
int renumber(h264_sps_id_patcher_t* patcher, int type, const unsigned char* rbsp, int size, unsigned char* out,
             int capacity, int* outSize) {
    if (type == kNalSps) {
        uint32_t oldId = 0;
        // A first pass with id 0 lets sets that differ only in their id share a slot. An SPS that
        // arrives as id 3 and is the first one seen gets slot 0, and sps_id_map[3] becomes 0; a
        // different SPS sent later under id 3 gets slot 1, and the map then points there. The
        // second pass writes the slot as the id.
        if (!change_sps_id(rbsp, size, 0, out, capacity, outSize, &oldId))
            return kStatusRefused;
        const int slot = findOrStore(patcher->sps_copies, patcher->sps_sizes, kH264MaxSps, out, *outSize);
        if (slot < 0)
            return slot;
        patcher->sps_id_map[oldId] = slot;
        if (!change_sps_id(rbsp, size, static_cast<uint32_t>(slot), out, capacity, outSize, &oldId))
            return kStatusRefused;
        return MP4E_STATUS_OK;
    }
    if (type == kNalPps) {
        uint32_t oldId = 0;
        // The SPS id in the compared copy is already the mapped one, so a PPS repeated after its
        // SPS has changed takes a new slot, and the old one keeps pointing at the old SPS.
        if (!patch_pps(rbsp, size, patcher->sps_id_map, 0, out, capacity, outSize, &oldId))
            return kStatusRefused;
        const int slot = findOrStore(patcher->pps_copies, patcher->pps_sizes, kH264MaxPps, out, *outSize);
        if (slot < 0)
            return slot;
        patcher->pps_id_map[oldId] = slot;
        if (!patch_pps(rbsp, size, patcher->sps_id_map, static_cast<uint32_t>(slot), out, capacity, outSize, &oldId))
            return kStatusRefused;
        return MP4E_STATUS_OK;
    }
    if (type == kNalSlice || type == kNalPartitionA || type == kNalIdr) {
        return patch_slice_header(rbsp, size, patcher->pps_id_map, out, capacity, outSize) ? MP4E_STATUS_OK
                                                                                           : kStatusRefused;
    }
    if (size > capacity)
        return kStatusRefused;
    std::memcpy(out, rbsp, static_cast<size_t>(size));
    *outSize = size;
    return MP4E_STATUS_OK;
}

// The slices of one call, gathered into samples: a picture's slices make one
// sample, so a fragment never holds part of a picture.
struct Gathered {
    mp4e_vector_t bytes{};
    int kind = MP4E_SAMPLE_DEFAULT;
    ~Gathered() { std::free(bytes.data); }
};

bool gatherAppend(Gathered* gathered, const unsigned char* data, int size) {
    const int64_t needed = static_cast<int64_t>(gathered->bytes.bytes) + size;
    if (needed > gathered->bytes.capacity) {
        // Grows to twice the need plus 1024, so 3000 bytes ask for 7024. When realloc fails, the
        // old block still belongs to gathered and is freed with it.
        const int64_t capacity = needed * 2 + 1024;
        if (capacity > 0x7FFFFFFF)
            return false;
        void* grown = std::realloc(gathered->bytes.data, static_cast<size_t>(capacity));
        if (!grown)
            return false;
        gathered->bytes.data = static_cast<unsigned char*>(grown);
        gathered->bytes.capacity = static_cast<int>(capacity);
    }
    std::memcpy(gathered->bytes.data + gathered->bytes.bytes, data, static_cast<size_t>(size));
    gathered->bytes.bytes += size;
    return true;
}

int flushGathered(h264_writer_t* writer, Gathered* gathered, uint32_t duration, uint32_t compositionOffset) {
    if (gathered->bytes.bytes == 0)
        return MP4E_STATUS_OK;
    const int status = MP4E_put_sample(writer->mux, writer->track_id, gathered->bytes.data, gathered->bytes.bytes,
                                       duration, gathered->kind, compositionOffset);
    // Emptied even when the write failed; the block itself stays for the next picture.
    gathered->bytes.bytes = 0;
    return status;
}

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

} // namespace

// The writer is changed only after the track exists. The memset drops old pointers without freeing
// them, so a writer in use has to go through mp4_h26x_write_free first.
int mp4_h26x_write_init(h264_writer_t* writer, MP4E_mux_t* mux, int width, int height) {
    if (!writer || !mux)
        return MP4E_STATUS_BAD_ARGUMENTS;
    mp4e_track_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.object_type = 0x21;
    std::memcpy(info.language, "und", 4);
    info.track_media_kind = e_video;
    info.timescale = 90000;
    info.default_sample_duration = 0;
    info.u.v.width = width;
    info.u.v.height = height;
    const int track = MP4E_new_track(mux, &info);
    if (track < 0)
        return track;
    std::memset(writer, 0, sizeof(*writer));
    writer->track_id = track;
    writer->mux = mux;
    writer->sps_pending = 1;
    writer->pps_pending = 1;
    writer->idr_pending = 1;
    return MP4E_STATUS_OK;
}

int mp4_h26x_write_nal(h264_writer_t* writer, const unsigned char* data, int size, uint32_t duration,
                       uint32_t composition_offset) {
    if (!writer || !writer->mux || (!data && size > 0) || size < 0)
        return MP4E_STATUS_BAD_ARGUMENTS;
    // Leaves room for the start code and for emulation prevention bytes that the renumbering adds:
    // 1600 bytes get 1732. A unit that needs more is refused by escapeWithStartCode. The product
    // is taken in 64 bits because size * 17 can overflow an int.
    const int64_t workSize64 = static_cast<int64_t>(size) * 17 / 16 + 32;
    if (workSize64 > 0x7FFFFFFF)
        return MP4E_STATUS_BAD_ARGUMENTS;
    const int workSize = static_cast<int>(workSize64);
    std::unique_ptr<unsigned char, FreeDeleter> rbsp(static_cast<unsigned char*>(std::malloc(workSize)));
    std::unique_ptr<unsigned char, FreeDeleter> patched(static_cast<unsigned char*>(std::malloc(workSize)));
    std::unique_ptr<unsigned char, FreeDeleter> escaped(static_cast<unsigned char*>(std::malloc(workSize)));
    if (!rbsp || !patched || !escaped)
        return MP4E_STATUS_NO_MEMORY;

    Gathered gathered;
    int position = 0;
    int unitStart = 0;
    int unitSize = 0;
    while (nextUnit(data, size, &position, &unitStart, &unitSize)) {
        // Two start codes in a row give an empty unit, whose header byte must not be read.
        if (unitSize == 0)
            continue;
        const unsigned char* unit = data + unitStart;
        const int type = unit[0] & 0x1F;
        // Delimiters carry nothing a sample needs; the units behind one are
        // the access unit it opens.
        if (type == kNalAud)
            continue;

        int rbspSize = 0;
        if (!unescape(unit, unitSize, rbsp.get(), &rbspSize))
            return kStatusRefused;
        int patchedSize = 0;
        int status = renumber(&writer->patcher, type, rbsp.get(), rbspSize, patched.get(), workSize, &patchedSize);
        if (status)
            return status;
        int escapedSize = 0;
        if (!escapeWithStartCode(patched.get(), patchedSize, escaped.get(), workSize, &escapedSize))
            return kStatusRefused;
        unsigned char* out = escaped.get();
        const int length = escapedSize - 4;

        if (type == kNalSps) {
            if ((status = MP4E_set_sps(writer->mux, writer->track_id, out + 4, length)) != 0)
                return status;
            writer->sps_pending = 0;
            continue;
        }
        if (type == kNalPps) {
            if (writer->sps_pending)
                return kStatusRefused;
            if ((status = MP4E_set_pps(writer->mux, writer->track_id, out + 4, length)) != 0)
                return status;
            writer->pps_pending = 0;
            continue;
        }
        if (writer->sps_pending)
            return kStatusRefused;
        if (type == kNalIdr)
            writer->idr_pending = 0;
        // Unlike a missing SPS, which fails the call, a missing PPS or IDR only drops the unit, so
        // a stream whose parameter sets have arrived can wait for its first IDR.
        if (writer->pps_pending || writer->idr_pending)
            continue;

        // Read from patched, where no emulation prevention byte can sit inside the field; the + 1
        // steps over the header byte. A slice whose first macroblock is 0 opens a new picture.
        bit_reader_t reader;
        initReader(&reader, patched.get() + 1, patchedSize - 1);
        const uint32_t firstMb = ue_bits(&reader);
        int kind = MP4E_SAMPLE_CONTINUATION;
        if (firstMb == 0)
            kind = type == kNalIdr ? MP4E_SAMPLE_RANDOM_ACCESS : MP4E_SAMPLE_DEFAULT;
        // The big-endian length replaces the start code and does not count itself: 1500 bytes give
        // 00 00 05 DC.
        out[0] = static_cast<unsigned char>(length >> 24);
        out[1] = static_cast<unsigned char>(length >> 16);
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        // The first slice of the next picture sends off the one before it. A call that begins in
        // the middle of a picture has nothing gathered yet, and its first sample is marked as a
        // continuation.
        if (kind != MP4E_SAMPLE_CONTINUATION || gathered.bytes.bytes == 0) {
            if ((status = flushGathered(writer, &gathered, duration, composition_offset)) != 0)
                return status;
            gathered.kind = kind;
        }
        if (!gatherAppend(&gathered, out, escapedSize))
            return MP4E_STATUS_NO_MEMORY;
    }
    // No later unit closes the last picture, so it is written here. The samples of one call share
    // the same duration and offset.
    return flushGathered(writer, &gathered, duration, composition_offset);
}

void mp4_h26x_write_free(h264_writer_t* writer) {
    if (!writer)
        return;
    for (int i = 0; i < kH264MaxSps; ++i)
        std::free(writer->patcher.sps_copies[i]);
    for (int i = 0; i < kH264MaxPps; ++i)
        std::free(writer->patcher.pps_copies[i]);
    // With mux null, a further write is turned away as a bad argument, and a second free finds
    // only null pointers.
    std::memset(writer, 0, sizeof(*writer));
}
