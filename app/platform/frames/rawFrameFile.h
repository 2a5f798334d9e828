#pragma once

#include "frames/frameSource.h"

#include <string>

// Raw YUV 4:2:0 frames one after another, as ffmpeg writes them
// ("-f rawvideo -pix_fmt yuv420p"), of the stream's size; played in a loop.
// The file must hold a whole number of frames of that size.
class RawFrameFile : public FrameSource {
public:
    explicit RawFrameFile(std::string path) : path(std::move(path)) {}
    ~RawFrameFile() override;

    bool open(uint32_t width, uint32_t height, uint32_t framerate, std::string& error) override;
    bool render(uint64_t index, uint8_t* yuv, std::string& error) override;

    uint64_t frameCount() const { return frames; }

private:
    std::string path;
    int fd = -1;
    size_t frameBytes = 0;
    uint64_t frames = 0;
};
