// A stream-add request body from outside: its options are read and the
// transport it names is made (not connected), and the URL as it would be
// logged never keeps the user-info of its authority.
#include "communication/clientConnectionBase.h"
#include "communication/connectionLive.h"
#include "http/apiJson.h"
#include "http/streamRoutes.h"
#include "tcp/streamTransport.h"
#include "utils/url.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    rapidjson::Document document;
    if (!parseApiJsonObject(text, document))
        return 0;

    std::string rtspUrl;
    getJsonString(document, "rtsp_url", rtspUrl);
    const StreamProtocolOptions options = readStreamProtocolOptions(document);
    readUserId(document);

    const Url url(rtspUrl);
    std::string error;
    auto transport = makeStreamTransport(url, options.protocol, options.proxyAddress, options.proxyPort, error);
    if (transport ? !error.empty() || transport->getPort() < 1 || transport->getPort() > 65535 : error.empty())
        abort();

    // What a log line shows of the URL has no '@' left in its authority.
    const std::string logged = urlWithoutUserInfo(rtspUrl);
    const size_t scheme = logged.find("://");
    const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = logged.find_first_of("/?#", authority);
    const std::string host = logged.substr(authority, end == std::string::npos ? std::string::npos : end - authority);
    if (host.find('@') != std::string::npos || logged.size() > rtspUrl.size())
        abort();
    return 0;
}
