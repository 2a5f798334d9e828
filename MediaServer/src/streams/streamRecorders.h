#pragma once

#include "streams/streamResult.h"
#include "recording/mipLevel.h"

#include <cstdint>
#include <string>
#include <vector>

// Makes a recorder of the live stream and attaches it: 400 "Stream not
// found", 409 "Recorder already exists", 400 "Mip levels have to be
// specified", 400 with the reason for values out of range or a path outside
// the recordings prefix; else 200 "OK". Used by the control API and by the
// RTSP server connection for streams pushed to a recording-push alias.
StreamResult addRecording(int triggered, const std::string& streamName, const std::string& recordingName,
                          const std::vector<MipLevel>& mipLevels, int64_t startTime, int64_t prebuffer,
                          int64_t postbuffer);
