#pragma once

#include <string>

// Where a path leads on disk: the deepest part that exists is resolved
// through its links (realpath), the components after it, which do not exist
// yet, are appended with ".." taken lexically. A relative path starts from the
// working folder. Gives "" and an error text when part of the path exists but
// cannot be resolved (a dangling link, no access) or the path does not fit
// PATH_MAX. Components below a file count as not existing (opening fails).
std::string resolvePath(const std::string& path, std::string& error);

// True when path is folder or lies below it; both absolute and normalised
// (no "//", ".", ".." or trailing "/", except folder "/").
bool isPathInside(const std::string& path, const std::string& folder);

// Opens a regular file without following a link in its last component, for
// reading, or for writing (created when absent, truncated only after the
// checks). Folders, pipes, sockets and block devices are refused (character
// devices such as /dev/null pass), and for writing also a file with a second
// hard link, whose other name may be anywhere. Gives the descriptor
// (close-on-exec), or -1 and an error text.
int openRegularFile(const std::string& path, bool forWriting, std::string& error);
