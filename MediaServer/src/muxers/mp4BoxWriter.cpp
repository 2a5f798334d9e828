/*
 * Builds an MP4 byte stream and hands it piece by piece to an output callback. Callers create a
 * writer, add tracks, set their parameter sets, put samples and finish; in fragmented form the
 * tracks and parameter sets must be in place before the first sample, because the movie box goes
 * out with it. In sequential form a sample waits in its track's pending_data until that track's
 * next sample or the finish, while sample_index collects the records from which flushIndex builds
 * the tables. In fragmented form samples leave at once and no records are kept. All output passes
 * through emit, whose running file_offset supplies the sample offsets.
 */
#include "muxers/mp4BoxWriter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Must equal the size in the first four bytes of fileType (0x18 = 24), because file_offset starts
// from it.
constexpr int kFileTypeBoxSize = 24;

// --- growable byte array -------------------------------------------------

bool vectorReserve(mp4e_vector_t* v, int64_t bytes) {
    // Makes room for that many bytes beyond those in use, without changing v->bytes. Sizes are
    // computed in 64 bits, so that a total beyond INT_MAX is refused below instead of overflowing
    // the int fields.
    if (bytes < 0)
        return false;
    const int64_t needed = static_cast<int64_t>(v->bytes) + bytes;
    if (needed <= v->capacity && v->data)
        return true;
    int64_t capacity;
    if (!v->data) {
        // A first allocation gets twice the request plus 1024: asking for 256 bytes gives 1536.
        capacity = 2 * bytes + 1024;
        if (capacity < needed)
            capacity = needed;
    } else {
        // Doubling keeps repeated small appends cheap; a request larger than that gets its own
        // size plus 1024. From 1536, a 100-byte append grows to 4096, a 5000-byte one to 7560.
        capacity = 2 * static_cast<int64_t>(v->capacity) + 1024;
        if (static_cast<int64_t>(v->capacity) + bytes + 1024 > capacity)
            capacity = static_cast<int64_t>(v->capacity) + bytes + 1024;
    }
    if (capacity > INT_MAX)
        return false;
    // The result goes to a separate pointer because a failed realloc leaves the old block valid;
    // the vector then keeps its contents and can still be freed.
    void* grown = std::realloc(v->data, static_cast<size_t>(capacity));
    if (!grown)
        return false;
    v->data = static_cast<unsigned char*>(grown);
    v->capacity = static_cast<int>(capacity);
    return true;
}

// Either appends all the bytes or returns false with the contents unchanged. The buffer may move,
// so pointers into v->data must be fetched again afterwards.
bool vectorAppend(mp4e_vector_t* v, const void* data, int bytes) {
    if (bytes < 0 || !vectorReserve(v, bytes))
        return false;
    if (bytes > 0)
        std::memcpy(v->data + v->bytes, data, static_cast<size_t>(bytes));
    v->bytes += bytes;
    return true;
}

// Leaves an empty vector that can be filled or freed again.
void vectorFree(mp4e_vector_t* v) {
    std::free(v->data);
    v->data = nullptr;
    v->bytes = 0;
    v->capacity = 0;
}

// Items stored as 16-bit length + bytes; an equal item is kept once.
int listAddUnique(mp4e_vector_t* list, const void* data, int bytes) {
    // The length prefix has 16 bits, which sets the upper limit of 0xFFFF.
    if (bytes < 0 || bytes > 0xFFFF || (bytes > 0 && !data))
        return MP4E_STATUS_BAD_ARGUMENTS;
    int position = 0;
    // Walks from prefix to prefix: an item of 5 bytes is stored as 00 05 plus its data, so the
    // next one starts 7 bytes further on.
    while (position + 2 <= list->bytes) {
        const int size = (list->data[position] << 8) | list->data[position + 1];
        if (size == bytes &&
            (bytes == 0 || std::memcmp(list->data + position + 2, data, static_cast<size_t>(bytes)) == 0))
            return MP4E_STATUS_OK;
        position += 2 + size;
    }
    const unsigned char length[2] = {static_cast<unsigned char>(bytes >> 8), static_cast<unsigned char>(bytes)};
    // Room for prefix and data is reserved together, so running out of memory cannot leave a
    // prefix without its data, which would break every later walk through the list.
    if (!vectorReserve(list, 2 + bytes) || !vectorAppend(list, length, 2) || !vectorAppend(list, data, bytes))
        return MP4E_STATUS_NO_MEMORY;
    return MP4E_STATUS_OK;
}

