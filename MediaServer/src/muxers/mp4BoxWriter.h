#pragma once

#include <cstddef>
#include <cstdint>

// ISO base media file writer for H.264 ('avc1'/'avcC') and AAC ('mp4a'/'esds')
// tracks. Plain structures and functions returning a status: 0 success, -1 bad
// arguments or a refused unit, -2 out of memory, -4 a second decoder specific
// info; any other value comes unchanged from the output callback. Every byte
// goes to the callback in file order: nothing is ever rewritten, so the output
// can be streamed.
//
// Sequential form: file type box, each sample in a media data box of its own,
// the movie box at the end (with 'ctts' and an edit list when samples have
// composition offsets). Fragmented form: file type box, the movie box
// (empty tables, 'mvex') together with the first sample, then one movie
// fragment and media data box per sample. Each fragment states its decode
// time ('tfdt'): Media Source Extensions place fragments by it.

enum track_media_kind_t : int { e_audio = 0, e_video = 1, e_private = 2 };

// Sample kinds of MP4E_put_sample.
enum : int { MP4E_SAMPLE_DEFAULT = 0, MP4E_SAMPLE_RANDOM_ACCESS = 1, MP4E_SAMPLE_CONTINUATION = 2 };

enum : int {
    MP4E_STATUS_OK = 0,
    MP4E_STATUS_BAD_ARGUMENTS = -1,
    MP4E_STATUS_NO_MEMORY = -2,
    MP4E_STATUS_ONLY_ONE_DSI_ALLOWED = -4,
};

// Growable byte array.
struct mp4e_vector_t {
    unsigned char* data;
    int bytes;
    int capacity;
};

struct mp4e_track_info_t {
    int object_type; // 0x21 H.264, 0x40 AAC
    unsigned char language[4];
    int track_media_kind;
    uint32_t timescale;
    uint32_t default_sample_duration;
    union {
        struct {
            int width;
            int height;
        } v;
        struct {
            int channel_count;
        } a;
    } u;
};

struct mp4e_sample_t {
    uint64_t size;
    uint64_t offset;
    uint32_t duration;
    uint32_t is_sync;
    uint32_t composition_offset;
};

struct track_t {
    mp4e_track_info_t info;
    mp4e_vector_t sample_index;
    mp4e_vector_t pending_data;
    mp4e_vector_t sps_list; // audio: the one decoder specific info
    mp4e_vector_t pps_list;
    // Fragmented form: the track's summed durations so far, the decode time
    // of its next fragment.
    uint64_t fragment_decode_time;
    // Fragmented form: the first sample's composition offset, which the edit
    // list skips so that presentation starts at zero like the other tracks.
    uint32_t first_composition_offset;
    int has_samples;
};

using mp4e_sink_callback_t = int (*)(int64_t offset, const void* data, size_t size, void* token);

struct MP4E_mux_t {
    mp4e_vector_t track_list;
    int64_t file_offset;
    mp4e_sink_callback_t sink_callback;
    void* sink_token;
    int sequential_mode_flag;
    int fragmentation_flag;
    int fragment_counter;
};

// Null when the file type box cannot be written or memory runs out.
MP4E_mux_t* MP4E_create_mux(int sequential, int fragmented, void* token, mp4e_sink_callback_t callback);
// Index of the new track, -1 for a null argument, -2 out of memory.
int MP4E_new_track(MP4E_mux_t* mux, const mp4e_track_info_t* info);
// Audio and private tracks only.
int MP4E_set_dsi(MP4E_mux_t* mux, int track, const void* data, int bytes);
// Video tracks only: one parameter set without start code; a repeat is kept once.
int MP4E_set_sps(MP4E_mux_t* mux, int track, const void* data, int bytes);
int MP4E_set_pps(MP4E_mux_t* mux, int track, const void* data, int bytes);
// kind: MP4E_SAMPLE_*; duration in track ticks (0 = the default duration) to
// the next sample in decode order; composition_offset: presentation time minus
// decode time (reordered pictures). Offsets make the track start with an edit
// that skips the first sample's offset.
int MP4E_put_sample(MP4E_mux_t* mux, int track, const void* data, int bytes, uint32_t duration, int kind,
                    uint32_t composition_offset = 0);
// Sequential form: writes what is pending and the movie box. Frees the writer
// in every case.
int MP4E_finish(MP4E_mux_t* mux);
