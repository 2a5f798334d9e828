/*
 * Draws frames from a list of moving boxes and timed flashes. A frame depends only on its index,
 * the size and rate given to open, and the scene's lists, so frames can be rendered in any order
 * or repeated.
 */
#include "frames/syntheticScene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

std::unique_ptr<SyntheticScene> SyntheticScene::named(const std::string& name) {
    auto scene = std::make_unique<SyntheticScene>();
    if (name == "still")
        return scene;
    if (name == "sweep") {
        Shape box;
        box.width = 0.1;
        box.height = 0.15;
        // Ends where it starts, so the repeat after 24 s shows no jump.
        box.path = {{0.0, 0.08, 0.5}, {12.0, 0.92, 0.5}, {24.0, 0.08, 0.5}};
        box.loopSeconds = 24.0;
        scene->shapes.push_back(box);
        return scene;
    }
    return nullptr;
}

// Expects waypoints in ascending time, as it takes the first one not yet passed as the end of the
// segment. A shape without a path stays in the middle.
SyntheticScene::Waypoint SyntheticScene::positionAt(const Shape& shape, double seconds) {
    if (shape.path.empty())
        return {seconds, 0.5, 0.5};
    if (shape.loopSeconds > 0.0)
        seconds = std::fmod(seconds, shape.loopSeconds);
    if (seconds <= shape.path.front().seconds)
        return shape.path.front();
    for (size_t i = 1; i < shape.path.size(); ++i) {
        const Waypoint& a = shape.path[i - 1];
        const Waypoint& b = shape.path[i];
        if (seconds <= b.seconds) {
            const double span = b.seconds - a.seconds;
            // For the sweep at 30 s, the loop leaves 6 s, t is 6 / 12 = 0.5 and the centre is 0.08
            // + 0.84 * 0.5 = 0.5.
            const double t = span > 0.0 ? (seconds - a.seconds) / span : 1.0;
            return {seconds, a.centreX + (b.centreX - a.centreX) * t, a.centreY + (b.centreY - a.centreY) * t};
        }
    }
    return shape.path.back();
}

bool SyntheticScene::open(uint32_t width, uint32_t height, uint32_t framerate, std::string& error) {
    if (yuv420FrameBytes(width, height) == 0 || framerate == 0) {
        error = "scene cannot be rendered at " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    this->width = width;
    this->height = height;
    this->framerate = framerate;
    return true;
}

namespace {

// Pixel bounds [begin, end) of a span of fractions, clamped to the frame.
void span(double from, double to, uint32_t size, uint32_t& begin, uint32_t& end) {
    // Clamping keeps a box that is partly or wholly outside from writing beyond the frame. A span
    // from 0.03 to 0.13 of 640 pixels gives 19 to 83.
    const double lo = std::clamp(std::min(from, to), 0.0, 1.0) * size;
    const double hi = std::clamp(std::max(from, to), 0.0, 1.0) * size;
    begin = static_cast<uint32_t>(std::lround(lo));
    end = static_cast<uint32_t>(std::lround(hi));
}

} // namespace

bool SyntheticScene::render(uint64_t index, uint8_t* yuv, std::string& error) {
    if (width == 0) {
        error = "scene not opened";
        return false;
    }
    const size_t lumaBytes = static_cast<size_t>(width) * height;
    std::memset(yuv, background, lumaBytes);
    // 128 is neutral chroma, so the picture is grey; half the luma size covers both chroma planes.
    std::memset(yuv + lumaBytes, 128, lumaBytes / 2);
    const double seconds = static_cast<double>(index) / framerate;
    uint32_t x0, x1, y0, y1;
    // Later shapes cover earlier ones, and flashes come last so that they brighten boxes as well
    // as background.
    for (const Shape& shape : shapes) {
        const Waypoint at = positionAt(shape, seconds);
        span(at.centreX - shape.width / 2, at.centreX + shape.width / 2, width, x0, x1);
        span(at.centreY - shape.height / 2, at.centreY + shape.height / 2, height, y0, y1);
        for (uint32_t y = y0; y < y1; ++y)
            std::memset(yuv + static_cast<size_t>(y) * width + x0, shape.luma, x1 - x0);
    }
    for (const Flash& flash : flashes) {
        if (seconds < flash.startSeconds || seconds >= flash.endSeconds)
            continue;
        // The blink counts from frame 0, not from the flash's start: with 5, frames 0 to 4 are lit
        // and 5 to 9 dark.
        if (flash.blinkFrames > 0 && (index / flash.blinkFrames) % 2 == 1)
            continue;
        span(flash.x1, flash.x2, width, x0, x1);
        span(flash.y1, flash.y2, height, y0, y1);
        for (uint32_t y = y0; y < y1; ++y) {
            uint8_t* row = yuv + static_cast<size_t>(y) * width;
            // The sum is an int, so it is limited before it is narrowed: 230 + 80 gives 255
            // instead of wrapping to 54.
            for (uint32_t x = x0; x < x1; ++x)
                row[x] = static_cast<uint8_t>(std::clamp(row[x] + flash.lumaDelta, 0, 255));
        }
    }
    return true;
}
