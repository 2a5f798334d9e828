#include "utils/httpAuthorization.h"

#include <cstdlib>
#include <string>

// The input is a challenge; optional lines after it give the user and the
// password. Whatever the input, a built line is one header line ending in
// CR LF.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    HttpAuthorization auth;
    auth.user = "user";
    auth.password = "password";
    size_t first = text.find('\n');
    if (first != std::string::npos) {
        std::string rest = text.substr(first + 1);
        text.resize(first);
        size_t second = rest.find('\n');
        auth.user = rest.substr(0, second);
        if (second != std::string::npos)
            auth.password = rest.substr(second + 1);
    }
    auth.setCnonce(size % 2 ? "0a4f113b" : "");
    auth.parseChallenge(text);
    for (int i = 0; i < 2; ++i) {
        std::string line = auth.getHeader("DESCRIBE", "rtsp://h/x");
        if (line.empty())
            continue;
        if (line.rfind("Authorization: ", 0) != 0 || line.size() < 17 || line.compare(line.size() - 2, 2, "\r\n") != 0)
            abort();
        if (line.find_first_of("\r\n") != line.size() - 2)
            abort();
    }
    auth.basicToken();
    return 0;
}
