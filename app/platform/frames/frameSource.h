#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Where the stand-in frame service takes its pictures from: something that
// renders frame number n of a channel as YUV 4:2:0.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Called once with the stream's size and rate; false with `error` set
    // when the source cannot deliver them.
    virtual bool open(uint32_t width, uint32_t height, uint32_t framerate, std::string& error) = 0;
    // Writes frame `index` (width * height * 3 / 2 bytes) into `yuv`; false
    // with `error` set when it cannot.
    virtual bool render(uint64_t index, uint8_t* yuv, std::string& error) = 0;
};

// Bytes of one YUV 4:2:0 frame, 0 when the size is not a positive even one
// or the product does not fit.
size_t yuv420FrameBytes(uint32_t width, uint32_t height);

// How a channel chooses its source on a machine without a camera, first
// match wins:
// 1. a source a test set for the channel (frames/frameChannels.h);
// 2. the environment variable KESTROVA_CAMERA_FRAMES: "scene:<name>" (a
//    generated scene, see SyntheticScene::named) or "file:<path>" or a plain
//    path (raw frames, see RawFrameFile);
// 3. the raw file "camera/channel<N>.yuv" in the package folder;
// 4. the generated scene "sweep".
namespace FrameSourceChoice {

inline constexpr const char* kVariable = "KESTROVA_CAMERA_FRAMES";

// The source named by a text as the environment variable takes it; null with
// `error` set for an unknown scene or an empty text.
std::unique_ptr<FrameSource> fromText(const std::string& text, std::string& error);
std::unique_ptr<FrameSource> forChannel(uint32_t channel, std::string& error);

} // namespace FrameSourceChoice
