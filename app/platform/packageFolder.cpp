#include "packageFolder.h"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex rootMutex;
std::string configuredRoot;
bool rootChosen = false;

// Absolute (programs started from here are matched by their exact path) and
// ending with "/".
std::string withSlash(std::string path) {
    if (path.empty())
        return path;
    if (path[0] != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd) {
            path = std::string(cwd) + "/" + path;
            ::free(cwd);
        }
    }
    if (path.back() != '/')
        path += '/';
    return path;
}

} // namespace

namespace PackageFolder {

std::string root() {
    std::lock_guard<std::mutex> lock(rootMutex);
    if (!rootChosen) {
        const char* fromEnvironment = std::getenv(kRootVariable);
        configuredRoot = withSlash(fromEnvironment && *fromEnvironment ? fromEnvironment : kDefaultRoot);
        rootChosen = true;
    }
    return configuredRoot;
}

void setRoot(const std::string& path) {
    std::lock_guard<std::mutex> lock(rootMutex);
    rootChosen = !path.empty();
    configuredRoot = withSlash(path);
}

std::string path(const std::string& relative) {
    return root() + relative;
}

} // namespace PackageFolder
