#pragma once

#include <string>
#include <sys/types.h>

// True when the path exists and is a folder.
bool isDirectory(const std::string& path);

// Creates the folders of a recording file's folder, one component at a
// time. With the marker "/%%/" in the folder only the components after it
// are created (the part before must exist). Errors, such as an existing
// folder, are ignored: a folder that could not be made shows up when the
// file is opened.
void makeDirectories(const std::string& folder, mode_t mode);
