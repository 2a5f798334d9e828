#include "output/output.h"

Output::Output() = default;

Output::~Output() = default;

void Output::setAddressLookup(AddressLookup lookup) {
    std::lock_guard lock(mutex);
    addressLookup = std::move(lookup);
}

std::string Output::lookupAddress(const std::string& mdnsName) const {
    return addressLookup ? addressLookup(mdnsName) : std::string();
}
