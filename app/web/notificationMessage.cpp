/*
 * Checks one notification's JSON text, then turns its data into plain structs for the output or
 * into JSON events for web clients. `read` has to succeed first: it fills the document whose
 * "data" object the other functions take. Those check the members they depend on and return an
 * empty optional when one is missing or has the wrong type. `streamSwitchEvent` edits the data it
 * is given, so whatever needs the original members must be read before it runs. Nothing is kept
 * between calls.
 */
#include "web/notificationMessage.h"

#include "output/clipName.h"
#include "output/configurationJson.h"
#include "output/playlist.h"
#include "runtime/utilsString.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace NotificationReader {

namespace {

const rapidjson::Value* member(const rapidjson::Value& object, const char* key) {
    return ConfigurationJson::member(object, key);
}

bool stringMember(const rapidjson::Value& object, const char* key, std::string& value) {
    return ConfigurationJson::getString(object, key, value);
}

// `IsInt` accepts whole numbers within 32 bits: 3000000000 or 1.5 gives false. On failure `value`
// keeps what the caller put there.
bool intMember(const rapidjson::Value& object, const char* key, int& value) {
    const rapidjson::Value* found = member(object, key);
    if (!found || !found->IsInt())
        return false;
    value = found->GetInt();
    return true;
}

// An empty result means the writer refused the value. Any value that can be written yields at
// least one character, so callers can test for empty.
std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!value.Accept(writer))
        return {};
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Names from the media server go into hand-built events: escaped, so that no
// character of theirs changes the event's structure.
std::string quoted(const std::string& text) {
    return "\"" + Utils::jsonEscape(text) + "\"";
}

// Removes a member the way the media server's own order is rewritten: the
// object's last member takes its place.
void removeMember(rapidjson::Value& object, const char* key) {
    object.RemoveMember(key);
}

} // namespace

bool read(const std::string& text, NotificationMessage& message) {
    if (text.size() > kMaxMessage || text.find('\0') != std::string::npos)
        return false;
    if (!ConfigurationJson::parse(text, message.document, true) || !message.document.IsObject())
        return false;
    const rapidjson::Value& root = message.document;
    const rapidjson::Value* type = member(root, "type");
    const rapidjson::Value* data = member(root, "data");
    const rapidjson::Value* time = member(root, "time");
    // `NotificationMessage::data()` looks "data" up without a check, so handlers depend on this
    // test. `type` and `time` are set only once all three members fit; after a failure the
    // document may already be filled.
    if (!type || !type->IsString() || !data || !data->IsObject() || !time || !time->IsInt64())
        return false;
    // Copying by length keeps a type with an embedded NUL whole, so it cannot pass for the shorter
    // name before the NUL.
    message.type.assign(type->GetString(), type->GetStringLength());
    message.time = time->GetInt64();
    return true;
}

std::optional<StreamFormat> readInStreamStart(const rapidjson::Value& data) {
    StreamFormat format;
    const rapidjson::Value* list = member(data, "stream_list");
    if (!stringMember(data, "stream_name", format.streamName) || !list || !list->IsArray())
        return std::nullopt;
    // Each entry either fills its half of the format or adds one to `rejected`. A complete
    // 1280x720 video entry, a 48000 Hz stereo audio entry and one of type "data" give both halves
    // and `rejected` 1.
    for (const rapidjson::Value& entry : list->GetArray()) {
        std::string kind;
        if (entry.IsObject() && stringMember(entry, "type", kind)) {
            std::string profile;
            int width = 0;
            int height = 0;
            int sampleRate = 0;
            int channelCount = 0;
            // Members are read into locals first, so an entry with a width but no height leaves an
            // earlier video entry's values intact. Negative sizes are refused because the cast to
            // unsigned would turn -1 into a huge number.
            if (kind == "video" && stringMember(entry, "h264_profile", profile) && intMember(entry, "width", width) &&
                intMember(entry, "height", height) && width >= 0 && height >= 0) {
                format.profile = profile;
                format.width = static_cast<unsigned>(width);
                format.height = static_cast<unsigned>(height);
                continue;
            }
            if (kind == "audio" && intMember(entry, "sample_rate", sampleRate) &&
                intMember(entry, "channel_count", channelCount)) {
                format.sampleRate = sampleRate;
                format.channelCount = channelCount;
                continue;
            }
        }
        // Reached by entries that are no object, have another or no type, or lack a member their
        // type requires; the `continue` statements above skip it.
        ++format.rejected;
    }
    return format;
}

std::optional<std::string> readInStreamStop(const rapidjson::Value& data) {
    std::string name;
    if (!stringMember(data, "stream_name", name))
        return std::nullopt;
    return name;
}

