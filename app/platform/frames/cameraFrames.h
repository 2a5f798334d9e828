#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>

// The camera's video frame service as the motion tracker uses it: open a
// stream of uncompressed frames of one camera channel, take frame buffers
// one at a time, give each back. A camera build puts the platform's own
// library behind these calls; this build serves frames from a raw file or
// from generated scenes (see cameraFrameSource.h).

// Settings and stream information: unsigned 32-bit values by key.
struct CameraFrameMap;
struct CameraFrameStream;
struct CameraFrameBuffer;
struct CameraFrame;

// Format value of 8-bit YUV 4:2:0 frames: the width x height luma plane, then
// the two chroma planes of (width / 2) x (height / 2).
inline constexpr uint32_t kCameraFrameFormatYuv420 = 3;

CameraFrameMap* camera_frame_map_new();
void camera_frame_map_set_uint32(CameraFrameMap* map, const gchar* key, uint32_t value);
uint32_t camera_frame_map_get_uint32(const CameraFrameMap* map, const gchar* key, uint32_t defaultValue);
void camera_frame_map_free(CameraFrameMap* map);

// Keys: "format", "channel", "width", "height", "framerate", "rotation".
// Null with `error` set when the channel cannot deliver such frames.
CameraFrameStream* camera_frame_stream_new(const CameraFrameMap* settings, GError** error);
gboolean camera_frame_stream_start(CameraFrameStream* stream, GError** error);
// The stream's information ("rotation", "width", "height", "framerate");
// free it with camera_frame_map_free.
CameraFrameMap* camera_frame_stream_get_info(CameraFrameStream* stream, GError** error);
// Waits until the next frame is there and lends its buffer; null with
// `error` set on failure.
CameraFrameBuffer* camera_frame_stream_get_buffer(CameraFrameStream* stream, GError** error);
// Gives a buffer back to its stream.
void camera_frame_stream_buffer_unref(CameraFrameStream* stream, CameraFrameBuffer* buffer);
// Gives back a buffer whose stream is not at hand.
void camera_frame_buffer_unref(CameraFrameBuffer* buffer);
// Stops and releases the stream; buffers still lent stay valid until given
// back.
void camera_frame_stream_free(CameraFrameStream* stream);

// The bytes of the buffer's frame.
void* camera_frame_buffer_get_data(CameraFrameBuffer* buffer);
// The buffer's frame; null when it holds none.
CameraFrame* camera_frame_buffer_get_frame(CameraFrameBuffer* buffer);
// Bytes of the frame.
size_t camera_frame_get_size(const CameraFrame* frame);
// Capture time, microseconds on the monotonic clock.
int64_t camera_frame_get_timestamp(const CameraFrame* frame);
uint32_t camera_frame_get_frame_type(const CameraFrame* frame);