// Counts items by hopping over the length prefixes; nothing stores the count separately.
int listCount(const mp4e_vector_t* list) {
    int count = 0;
    int position = 0;
    while (position + 2 <= list->bytes) {
        position += 2 + ((list->data[position] << 8) | list->data[position + 1]);
        ++count;
    }
    return count;
}

// The pointer leads into track_list's buffer. Adding a track may move that buffer, so don't keep
// the pointer across MP4E_new_track.
track_t* trackAt(MP4E_mux_t* mux, int index) {
    if (!mux || index < 0 || static_cast<size_t>(index) >= mux->track_list.bytes / sizeof(track_t))
        return nullptr;
    return reinterpret_cast<track_t*>(mux->track_list.data) + index;
}

int trackCount(const MP4E_mux_t* mux) {
    return static_cast<int>(mux->track_list.bytes / sizeof(track_t));
}

int sampleCount(const track_t* track) {
    return static_cast<int>(track->sample_index.bytes / sizeof(mp4e_sample_t));
}

const mp4e_sample_t* samples(const track_t* track) {
    return reinterpret_cast<const mp4e_sample_t*>(track->sample_index.data);
}

// Total in track ticks, summed in 64 bits because the 32-bit durations of a long recording can
// exceed 32 bits together. It is zero in fragmented form, where no records are kept.
uint64_t summedDuration(const track_t* track) {
    uint64_t sum = 0;
    const int count = sampleCount(track);
    for (int i = 0; i < count; ++i)
        sum += samples(track)[i].duration;
    return sum;
}

// --- box building in a buffer of known size ---------------------------

// Writes big-endian numbers into a buffer whose size was estimated in
// advance; outgrowing it is a programming error.
class BoxBuffer {
public:
    BoxBuffer(unsigned char* data, size_t capacity) : data(data), capacity(capacity) {}

    // Keeps the low 8 bits only; the wider writers rely on this and pass shifted values without
    // masking.
    void u8(uint32_t value) {
        ensure(1);
        data[used++] = static_cast<unsigned char>(value);
    }
    void u16(uint32_t value) {
        u8(value >> 8);
        u8(value);
    }
    void u24(uint32_t value) {
        u8(value >> 16);
        u16(value);
    }
    void u32(uint32_t value) {
        u16(value >> 16);
        u16(value);
    }
    void u64(uint64_t value) {
        u32(static_cast<uint32_t>(value >> 32));
        u32(static_cast<uint32_t>(value));
    }
    // A null source is fine with size 0, which is how an empty parameter set list arrives.
    void bytes(const void* source, size_t size) {
        ensure(size);
        if (size > 0)
            std::memcpy(data + used, source, size);
        used += size;
    }
    void zeros(size_t size) {
        ensure(size);
        std::memset(data + used, 0, size);
        used += size;
    }
    void fourcc(const char* type) { bytes(type, 4); }

    // Opens a box whose size is filled in by close().
    size_t open(const char* type) {
        const size_t start = used;
        u32(0);
        fourcc(type);
        return start;
    }
    // The version is the top byte and the flags are the lower three: 0x01000000 means version 1
    // without flags.
    size_t openFull(const char* type, uint32_t versionAndFlags) {
        const size_t start = open(type);
        u32(versionAndFlags);
        return start;
    }
    // The size runs from the box's first byte to the current end, header included, so close a box
    // right after its last child and before its parent. A full box without content gets 12.
    void close(size_t start) {
        const size_t size = used - start;
        data[start] = static_cast<unsigned char>(size >> 24);
        data[start + 1] = static_cast<unsigned char>(size >> 16);
        data[start + 2] = static_cast<unsigned char>(size >> 8);
        data[start + 3] = static_cast<unsigned char>(size);
    }
    // ISO/IEC 14496-1 descriptor header with the 4-byte size form.
    void descriptor(uint32_t tag, uint32_t size) {
        u8(tag);
        u8(0x80);
        u8(0x80);
        u8(0x80);
        u8(size);
    }

    // Overwrites a number that is already written, for counts and offsets known only later. It
    // never extends the buffer.
    void patchU32(size_t at, uint32_t value) {
        if (at + 4 > used)
            std::abort();
        data[at] = static_cast<unsigned char>(value >> 24);
        data[at + 1] = static_cast<unsigned char>(value >> 16);
        data[at + 2] = static_cast<unsigned char>(value >> 8);
        data[at + 3] = static_cast<unsigned char>(value);
    }

    size_t size() const { return used; }

private:
    void ensure(size_t size) {
        // Since used never exceeds capacity, this subtraction cannot wrap, whereas used + size
        // could.
        if (capacity - used < size)
            std::abort();
    }

    unsigned char* data;
    size_t capacity;
    size_t used = 0;
};

