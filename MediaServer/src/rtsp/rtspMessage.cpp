/*
 * Cuts RTSP messages off the front of a receive buffer and reads their start line and headers on
 * demand. Parsing keeps the head twice, once as received and once in lower case; the header lookup
 * searches the lower-case copy and cuts the value out of the other at the same position. The typed
 * getters for methods, ranges and transports build on that lookup. They describe the current
 * message only after a parse that returned true.
 */
#include "rtsp/rtspMessage.h"

#include "utils/logger.h"
#include "utils/stringUtils.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

// The position in this table is the value of the RtspMethod enumerator, and both conversions cast
// between the two. Table, enum and methodCount have to change together.
const char* const methodNames[] = {"OPTIONS", "DESCRIBE", "ANNOUNCE",      "SETUP",        "PLAY",
                                   "RECORD",  "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER"};
constexpr int methodCount = 9;

// strtol-like: leading white space, optional sign, digits up to the first
// non-digit. false without digits or outside the int range.
bool toContentLength(const std::string& text, long long& value) {
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    size_t digitsStart = pos;
    long long result = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        result = result * 10 + (text[pos] - '0');
        // Checked after each digit, so the sum cannot overflow however long the text is. INT_MAX +
        // 1 passes here because it is valid with a minus sign; the last line refuses it without
        // one.
        if (result > static_cast<long long>(INT_MAX) + 1)
            return false;
        ++pos;
    }
    if (pos == digitsStart)
        return false;
    value = negative ? -result : result;
    return value >= INT_MIN && value <= INT_MAX;
}

// One bound of an npt range in microseconds. Text that is no number
// ("now", "") is 0; a number that cannot be a time is 0 and invalid.
uint64_t nptBound(std::string text, bool& valid) {
    trim(text);
    // std::from_chars accepts no leading '+', so it is removed first.
    if (!text.empty() && text[0] == '+')
        text.erase(0, 1);
    double seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    (void)end;
    if (error == std::errc::invalid_argument)
        return 0;
    // 2^64 microseconds; the largest double below it converts safely.
    constexpr double limit = 18446744073709551616.0;
    // Converting a double outside the range of uint64_t is undefined, so every such value is
    // stopped before the cast. The finite check is needed because from_chars also reads "inf" and
    // "nan". A good value such as "2.5" becomes 2500000.
    if (error != std::errc() || !std::isfinite(seconds) || seconds < 0 || seconds * 1e6 >= limit) {
        valid = false;
        return 0;
    }
    return static_cast<uint64_t>(seconds * 1e6);
}

} // namespace

RtspMethod rtspMethodFromString(const std::string& name) {
    for (int i = 0; i < methodCount; ++i) {
        if (name == methodNames[i])
            return static_cast<RtspMethod>(i);
    }
    return RtspMethodUnknown;
}

std::string rtspMethodToString(RtspMethod method) {
    int index = static_cast<int>(method);
    return index >= 0 && index < methodCount ? methodNames[index] : "UNKNOWN";
}

