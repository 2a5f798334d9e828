#include "packageFolder.h"

#include "configurableFolder.h"

namespace {

ConfigurableFolder& folder() {
    static ConfigurableFolder instance{PackageFolder::kDefaultRoot, PackageFolder::kRootVariable};
    return instance;
}

} // namespace

namespace PackageFolder {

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