// Identity transformation: 1.0 is 0x00010000 in 16.16 fixed point, and 0x40000000 in the last
// element, which uses 2.30.
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void writeMatrix(BoxBuffer& b) {
    for (uint32_t value : kMatrix)
        b.u32(value);
}

// The only place where file_offset moves. It advances only when the callback returns 0; any other
// value goes back up to the caller unchanged.
int emit(MP4E_mux_t* mux, const void* data, size_t size) {
    const int status = mux->sink_callback(mux->file_offset, data, size, mux->sink_token);
    if (status == 0)
        mux->file_offset += static_cast<int64_t>(size);
    return status;
}

// The size includes these 8 header bytes, so callers pass the payload plus 8. It is a 32-bit
// field.
int writeMdatHeader(MP4E_mux_t* mux, uint64_t size) {
    const unsigned char header[8] = {static_cast<unsigned char>(size >> 24),
                                     static_cast<unsigned char>(size >> 16),
                                     static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size),
                                     'm',
                                     'd',
                                     'a',
                                     't'};
    return emit(mux, header, sizeof(header));
}

// Writes the track's waiting sample as one media data box and completes its record. Nothing
// happens when no bytes wait, so an empty sample gets no box.
int writePendingData(MP4E_mux_t* mux, track_t* track) {
    const int count = sampleCount(track);
    if (track->pending_data.bytes <= 0 || count == 0)
        return MP4E_STATUS_OK;
    const auto pending = static_cast<uint64_t>(track->pending_data.bytes);
    int status = writeMdatHeader(mux, pending + 8);
    if (status)
        return status;
    // The pending bytes belong to the newest record. Its size is set only now because
    // continuations may have added to the sample since it was put.
    auto* last = reinterpret_cast<mp4e_sample_t*>(track->sample_index.data) + (count - 1);
    last->size = pending;
    // Taken after the header was emitted, so it points at the sample's first byte: a box starting
    // at 24 gives the offset 32.
    last->offset = static_cast<uint64_t>(mux->file_offset);
    status = emit(mux, track->pending_data.data, pending);
    if (status)
        return status;
    // Only the length is reset; the allocation stays for the next sample.
    track->pending_data.bytes = 0;
    return MP4E_STATUS_OK;
}

void writeSampleEntry(BoxBuffer& b, const track_t* track) {
    const mp4e_track_info_t& info = track->info;
    if (info.track_media_kind == e_video) {
        const size_t avc1 = b.open("avc1");
        b.zeros(6);
        b.u16(1);
        b.zeros(16);
        // Width and height are in pixels here, but 16.16 fixed point in the track header.
        b.u16(static_cast<uint32_t>(info.u.v.width));
        b.u16(static_cast<uint32_t>(info.u.v.height));
        b.u32(0x00480000);
        b.u32(0x00480000);
        b.zeros(4);
        b.u16(1);
        b.zeros(32);
        b.u16(0x0018);
        b.u16(0xFFFF);
        const size_t avcc = b.open("avcC");
        b.u8(1);
        // Profile, compatibility and level from the first SPS (after its
        // 2-byte length and NAL header byte).
        for (int i = 0; i < 3; ++i) {
            // Gives positions 3, 4 and 5: two length bytes and the NAL header come first. A
            // missing or too short SPS yields zeros.
            const int at = 2 + 1 + i;
            b.u8(track->sps_list.bytes > at ? track->sps_list.data[at] : 0);
        }
        // The low two bits hold the NAL length size minus one. The value 3 declares 4-byte
        // lengths, so the video samples must carry these in front of their NAL units instead of
        // start codes.
        b.u8(0xFF);
        // The upper three bits are reserved ones and the lower five hold the count: one SPS gives
        // 0xE1.
        b.u8(0xE0 | static_cast<uint32_t>(listCount(&track->sps_list)));
        // The list's storage form, a big-endian 16-bit length before each set, is exactly what
        // this box needs, so it is copied as it stands.
        b.bytes(track->sps_list.data, static_cast<size_t>(track->sps_list.bytes));
        b.u8(static_cast<uint32_t>(listCount(&track->pps_list)));
        b.bytes(track->pps_list.data, static_cast<size_t>(track->pps_list.bytes));
        b.close(avcc);
        b.close(avc1);
    } else {
        // The decoder specific info without its list length prefix.
        const unsigned char* dsi = track->sps_list.bytes > 2 ? track->sps_list.data + 2 : nullptr;
        const uint32_t dsiSize = track->sps_list.bytes > 2 ? static_cast<uint32_t>(track->sps_list.bytes - 2) : 0;
        const size_t mp4a = b.open("mp4a");
        b.zeros(6);
        b.u16(1);
        b.zeros(8);
        b.u16(static_cast<uint32_t>(info.u.a.channel_count));
        b.u16(16);
        b.zeros(4);
        // The sample rate is 16.16 fixed point: 48000 becomes 0xBB800000. It is taken from the
        // timescale, so audio tracks should count time in samples.
        b.u32(info.timescale << 16);
        const size_t esds = b.openFull("esds", 0);
        // Contents: 3 bytes of its own, the decoder config (5 + 18 + dsiSize) and the last
        // descriptor (5 + 1), together 32 + dsiSize. A 2-byte info gives 34.
        b.descriptor(3, 32 + dsiSize);
        b.u16(0);
        b.u8(0);
        // 13 bytes of fields plus the 5-byte header of the nested descriptor make 18. Changing any
        // field here means adjusting this size and the one above.
        b.descriptor(4, 18 + dsiSize);
        b.u8(0x40);
        b.u8(0x14);
        b.u24(static_cast<uint32_t>(info.u.a.channel_count) * 768);
        b.u32(0);
        b.u32(0);
        b.descriptor(5, dsiSize);
        if (dsiSize)
            b.bytes(dsi, dsiSize);
        b.descriptor(6, 1);
        b.u8(2);
        b.close(esds);
        b.close(mp4a);
    }
}