std::string formatFixed(double value, int decimals) {
    decimals = std::clamp(decimals, 0, 20);
    // The first call only measures. The text then gets one byte more for the terminating zero that
    // snprintf writes, and that byte is cut off again at the end.
    int length = snprintf(nullptr, 0, "%.*f", decimals, value);
    if (length <= 0)
        return "";
    std::string text(static_cast<size_t>(length) + 1, '\0');
    snprintf(text.data(), text.size(), "%.*f", decimals, value);
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string NptRange::toString() const {
    // The bounds are rounded to milliseconds: a start of 1234567 prints as "1.235-". An end of 0
    // leaves the range open after the dash.
    std::string text = start == 0 ? "0.000-" : formatFixed(static_cast<double>(start) / 1000000.0, 3) + "-";
    if (end != 0)
        text += formatFixed(static_cast<double>(end) / 1000000.0, 3);
    return text;
}

bool RtspMessage::parse(std::string& buffer) {
    size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    size_t headSize = headEnd + 4;
    // Head and lowerHead are replaced before the body is known to be complete. When the body is
    // still short the buffer stays whole, and the next call reads the same head again.
    head.assign(buffer, 0, headSize);
    lowerHead = head;
    toLower(lowerHead);

    std::string lengthText = getHeader("content-length");
    if (lengthText.empty()) {
        buffer.erase(0, headSize);
        return true;
    }
    long long length = 0;
    // A negative length is as unusable as no number: the head goes, the
    // bytes after it stay for the next message.
    if (!toContentLength(lengthText, length) || length < 0) {
        LOG_ERROR("RtspMessage: invalid content length conversion.");
        buffer.erase(0, headSize);
        return true;
    }
    auto bodySize = static_cast<size_t>(length);
    // Subtracting from the buffer size, which is at least headSize here, avoids adding a length
    // that the peer chose.
    if (buffer.size() - headSize < bodySize)
        return false;
    body.assign(buffer, headSize, bodySize);
    buffer.erase(0, headSize + bodySize);
    return true;
}

std::string RtspMessage::startLine() const {
    size_t end = head.find_first_of("\r\n");
    return end == std::string::npos ? head : head.substr(0, end);
}

unsigned RtspMessage::getStatusCode() const {
    unsigned code = 500;
    auto words = splitByChar(startLine(), ' ', 2);
    unsigned parsed = 0;
    // A status code is three digits; anything else is no status.
    if (words.size() == 2 && parseUnsigned(words[1], parsed) && parsed >= 100 && parsed <= 999)
        code = parsed;
    return code;
}

RtspMethod RtspMessage::getMethod() const {
    std::string line = startLine();
    size_t space = line.find(' ');
    if (space == std::string::npos)
        return RtspMethodUnknown;
    return rtspMethodFromString(line.substr(0, space));
}

std::string RtspMessage::getUrl() const {
    auto words = splitByChar(startLine(), ' ', 2);
    return words.size() < 2 ? "" : words[1];
}

std::string RtspMessage::getHeader(const std::string& lowerName) const {
    if (lowerName.empty())
        return "";
    // Header names are matched at the start of a line and followed by the
    // colon, so that a URL or another header's value that happens to hold
    // the name is never taken for the header.
    bool nameHasColon = lowerName.back() == ':';
    // The needle begins with a line break, so the start line can never match. After the name only
    // blanks and a colon may follow, which keeps "content" from matching "content-length:".
    std::string needle = "\r\n" + lowerName;
    for (size_t pos = lowerHead.find(needle); pos != std::string::npos; pos = lowerHead.find(needle, pos + 2)) {
        size_t valueStart = pos + needle.size();
        if (!nameHasColon) {
            while (valueStart < lowerHead.size() && (lowerHead[valueStart] == ' ' || lowerHead[valueStart] == '\t'))
                ++valueStart;
            if (valueStart >= lowerHead.size() || lowerHead[valueStart] != ':')
                continue;
            ++valueStart;
        }
        size_t valueEnd = lowerHead.find("\r\n", valueStart);
        if (valueEnd == std::string::npos)
            return "";
        // The positions were found in lowerHead but cut from head, so the value keeps its case.
        // This needs both copies to have the same length.
        std::string value = head.substr(valueStart, valueEnd - valueStart);
        return trim(value);
    }
    return "";
}

void RtspMessage::getPublicMethods(std::vector<bool>& methods) const {
    methods.assign(methodCount, false);
    for (auto& name : splitByChar(getHeader("public"), ',')) {
        RtspMethod method = rtspMethodFromString(trim(name));
        if (method != RtspMethodUnknown)
            methods[static_cast<size_t>(method)] = true;
    }
}

// "npt=1.5-3" gives {1500000, 3000000}. The flag starts as true and either bound can clear it; a
// missing header or missing bound leaves it true.
NptRange RtspMessage::getRange(bool* valid) const {
    bool ok = true;
    NptRange range;
    std::string value = getHeader("range");
    toLower(value);
    std::string npt = extractValue(value, "npt=", ";, \r", true);
    auto bounds = splitByChar(npt, '-', 2);
    if (!bounds.empty())
        range.start = nptBound(bounds[0], ok);
    if (bounds.size() == 2)
        range.end = nptBound(bounds[1], ok);
    if (valid)
        *valid = ok;
    return range;
}

std::string RtspMessage::getInterleavedTransport() const {
    const std::string header = getHeader("transport");
    size_t start = 0;
    bool quoted = false;
    // The loop runs one step past the end, so the last offer is closed like one that ends with a
    // comma. "RTP/AVP;unicast, RTP/AVP/TCP;interleaved=0-1" skips the first offer and returns
    // "RTP/AVP/TCP;interleaved=0-1".
    for (size_t pos = 0; pos <= header.size(); ++pos) {
        if (pos < header.size()) {
            if (header[pos] == '"')
                quoted = !quoted;
            if (quoted || header[pos] != ',')
                continue;
        }
        std::string spec = header.substr(start, pos - start);
        start = pos + 1;
        trim(spec);
        // transport-protocol/profile/lower-transport, before the parameters
        std::string protocol = spec.substr(0, spec.find(';'));
        trim(protocol);
        toLower(protocol);
        if (protocol == "rtp/avp/tcp")
            return spec;
    }
    return "";
}
