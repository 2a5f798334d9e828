#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Text helpers of the application. White space is the POSIX set: space, tab,
// newline, vertical tab, form feed, carriage return.
namespace Utils {

// Appends the parts of `text` between `delimiter`s to `parts`, stopping when
// `parts` holds `maximum` entries (0: no limit). A text ending with the
// delimiter gets an empty last part; an empty text appends nothing.
void split(const std::string& text, char delimiter, std::vector<std::string>& parts, std::size_t maximum = 0);
// As split, any character of `delimiters` separating.
void splitAny(const std::string& text, const std::string& delimiters, std::vector<std::string>& parts,
              std::size_t maximum = 0);
std::string join(const std::vector<std::string>& parts, char separator);

std::string& trim(std::string& text);
std::string& trimLeft(std::string& text);
std::string& trimRight(std::string& text);
// Trims `text` in place and returns a copy of the result.
std::string trimmed(std::string& text);

void toLowerInPlace(std::string& text);
std::string toLower(const std::string& text);

// Every non-overlapping occurrence, left to right; an empty search text
// leaves the text as it is.
std::string replaceAll(const std::string& text, const std::string& search, const std::string& replacement);

// Valid UTF-8 without control characters (C0, DEL, C1; NUL among them): a
// name that the application hands on to the media server, URLs, files and
// web clients.
bool isCleanText(const std::string& text);

// JSON string contents: quote, slash and backslash escaped, control bytes as
// their short escapes or \u00XX.
std::string jsonEscape(const std::string& text);

std::string base64Encode(const void* data, std::size_t length);
std::string base64Encode(const std::string& data);

// `count` characters of [0-9A-Za-z] from the system's random source, so the
// text can name or protect something that must not be guessed.
std::string randomString(int count);
// `count` lower-case hexadecimal digits from the same source; "" when it
// fails, so no guessable text is ever handed out.
std::string randomHex(int count);

// /a/b/c.rtp gives "/a/b/", "c" and ".rtp". Without "/" the folder is empty;
// without "." in the name the extension keeps its value.
void splitPathName(const std::string& path, std::string& folder, std::string& name, std::string& extension);

} // namespace Utils
