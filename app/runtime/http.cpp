/*
 * Runs HTTP transfers over libcurl, one easy handle per call, on two paths. get(), post() and
 * check() end in requestLogged(), which keeps recent answers that carried an ETag and asks the
 * server whether they still hold; forward() passes on a given method, headers and body without
 * that store and can bound or stream the answer. Both set their options first, then perform() runs
 * the transfer, records the outcome and frees handle and header list, so neither may be used
 * afterwards. Threads share the store under cacheMutex, which is not held during a transfer.
 */
#include "runtime/http.h"

#include "runtime/logger.h"
#include "runtime/secretRedaction.h"
#include "runtime/utilsString.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <map>
#include <mutex>

// Callers can compare a response's curlCode with the header's constant; the build stops if it ever
// differs from libcurl's value.
static_assert(Http::kTransferNotStarted == CURLE_FAILED_INIT);

namespace Http {

namespace {

// Guards both `cache` and `nextStoreOrder`.
std::mutex cacheMutex;
// Keyed by the trimmed URL with its credentials still in it, so that answers fetched as different
// users stay apart.
std::map<std::string, CacheEntry> cache;
// Decides which entry is oldest. The store time counts whole seconds, so two entries stored in the
// same second would tie.
uint64_t nextStoreOrder = 0;

constexpr std::size_t cacheLimit = 5;
constexpr std::size_t loggedBodyLength = 1000;

// The caller holds cacheMutex, which is not recursive. Entries go in the order they were stored,
// not last used: with limit 5 and store orders 3 to 8, the entry with 3 is erased. The linear scan
// is cheap at this size.
void trimCacheLocked(std::size_t limit) {
    if (limit == 0) {
        cache.clear();
        return;
    }
    while (cache.size() > limit) {
        auto oldest = cache.begin();
        for (auto it = cache.begin(); it != cache.end(); ++it)
            if (it->second.storeOrder < oldest->second.storeOrder)
                oldest = it;
        cache.erase(oldest);
    }
}

// libcurl hands over one header line at a time, not terminated, so its length must be used. The
// line keeps its line ending, which parseHeaderLine() cuts off. Returning any other count than the
// one given would abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(data, size * count);
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Adds every certificate of the PEM text to the connection's trust store;
// broken ones are logged and skipped.
CURLcode loadCertificates(CURL*, void* sslContext, void* pemText) {
    // `pemText` is the string set as CURLOPT_SSL_CTX_DATA, so it must live until the transfer
    // ends. The store belongs to the SSL context and is not freed here.
    const std::string& pem = *static_cast<const std::string*>(pemText);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    static const std::string endMarker = "-----END CERTIFICATE-----";
    std::size_t position = 0;
    // Each piece runs from the end of the previous certificate through the next end marker. Line
    // breaks or text before the begin line do no harm, since the PEM reader skips them; text after
    // the last marker is not looked at.
    for (std::size_t end = pem.find(endMarker); end != std::string::npos; end = pem.find(endMarker, position)) {
        const std::size_t pieceEnd = end + endMarker.size();
        BIO* bio = BIO_new_mem_buf(pem.data() + position, static_cast<int>(pieceEnd - position));
        X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        if (!certificate)
            Logger::log("PEM_read_bio_X509 failed.", Logger::Error);
        if (!certificate || X509_STORE_add_cert(store, certificate) != 1)
            Logger::log("Error adding certificate.", Logger::Error);
        // The store takes a reference of its own when it adds a certificate, so this one is
        // released either way. Both free functions accept null.
        X509_free(certificate);
        BIO_free(bio);
        position = pieceEnd;
    }
    return CURLE_OK;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns "%41" into 4 * 16 + 1 = 65, "A". A '%' without two hex digits after it is kept as it
// stands, and '+' does not become a space.
std::string percentDecode(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            result += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Where a URL's authority ends, in free text or a whole URL.
std::size_t authorityEnd(const std::string& text, std::size_t from, const char* stops) {
    const std::size_t end = text.find_first_of(stops, from);
    return end == std::string::npos ? text.size() : end;
}

// The bytes HTTP allows inside an entity tag: no space, control character or '"' (0x22). As the
// tag is later put between quotes in a request header, this also keeps line breaks out of that
// header.
bool isEtagByte(unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80;
}

// What onBoundedBody() works on during one transfer. A `limit` of 0 means no bound; `exceeded`
// tells a stop at the bound from a sink that refused data.
struct BoundedBody {
    std::string* body;
    std::size_t limit;
    bool exceeded = false;
    // Takes the body instead of `body` when set.
    const std::function<bool(const char*, std::size_t)>* sink = nullptr;
    std::size_t taken = 0;
};

size_t onBoundedBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BoundedBody*>(user);
    const std::size_t bytes = size * count;
    // A chunk that would cross the bound is refused whole: with limit 1000 and 900 taken, 200 more
    // bytes stop the transfer, while 100 still fit. Returning 0 makes libcurl end with a write
    // error, which perform() replaces with the size error.
    if (sink->limit != 0 && sink->taken + bytes > sink->limit) {
        sink->exceeded = true;
        return 0;
    }
    sink->taken += bytes;
    // The pointer may be set while the function it points to is empty, as forward() does without a
    // body sink; the body is then collected. A sink that returns false ends the transfer.
    if (sink->sink && *sink->sink)
        return (*sink->sink)(data, bytes) ? bytes : 0;
    sink->body->append(data, bytes);
    return bytes;
}

// `name` must be in lower case, since just the line's own name is lowered.
bool hasHeader(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines) {
        std::string lineName, value;
        if (parseHeaderLine(line, lineName, value) && Utils::toLower(lineName) == name)
            return true;
    }
    return false;
}

// Any value but 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which perform()
// logs at debug level.
int onProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

void storeInCache(const std::string& key, const std::string& etag, const Response& response) {
    std::lock_guard lock(cacheMutex);
    CacheEntry& entry = cache[key];
    entry.etag = etag;
    // A new shared object replaces the old one rather than changing it, so a request that is
    // revalidating the old answer can still return it.
    entry.response = std::make_shared<const Response>(response);
    entry.storeTime = static_cast<uint32_t>(std::time(nullptr));
    entry.storeOrder = nextStoreOrder++;
    // Trimmed under the same lock. The entry just stored has the highest order, so it is not the
    // one dropped.
    trimCacheLocked(cacheLimit);
}

} // namespace

// `stop` is read through its address while the transfer runs, so it must outlive it. libcurl calls
// the progress function only with NOPROGRESS off.
void endWhenSet(CURL* handle, const std::atomic<bool>& stop) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
}