// Writes one track's box from its sample records. In fragmented form there are none, so the same
// code produces empty tables.
void writeTrack(BoxBuffer& b, const MP4E_mux_t* mux, const track_t* track, int index) {
    const mp4e_track_info_t& info = track->info;
    const bool video = info.track_media_kind == e_video;
    const uint64_t duration = summedDuration(track);
    // The track header counts in the movie's timescale of 1000 per second, the media header in the
    // track's own: 180000 ticks at 90000 are 2000 here.
    const uint64_t durationMs = info.timescale ? duration * 1000 / info.timescale : 0;
    const int count = sampleCount(track);
    const mp4e_sample_t* records = samples(track);

    const size_t trak = b.open("trak");
    const size_t tkhd = b.openFull("tkhd", 7);
    b.u32(0);
    b.u32(0);
    // Track IDs start at 1, since 0 is not valid. The 'trex' and 'tfhd' boxes use the same index +
    // 1.
    b.u32(static_cast<uint32_t>(index + 1));
    b.u32(0);
    b.u32(static_cast<uint32_t>(durationMs));
    b.zeros(8);
    b.u16(0);
    b.u16(0);
    b.u16(info.track_media_kind == e_audio ? 0x0100 : 0);
    b.u16(0);
    writeMatrix(b);
    b.u32(video ? static_cast<uint32_t>(info.u.v.width) << 16 : 0);
    b.u32(video ? static_cast<uint32_t>(info.u.v.height) << 16 : 0);
    b.close(tkhd);

    // Reordered pictures start presenting after their first decode time: the
    // edit skips that so presentation starts at zero, in step with the audio.
    uint64_t editStart = 0;
    uint64_t presentationEnd = 0;
    if (mux->fragmentation_flag) {
        // The movie box goes out before any record exists, so the offset noted by MP4E_put_sample
        // stands in for the scan below.
        editStart = track->first_composition_offset;
    } else if (count > 0) {
        uint64_t decode = 0;
        editStart = UINT64_MAX;
        // Finds the earliest presentation start and the latest end. Three samples of 3000 ticks
        // with offsets 3000, 6000 and 0 present at 3000, 9000 and 6000, so the edit starts at 3000
        // and shows 9000 ticks.
        for (int i = 0; i < count; ++i) {
            editStart = std::min<uint64_t>(editStart, decode + records[i].composition_offset);
            presentationEnd =
                std::max<uint64_t>(presentationEnd, decode + records[i].composition_offset + records[i].duration);
            decode += records[i].duration;
        }
    }
    // No edit is needed when presentation already starts at zero. The upper limit comes from the
    // signed 32-bit start time in this version of the box.
    if (editStart > 0 && editStart <= INT32_MAX) {
        // Rounded up: an edit cut short would leave the last pictures out.
        const uint64_t shown = presentationEnd > editStart ? presentationEnd - editStart : 0;
        const size_t edts = b.open("edts");
        const size_t elst = b.openFull("elst", 0);
        b.u32(1);
        // Fragmented: zero, the length of all fragments.
        b.u32(mux->fragmentation_flag || !info.timescale
                  ? 0
                  : static_cast<uint32_t>((shown * 1000 + info.timescale - 1) / info.timescale));
        // The start is in track ticks, while the length before it is in movie milliseconds.
        // Rounding up turns 3000 ticks at 90000 into 34 instead of 33.
        b.u32(static_cast<uint32_t>(editStart));
        b.u32(0x00010000);
        b.close(elst);
        b.close(edts);
    }

    const size_t mdia = b.open("mdia");
    const size_t mdhd = b.openFull("mdhd", 0);
    b.u32(0);
    b.u32(0);
    b.u32(info.timescale);
    b.u32(static_cast<uint32_t>(duration));
    // Packs three lowercase letters into 5 bits each: "und" gives 21, 14 and 4, hence 0x55C4.
    b.u16(static_cast<uint32_t>(((info.language[0] & 31) << 10) | ((info.language[1] & 31) << 5) |
                                (info.language[2] & 31)));
    b.u16(0);
    b.close(mdhd);
    const size_t hdlr = b.openFull("hdlr", 0);
    b.u32(0);
    b.fourcc(video ? "vide" : "soun");
    b.zeros(12);
    const char* name = video ? "VideoHandler" : "SoundHandler";
    b.bytes(name, std::strlen(name) + 1);
    b.close(hdlr);

    const size_t minf = b.open("minf");
    if (video) {
        const size_t vmhd = b.openFull("vmhd", 1);
        b.u16(0);
        b.zeros(6);
        b.close(vmhd);
    } else {
        const size_t smhd = b.openFull("smhd", 0);
        b.u16(0);
        b.u16(0);
        b.close(smhd);
    }
    const size_t dinf = b.open("dinf");
    const size_t dref = b.openFull("dref", 0);
    b.u32(1);
    // Flag 1 says the media is in this same file, so no location follows.
    const size_t url = b.openFull("url ", 1);
    b.close(url);
    b.close(dref);
    b.close(dinf);

    const size_t stbl = b.open("stbl");
    const size_t stsd = b.openFull("stsd", 0);
    b.u32(1);
    writeSampleEntry(b, track);
    b.close(stsd);

    const size_t stts = b.openFull("stts", 0);
    // The number of runs is known only after the loop, so its position is kept and patched.
    const size_t runCount = b.size();
    b.u32(0);
    uint32_t runs = 0;
    // Groups equal neighbouring durations: 3000, 3000, 3010 become (2, 3000) and (1, 3010).
    for (int i = 0; i < count;) {
        int j = i + 1;
        while (j < count && records[j].duration == records[i].duration)
            ++j;
        b.u32(static_cast<uint32_t>(j - i));
        b.u32(records[i].duration);
        ++runs;
        i = j;
    }
    b.patchU32(runCount, runs);
    b.close(stts);

    // The offset table is left out when every offset is zero, because readers then take
    // presentation time to equal decode time.
    bool reordered = false;
    for (int i = 0; i < count && !reordered; ++i)
        reordered = records[i].composition_offset != 0;
    if (reordered) {
        const size_t ctts = b.openFull("ctts", 0);
        const size_t offsetRunCount = b.size();
        b.u32(0);
        uint32_t offsetRuns = 0;
        for (int i = 0; i < count;) {
            int j = i + 1;
            while (j < count && records[j].composition_offset == records[i].composition_offset)
                ++j;
            b.u32(static_cast<uint32_t>(j - i));
            b.u32(records[i].composition_offset);
            ++offsetRuns;
            i = j;
        }
        b.patchU32(offsetRunCount, offsetRuns);
        b.close(ctts);
    }

    const size_t stsc = b.openFull("stsc", 0);
    if (mux->fragmentation_flag) {
        b.u32(0);
    } else {
        // Every sample is a chunk of its own.
        b.u32(1);
        b.u32(1);
        b.u32(1);
        b.u32(1);
    }
    b.close(stsc);

    const size_t stsz = b.openFull("stsz", 0);
    // Zero here means that sizes vary and a table with one entry per sample follows.
    b.u32(0);
    b.u32(static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i)
        b.u32(static_cast<uint32_t>(records[i].size));
    b.close(stsz);

    // Offsets within a track never decrease, so the last one decides whether all entries need 64
    // bits.
    const bool wide = count > 0 && records[count - 1].offset > 0xFFFFFFFFull;
    const size_t stco = b.openFull(wide ? "co64" : "stco", 0);
    b.u32(static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i) {
        if (wide)
            b.u64(records[i].offset);
        else
            b.u32(static_cast<uint32_t>(records[i].offset));
    }
    b.close(stco);

    uint32_t syncCount = 0;
    for (int i = 0; i < count; ++i)
        syncCount += records[i].is_sync ? 1 : 0;
    // Without this table every sample counts as a sync sample, so it is written only if at least
    // one is not. Sample numbers start at 1.
    if (syncCount != static_cast<uint32_t>(count)) {
        const size_t stss = b.openFull("stss", 0);
        b.u32(syncCount);
        for (int i = 0; i < count; ++i) {
            if (records[i].is_sync)
                b.u32(static_cast<uint32_t>(i + 1));
        }
        b.close(stss);
    }

    b.close(stbl);
    b.close(minf);
    b.close(mdia);
    b.close(trak);
}

