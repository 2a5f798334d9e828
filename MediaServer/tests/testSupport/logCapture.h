#pragma once

#include "testSupport/tempDir.h"

#include <string>

// Copies the server's log lines (from debug level up) into a file of a
// temporary folder for the lifetime of the object, so tests can read what
// was logged. Restores the console-only output and the previous level.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    TempDir dir;
    std::string path;
    int previousLevel;
};
