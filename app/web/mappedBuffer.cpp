/*
 * Appends into a private anonymous mapping that at least doubles when full, so repeated appends
 * seldom remap.
 */
#include "web/mappedBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

MappedBuffer::~MappedBuffer() {
    if (base)
        ::munmap(base, capacity);
}

Result<void> MappedBuffer::append(const char* bytes, std::size_t count) {
    if (count == 0)
        return {};
    if (count > capacity - used) {
        // This bound keeps the doubling and the page rounding below from overflowing.
        if (count > SIZE_MAX / 4 - used)
            return fail("buffer too large");
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // With capacity 65536, used 60000 and count 100000, 160000 is wanted, which 4096-byte
        // pages round to 163840.
        std::size_t wanted = std::max({std::size_t{64 * 1024}, capacity * 2, used + count});
        wanted = (wanted + page - 1) / page * page;
        void* grown = base ? ::mremap(base, capacity, wanted, MREMAP_MAYMOVE)
                           : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown == MAP_FAILED)
            return fail("no memory");
        base = static_cast<char*>(grown);
        capacity = wanted;
    }
    std::memcpy(base + used, bytes, count);
    used += count;
    return {};
}
