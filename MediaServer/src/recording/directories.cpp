/*
 * Tests for a folder with stat and creates nested folders from the outermost inwards, because
 * mkdir makes one level per call.
 */
#include "recording/directories.h"

#include <sys/stat.h>

#include <vector>

bool isDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void makeDirectories(const std::string& folder, mode_t mode) {
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= folder.size()) {
        const size_t slash = folder.find('/', start);
        if (slash == std::string::npos) {
            if (start < folder.size())
                components.push_back(folder.substr(start));
            break;
        }
        components.push_back(folder.substr(start, slash - start));
        start = slash + 1;
    }
    // Without the marker every component is created. For "/data/%%/a/b" nothing is made for /data,
    // the marker is left out of the path, and /data/a/ and then /data/a/b/ are created.
    bool active = folder.find("/%%/") == std::string::npos;
    std::string built;
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string& component = components[i];
        // An empty first component is a leading slash and makes the path absolute; later ones come
        // from doubled slashes.
        if (component.empty()) {
            if (i == 0)
                built += "/";
            continue;
        }
        if (component == "%%") {
            active = true;
            continue;
        }
        built += component + "/";
        if (active && component != "." && component != "..")
            mkdir(built.c_str(), mode);
    }
}
