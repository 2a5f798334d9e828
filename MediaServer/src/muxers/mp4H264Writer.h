#pragma once

#include "muxers/mp4BoxWriter.h"

#include <cstdint>

// Writes H.264 Annex-B byte streams into a video track of the box writer:
// parameter sets go to the sample entry (renumbered so that different sets
// never share an id), slices become samples with 4-byte lengths in place of
// start codes.

constexpr int kH264MaxSps = 32;
constexpr int kH264MaxPps = 256;

// The distinct parameter sets met so far, each re-encoded with id 0; the slot
// number is the id written to the file.
struct h264_sps_id_patcher_t {
    unsigned char* sps_copies[kH264MaxSps];
    unsigned char* pps_copies[kH264MaxPps];
    int sps_sizes[kH264MaxSps];
    int pps_sizes[kH264MaxPps];
    int sps_id_map[kH264MaxSps];
    int pps_id_map[kH264MaxPps];
};

struct h264_writer_t {
    h264_sps_id_patcher_t patcher;
    MP4E_mux_t* mux;
    int track_id;
    int sps_pending;
    int pps_pending;
    int idr_pending;
};

// Adds the video track (90 kHz) and resets the writer.
int mp4_h26x_write_init(h264_writer_t* writer, MP4E_mux_t* mux, int width, int height);
// One or more NAL units with start codes; the slices of the buffer become
// samples of the given duration and composition offset, those of one picture
// a single sample.
int mp4_h26x_write_nal(h264_writer_t* writer, const unsigned char* data, int size, uint32_t duration,
                       uint32_t composition_offset = 0);
void mp4_h26x_write_free(h264_writer_t* writer);