// Writes out the waiting samples first, since that sets their final sizes and offsets, then builds
// the movie box in memory and emits it in one piece.
int flushIndex(MP4E_mux_t* mux) {
    const int tracks = trackCount(mux);
    for (int i = 0; i < tracks; ++i) {
        const int status = writePendingData(mux, trackAt(mux, i));
        if (status)
            return status;
    }

    uint64_t estimate = 256;
    for (int i = 0; i < tracks; ++i) {
        const track_t* track = trackAt(mux, i);
        // One sample takes at most 32 bytes across the tables: 8 each for duration run, offset run
        // and 64-bit position, 4 each for size and sync number. The 40 leaves a margin. When
        // adding fields or boxes, raise these figures, because BoxBuffer aborts when it is full.
        estimate += 512 + 40 * static_cast<uint64_t>(sampleCount(track)) +
                    static_cast<uint64_t>(track->sps_list.bytes) + static_cast<uint64_t>(track->pps_list.bytes);
    }
    auto* index = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(estimate)));
    if (!index)
        return MP4E_STATUS_NO_MEMORY;
    BoxBuffer b(index, static_cast<size_t>(estimate));

    const track_t* first = tracks > 0 ? trackAt(mux, 0) : nullptr;
    const uint64_t firstDuration = first ? summedDuration(first) : 0;
    const uint64_t movieDuration = first && first->info.timescale ? firstDuration * 1000 / first->info.timescale : 0;

    const size_t moov = b.open("moov");
    const size_t mvhd = b.openFull("mvhd", 0);
    b.u32(0);
    b.u32(0);
    b.u32(1000);
    b.u32(static_cast<uint32_t>(movieDuration));
    b.u32(0x00010000);
    b.u16(0x0100);
    b.zeros(10);
    writeMatrix(b);
    b.zeros(24);
    // The next free track ID, one above the highest ID in use.
    b.u32(static_cast<uint32_t>(tracks + 1));
    b.close(mvhd);

    for (int i = 0; i < tracks; ++i) {
        const track_t* track = trackAt(mux, i);
        // A sequential track without samples is left out, and the others keep their IDs. In
        // fragmented form all tracks are still empty here and must be declared for their later
        // fragments.
        if (!mux->fragmentation_flag && sampleCount(track) == 0)
            continue;
        writeTrack(b, mux, track, i);
    }

    if (mux->fragmentation_flag) {
        const size_t mvex = b.open("mvex");
        const size_t mehd = b.openFull("mehd", 0);
        b.u32(static_cast<uint32_t>(firstDuration));
        b.close(mehd);
        for (int i = 0; i < tracks; ++i) {
            // Each track needs its defaults box. Apart from the sample description index 1 they
            // are zero, and writeMoof states the real values in each fragment.
            const size_t trex = b.openFull("trex", 0);
            b.u32(static_cast<uint32_t>(i + 1));
            b.u32(1);
            b.u32(0);
            b.u32(0);
            b.u32(0);
            b.close(trex);
        }
        b.close(mvex);
    }
    b.close(moov);

    const int status = emit(mux, index, b.size());
    std::free(index);
    return status;
}

