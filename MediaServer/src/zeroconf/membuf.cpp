/*
 * Lets a std::istream read and seek in memory it does not own, by using that memory directly as
 * the stream's get area.
 */
#include "zeroconf/membuf.h"

Membuf::Membuf(char* data, int length) {
    if (!data || length < 0)
        length = 0;
    setg(data, data, data + length);
}

// The end itself is a valid target: with 10 bytes and position 4, moving by 6 succeeds and by 7
// fails, leaving the position unchanged.
Membuf::pos_type Membuf::seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) {
    const pos_type failed = pos_type(off_type(-1));
    if (!(which & std::ios_base::in))
        return failed;
    off_type size = egptr() - eback();
    off_type base;
    if (direction == std::ios_base::beg)
        base = 0;
    else if (direction == std::ios_base::cur)
        base = gptr() - eback();
    else
        base = size;
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > size - base))
        return failed;
    off_type target = base + offset;
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

Membuf::pos_type Membuf::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}
