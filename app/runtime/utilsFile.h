#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// File helpers of the application. None of them throws: an unreadable file
// reads as empty, a failed write returns false.
namespace Utils {

struct FileEntry {
    std::string path; // relative to the listed folder
    uint8_t type = 0; // DT_DIR, DT_REG or DT_LNK
};

// The file's text without its final newline; "" when it cannot be read.
std::string readFile(const std::string& path);
// Whole file, bytes as they are; false (and `content` untouched) when it cannot be read.
bool readBinaryFileToString(const std::string& path, std::string& content);

// Replacing writes go to a new file in the same folder that is then renamed
// over the path, so a failed write leaves the old file as it was. The new
// file's data is flushed to the disk before the rename and the folder after
// it, so a replacement that returned true survives a power cut; a flush that
// fails returns false and leaves the old file at the path (or none, when
// there was none; on a file system without hard links a failed flush of the
// folder leaves the new file). Appending
// writes at the end of the file (created when missing, never replaced or
// removed). A symbolic link at the path is not followed.
bool writeFile(const std::string& path, const std::string& content, bool append = false, mode_t mode = 0644);
// Binary copy, written as writeFile writes; keeps the source's permission bits.
bool copyFile(const std::string& source, const std::string& destination);
// Removes what replacements of the file that a crash or a power cut stopped
// left beside it (each replacement does so first): its new files whose
// writer is gone, and, when no replacement of it is under way, second names
// of its old file. Nothing else is touched.
void removeReplacementLeftovers(const std::string& path);

// Size of a regular file; -1 otherwise.
int64_t getFileSize(const std::string& path);
bool isDirectory(const std::string& path);

// Creates the folder (and with `recursive` every missing parent) with exactly
// `mode`, whatever the process's umask; an existing folder is fine.
bool makeDirectories(const std::string& path, mode_t mode, bool recursive);

std::vector<FileEntry> listFilesRecursive(const std::string& folder);

} // namespace Utils
