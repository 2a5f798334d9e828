#pragma once

#include "runtime/msProcessSettings.h"
#include "runtime/result.h"

#include <chrono>
#include <string>

// How a media file becomes a recording of the media server: a recording-push
// alias is registered on its API, then the packaged ffmpeg pushes the file
// into it over RTSP without re-encoding. Tools run from an argument vector,
// never through a shell.
namespace ClipPush {

// A non-negative 31-bit number from the system's random source, in decimal;
// fails when the source does.
Result<std::string> randomNumber();

// The "/api/alias/add_recording_push" body for recording `recording` through
// `alias`, written to `mipPath`; `filePath` is the silence body's leading
// "recording_file_path" member (left out when empty).
std::string registrationBody(const std::string& filePath, const std::string& recording, const std::string& alias,
                             const std::string& mipPath);

// Registers the alias on the API of `server` with its credentials (Basic
// authorization); fails unless the answer is HTTP status 200.
Result<void> registerAlias(const MediaServerSettings& server, const std::string& body);

// The tools run within a time limit; one that passes it, or that runs when
// a web API server stops, is ended with its process group, so that no stalled
// push holds its HTTP thread, the clip's name or the server's shutdown.
constexpr std::chrono::minutes kPushTimeLimit{15};
constexpr std::chrono::seconds kToolTimeLimit{60};
// Between these, running tools are ended and no new one starts.
void beginStop();
void endStop();

// Pushes `input` into the alias on the RTSP port of `server`; `audioOnly`
// leaves the video out. Succeeds when the tool ended with status 0 within
// `limit`.
Result<void> push(const MediaServerSettings& server, const std::string& input, bool audioOnly, const std::string& alias,
                  std::chrono::milliseconds limit = kPushTimeLimit);

// Five seconds of silent AAC audio into the Matroska file `output`.
Result<void> generateSilence(const std::string& sampleRate, const std::string& channels, const std::string& output,
                             std::chrono::milliseconds limit = kToolTimeLimit);

} // namespace ClipPush
