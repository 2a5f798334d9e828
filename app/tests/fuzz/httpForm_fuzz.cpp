// Form bodies of the web API as the server turns them into arguments, and
// request paths as it turns them into route names.
#include "web/httpServer.h"
#include "web/requestData.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    RequestData request;
    request.appendBody(body.data(), body.size());
    for (const auto& [key, value] : HttpServer::parseFormData(body)) {
        // A piece never reaches past an "&"; decoding never lengthens it.
        if (key.find('&') != std::string::npos || key.size() + value.size() >= size + 1)
            std::abort();
        request.addArgument(key, value);
    }
    for (const auto& [key, value] : request.getArgs()) {
        if (HttpServer::getArgument(&request, key) != value)
            std::abort();
    }
    (void)HttpServer::getQueryString(&request);
    // A route name is one segment of the path, never more than the path.
    const std::string route = HttpServer::routeName(body);
    if (route.find('/') != std::string::npos || route.size() > body.size())
        std::abort();
    return 0;
}
