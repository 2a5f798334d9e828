#pragma once

#include "runtime/result.h"

#include <string>

// A configuration file of the output as it lies on the flash ("streams.txt",
// "playlists.txt", "trackers.txt"). A power cut or a full flash may leave one
// empty, cut short or unreadable: such a file is reported, never taken for
// an empty configuration and never replaced but by an operator's set.
namespace ConfigurationFile {

// The file's text without its final newline: "" when there is no file,
// otherwise one JSON document (what it configures is the readers' to
// check). Fails with a sentence that names the file when it cannot be read
// or holds no JSON (also when it is empty).
Result<std::string> read(const std::string& path);

} // namespace ConfigurationFile
