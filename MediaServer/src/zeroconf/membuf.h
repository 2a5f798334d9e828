#pragma once

#include <streambuf>

// Read-only stream buffer over bytes owned by someone else, so that a
// std::istream can read and seek in a received datagram without a copy.
// Seeking outside the range fails instead of moving.
class Membuf : public std::basic_streambuf<char> {
public:
    Membuf(char* data, int length);

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which = std::ios_base::in) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which = std::ios_base::in) override;
};
