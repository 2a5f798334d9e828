// The readers of the output's configuration: camera parameter values and the
// configuration files, each validated completely before anything is stored.
#include "output/outputConfiguration.h"

#include "output/clipFolders.h"
#include "output/clipName.h"
#include "output/configurationJson.h"
#include "runtime/utilsString.h"

#include <arpa/inet.h>
#include <cctype>
#include <utility>

using namespace ConfigurationJson;

namespace {

// A camera's address as it goes into its URLs: an IPv4 address, an IPv6
// address in brackets, or a host name (labels of letters, digits, "-" and,
// as local names have them, "_").
bool isHost(const std::string& host) {
    // The address parsers read up to a NUL.
    if (host.find('\0') != std::string::npos)
        return false;
    // Sixteen bytes suit both parsers: inet_pton writes 4 bytes for IPv4 and 16 for IPv6. The
    // bytes themselves are never read; only the return value 1, for a valid address, counts.
    unsigned char address[16];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1)
        return true;
    // Bracketed text is decided here and never tried as a host name: "[::1]" is parsed as "::1",
    // while "[cam]" is refused. An IPv6 address without brackets falls through to the label check,
    // where its colons fail; in a URL they could not be told from the port separator.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
    std::string name = host;
    // One closing dot, the DNS root, is allowed: "cam.local." is checked as "cam.local". A lone
    // "." becomes empty and is refused below.
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    // 253 characters for the name and 63 for a label are the DNS limits.
    if (name.empty() || name.size() > 253)
        return false;
    size_t start = 0;
    // The bound includes size() so that an empty last label is still seen: "cam.." has become
    // "cam.", the second round starts at 4, which equals the size, and the empty label is refused.
    // After a good last label, start is size() + 1 and the loop ends.
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label) {
            // The cast matters: isalnum is undefined for the negative values a plain char may
            // hold.
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                return false;
        }
        start = end + 1;
    }
    return true;
}

// Why a stream the media server would refuse is not taken; "" when it would
// take it.
std::string streamProblem(const OutputConfiguration::LiveStream& stream) {
    // The port is read as a signed number, so both ends need a test. The checks run in order and
    // the first problem found is the one reported.
    if (stream.port < 1 || stream.port > 65535)
        return "port " + std::to_string(stream.port) + " is not 1 to 65535";
    // An address found by mDNS takes the place of the configured one.
    if (!(stream.ip.empty() && !stream.mdnsName.empty()) && !isHost(stream.ip))
        return Utils::isCleanText(stream.ip)
                   ? "ip \"" + stream.ip + "\" is not a host name or address"
                   : "ip is not a host name or address";
    // The pairs refer to the stream's own strings and copy nothing. The message names only the
    // key, because "auth" holds the camera's credentials and the other texts may not be fit to
    // print.
    for (const auto& [key, text] : {std::pair<const char*, const std::string&>{"auth", stream.auth},
                                    {"query", stream.query},
                                    {"mdnsName", stream.mdnsName}}) {
        if (!Utils::isCleanText(text))
            return std::string(key) + " " + kTextRule;
    }
    // The comparison is exact, so "AV" is refused. The channel later decides which media are
    // requested from the camera and which ones a started stream must have or lack.
    if (stream.channel != "av" && stream.channel != "video" && stream.channel != "audio")
        return Utils::isCleanText(stream.channel)
                   ? "channel \"" + stream.channel + "\" is not \"av\", \"video\" or \"audio\""
                   : "channel is not \"av\", \"video\" or \"audio\"";
    return "";
}

// The audio source part shared by "MasterAudio" and "SecondaryAudio"; fails
// with the line to log when the value must be ignored.
template <typename Record>
Result<void> readAudioSource(const std::string& text, const std::string& parameter, bool silenceOnFlash,
                             Record& record, rapidjson::Document& document) {
    // The document belongs to the caller, which can go on reading its own fields from it after
    // this returns.
    if (!parse(text, document) || !document.IsObject())
        return fail(parameter + ": invalid type or JSON parse error");
    if (!getString(document, "type", record.type))
        return fail(parameter + ": type have to be specified");
    // A type other than these two is kept as it stands, without an error. A STREAM without a name
    // also succeeds.
    if (record.type == "STREAM") {
        getString(document, "stream_name", record.streamName);
    } else if (record.type == "CLIP") {
        std::string clipName;
        // A CLIP becomes a RECORDING only when it names a clip; without one it stays a CLIP and no
        // path is set.
        if (getString(document, "clip_name", clipName)) {
            // The name is checked before it becomes part of a file path.
            if (!ClipName::isValid(clipName))
                return fail(parameter + ": " + ClipName::kRule);
            std::string storage;
            // With silenceOnFlash, the clip "silence" comes from flash whatever "storage" says.
            // For other clips only the exact text "FLASH" selects flash; a missing or different
            // storage means the SD card.
            const bool flash = (silenceOnFlash && clipName == "silence") ||
                               (getString(document, "storage", storage) && storage == "FLASH");
            record.type = "RECORDING";
            // The parts are joined as they are, so the folder must bring its own closing
            // separator: the clip "jingle" gives the folder followed by "jingle.rtp".
            record.recordingFilePath = (flash ? ClipFolders::flash() : ClipFolders::sdCard()) + clipName + ".rtp";
        }
    }
    return {};
}

