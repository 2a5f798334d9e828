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

// Value (0-63) of a character of the alphabet; -1 for any other, '='
// included.
int base64Value(char c);

// Appends the bytes of one group of count (2 to 4) character values: 1, 2
// or 3 bytes. The bits of an incomplete last byte are dropped.
void base64DecodeGroup(const int* values, int count, std::string& out);
