// Frame files and frames from outside: a raw frame file of any bytes opened
// at any size, and frames of any length and claimed size through a tracker's
// frame step (size checks, detector, zone choice).
#include "../testSupport/trackerControllerTestAccess.h"
#include "testSupport/cameraFrameTestHooks.h"
#include "frames/rawFrameFile.h"
#include "runtime/logger.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 18;

TrackerController& controller() {
    static TrackerController* instance = [] {
        Logger::setLevel(Logger::None);
        // A channel that cannot open: only the fuzzer feeds the frame step.
        CameraFrameTestHooks::Controls controls;
        controls.openFailure = CameraFrameTestHooks::OpenFailure::New;
        CameraFrameTestHooks::setControls(7, controls);
        std::vector<TrackerController::CameraViewConfiguration> views(3);
        views[0] = {"all", true, 0.0f, 0.0f, 1.0f, 1.0f, "", 0, ""};
        views[1] = {"left", false, 0.0f, 0.0f, 0.5f, 1.0f, "", 0, ""};
        views[2] = {"right", false, 0.5f, 0.0f, 1.0f, 1.0f, "", 0, ""};
        return new TrackerController("fuzz", 7, kWidth, kHeight, 25, 3, {}, views, [](const std::string&, int index) {
            if (index < 0 || index > 2)
                std::abort();
        });
    }();
    return *instance;
}

std::string scratchFile() {
    static const std::string path = [] {
        std::atexit([] { unlink(("/tmp/kestrova_frames_fuzz_" + std::to_string(getpid()) + ".yuv").c_str()); });
        return "/tmp/kestrova_frames_fuzz_" + std::to_string(getpid()) + ".yuv";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    // Sizes to claim: small, odd and even, including the tracker's own.
    const uint32_t width = data[0] % 2 == 0 ? kWidth : data[0] % 40;
    const uint32_t height = data[1] % 2 == 0 ? kHeight : data[1] % 24;
    const size_t frameBytes = 1 + data[2] % 2 * (kWidth * kHeight * 3 / 2 - 1) + data[3] % 16;
    data += 4;
    size -= 4;

    // Frames of exactly the bytes at hand: a read past one's end is caught.
    int64_t timestampUs = 1000000;
    for (size_t offset = 0; offset < size; offset += frameBytes) {
        const size_t n = std::min(frameBytes, size - offset);
        std::vector<uint8_t> frame(data + offset, data + offset + n);
        TrackerControllerTestAccess::frameStep(controller(), frame, width, height, timestampUs);
        timestampUs += 40000 * (1 + data[offset] % 200);
    }

    FILE* file = std::fopen(scratchFile().c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    RawFrameFile raw(scratchFile());
    std::string error;
    if (raw.open(width, height, 25, error)) {
        if (raw.frameCount() == 0 || size % raw.frameCount() != 0)
            std::abort();
        std::vector<uint8_t> frame(size / raw.frameCount());
        for (uint64_t i = 0; i < raw.frameCount() + 1; ++i) {
            if (!raw.render(i, frame.data(), error))
                std::abort();
        }
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
