#pragma once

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
