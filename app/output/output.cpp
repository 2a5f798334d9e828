#include "output/output.h"

#include "output/msCommunicator.h"
#include "output/ptzQueue.h"
#include "main/application.h"

Output::Output() : communicator(std::make_shared<MsCommunicator>(name)) {}

Output::~Output() {
    Stop();
    // A running tracker's frame thread reports into members declared after
    // it, which go first: stop it while they still exist.
    {
        std::lock_guard lock(mutex);
        stopTracker();
    }
    releaseRetiredTrackers();
}

std::string Output::lookupAddress(const std::string& mdnsName) {
    const auto scanner = Application::instance().getNetworkScanner();
    return scanner ? scanner->getIp(mdnsName) : std::string();
}
