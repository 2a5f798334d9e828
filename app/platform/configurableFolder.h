#pragma once

#include <mutex>
#include <string>

// A folder that the camera platform fixes and that runs here may move: set
// explicitly, else named by an environment variable, else the default. The
// path is made absolute (programs started from it are matched by their exact
// path) and always ends with "/".
class ConfigurableFolder {
public:
    ConfigurableFolder(const char* defaultPath, const char* environmentVariable)
        : defaultPath(defaultPath), environmentVariable(environmentVariable) {}

    std::string get();
    // An empty path restores the default (or the environment's choice).
    void set(const std::string& path);

private:
    const char* defaultPath;
    const char* environmentVariable;
    std::mutex mutex;
    std::string chosen;
    bool isChosen = false;
};
