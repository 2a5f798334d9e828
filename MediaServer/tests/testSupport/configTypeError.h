#pragma once

#include <string>

// The error the configuration file's reader logs for a parameter of the wrong type.
inline std::string configTypeError(const std::string& key, const std::string& type) {
    return "Config file error: invalid type of \"" + key + "\" parameter. It should be " + type + ".";
}
