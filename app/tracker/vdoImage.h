#pragma once

#include <cstddef>
#include <cstdint>

struct CameraFrameStream;
struct CameraFrameBuffer;

// One frame lent by the camera's video service. It lives for one pass of the
// reader's loop and gives its buffer back when destroyed, so its bytes are
// valid only while the frame callback runs.
class VdoImage {
public:
    // Takes over `buffer`; `stream` (not owned) may be null.
    VdoImage(CameraFrameStream* stream, CameraFrameBuffer* buffer, uint32_t width, uint32_t height,
             uint32_t rotation);
    ~VdoImage();
    VdoImage(const VdoImage&) = delete;
    VdoImage& operator=(const VdoImage&) = delete;

    const void* data() const;
    uint32_t width() const { return frameWidth; }
    uint32_t height() const { return frameHeight; }
    uint32_t rotation() const { return frameRotation; }
    // Bytes of the frame; 0 without a frame.
    size_t frameSize() const;
    // Capture time, microseconds on the monotonic clock; 0 without a frame.
    int64_t timestamp() const;
    uint32_t frameType() const;
    bool isKeyFrame() const;
    // The capture time moved onto the system clock; 0 without a frame.
    int64_t systemTimestampUs() const;

private:
    CameraFrameStream* stream;
    CameraFrameBuffer* buffer;
    uint32_t frameWidth;
    uint32_t frameHeight;
    uint32_t frameRotation;
};
