#pragma once

#include "runtime/utilsString.h"

#include <string>

// One member of an output's "streams" setting: a camera on this machine's
// loopback at `port`.
inline std::string streamJson(const std::string& name, int port, const std::string& channel = "av",
                              const std::string& auth = "") {
    return "\"" + Utils::jsonEscape(name) + R"(": {"ip": "127.0.0.1","port": )" + std::to_string(port) +
           R"(,"auth": ")" + auth + R"(","query": "","channel": ")" + channel + "\"}";
}
