/*
 * Parses arbitrary bytes as a parameter file and traps when a parsed name, looked up without a
 * group, does not give its storedName value; names starting with "root." are exempt.
 */
#include "cameraParameterFile.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> values;
    CameraParameterFile::parse(text, values);
    for (const auto& [name, value] : values) {
        // Every parsed entry is found again under its own name.
        if (CameraParameterFile::find(values, "", name) != CameraParameterFile::storedName(name) &&
            name.rfind("root.", 0) != 0)
            __builtin_trap();
    }
    // The result is dropped: this only exercises a lookup with a group.
    CameraParameterFile::find(values, "kestrova", "LogLevel");
    return 0;
}
