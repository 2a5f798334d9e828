#pragma once

#include "frames/frameSource.h"

#include <string>
#include <vector>

// A generated picture: a flat background with solid boxes that move along
// paths and lighting flashes that brighten a region for a while. Time is the
// frame number divided by the frame rate, so a scene renders the same frames
// however fast they are asked for. Positions and sizes are fractions (0 to 1)
// of the frame.
class SyntheticScene : public FrameSource {
public:
    struct Waypoint {
        double seconds = 0.0;
        double centreX = 0.0;
        double centreY = 0.0;
    };
    // A box that moves in straight lines between its waypoints (held before
    // the first and after the last one; the path repeats every
    // `loopSeconds` when that is positive).
    struct Shape {
        double width = 0.1;
        double height = 0.1;
        uint8_t luma = 230;
        std::vector<Waypoint> path;
        double loopSeconds = 0.0;
    };
    // A region `lumaDelta` brighter from `startSeconds` until before
    // `endSeconds`; with `blinkFrames` it flickers: lit for that many frames,
    // dark for as many.
    struct Flash {
        double x1 = 0.0;
        double y1 = 0.0;
        double x2 = 0.0;
        double y2 = 0.0;
        double startSeconds = 0.0;
        double endSeconds = 0.0;
        int lumaDelta = 80;
        uint32_t blinkFrames = 0;
    };

    uint8_t background = 60;
    std::vector<Shape> shapes;
    std::vector<Flash> flashes;

    // "sweep": one box crossing the frame left to right and back at
    // mid-height, 24 s a round; "still": nothing moves. Null for other names.
    static std::unique_ptr<SyntheticScene> named(const std::string& name);

    // Where a shape is at a time: its centre in fractions.
    static Waypoint positionAt(const Shape& shape, double seconds);

    bool open(uint32_t width, uint32_t height, uint32_t framerate, std::string& error) override;
    bool render(uint64_t index, uint8_t* yuv, std::string& error) override;

private:
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t framerate = 0;
};
