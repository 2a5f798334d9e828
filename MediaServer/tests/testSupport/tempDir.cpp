/*
 * Gives a test a uniquely named directory, places files in it, and removes it with its contents on
 * destruction. readWholeFile() is independent of that and takes any path.
 */
#include "testSupport/tempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

TempDir::TempDir(const std::string& prefix) {
    std::string base = std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/" + prefix + "_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    dir = buffer.data();
}

TempDir::~TempDir() {
    // The error_code overload reports failures without throwing from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string TempDir::file(const std::string& name) const {
    return dir + "/" + name;
}

std::string TempDir::writeFile(const std::string& name, const std::string& contents) const {
    std::string path = file(name);
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // The stream closes on return, so the caller finds the contents already flushed.
    return path;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    // A file that cannot be opened gives the same empty result as an empty one.
    if (!stream)
        return {};
    // The file buffer throws on a failed read (e.g. ESRCH from the /proc
    // file of a process that has just ended).
    try {
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}
