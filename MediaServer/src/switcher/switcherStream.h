#pragma once

#include <string>

// Kind of a source reference of the switcher.
enum SwitcherStreamType : int {
    STREAM = 0,     // a live stream by name
    RECORDING = 1,  // a recording file by path
    AUTOMATION = 2, // a placeholder that automation requests fill
};

// One source reference: a live stream, a recording or an automation
// placeholder. Counts as empty when its value is empty, whatever its type.
struct SwitcherStream {
    SwitcherStream() = default;
    SwitcherStream(std::string value, int type) : value(std::move(value)), type(type) {}

    std::string value;
    int type = STREAM;

    bool empty() const { return value.empty(); }
    // The JSON key of the type: "stream_name", "recording_file_path" or
    // "automation_name".
    std::string getTypeName() const {
        switch (type) {
        case STREAM:
            return "stream_name";
        case RECORDING:
            return "recording_file_path";
        default:
            return "automation_name";
        }
    }
    bool operator==(const SwitcherStream& other) const = default;
};
