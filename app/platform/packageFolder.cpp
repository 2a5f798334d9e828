/*
 * Keeps the package root in one ConfigurableFolder, so a root set through setRoot applies to each
 * later root and path call.
 */
#include "packageFolder.h"

#include "configurableFolder.h"

namespace PackageFolder {

namespace {
// Made at the first call, so it does not depend on the order of static initialization.
ConfigurableFolder& folder() {
    static ConfigurableFolder instance{kDefaultRoot, kRootVariable};
    return instance;
}
} // namespace

std::string root() {
    return folder().get();
}

void setRoot(const std::string& path) {
    folder().set(path);
}

std::string path(const std::string& relative) {
    return root() + relative;
}

} // namespace PackageFolder
