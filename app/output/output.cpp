#include "output/output.h"

#include "output/msCommunicator.h"
#include "output/ptzQueue.h"

Output::Output(const MediaServerSettings& server, std::shared_ptr<EventSink> events, AddressLookup lookup)
    : server(server), events(std::move(events)), lookup(std::move(lookup)),
      communicator(std::make_shared<MsCommunicator>(name, server)) {}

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

std::string Output::lookupAddress(const std::string& mdnsName) const {
    return lookup ? lookup(mdnsName) : std::string();
}
