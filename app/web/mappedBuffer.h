#pragma once

#include "runtime/result.h"

#include <cstddef>

// A growing byte buffer in memory mapped for it alone: given back to the
// system the moment it is freed, where the allocator would keep a large
// freed block for the process's life. For bodies of many MiB that pass
// through (the camera proxy's answers).
class MappedBuffer {
public:
    MappedBuffer() = default;
    ~MappedBuffer();
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;

    // Fails (the buffer unchanged) when no memory could be had.
    Result<void> append(const char* bytes, std::size_t count);
    const char* data() const { return base ? base : ""; }
    std::size_t size() const { return used; }

private:
    char* base = nullptr;
    std::size_t used = 0;
    std::size_t capacity = 0;
};
