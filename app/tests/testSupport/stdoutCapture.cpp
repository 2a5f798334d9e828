/*
 * Points the standard output descriptor at an unlinked temporary file and puts the old one back at
 * the end, so stdio output and direct writes to the descriptor are both caught. stdout is flushed
 * before each switch and each read, since text still in its buffer would otherwise be missed or
 * land on the wrong side.
 */
#include "testSupport/stdoutCapture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/kestrova_stdout_XXXXXX";
    fileFd = ::mkstemp(name);
    if (fileFd < 0)
        return;
    ::unlink(name);
    savedFd = ::dup(STDOUT_FILENO);
    ::dup2(fileFd, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    if (savedFd >= 0) {
        ::dup2(savedFd, STDOUT_FILENO);
        ::close(savedFd);
    }
    if (fileFd >= 0)
        ::close(fileFd);
}

std::string StdoutCapture::text() {
    std::fflush(stdout);
    std::string result;
    char buffer[4096];
    for (off_t offset = 0;;) {
        // Standard output shares this file's offset, so reading with pread() leaves the place of
        // the next write alone.
        const ssize_t got = ::pread(fileFd, buffer, sizeof(buffer), offset);
        if (got <= 0)
            break;
        result.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
    return result;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // Moving on by one character counts overlaps: "aa" stands twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}