void init() {
    curl_global_init(CURL_GLOBAL_ALL);
}

void cleanup() {
    curl_global_cleanup();
}

UrlCredentials separateCredentials(const std::string& url) {
    UrlCredentials result;
    result.url = url;
    const std::size_t slashes = url.find("://");
    if (slashes == std::string::npos || !SecretRedaction::schemeBefore(url, slashes))
        return result;
    const std::size_t authority = slashes + 3;
    const std::size_t end = authorityEnd(url, authority, "/?#");
    // The last '@' before the path, query or fragment counts, so an unescaped '@' in a password
    // stays part of it and one in the path is ignored.
    const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < authority || at >= end)
        return result;
    const std::string userInfo = url.substr(authority, at - authority);
    const std::size_t colon = userInfo.find(':');
    result.present = true;
    result.user = percentDecode(userInfo.substr(0, colon));
    if (colon != std::string::npos)
        result.password = percentDecode(userInfo.substr(colon + 1));
    result.url = url.substr(0, authority) + url.substr(at + 1);
    return result;
}

// Splits at the first colon, so a value may hold more of them. On false, as for a status line
// without a colon, the outputs are left untouched.
bool parseHeaderLine(const std::string& line, std::string& name, std::string& value) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    name = line.substr(0, colon);
    const std::size_t carriageReturn = line.find('\r', colon + 1);
    value = carriageReturn == std::string::npos ? line.substr(colon + 1)
                                                : line.substr(colon + 1, carriageReturn - colon - 1);
    Utils::trim(name);
    Utils::trim(value);
    return true;
}

