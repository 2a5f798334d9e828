#include "zeroconf/zeroconf.h"

#include <cstdlib>
#include <string>
#include <vector>

// Parsing of mDNS responses as they arrive from the network.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Zeroconf::Answer> answers;
    bool parsed = Zeroconf::parseAnswer(reinterpret_cast<const char*>(data), size, answers);
    if (!parsed && !answers.empty())
        abort();
    for (const auto& answer : answers) {
        if (answer.name.size() > 255 || answer.address.size() > 45)
            abort();
    }
    return 0;
}