// Builds the header of a fragment with exactly one sample. The caller must emit a media data box
// with sampleSize bytes directly after it, since the data offset counts on that.
int writeMoof(MP4E_mux_t* mux, int trackIndex, track_t* track, uint32_t sampleSize, uint32_t duration, int kind,
              uint32_t compositionOffset) {
    // The largest case, a video sync sample with a composition offset, takes 108 bytes.
    unsigned char storage[128];
    BoxBuffer b(storage, sizeof(storage));
    const bool video = track->info.track_media_kind == e_video;
    const bool sync = kind == MP4E_SAMPLE_RANDOM_ACCESS;

    const size_t moof = b.open("moof");
    const size_t mfhd = b.openFull("mfhd", 0);
    b.u32(static_cast<uint32_t>(mux->fragment_counter));
    b.close(mfhd);
    const size_t traf = b.open("traf");
    // Both forms make data offsets count from the start of 'moof'. Video adds default sample
    // flags, audio a default duration, so the fields below must follow the same choice.
    const size_t tfhd = b.openFull("tfhd", video ? 0x020020 : 0x020008);
    b.u32(static_cast<uint32_t>(trackIndex + 1));
    if (video)
        b.u32(0x01010000); // depends on others, not a sync sample
    else
        b.u32(duration);
    b.close(tfhd);
    // Version 1 makes the decode time 64 bits wide.
    const size_t tfdt = b.openFull("tfdt", 0x01000000);
    b.u64(track->fragment_decode_time);
    b.close(tfdt);

    // These flags say which fields follow, so each bit must match a write below. All forms carry
    // data offset and size; video adds the duration, a sync sample its own sample flags, and 0x800
    // the composition offset.
    uint32_t flags = 0x000201;
    if (video)
        flags = sync ? 0x000305 : 0x000301;
    if (compositionOffset)
        flags |= 0x000800;
    const size_t trun = b.openFull("trun", flags);
    b.u32(1);
    // Filled in once the box is complete: a 108-byte 'moof' gives 116, which skips the 8-byte
    // media data header too.
    const size_t dataOffset = b.size();
    b.u32(0);
    if (video && sync)
        b.u32(0x02000000); // depends on no other sample
    if (video)
        b.u32(duration);
    b.u32(sampleSize);
    if (compositionOffset)
        b.u32(compositionOffset);
    b.close(trun);
    b.close(traf);
    b.close(moof);
    // First sample byte, counted from the start of 'moof', behind the mdat header.
    b.patchU32(dataOffset, static_cast<uint32_t>(b.size() - moof + 8));
    const int status = emit(mux, storage, b.size());
    // The next fragment of this track starts where this one ends. The time moves only after a
    // successful write.
    if (status == 0)
        track->fragment_decode_time += duration;
    return status;
}

} // namespace