// A configuration file's entries, or its first error.
template <typename Entry, typename ReadEntry>
Result<std::map<std::string, Entry>> readEntries(const std::string& text, ReadEntry readEntry) {
    std::shared_ptr<std::map<std::string, Entry>> entries;
    // The map may be dereferenced only after the error was found empty. One refused entry fails
    // the whole file, and entries already read are dropped with the map.
    const std::string error = readFile(text, entries, readEntry);
    if (!error.empty())
        return fail(error);
    return std::move(*entries);
}

} // namespace

Result<OutputConfiguration::GlobalSettings> OutputConfiguration::readSettings(const std::string& text) {
    rapidjson::Document document;
    if (!parse(text, document) || !document.IsObject())
        return fail("Settings: invalid type or JSON parse error");
    GlobalSettings settings;
    const rapidjson::Value* video = member(document, "video");
    const rapidjson::Value* audio = member(document, "audio");
    // The order of the tests matters: both pointers are proved to be objects before any field is
    // read through them. A failure drops the partly filled local record, so the caller never sees
    // half the settings.
    if (!video || !video->IsObject() || !audio || !audio->IsObject() ||
        !getString(*video, "resolution", settings.resolution) ||
        !getString(*video, "h264Profile", settings.h264Profile) || !getInt(*video, "fps", settings.fps) ||
        !getInt(*video, "compression", settings.compression) || !getInt(*video, "govLength", settings.govLength) ||
        !getInt(*audio, "sampleRate", settings.sampleRate) ||
        !getInt(*audio, "channelCount", settings.channelCount))
        return fail("Settings: missing or invalid parameters");
    // Both bit rate fields are optional, and the ready-made parameters win: when they are given,
    // the limit is not read.
    if (!getString(*video, "bitrateVapixParams", settings.bitrateVapixParams))
        getInt(*video, "bitRateLimit", settings.bitRateLimit);
    return settings;
}

Result<std::optional<std::string>> OutputConfiguration::readDefaultPlaylist(const std::string& text) {
    rapidjson::Document document;
    if (!parse(text, document) || !document.IsObject())
        return fail("DefaultPlaylist: invalid type or JSON parse error");
    std::string id;
    // A missing id is a success without a value; setDefaultPlaylist then keeps the present default
    // and logs nothing.
    if (!getString(document, "default_playlist_id", id))
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(id));
}

Result<OutputConfiguration::MasterAudio> OutputConfiguration::readMasterAudio(const std::string& text) {
    rapidjson::Document document;
    MasterAudio record;
    if (auto read = readAudioSource(text, "MasterAudio", true, record, document); !read)
        return fail(read.error());
    return record;
}

Result<OutputConfiguration::SecondaryAudio> OutputConfiguration::readSecondaryAudio(const std::string& text) {
    rapidjson::Document document;
    SecondaryAudio record;
    // False here means that "silence" is looked up by its "storage" like any other clip, unlike
    // for the master audio.
    if (auto read = readAudioSource(text, "SecondaryAudio", false, record, document); !read)
        return fail(read.error());
    // The levels are optional: their results are ignored, and a value without them is still
    // accepted.
    getNumber(document, "secondary_audio_level", record.secondaryAudioLevel);
    getNumber(document, "master_audio_level", record.masterAudioLevel);
    return record;
}

