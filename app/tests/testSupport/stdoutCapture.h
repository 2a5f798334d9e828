#pragma once

#include <cstddef>
#include <string>

// Sends this process's standard output into a temporary file while the
// object lives, so a test can read what the code under test printed.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything printed since the capture began.
    std::string text();

private:
    int savedFd = -1;
    int fileFd = -1;
};

// How often `needle` stands in `text`, overlaps counted (log lines in what a
// capture read).
std::size_t occurrences(const std::string& text, const std::string& needle);
