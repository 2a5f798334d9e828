/*
 * Plays a raw file as an endless loop of frames: open checks the size and counts the frames, and
 * render reads one of them by its offset.
 */
#include "frames/rawFrameFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

RawFrameFile::~RawFrameFile() {
    if (fd >= 0)
        close(fd);
}

bool RawFrameFile::open(uint32_t width, uint32_t height, uint32_t, std::string& error) {
    frameBytes = yuv420FrameBytes(width, height);
    if (frameBytes == 0) {
        error = "raw frames need a positive even size, not " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    // The "::" picks the system call, which this method's own name would otherwise hide.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // At 640x480 a frame has 460800 bytes, so a file of 921600 holds 2 frames and one of 1000000
    // is refused.
    if (size == 0 || size % frameBytes != 0) {
        error = path + " does not hold whole " + std::to_string(width) + "x" + std::to_string(height) +
                " YUV 4:2:0 frames (" + std::to_string(size) + " bytes)";
        return false;
    }
    frames = size / frameBytes;
    return true;
}

bool RawFrameFile::render(uint64_t index, uint8_t* yuv, std::string& error) {
    if (fd < 0 || frames == 0) {
        error = "raw frame file not open";
        return false;
    }
    // With 2 frames, index 5 reads frame 1, at offset 460800 for 640x480.
    const uint64_t offset = (index % frames) * frameBytes;
    size_t done = 0;
    while (done < frameBytes) {
        // pread may return less than asked, so the loop goes on from `done`. Zero means the file
        // now ends before this frame does.
        const ssize_t n = pread(fd, yuv + done, frameBytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "cannot read " + path + (n < 0 ? std::string(": ") + std::strerror(errno) : ": file shrank");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