Result<OutputConfiguration::Streams> OutputConfiguration::readStreams(const std::string& text) {
    // The lambda answers with an error text, empty for an entry that was stored or skipped. Its
    // returns must all be std::string, since its return type is deduced from them.
    return readEntries<LiveStream>(text, [](const std::string& name, const rapidjson::Value& value, Streams& entries) {
        // A name that is no clean text is not repeated in the answer.
        if (name.empty() || !Utils::isCleanText(name))
            return "Invalid stream configuration: a stream name must not be empty and " + std::string(kTextRule);
        LiveStream stream;
        stream.name = name;
        // All five attributes must be present even where one is not used: a stream found by mDNS
        // still needs "ip", which may then be empty.
        if (!value.IsObject() || !getString(value, "ip", stream.ip) || !getInt(value, "port", stream.port) ||
            !getString(value, "auth", stream.auth) || !getString(value, "query", stream.query) ||
            !getString(value, "channel", stream.channel))
            return "Invalid stream configuration (" + name +
                   ") settings: Missing attribute, invalid type or JSON parse error";
        bool enabled = true;
        // A disabled stream is left out without an error, before its values are checked, so its
        // port may be 0. To the rest of the output it is then a stream that is not configured.
        if (getBool(value, "enabled", enabled) && !enabled)
            return std::string();
        // This must come before streamProblem, which accepts an empty ip only when an mDNS name is
        // set.
        getString(value, "mdnsName", stream.mdnsName);
        // Checked here so that the worker never hands the media server a
        // stream it refuses (which would fail the whole pass).
        const std::string problem = streamProblem(stream);
        if (!problem.empty())
            return "Invalid stream configuration (" + name + "): " + problem;
        entries.emplace(name, std::move(stream));
        return std::string();
    });
}

Result<OutputConfiguration::Trackers> OutputConfiguration::readTrackers(const std::string& text) {
    return readEntries<TrackerConfiguration>(text, [](const std::string& name, const rapidjson::Value& value,
                                                      Trackers& entries) {
        if (name.empty() || !Utils::isCleanText(name))
            return "Invalid tracker configuration: a tracker name must not be empty and " + std::string(kTextRule);
        TrackerConfiguration tracker;
        tracker.name = name;
        const rapidjson::Value* includeZone = member(value, "include_zone");
        const rapidjson::Value* cameraList = member(value, "camera_list");
        if (!getInt(value, "camera_view_number", tracker.camera_view_number) ||
            !getInt(value, "width", tracker.width) || !getInt(value, "height", tracker.height) ||
            !getInt(value, "fps", tracker.fps) ||
            !getInt(value, "motion_history_frames", tracker.motion_history_frames) || !includeZone ||
            !includeZone->IsArray() || !cameraList || !cameraList->IsArray())
            return "Invalid tracker configuration (" + tracker.name + "): Missing or invalid attribute";
        // The motion history holds 1 to 255 frames; no value may be cut to
        // fit and leave a tracker that never detects anything.
        if (tracker.motion_history_frames < 1 || tracker.motion_history_frames > 255)
            return "Invalid tracker configuration (" + tracker.name + "): motion_history_frames " +
                   std::to_string(tracker.motion_history_frames) + " is not 1 to 255";
        // A point that is not a pair of numbers, such as [10, 20, 5], is skipped without failing
        // the file; the others keep their order.
        for (const rapidjson::Value& point : includeZone->GetArray()) {
            if (point.IsArray() && point.Size() == 2 && point[0].IsNumber() && point[1].IsNumber())
                tracker.include_zone.emplace_back(toFloat(point[0]), toFloat(point[1]));
        }
        // A view with a missing or mistyped required field is skipped, but one whose texts are not
        // clean fails the whole file.
        for (const rapidjson::Value& view : cameraList->GetArray()) {
            TrackerController::CameraViewConfiguration camera;
            const rapidjson::Value* zone = member(view, "zone");
            if (!getString(view, "name", camera.name) || !getBool(view, "overview", camera.overview) || !zone ||
                !zone->IsArray() || zone->Size() != 4 || !getString(view, "playlist_name", camera.playlist_name))
                continue;
            bool numbers = true;
            // One coordinate that is no number makes the flag false for good. All four are tested
            // before the first is converted.
            for (const rapidjson::Value& coordinate : zone->GetArray())
                numbers = numbers && coordinate.IsNumber();
            if (!numbers)
                continue;
            // The zone lists two corners: [0, 10, 640, 360] gives x1 0, y1 10, x2 640 and y2 360.
            camera.x1 = toFloat((*zone)[0]);
            camera.y1 = toFloat((*zone)[1]);
            camera.x2 = toFloat((*zone)[2]);
            camera.y2 = toFloat((*zone)[3]);
            // Both preset fields are optional; a view without them is kept.
            getInt(view, "ptz_preset_pos_no", camera.ptz_preset_pos_no);
            getString(view, "ptz_preset_pos_name", camera.ptz_preset_pos_name);
            // The playlist name is sent to the media server at each camera change.
            if (!Utils::isCleanText(camera.playlist_name) || !Utils::isCleanText(camera.ptz_preset_pos_name) ||
                !Utils::isCleanText(camera.name))
                return "Invalid tracker configuration (" + tracker.name + "): camera " + kTextRule;
            // Skipped views leave no gap, so a camera's index here can be lower than its position
            // in the file.
            tracker.camera_list.push_back(std::move(camera));
        }
        entries.emplace(name, std::move(tracker));
        return std::string();
    });
}
