#pragma once

#include <cstdint>
#include <map>
#include <string>

// Client side of HTTP Basic (RFC 7617) and Digest (RFC 2617 / RFC 7616, MD5)
// authorization: keeps the credentials, reads the server's challenge and
// builds the "Authorization:" line of each request. Loop thread only.
class HttpAuthorization {
public:
    static constexpr uint32_t SchemeNone = 0;
    static constexpr uint32_t SchemeBasic = 1;
    static constexpr uint32_t SchemeDigest = 2;

    uint32_t scheme = SchemeNone;
    std::string user;
    std::string password;
    // Parameters of the last challenge, keys as the server wrote them,
    // values unquoted.
    std::map<std::string, std::string> parameters;
    // The line built last, with its CR LF.
    std::string header;

    // Takes a "WWW-Authenticate" value (without the header name). A Basic
    // or Digest challenge sets the scheme and replaces all parameters; any
    // other scheme leaves the record unchanged.
    void parseChallenge(const std::string& value);

    // The whole "Authorization: ...\r\n" line for a request, or "" when
    // there are no credentials, when they hold a control character or '"'
    // (never put on the wire), or when the challenge cannot be answered.
    // Digest lines are built anew for each request: the nonce count goes up
    // by one per request on the same nonce and starts at 1 with a new one.
    std::string getHeader(const std::string& method, const std::string& uri);

    // base64 of user ":" password.
    std::string basicToken() const;

    // Uses a fixed client nonce instead of a random one ("" goes back to
    // random); for reproducible digests in tests.
    void setCnonce(const std::string& cnonce) { fixedCnonce = cnonce; }

private:
    // Case-insensitive look-ups (parameter names are).
    std::string parameter(const std::string& name) const;
    bool hasParameter(const std::string& name) const;
    std::string buildDigest(const std::string& method, const std::string& uri);

    std::string fixedCnonce;
    std::string countedNonce;
    uint32_t nonceCount = 0;
};
