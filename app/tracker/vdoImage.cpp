/*
 * Wraps one buffer of the camera's video service, answers questions about the frame in it and
 * releases it in the destructor. The accessors that need the frame fetch it from the buffer on
 * each call and return 0 or false when there is none.
 */
#include "tracker/vdoImage.h"

#include "frames/cameraFrames.h"
#include "runtime/logger.h"

#include <time.h>

#include <chrono>

VdoImage::VdoImage(CameraFrameStream* stream, CameraFrameBuffer* buffer, uint32_t width, uint32_t height,
                   uint32_t rotation)
    : stream(stream), buffer(buffer), frameWidth(width), frameHeight(height), frameRotation(rotation) {}

VdoImage::~VdoImage() {
    if (!buffer)
        return;
    // A buffer that came with a stream goes back through that stream; one without is released on
    // its own.
    if (stream)
        camera_frame_stream_buffer_unref(stream, buffer);
    else
        camera_frame_buffer_unref(buffer);
}

const void* VdoImage::data() const {
    return camera_frame_buffer_get_data(buffer);
}

size_t VdoImage::frameSize() const {
    const CameraFrame* frame = camera_frame_buffer_get_frame(buffer);
    return frame ? camera_frame_get_size(frame) : 0;
}

int64_t VdoImage::timestamp() const {
    const CameraFrame* frame = camera_frame_buffer_get_frame(buffer);
    return frame ? camera_frame_get_timestamp(frame) : 0;
}

uint32_t VdoImage::frameType() const {
    const CameraFrame* frame = camera_frame_buffer_get_frame(buffer);
    return frame ? camera_frame_get_frame_type(frame) : 0;
}

bool VdoImage::isKeyFrame() const {
    if (!camera_frame_buffer_get_frame(buffer))
        return false;
    // Bit 3 is cleared before the comparison, so types 12 and 13 count as key frames just as 4 and
    // 5 do.
    const uint32_t type = frameType() & ~8u;
    return type == 4 || type == 5;
}

int64_t VdoImage::systemTimestampUs() const {
    const CameraFrame* frame = camera_frame_buffer_get_frame(buffer);
    if (!frame)
        return 0;
    timespec ts{};
    int64_t monotonicUs = 0;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        Logger::log("Get system uptime error", Logger::Error);
        // Without the offset the frame counts as captured now.
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    monotonicUs = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    const int64_t systemUs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        1000;
    // The frame's age is now minus capture on the monotonic clock. Captured at 9950000 and asked
    // at 10000000, it is 50000 microseconds old, and the result lies that far before the system
    // time.
    return systemUs + camera_frame_get_timestamp(frame) - monotonicUs;
}
