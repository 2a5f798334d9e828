#include "output/output.h"

#include "runtime/application.h"

Output::Output() = default;

Output::~Output() = default;

std::string Output::lookupAddress(const std::string& mdnsName) {
    const auto scanner = Application::instance().getNetworkScanner();
    return scanner ? scanner->getIp(mdnsName) : std::string();
}