bool etagFromHeaders(const std::vector<std::string>& headers, std::string& etag) {
    // Headers of redirects and authentication challenges come first; only the
    // final response's count.
    std::size_t first = 0;
    // Each response starts with its status line. After a 302 and then a 200, `first` ends up
    // behind the 200's line, so an ETag of the redirect is not taken.
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (headers[i].rfind("HTTP/", 0) == 0)
            first = i + 1;
    bool found = false;
    for (std::size_t i = first; i < headers.size(); ++i) {
        std::string name, value;
        if (!parseHeaderLine(headers[i], name, value) || Utils::toLower(name) != "etag")
            continue;
        // The weak mark is dropped: W/"abc" yields abc. If-None-Match compares weakly, so the tag
        // still matches when it is sent back without the mark.
        std::size_t start = value.rfind("W/", 0) == 0 ? 2 : 0;
        if (start >= value.size() || value[start] != '"')
            continue;
        ++start;
        const std::size_t close = value.find('"', start);
        if (close == std::string::npos || close == start)
            continue;
        std::string tag = value.substr(start, close - start);
        bool valid = true;
        for (char c : tag)
            valid = valid && isEtagByte(static_cast<unsigned char>(c));
        if (!valid)
            continue;
        // The loop goes on, so the last valid ETag wins. `etag` is not changed when there is none.
        etag = std::move(tag);
        found = true;
    }
    return found;
}

std::string redactSecrets(const std::string& text) {
    return SecretRedaction::redact(text);
}

// A limit of 0 empties the cache. Requests that are revalidating an entry hold its response
// themselves and are not affected.
void trimCache(std::size_t limit) {
    std::lock_guard lock(cacheMutex);
    trimCacheLocked(limit);
}

// Also returns an empty string when libcurl fails, which the caller cannot tell from the result
// for empty text.
std::string urlEscape(const std::string& text) {
    CURL* handle = curl_easy_init();
    if (!handle)
        return {};
    std::string result;
    if (char* escaped = curl_easy_escape(handle, text.data(), static_cast<int>(text.size()))) {
        result = escaped;
        curl_free(escaped);
    }
    curl_easy_cleanup(handle);
    return result;
}

// What every transfer of this client sets: http and https only (also on
// redirects), redirects followed, header lines collected, a whole-transfer
// timeout that a name's look-up keeps too, and the URL's credentials handed
// over apart from the URL.
static void setTransferOptions(CURL* handle, const UrlCredentials& target, long timeoutSeconds,
                               std::vector<std::string>* headerLines) {
    // libcurl copies option strings such as the URL, user and password, but `headerLines` is kept
    // as a pointer and must live until the transfer ends.
    curl_easy_setopt(handle, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, headerLines);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeoutSeconds);
    // Without this libcurl may use signals for its timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A transfer whose time runs out (or that is stopped) while its name is
    // looked up leaves the resolver thread to end on its own; libcurl would
    // otherwise wait for it, as long as the name servers take.
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    // libcurl picks the method from the server's challenge, so a request with credentials may
    // bring the headers of a 401 before those of the final answer.
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    if (target.present) {
        curl_easy_setopt(handle, CURLOPT_USERNAME, target.user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, target.password.c_str());
    }
}

// Whether a transfer that ended with `code` sent any of its request. The
// request goes out only after the connection is made (libcurl's
// "pretransfer" time, never 0 once reached); the codes of the connection's
// own failures say so on their own.
static bool requestWentOut(CURL* handle, int32_t code) {
    switch (code) {
    case CURLE_OK:
        return true;
    case CURLE_FAILED_INIT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return false;
    default:
        break;
    }
    // Other codes, such as a timeout, can come before or after the connection was made, so the
    // time decides.
    curl_off_t pretransfer = 0;
    // Unknown: taken as sent, the side that never claims a request was lost.
    if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK)
        return true;
    return pretransfer > 0;
}

