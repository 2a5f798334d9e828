#pragma once

#include <cstdint>
#include <string>
#include <vector>

// RTSP request methods; the numbers are also the request kinds of the RTSP
// client and the handshake states of the server connection.
enum RtspMethod : int {
    RtspMethodOptions = 0,
    RtspMethodDescribe = 1,
    RtspMethodAnnounce = 2,
    RtspMethodSetup = 3,
    RtspMethodPlay = 4,
    RtspMethodRecord = 5,
    RtspMethodTeardown = 6,
    RtspMethodGetParameter = 7,
    RtspMethodSetParameter = 8,
    RtspMethodUnknown = 9,
};

// Exact, case-sensitive; anything else is RtspMethodUnknown.
RtspMethod rtspMethodFromString(const std::string& name);
// "UNKNOWN" for values outside 0..8.
std::string rtspMethodToString(RtspMethod method);

// A normal-play-time range in microseconds; 0 means the bound is not given.
struct NptRange {
    NptRange() = default;
    NptRange(uint64_t start, uint64_t end) : start(start), end(end) {}

    bool isSet() const { return start != 0 || end != 0; }
    // The text after "npt=": "0.000-", "1.500-", "0.001-3.000".
    std::string toString() const;

    uint64_t start = 0;
    uint64_t end = 0;
};

// value in fixed-point notation with exactly `decimals` digits after the
// point (negative counts as 0, more than 20 as 20), correctly rounded from
// the double, never in exponent form.
std::string formatFixed(double value, int decimals);

// Takes RTSP text messages (requests or replies) off the front of a receive
// buffer that may also carry interleaved '$' frames, and answers questions
// about the last one read. One per connection, reused for every message.
class RtspMessage {
public:
    // Reads one message from the front of the buffer and removes its bytes.
    // true: a message was read, or its head was consumed because its
    // Content-Length is not a valid length (logged). false: the message is
    // not complete yet and the buffer is unchanged. The caller bounds how
    // much it buffers while waiting.
    bool parse(std::string& buffer);

    // Start line and headers, ending in "\r\n\r\n".
    const std::string& getHead() const { return head; }
    // Body of the last message that had a Content-Length.
    const std::string& getBody() const { return body; }

    // Status code of a reply (100..999); 500 when there is none.
    unsigned getStatusCode() const;
    // Method of a request; RtspMethodUnknown when there is none.
    RtspMethod getMethod() const;
    // Request URL of a request; "" when there is none.
    std::string getUrl() const;
    // Value of the first header line of that name (lower case, without the
    // colon), trimmed, in the case in which it arrived; "" when absent.
    std::string getHeader(const std::string& lowerName) const;
    // Nine entries, one per method 0..8: true when the Public header names it.
    void getPublicMethods(std::vector<bool>& methods) const;
    // The Range header's npt range; {0, 0} without one. A bound that is a
    // number but negative, not finite or beyond 2^64 microseconds counts as
    // 0 and sets *valid false, so that the caller can refuse the request.
    NptRange getRange(bool* valid = nullptr) const;
    // The first transport of the Transport header that carries RTP over the
    // RTSP connection itself ("RTP/AVP/TCP", any case), trimmed; "" when the
    // header offers none. A client may offer several, separated by commas,
    // in its order of preference; a comma inside quotes separates nothing.
    std::string getInterleavedTransport() const;

private:
    std::string startLine() const;

    std::string head;
    std::string lowerHead;
    std::string body;
};
