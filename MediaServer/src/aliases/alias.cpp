/*
 * Turns an alias into text for logs and into a JSON object, both built around the type name from
 * aliasTypeToString. Both forms start with the common fields and then branch on the type, which
 * decides what else is worth showing.
 */
#include "aliases/alias.h"

#include "utils/stringUtils.h"
#include "utils/timer.h"

std::string aliasTypeToString(int type) {
    switch (type) {
    case AliasTypeLive:
        return "live";
    case AliasTypeLiveRtsp:
        return "live_rtsp";
    case AliasTypeRecording:
        return "recording";
    case AliasTypeRecordingPush:
        return "recording_push";
    case AliasTypeSwitcher:
        return "switcher";
    case AliasTypeSwitcherAudioPush:
        return "switcher_audio_push";
    default:
        return "unknown";
    }
}

Alias::Alias(int type) : type(type) {}

// Defined here, where Timer is a complete type; the header only declares it, and destroying the
// unique_ptr needs the full definition.
Alias::~Alias() = default;

namespace {
const char* flag(bool value) {
    return value ? "1" : "0";
}
} // namespace

std::string Alias::toString() const {
    std::string text = "type: " + aliasTypeToString(type) + ", name: " + name +
                       ", timeout: " + std::to_string(timeout) + ", persistent: " + flag(persistent) +
                       ", streamName: " + streamName + ", ";
    // Live and switcher aliases end here; the other types go on with the recording fields.
    if (type == AliasTypeLive || type == AliasTypeSwitcher) {
        text += std::string("buffer: ") + flag(buffer);
        return text;
    }
    text += "recordingName: " + recordingName + ", recordingsCount: " + std::to_string(recordings.size()) +
            ", realtime: " + flag(playbackSpeed.realtime) + ", spf: " + std::to_string(spf) +
            ", sendNotification: " + flag(sendNotification) + ", userData: \"" + userData + "\"";
    return text;
}

std::string Alias::toJson() const {
    std::string json = "{\"type\":\"" + aliasTypeToString(type) + "\",\"alias_name\":\"" + jsonEscape(name) +
                       "\",\"timeout\":" + std::to_string(timeout) +
                       ",\"persistent\":" + (persistent ? "true" : "false");
    // Recording and unknown types add nothing to the common fields. Switchers keep their name in
    // streamName, so it is written under another key. Free text goes through jsonEscape, while the
    // type name is a fixed word.
    switch (type) {
    case AliasTypeLive:
    case AliasTypeRecordingPush:
        json += ",\"stream_name\":\"" + jsonEscape(streamName) + "\"";
        break;
    case AliasTypeLiveRtsp:
        json += ",\"rtsp_url\":\"" + jsonEscape(rtspUrl) + "\"";
        break;
    case AliasTypeSwitcher:
    case AliasTypeSwitcherAudioPush:
        json += ",\"switcher_name\":\"" + jsonEscape(streamName) + "\"";
        break;
    default:
        break;
    }
    json += "}";
    return json;
}
