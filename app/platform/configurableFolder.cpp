/*
 * Settles a folder path on first use, from the environment or a default, and keeps it under a
 * mutex until set changes it.
 */
#include "configurableFolder.h"

#include <cstdlib>
#include <unistd.h>

namespace {

// In the working directory "/srv/app", "data" becomes "/srv/app/data/"; an empty path stays empty.
std::string absoluteWithSlash(std::string path) {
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

std::string ConfigurableFolder::get() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!isChosen) {
        const char* fromEnvironment = std::getenv(environmentVariable);
        chosen = absoluteWithSlash(fromEnvironment && *fromEnvironment ? fromEnvironment : defaultPath);
        isChosen = true;
    }
    return chosen;
}

void ConfigurableFolder::set(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty path only clears the choice; the next get reads the environment again.
    isChosen = !path.empty();
    chosen = absoluteWithSlash(path);
}