// Runs the transfer and ends the handle and the header list: the status on
// success, a warning with libcurl's reason otherwise (`exceeded`: the body
// sink stopped the transfer at its bound).
static void perform(CURL* handle, curl_slist* headerList, const OptionsCallback& options, Response& response,
                    const bool* exceeded = nullptr, Logger::LogLevel failureLevel = Logger::Warning) {
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    // Runs after all other options are set, so the callback can override them, the header list and
    // error buffer included.
    if (options)
        options(handle);

    response.curlCode = curl_easy_perform(handle);
    // libcurl does not copy the list, so it can be freed only once the transfer is over.
    curl_slist_free_all(headerList);
    response.requestSent = requestWentOut(handle, response.curlCode);
    // A stop at the bound in onBoundedBody() now reads the same as one by
    // CURLOPT_MAXFILESIZE_LARGE.
    if (exceeded && *exceeded)
        response.curlCode = CURLE_FILESIZE_EXCEEDED;
    if (response.curlCode != CURLE_OK) {
        // Ended by its owner's stop (endWhenSet): no fault of the peer.
        Logger::log("Curl error: " + std::to_string(response.curlCode) + " - " +
                        curl_easy_strerror(static_cast<CURLcode>(response.curlCode)) + ", " +
                        redactSecrets(errorBuffer),
                    response.curlCode == CURLE_ABORTED_BY_CALLBACK ? Logger::Debug : failureLevel);
    } else {
        long status = 500;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int32_t>(status);
    }
    curl_easy_cleanup(handle);
}

static std::unique_ptr<Response> requestLogged(const std::string& url, const std::string& body,
                                               const std::string& contentType, const std::string& caCerts,
                                               long timeoutSeconds, const OptionsCallback& options,
                                               Logger::LogLevel failureLevel) {
    auto response = std::make_unique<Response>();
    CURL* handle = curl_easy_init();
    if (!handle)
        return response;

    // The key keeps the credentials, while `target` holds the URL that is really requested,
    // without them.
    std::string key = url;
    Utils::trim(key);
    const UrlCredentials target = separateCredentials(key);

    setTransferOptions(handle, target, timeoutSeconds, &response->headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    // An empty body leaves the request a GET, which is how get() and check() come through here.
    if (!body.empty()) {
        // libcurl does not copy this data: `body` must stay unchanged until perform() returns.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (!caCerts.empty()) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        // Called once libcurl has set up the SSL context, so these certificates are added to the
        // ones it trusts already.
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, loadCertificates);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &caCerts);
    }

    curl_slist* headerList = curl_slist_append(nullptr, "User-Agent: Orvelle");
    if (!body.empty())
        headerList = curl_slist_append(headerList, ("Content-Type: " + contentType).c_str());
    // The entry asked about answers a 304, even when other requests replace or drop it meanwhile.
    std::shared_ptr<const Response> revalidated;
    {
        // Held for the look-up alone, so that a slow server does not block other requests.
        std::lock_guard lock(cacheMutex);
        auto cached = cache.find(key);
        if (cached != cache.end()) {
            // The tag is stored without its quotes, so they are put back here.
            headerList = curl_slist_append(headerList, ("If-None-Match: \"" + cached->second.etag + "\"").c_str());
            revalidated = cached->second.response;
        }
    }
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response->body);
    perform(handle, headerList, options, *response, nullptr, failureLevel);
    if (response->curlCode != CURLE_OK)
        return response;

    // The caller gets the stored answer whole, status 200 and old headers included, and does not
    // see the 304. The entry's place in the store order stays as it was.
    if (response->status == 304 && revalidated) {
        *response = *revalidated;
        return response;
    }
    // Only a full representation may answer a later 304.
    std::string etag;
    if (response->status == 200 && etagFromHeaders(response->headers, etag))
        storeInCache(key, etag, *response);
    return response;
}

