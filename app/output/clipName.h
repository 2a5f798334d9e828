#pragma once

#include <cstddef>
#include <string>

// The name of a stored clip, as the web API, the playlists, the audio
// parameters and the recording notifications take it. It becomes one file
// name in a clips folder (with a suffix such as ".rtp"), so it must be one
// path component; the rest stays open so that any name a user stores can
// also be listed, played, previewed and removed.
namespace ClipName {

// File names may have 255 bytes; the suffix shortens what fits in some file
// systems, which then refuse the write with a clear error.
constexpr std::size_t kMaxBytes = 255;

// The rule in words, for error texts.
constexpr const char* kRule =
    "clip_name must name one file (valid UTF-8 of 1 to 255 bytes without '/', '%' or control characters, not '.' "
    "or '..')";

// Valid UTF-8 of 1 to kMaxBytes bytes without "/", "%" or control characters
// (NUL among them), and not "." or "..".
bool isValid(const std::string& name);

} // namespace ClipName
