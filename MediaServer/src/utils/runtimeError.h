#pragma once

#include <stdexcept>
#include <string>

// The media server's exception: carries the throwing source file and line so
// that the component that turns it into an event can log where it came from.
class RuntimeError : public std::runtime_error {
public:
    RuntimeError(const std::string& message, const std::string& file, int line)
        : std::runtime_error(message), file(file), line(line) {}

    const std::string file;
    const int line;

    // Part of the path after the last '/', or the whole path.
    std::string fileName() const {
        auto pos = file.rfind('/');
        return pos == std::string::npos ? file : file.substr(pos + 1);
    }
};

#define THROW_RUNTIME_ERROR(msg) throw RuntimeError((msg), __FILE__, __LINE__)
