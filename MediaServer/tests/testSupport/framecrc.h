#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The pts column of ffmpeg's framecrc output (stream, dts, pts, duration,
// size, crc), one entry per frame in the order ffmpeg wrote them.
std::vector<int64_t> framecrcPtsTimes(const std::string& text);
