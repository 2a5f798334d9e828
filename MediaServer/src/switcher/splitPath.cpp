/*
 * Splits a path by string search alone, without touching the file system.
 */
#include "switcher/splitPath.h"

void splitPath(const std::string& path, std::string& folder, std::string& name, std::string& extension) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        name = path;
    } else {
        folder = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
    // Searched in name, not path, so "a.b/clip" yields no extension.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        extension = name.substr(dot);
        name.erase(dot);
    }
}
