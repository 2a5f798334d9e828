#pragma once

#include <cstddef>
#include <string>

// RFC 4648 base64, standard alphabet, the last group padded with '=', no
// line breaks.
std::string base64Encode(const unsigned char* data, size_t length);
std::string base64Encode(const std::string& data);

// Decodes groups of four characters up to the first '=' or the first
// character outside the alphabet; a trailing group of two or three
// characters gives one or two bytes, a single trailing character nothing.
std::string base64Decode(const std::string& text);
