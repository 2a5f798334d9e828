/*
 * Keeps the SD card folder in a single ConfigurableFolder of its own, so moving it leaves the
 * package root where it is.
 */
#include "sdCardFolder.h"

#include "configurableFolder.h"

namespace {

ConfigurableFolder& folder() {
    static ConfigurableFolder instance{SdCardFolder::kDefaultRoot, SdCardFolder::kRootVariable};
    return instance;
}

} // namespace

namespace SdCardFolder {

std::string root() {
    return folder().get();
}

void setRoot(const std::string& path) {
    folder().set(path);
}

// Joins by plain appending, so `relative` should not begin with a slash.
std::string path(const std::string& relative) {
    return root() + relative;
}

} // namespace SdCardFolder