// Emits the file type box before allocating anything, so a refusing callback leaves nothing to
// free. The caller owns the result and releases it with MP4E_finish.
MP4E_mux_t* MP4E_create_mux(int sequential, int fragmented, void* token, mp4e_sink_callback_t callback) {
    if (!callback)
        return nullptr;
    static const unsigned char fileType[kFileTypeBoxSize] = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2',
                                                             0, 0, 0, 0,    'm', 'p', '4', '2', 'i', 's', 'o', 'm'};
    if (callback(0, fileType, sizeof(fileType), token) != 0)
        return nullptr;
    // Zeroed memory makes the track list a valid empty vector.
    auto* mux = static_cast<MP4E_mux_t*>(std::calloc(1, sizeof(MP4E_mux_t)));
    if (!mux)
        return nullptr;
    mux->sequential_mode_flag = sequential || fragmented;
    mux->fragmentation_flag = fragmented;
    mux->fragment_counter = 0;
    mux->file_offset = kFileTypeBoxSize;
    mux->sink_callback = callback;
    mux->sink_token = token;
    if (!vectorReserve(&mux->track_list, 2 * static_cast<int64_t>(sizeof(track_t)))) {
        std::free(mux);
        return nullptr;
    }
    return mux;
}

// The track is copied bytewise into the list, and its sample_index buffer then belongs to that
// copy. The local one is therefore freed only when the append fails.
int MP4E_new_track(MP4E_mux_t* mux, const mp4e_track_info_t* info) {
    if (!mux || !info)
        return MP4E_STATUS_BAD_ARGUMENTS;
    track_t track;
    std::memset(&track, 0, sizeof(track));
    track.info = *info;
    if (!vectorReserve(&track.sample_index, 256))
        return MP4E_STATUS_NO_MEMORY;
    const int index = trackCount(mux);
    if (!vectorAppend(&mux->track_list, &track, sizeof(track))) {
        vectorFree(&track.sample_index);
        return MP4E_STATUS_NO_MEMORY;
    }
    return index;
}

int MP4E_set_dsi(MP4E_mux_t* mux, int trackIndex, const void* data, int bytes) {
    track_t* track = trackAt(mux, trackIndex);
    if (!track || !data || bytes <= 0)
        return MP4E_STATUS_BAD_ARGUMENTS;
    // A wrong track kind is a programming error and aborts, while bad arguments return a status.
    if (track->info.track_media_kind != e_audio && track->info.track_media_kind != e_private)
        std::abort();
    // Audio keeps its decoder specific info in sps_list, and writeSampleEntry strips a single
    // length prefix, so there can be only one item.
    if (track->sps_list.bytes)
        return MP4E_STATUS_ONLY_ONE_DSI_ALLOWED;
    return listAddUnique(&track->sps_list, data, bytes);
}

