#include "output/output.h"

#include "output/msCommunicator.h"
#include "runtime/application.h"

Output::Output() : communicator(std::make_shared<MsCommunicator>(name)) {}

Output::~Output() = default;

std::string Output::lookupAddress(const std::string& mdnsName) {
    const auto scanner = Application::instance().getNetworkScanner();
    return scanner ? scanner->getIp(mdnsName) : std::string();
}
