#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Text helpers of the media server. All are pure functions, safe on any
// thread, except randomString and randomBytes, which share the process's
// rand() sequence (loop thread only).

// Splits like repeated getline: "" gives no piece, a trailing delimiter gives
// no empty last piece, adjacent delimiters give empty pieces. maxParts > 0
// keeps only the first maxParts pieces and drops the rest of the text.
std::vector<std::string> splitByChar(const std::string& text, char delimiter, int maxParts = 0);

// Pieces between non-overlapping occurrences of the delimiter; the last piece
// is the rest (empty when the text ends with the delimiter); "" gives one
// empty piece. An empty delimiter gives the whole text as the only piece.
std::vector<std::string> splitByString(const std::string& text, const std::string& delimiter);

std::string joinStrings(const std::vector<std::string>& pieces, char separator);

// Prepends fill until the text is at least width characters long.
void padLeft(std::string& text, size_t width, char fill);

// The text between single quotes, safe as one word for a POSIX shell.
std::string shellQuote(const std::string& text);

// Every occurrence of c replaced by replacement ("" deletes it).
std::string replaceChar(const std::string& text, char c, const std::string& replacement);

// Left to right, non-overlapping; the inserted text is never searched again.
// An empty from returns the text unchanged.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to);

// In place (isspace); return the text.
std::string& trimLeft(std::string& text);
std::string& trimRight(std::string& text);
std::string& trim(std::string& text);

// In place: ASCII capitals to small letters; returns the text.
std::string& toLower(std::string& text);

// Non-overlapping occurrences, left to right; 0 for an empty needle.
unsigned countOccurrences(const std::string& text, const std::string& needle);

// From the 62 characters 0-9, A-Z, a-z, drawn with rand().
std::string randomString(int length);
// Bytes drawn with rand().
std::string randomBytes(int count);

// Every byte printable ASCII, CR or LF; true for "".
bool isPrintableText(const std::string& text);

// The text cut to maxLength characters plus "..." (maxLength 0: no cut);
// "[binary]" when the result is not printable text.
std::string toLogText(const std::string& text, unsigned maxLength = 0);
// How much of a peer's input one log line shows.
constexpr unsigned maxLoggedPeerInput = 256;

// Whether the text holds a CR or LF (which would start a line of its own in
// a header it is put into).
bool hasLineBreak(const std::string& text);

// Whether jsonEscape puts a backslash before "/". Both forms read back the
// same; the switcher's notifications carry paths as they are.
enum class JsonSlash { Escaped, Kept };

// Escapes text for use between the double quotes of a JSON string. Control
// bytes without a short escape become \u00XX, so the result is always valid
// JSON; bytes from 0x20 up are copied unchanged.
std::string jsonEscape(const std::string& text, JsonSlash slash = JsonSlash::Escaped);

// Header-style lookup: finds key (lower case, usually with its colon) in a
// lower-cased copy of text, and returns what follows it up to the first
// character of delimiters (or the end), trimmed. fromLowerCase takes the
// value from the lower-cased copy. "" when the key is absent.
std::string extractValue(const std::string& text, const std::string& key, const std::string& delimiters,
                         bool fromLowerCase = false);

// Number extraction with the semantics of operator>> on a string stream:
// leading white space skipped, trailing characters ignored, a sign accepted
// also for unsigned. Gives 0 and sets *ok false when nothing could be read
// (no number, or out of the type's range).
template <typename T> T fromString(const std::string& text, bool* ok = nullptr);
template <> int fromString<int>(const std::string& text, bool* ok);
template <> unsigned fromString<unsigned>(const std::string& text, bool* ok);
template <> double fromString<double>(const std::string& text, bool* ok);

// The value receives the number only when parsing succeeds.
bool parseInt(const std::string& text, int& value);
bool parseUnsigned(const std::string& text, unsigned& value);
bool parseDouble(const std::string& text, double& value);
