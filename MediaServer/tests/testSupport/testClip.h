#pragma once

#include "testSupport/childProcess.h"

#include <string>

// Writes an MP4 clip as cameras and the main application's uploads have
// them: H.264 320x240 at 25 frames a second, a key frame every second, no
// B-frames, and mono 48 kHz AAC carrying a sine tone of `toneHz`.
ProcessResult makeTestClip(const std::string& path, int seconds, int toneHz);
