/*
 * Reads and rewrites a text file of "name=value" lines. load reads the whole file and has parse
 * turn it into a map, from which find picks a key; set works on the lines of the text instead, so
 * that comments, empty lines and the order survive a change. Readers take no lock and rely on set
 * putting a finished file in place by rename; the lock only keeps writers apart. Apart from the
 * folder, nothing is kept between calls, so each load sees the file as it is then.
 */
#include "cameraParameterFile.h"

#include "configurableFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string systemError(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}

bool readAll(const std::string& path, std::string& text, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = systemError("cannot open " + path, errno);
        return false;
    }
    text.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The reason is built before close, which may overwrite errno.
            error = systemError("cannot read " + path, errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// An empty line is kept, but a final line break adds none: "a\n\nb\n" gives "a", "", "b". set can
// therefore write each line back with one "\n" and leave the others unchanged.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A line without "=" passes too, because find then gives npos, which is not 0; both callers check
// for that themselves.
bool isParameterLine(const std::string& line) {
    return !line.empty() && line[0] != '#' && line.find('=') != 0;
}

bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // write may take only part of the data, so the loop goes on from the first byte not yet
        // written.
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Holds an exclusive lock on "<path>.lock" for as long as it lives.
class WriterLock {
public:
    explicit WriterLock(const std::string& path) {
        // A separate file is locked because set replaces the parameter file itself: a lock on that
        // would stay with the old file, and the next writer would lock the new one without
        // waiting. Closing the descriptor releases the lock; the lock file stays.
        fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~WriterLock() {
        if (fd >= 0)
            ::close(fd);
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

} // namespace

namespace CameraParameterFile {

namespace {
ConfigurableFolder& folder() {
    static ConfigurableFolder instance{kDefaultRoot, kRootVariable};
    return instance;
}
} // namespace

std::string root() {
    return folder().get();
}

void setRoot(const std::string& path) {
    folder().set(path);
}

std::string filePath() {
    return root() + kFileName;
}

std::string storedName(const std::string& name) {
    return name.rfind("root.", 0) == 0 ? name.substr(5) : name;
}

bool load(const std::string& path, std::map<std::string, std::string>& values, std::string& error) {
    std::string text;
    if (!readAll(path, text, error))
        return false;
    parse(text, values);
    return true;
}

void parse(const std::string& text, std::map<std::string, std::string>& values) {
    values.clear();
    for (const std::string& line : splitLines(text)) {
        if (!isParameterLine(line))
            continue;
        // Only the first "=" separates: "a=b=c" is the parameter "a" with the value "b=c". When a
        // name occurs twice, the later line wins.
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        if (!value.empty() && value.back() == '\r')
            value.pop_back();
        values[line.substr(0, equals)] = value;
    }
}

// With the group "kestrova", both "LogLevel" and "root.kestrova.LogLevel" lead to
// "kestrova.LogLevel": the first through the group, the second as the plain stored name, after
// "kestrova.kestrova.LogLevel" was not found.
std::string find(const std::map<std::string, std::string>& values, const std::string& group, const std::string& name) {
    const std::string stored = storedName(name);
    if (stored.empty())
        return "";
    if (!group.empty() && values.count(group + "." + stored))
        return group + "." + stored;
    if (values.count(stored))
        return stored;
    return "";
}

bool set(const std::string& path, const std::string& name, const std::string& value, std::string& error) {
    if (value.find_first_of("\r\n") != std::string::npos) {
        error = "a parameter value cannot hold a line break";
        return false;
    }
    const std::string stored = storedName(name);
    // Taken before the file is read and held until the return, so that no other writer's change
    // falls between this read and the rename and gets lost.
    WriterLock lock(path);
    if (!lock.held()) {
        error = systemError("cannot lock " + path, errno);
        return false;
    }
    std::string text;
    if (!readAll(path, text, error))
        return false;
    std::vector<std::string> lines = splitLines(text);
    bool found = false;
    for (std::string& line : lines) {
        // The size check rejects a line without "=" that equals the name, which the comparison
        // alone would accept. The loop does not stop at the first match, so repeated lines of one
        // name all get the new value.
        if (isParameterLine(line) && line.compare(0, line.find('='), stored) == 0 && line.find('=') == stored.size()) {
            line = stored + "=" + value;
            found = true;
        }
    }
    if (!found) {
        error = "unknown parameter: " + name;
        return false;
    }
    std::string updated;
    for (const std::string& line : lines)
        updated += line + "\n";

    std::string temporary = path + ".XXXXXX";
    // Made in the same folder, since rename cannot cross file systems. mkostemp writes the name it
    // chose into `temporary`, which rename and unlink use below.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = systemError("cannot create a file beside " + path, errno);
        return false;
    }
    // The data is flushed to disk before the rename, so that a crash does not leave the new name
    // on an incomplete file.
    bool written = writeAll(fd, updated) && ::fsync(fd) == 0;
    // close stands first so that it runs even when writing failed.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = systemError("cannot replace " + path, errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace CameraParameterFile
