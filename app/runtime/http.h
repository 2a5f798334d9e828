#pragma once

#include "runtime/logger.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The application's HTTP(S) client on the libcurl easy interface, with a small
// process-wide cache of responses that carried an ETag: a URL in the cache is
// asked for with "If-None-Match", and a 304 reply yields the cached response.
// libcurl's easy handle, as <curl/curl.h> declares it for its users; the
// header itself stays with the code that sets options.
typedef void CURL;

namespace Http {

// libcurl's result code of a transfer that never started (CURLE_FAILED_INIT).
inline constexpr int32_t kTransferNotStarted = 2;

struct Response {
    int32_t curlCode = kTransferNotStarted; // 0 (CURLE_OK) when the transfer succeeded
    int32_t status = 500;                 // stays 500 when the transfer failed
    // Whether the request went out, whole or in part: a server may have
    // taken it even when the transfer then failed (no answer in time). False
    // when no connection was made (refused, unreachable, a connect that timed
    // out, a URL that cannot be used).
    bool requestSent = false;
    std::vector<std::string> headers;     // every header line as received, line ending included
    std::string body;
};

struct CacheEntry {
    std::string etag; // without quotes
    std::shared_ptr<const Response> response;
    uint32_t storeTime = 0;  // seconds since the epoch
    uint64_t storeOrder = 0; // rises with every store
};

// Called with the easy handle after every option of the request is set.
using OptionsCallback = std::function<void(CURL*)>;

// For an OptionsCallback: the transfer ends, with CURLE_ABORTED_BY_CALLBACK,
// within a second of `stop` being set (libcurl asks at least once a second,
// and far more often while it waits for a name's look-up or a connection).
// `stop` outlives the transfer. Such an end is its owner's, no fault: it is
// logged at debug level.
void endWhenSet(CURL* handle, const std::atomic<bool>& stop);

// Once, before any request and before other threads start; cleanup after the last.
void init();
void cleanup();

// GET when `body` is empty, else POST with `contentType`. `caCerts` is PEM
// text with extra CA certificates trusted besides the system's. User and
// password in the URL are handed to libcurl as credentials, not as part of
// the URL, and never logged. Never returns null.
std::unique_ptr<Response> request(const std::string& url, const std::string& body, const std::string& contentType,
                                  const std::string& caCerts, long timeoutSeconds,
                                  const OptionsCallback& options = nullptr);
std::unique_ptr<Response> get(const std::string& url, const std::string& caCerts, long timeoutSeconds,
                              const OptionsCallback& options = nullptr);
// A GET of a peer that may be expected to refuse at times (a server that is
// starting): a failed transfer is logged at `failureLevel`, not as a warning.
std::unique_ptr<Response> check(const std::string& url, long timeoutSeconds, Logger::LogLevel failureLevel,
                                const OptionsCallback& options = nullptr);
std::unique_ptr<Response> post(const std::string& url, const std::string& body, const std::string& contentType,
                               const std::string& caCerts, long timeoutSeconds,
                               const OptionsCallback& options = nullptr);

// A request passed on for another client (the web API's camera proxy): its
// method, header lines and body go out as given, and it neither asks nor
// fills the ETag cache, so that the client's own validators and the
// server's 304 pass through. User and password in the URL become the
// credentials, as for `request`.
struct ForwardRequest {
    std::string method = "GET"; // "HEAD" asks for the header only
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    std::string body;
    long timeoutSeconds = 10;
    // Body bytes taken from the server at most; past it the transfer stops
    // with CURLE_FILESIZE_EXCEEDED. 0: no bound.
    std::size_t maxBodyBytes = 0;
    // When set, takes the answer's body as it arrives instead of
    // Response::body; false ends the transfer.
    std::function<bool(const char* data, std::size_t size)> bodySink;
};
std::unique_ptr<Response> forward(const ForwardRequest& request, const OptionsCallback& options = nullptr);

// Percent-encoding; "" when it fails.
std::string urlEscape(const std::string& text);

// "Name: value\r\n" gives the trimmed name and value; false without ":".
bool parseHeaderLine(const std::string& line, std::string& name, std::string& value);

// Keeps the `limit` most recently stored entries (0: empties the cache).
void trimCache(std::size_t limit);

// --- pieces of the above, also used on their own ---

struct UrlCredentials {
    std::string url; // the URL without its user-info
    bool present = false;
    std::string user; // percent-decoded
    std::string password;
};
// Splits "scheme://user:password@host/..." into the URL without user-info and
// the credentials.
UrlCredentials separateCredentials(const std::string& url);

// The ETag of the last response among the header lines (those after the last
// status line), without quotes and without a weak marker; false when the
// response has none or one that is not a valid entity tag.
bool etagFromHeaders(const std::vector<std::string>& headers, std::string& etag);

// The text with URL user-info and the values of password, token, secret and
// authorization fields (JSON members or query parameters) replaced by "***".
std::string redactSecrets(const std::string& text);

} // namespace Http