std::unique_ptr<Response> request(const std::string& url, const std::string& body, const std::string& contentType,
                                  const std::string& caCerts, long timeoutSeconds, const OptionsCallback& options) {
    return requestLogged(url, body, contentType, caCerts, timeoutSeconds, options, Logger::Warning);
}

std::unique_ptr<Response> check(const std::string& url, long timeoutSeconds, Logger::LogLevel failureLevel,
                                const OptionsCallback& options) {
    // Redacting is skipped when the line would not be shown.
    if (Logger::getLevel() > Logger::Debug)
        Logger::log("Http GET: " + redactSecrets(url), Logger::Trace);
    return requestLogged(url, "", "", "", timeoutSeconds, options, failureLevel);
}

std::unique_ptr<Response> get(const std::string& url, const std::string& caCerts, long timeoutSeconds,
                              const OptionsCallback& options) {
    if (Logger::getLevel() > Logger::Debug)
        Logger::log("Http GET: " + redactSecrets(url), Logger::Trace);
    return request(url, "", "", caCerts, timeoutSeconds, options);
}

std::unique_ptr<Response> post(const std::string& url, const std::string& body, const std::string& contentType,
                               const std::string& caCerts, long timeoutSeconds, const OptionsCallback& options) {
    if (Logger::getLevel() > Logger::Debug) {
        // Redacted before it is cut: a secret cut in two might no longer be recognised.
        std::string shown = redactSecrets(body);
        if (shown.size() > loggedBodyLength)
            shown = shown.substr(0, loggedBodyLength) + "...";
        Logger::log("Http POST: " + redactSecrets(url) + "\n" + shown, Logger::Trace);
    }
    return request(url, body, contentType, caCerts, timeoutSeconds, options);
}

std::unique_ptr<Response> forward(const ForwardRequest& forwarded, const OptionsCallback& options) {
    auto response = std::make_unique<Response>();
    CURL* handle = curl_easy_init();
    if (!handle)
        return response;
    std::string url = forwarded.url;
    Utils::trim(url);
    const UrlCredentials target = separateCredentials(url);

    setTransferOptions(handle, target, forwarded.timeoutSeconds, &response->headers);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // libcurl holds the address of this local until perform() has cleaned up the handle.
    BoundedBody sink{&response->body, forwarded.maxBodyBytes};
    sink.sink = &forwarded.bodySink;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBoundedBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    // A HEAD answer announces a length it does not carry.
    if (forwarded.maxBodyBytes != 0 && forwarded.method != "HEAD")
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(forwarded.maxBodyBytes));

    // Everything but GET and HEAD sends a body, even an empty one. The comparison is
    // case-sensitive.
    const bool withBody = forwarded.method != "GET" && forwarded.method != "HEAD";
    if (forwarded.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
        // Not copied by libcurl, so `forwarded` must outlive the transfer. Setting it makes the
        // request a POST; another method then replaces just the word in the request line.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, forwarded.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(forwarded.body.size()));
        if (forwarded.method != "POST")
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, forwarded.method.c_str());
    }

    curl_slist* headerList = nullptr;
    for (const std::string& line : forwarded.headers)
        headerList = curl_slist_append(headerList, line.c_str());
    // libcurl's own additions would change the request: a form type the
    // client did not send, and a wait for "100 Continue".
    if (withBody && !hasHeader(forwarded.headers, "content-type"))
        headerList = curl_slist_append(headerList, "Content-Type:");
    // A name with nothing after the colon tells libcurl to leave that header out.
    headerList = curl_slist_append(headerList, "Expect:");
    perform(handle, headerList, options, *response, &sink.exceeded);
    if (response->curlCode != CURLE_OK) {
        // A part of an answer is no answer.
        response->headers.clear();
        // What a body sink has already taken cannot be called back, so its owner must look at
        // curlCode before trusting the data.
        response->body.clear();
    }
    return response;
}

} // namespace Http
