#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One notification of the media server as the application reads it:
// {"type": <string>, "time": <integer, µs since the epoch>, "data": <object>}.
// The data stays inside the parsed document, which the handlers may edit.
struct NotificationMessage {
    std::string type;
    int64_t time = 0;
    rapidjson::Document document;

    rapidjson::Value& data() { return document["data"]; }
};

// Reading notifications and turning them into the web interface's events.
// Everything here works on the text alone (no server, no files), so it can be
// driven with any bytes.
namespace NotificationReader {

// Longest notification accepted; a recording's information with its stream
// list is a few kilobytes.
constexpr std::size_t kMaxMessage = 1 << 20;

// False for anything but one UTF-8 JSON object, nested at most
// ConfigurationJson::kMaxDepth deep, whose first "type" member is a string,
// with an object "data" and an integer "time" that fits 64 bits.
bool read(const std::string& text, NotificationMessage& message);

// The data of "InStreamStart": the last video and the last audio entry of
// its stream list. `rejected` counts the list entries that were neither.
struct StreamFormat {
    std::string streamName;
    unsigned width = 0;
    unsigned height = 0;
    std::string profile;
    int sampleRate = 0;
    int channelCount = 0;
    int rejected = 0;
};
// Empty without a string "stream_name" and an array "stream_list".
std::optional<StreamFormat> readInStreamStart(const rapidjson::Value& data);

// "stream_name" of "InStreamStop"; empty when it is not a string.
std::optional<std::string> readInStreamStop(const rapidjson::Value& data);

// A recorded block of an uploaded clip ("upload_clip_<clip>" with a positive
// duration): where its description goes and what it says.
struct ClipRecording {
    std::string clipName;
    bool onSdCard = false;
    // {"duration":<duration>,"stream_list":<the list as sent>}
    std::string description;
    // Transition parts ("<clip>_tr") are described but not announced.
    bool announce = true;
};
// Empty for other recordings, malformed data, or a clip name that is not one
// path component.
std::optional<ClipRecording> readClipRecording(const rapidjson::Value& data);

// The events of the web interface; empty when the data lacks what they need.
std::optional<std::string> playlistSwitchEvent(const std::string& type, const rapidjson::Value& data);
std::optional<std::string> playlistQueueChangeEvent(const std::string& type, const rapidjson::Value& data);
// Rewrites the data in place (members removed and added with the document's
// allocator) and writes it compactly.
std::optional<std::string> streamSwitchEvent(const std::string& type, rapidjson::Value& data,
                                             rapidjson::Document::AllocatorType& allocator);

// The playlist switch that "StreamSwitchVideo" reports: the server-side
// playlist name as sent and the active item's index.
struct PlaylistPosition {
    std::string serverName;
    int index = 0;
};
std::optional<PlaylistPosition> readPlaylistPosition(const rapidjson::Value& data);

// What "PlaylistSwitch" and "PlaylistQueueChange" report of a switcher: the
// server-side name it switched to, or the names in its queue (elements that
// are no text are skipped). Empty without a string "switcher_name" and the
// playlist member.
struct PlaylistReport {
    std::string switcherName;
    std::vector<std::string> serverNames;
};
std::optional<PlaylistReport> readPlaylistSwitch(const rapidjson::Value& data);
std::optional<PlaylistReport> readPlaylistQueue(const rapidjson::Value& data);

} // namespace NotificationReader