int MP4E_set_sps(MP4E_mux_t* mux, int trackIndex, const void* data, int bytes) {
    track_t* track = trackAt(mux, trackIndex);
    if (!track || !data || bytes <= 0)
        return MP4E_STATUS_BAD_ARGUMENTS;
    if (track->info.track_media_kind != e_video)
        std::abort();
    return listAddUnique(&track->sps_list, data, bytes);
}

int MP4E_set_pps(MP4E_mux_t* mux, int trackIndex, const void* data, int bytes) {
    track_t* track = trackAt(mux, trackIndex);
    if (!track || !data || bytes <= 0)
        return MP4E_STATUS_BAD_ARGUMENTS;
    if (track->info.track_media_kind != e_video)
        std::abort();
    return listAddUnique(&track->pps_list, data, bytes);
}

// Fragmented: sends header and data at once. Sequential: a new sample first pushes out the track's
// previous one, then waits itself, so that continuations can still be added to it.
int MP4E_put_sample(MP4E_mux_t* mux, int trackIndex, const void* data, int bytes, uint32_t duration, int kind,
                    uint32_t composition_offset) {
    if (!mux || !data)
        return MP4E_STATUS_BAD_ARGUMENTS;
    track_t* track = trackAt(mux, trackIndex);
    if (!track || bytes < 0 || kind < MP4E_SAMPLE_DEFAULT || kind > MP4E_SAMPLE_CONTINUATION)
        return MP4E_STATUS_BAD_ARGUMENTS;

    // Must come before flushIndex below, which puts this offset into the edit list of the movie
    // box.
    if (kind != MP4E_SAMPLE_CONTINUATION && !track->has_samples) {
        track->has_samples = 1;
        track->first_composition_offset = composition_offset;
    }
    if (mux->fragmentation_flag) {
        const bool firstFragment = mux->fragment_counter == 0;
        // Raised before use, so fragment numbers start at 1.
        ++mux->fragment_counter;
        int status;
        if (firstFragment && (status = flushIndex(mux)) != 0)
            return status;
        // A continuation's picture was timed by its first fragment already;
        // counting its duration again would stretch the timeline.
        const uint32_t sampleDuration = kind == MP4E_SAMPLE_CONTINUATION ? 0 : duration;
        if ((status = writeMoof(mux, trackIndex, track, static_cast<uint32_t>(bytes), sampleDuration, kind,
                                composition_offset)) != 0)
            return status;
        if ((status = writeMdatHeader(mux, static_cast<uint64_t>(bytes) + 8)) != 0)
            return status;
        return emit(mux, data, static_cast<size_t>(bytes));
    }

    // A continuation with no sample before it starts one of its own rather
    // than landing in front of the next sample's bytes.
    if (kind == MP4E_SAMPLE_CONTINUATION && sampleCount(track) == 0)
        kind = MP4E_SAMPLE_DEFAULT;
    if (kind != MP4E_SAMPLE_CONTINUATION) {
        const int status = writePendingData(mux, track);
        if (status)
            return status;
        mp4e_sample_t sample;
        // Size and offset are provisional: writePendingData replaces both when it writes the
        // bytes. They stay as they are for an empty sample, which it skips.
        sample.size = static_cast<uint64_t>(bytes);
        sample.offset = static_cast<uint64_t>(mux->file_offset);
        sample.duration = duration ? duration : track->info.default_sample_duration;
        sample.is_sync = kind == MP4E_SAMPLE_RANDOM_ACCESS ? 1 : 0;
        sample.composition_offset = composition_offset;
        if (!vectorAppend(&track->sample_index, &sample, sizeof(sample)))
            return MP4E_STATUS_NO_MEMORY;
    }
    // A continuation arrives here directly and extends the waiting sample; its duration and
    // composition offset are not used.
    if (!vectorAppend(&track->pending_data, data, bytes))
        return MP4E_STATUS_NO_MEMORY;
    return MP4E_STATUS_OK;
}

// The pointer is invalid afterwards, whatever status comes back.
int MP4E_finish(MP4E_mux_t* mux) {
    if (!mux)
        return MP4E_STATUS_BAD_ARGUMENTS;
    int status = MP4E_STATUS_OK;
    // In fragmented form each sample was emitted when it was put, so nothing is left to write.
    if (!mux->fragmentation_flag)
        status = flushIndex(mux);
    const int tracks = trackCount(mux);
    for (int i = 0; i < tracks; ++i) {
        track_t* track = trackAt(mux, i);
        // The track structures live inside track_list's buffer, so their own buffers must be freed
        // before it.
        vectorFree(&track->sample_index);
        vectorFree(&track->pending_data);
        vectorFree(&track->sps_list);
        vectorFree(&track->pps_list);
    }
    vectorFree(&mux->track_list);
    std::free(mux);
    return status;
}