std::optional<ClipRecording> readClipRecording(const rapidjson::Value& data) {
    static const std::string prefix = "upload_clip_";
    std::string streamName;
    std::string path;
    const rapidjson::Value* duration = member(data, "duration");
    const rapidjson::Value* list = member(data, "stream_list");
    if (!stringMember(data, "stream_name", streamName) || !stringMember(data, "recording_file_path", path) ||
        !duration || !duration->IsInt64() || !list || !list->IsArray())
        return std::nullopt;
    // `compare` on a name shorter than the prefix yields non-zero instead of throwing.
    // "upload_clip_intro" passes and leaves "intro" as the clip name.
    if (streamName.compare(0, prefix.size(), prefix) != 0 || duration->GetInt64() <= 0)
        return std::nullopt;
    ClipRecording clip;
    clip.clipName = streamName.substr(prefix.size());
    // The name becomes a file name in a clips folder.
    if (!ClipName::isValid(clip.clipName))
        return std::nullopt;
    clip.onSdCard = path.find("SD_DISK/") != std::string::npos;
    // Both inserted parts are already JSON, a plain integer and a rewritten array, so neither
    // needs quoting. A duration of 5000 with an empty list gives
    // {"duration":5000,"stream_list":[]}.
    clip.description =
        "{\"duration\":" + std::to_string(duration->GetInt64()) + ",\"stream_list\":" + compact(*list) + "}";
    // The size test comes first because `size() - 3` would wrap around for a name like "tr".
    // "intro_tr" is not announced, "intro" is.
    clip.announce = !(clip.clipName.size() >= 3 && clip.clipName.compare(clip.clipName.size() - 3, 3, "_tr") == 0);
    return clip;
}

std::optional<std::string> playlistSwitchEvent(const std::string& type, const rapidjson::Value& data) {
    std::string name;
    if (!stringMember(data, "playlist_name", name))
        return std::nullopt;
    return "{\"type\":" + quoted(type) + ",\"playlist_name\":" + quoted(Playlist::idFromName(name)) + "}";
}

std::optional<std::string> playlistQueueChangeEvent(const std::string& type, const rapidjson::Value& data) {
    const rapidjson::Value* queue = member(data, "queue");
    if (!queue || !queue->IsArray())
        return std::nullopt;
    std::string ids;
    for (const rapidjson::Value& entry : queue->GetArray()) {
        if (!entry.IsString())
            continue;
        // `quoted` returns at least its two quotes, so `ids` is non-empty after the first name
        // even if that id is empty. Skipped elements therefore leave no stray comma, and a queue
        // without text gives [].
        if (!ids.empty())
            ids += ",";
        ids += quoted(Playlist::idFromName(std::string(entry.GetString(), entry.GetStringLength())));
    }
    return "{\"type\":" + quoted(type) + ",\"queue\":[" + ids + "]}";
}

std::optional<std::string> streamSwitchEvent(const std::string& type, rapidjson::Value& data,
                                             rapidjson::Document::AllocatorType& allocator) {
    const rapidjson::Value* switcher = member(data, "switcher_name");
    if (!data.IsObject() || data.MemberCount() == 0 || !switcher || !switcher->IsString())
        return std::nullopt;
    removeMember(data, "switcher_name");
    // The value is copied into the document's allocator because `type` belongs to the caller. The
    // allocator must be the one that owns `data`, since growing the object takes memory from it.
    data.AddMember("type", rapidjson::Value(type.c_str(), static_cast<rapidjson::SizeType>(type.size()), allocator),
                   allocator);
    std::string text;
    if (stringMember(data, "playlist_name", text)) {
        const std::string id = Playlist::idFromName(text);
        // Clients get the playlist's id in place of the server-side name. `id` ends with this
        // block, hence the copying form of `SetString`.
        data["playlist_name"].SetString(id.c_str(), static_cast<rapidjson::SizeType>(id.size()), allocator);
    }
    // `text` holds its own copy of the path, so the member can be removed before the replacement
    // is added. Folder and extension are dropped; only the name goes out.
    if (stringMember(data, "recording_file_path", text)) {
        std::string folder;
        std::string name;
        std::string extension;
        Utils::splitPathName(text, folder, name, extension);
        removeMember(data, "recording_file_path");
        data.AddMember("clip_name",
                       rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                       allocator);
    }
    if (stringMember(data, "automation_name", text)) {
        removeMember(data, "automation_name");
        data.AddMember("tracker_name",
                       rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator),
                       allocator);
    }
    std::string event = compact(data);
    if (event.empty())
        return std::nullopt;
    return event;
}

// Needs the server-side playlist name, so it must run before `streamSwitchEvent` puts the id in
// its place.
std::optional<PlaylistPosition> readPlaylistPosition(const rapidjson::Value& data) {
    PlaylistPosition position;
    if (!stringMember(data, "playlist_name", position.serverName) ||
        !intMember(data, "playlist_active_stream", position.index))
        return std::nullopt;
    return position;
}

std::optional<PlaylistReport> readPlaylistSwitch(const rapidjson::Value& data) {
    PlaylistReport report;
    std::string name;
    if (!stringMember(data, "switcher_name", report.switcherName) || !stringMember(data, "playlist_name", name))
        return std::nullopt;
    // A successful result holds exactly one name, which lets the caller take `front()` unchecked.
    // `readPlaylistQueue` gives no such promise: its list may be empty.
    report.serverNames.push_back(std::move(name));
    return report;
}

std::optional<PlaylistReport> readPlaylistQueue(const rapidjson::Value& data) {
    PlaylistReport report;
    const rapidjson::Value* queue = member(data, "queue");
    if (!stringMember(data, "switcher_name", report.switcherName) || !queue || !queue->IsArray())
        return std::nullopt;
    for (const rapidjson::Value& entry : queue->GetArray())
        if (entry.IsString())
            report.serverNames.emplace_back(entry.GetString(), entry.GetStringLength());
    return report;
}

} // namespace NotificationReader
