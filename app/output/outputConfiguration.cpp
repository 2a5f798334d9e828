// The setters of the output's configuration: camera parameter values and the
// configuration files, each validated completely before anything is stored.
#include "output/output.h"

#include "output/clipFolders.h"
#include "output/clipName.h"
#include "output/configurationJson.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"

#include <arpa/inet.h>
#include <cctype>
#include <utility>

using namespace ConfigurationJson;

namespace {

const char* const kTextRule = "must be valid UTF-8 without control characters";

// A camera's address as it goes into its URLs: an IPv4 address, an IPv6
// address in brackets, or a host name (labels of letters, digits, "-" and,
// as local names have them, "_").
bool isHost(const std::string& host) {
    // The address parsers read up to a NUL.
    if (host.find('\0') != std::string::npos)
        return false;
    unsigned char address[16];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1)
        return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
    std::string name = host;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty() || name.size() > 253)
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                return false;
        }
        start = end + 1;
    }
    return true;
}

// Why a stream the media server would refuse is not taken; "" when it would
// take it.
std::string streamProblem(const Output::LiveStream& stream) {
    if (stream.port < 1 || stream.port > 65535)
        return "port " + std::to_string(stream.port) + " is not 1 to 65535";
    // An address found by mDNS takes the place of the configured one.
    if (!(stream.ip.empty() && !stream.mdnsName.empty()) && !isHost(stream.ip))
        return Utils::isCleanText(stream.ip)
                   ? "ip \"" + stream.ip + "\" is not a host name or address"
                   : "ip is not a host name or address";
    for (const auto& [key, text] : {std::pair<const char*, const std::string&>{"auth", stream.auth},
                                    {"query", stream.query},
                                    {"mdnsName", stream.mdnsName}}) {
        if (!Utils::isCleanText(text))
            return std::string(key) + " " + kTextRule;
    }
    if (stream.channel != "av" && stream.channel != "video" && stream.channel != "audio")
        return Utils::isCleanText(stream.channel)
                   ? "channel \"" + stream.channel + "\" is not \"av\", \"video\" or \"audio\""
                   : "channel is not \"av\", \"video\" or \"audio\"";
    return "";
}

// The audio source part shared by "MasterAudio" and "SecondaryAudio". False
// (after logging why) when the value must be ignored.
template <typename Record>
bool readAudioSource(const std::string& text, const std::string& parameter, bool silenceOnFlash, Record& record,
                     rapidjson::Document& document) {
    if (!parse(text, document) || !document.IsObject()) {
        Logger::log(parameter + ": invalid type or JSON parse error", Logger::Error);
        return false;
    }
    if (!getString(document, "type", record.type)) {
        Logger::log(parameter + ": type have to be specified", Logger::Error);
        return false;
    }
    if (record.type == "STREAM") {
        getString(document, "stream_name", record.streamName);
    } else if (record.type == "CLIP") {
        std::string clipName;
        if (getString(document, "clip_name", clipName)) {
            if (!ClipName::isValid(clipName)) {
                Logger::log(parameter + ": " + ClipName::kRule, Logger::Error);
                return false;
            }
            std::string storage;
            const bool flash = (silenceOnFlash && clipName == "silence") ||
                               (getString(document, "storage", storage) && storage == "FLASH");
            record.type = "RECORDING";
            record.recordingFilePath = (flash ? ClipFolders::flash() : ClipFolders::sdCard()) + clipName + ".rtp";
        }
    }
    return true;
}

} // namespace

void Output::setRtspAccessToken(const std::string& text) {
    std::lock_guard lock(mutex);
    pendingToken = std::make_shared<std::string>(text);
    cv.notify_all();
}

void Output::setRtspAccessTokenCloud(const std::string& text) {
    std::lock_guard lock(mutex);
    pendingCloudToken = std::make_shared<std::string>(text);
    cv.notify_all();
}

void Output::setSettings(const std::string& text) {
    if (text.empty())
        return;
    std::lock_guard lock(mutex);
    rapidjson::Document document;
    if (!parse(text, document) || !document.IsObject()) {
        Logger::log("Settings: invalid type or JSON parse error", Logger::Error);
        return;
    }
    auto record = std::make_shared<GlobalSettings>();
    const rapidjson::Value* video = member(document, "video");
    const rapidjson::Value* audio = member(document, "audio");
    if (!video || !video->IsObject() || !audio || !audio->IsObject() ||
        !getString(*video, "resolution", record->resolution) ||
        !getString(*video, "h264Profile", record->h264Profile) || !getInt(*video, "fps", record->fps) ||
        !getInt(*video, "compression", record->compression) || !getInt(*video, "govLength", record->govLength) ||
        !getInt(*audio, "sampleRate", record->sampleRate) ||
        !getInt(*audio, "channelCount", record->channelCount)) {
        Logger::log("Settings: missing or invalid parameters", Logger::Error);
        return;
    }
    if (!getString(*video, "bitrateVapixParams", record->bitrateVapixParams))
        getInt(*video, "bitRateLimit", record->bitRateLimit);
    pendingSettings = record;
    cv.notify_all();
}

void Output::setDefaultPlaylist(const std::string& text) {
    if (text.empty())
        return;
    std::lock_guard lock(mutex);
    rapidjson::Document document;
    if (!parse(text, document) || !document.IsObject()) {
        Logger::log("DefaultPlaylist: invalid type or JSON parse error", Logger::Error);
        return;
    }
    std::string id;
    // Taken by the worker's next cycle; a new default plays only when the
    // switcher is next created, so there is nothing to wake it for.
    if (getString(document, "default_playlist_id", id))
        pendingDefaultPlaylistId = std::make_shared<std::string>(id);
}

void Output::setMasterAudio(const std::string& text) {
    if (text.empty())
        return;
    std::lock_guard lock(mutex);
    rapidjson::Document document;
    auto record = std::make_shared<MasterAudio>();
    if (!readAudioSource(text, "MasterAudio", true, *record, document))
        return;
    pendingMasterAudio = record;
    cv.notify_all();
}

void Output::setSecondaryAudio(const std::string& text) {
    if (text.empty())
        return;
    std::lock_guard lock(mutex);
    rapidjson::Document document;
    auto record = std::make_shared<SecondaryAudio>();
    if (!readAudioSource(text, "SecondaryAudio", false, *record, document))
        return;
    getNumber(document, "secondary_audio_level", record->secondaryAudioLevel);
    getNumber(document, "master_audio_level", record->masterAudioLevel);
    pendingSecondaryAudio = record;
    cv.notify_all();
}

Result<void> Output::setStreams(const std::string& text) {
    if (text.empty())
        return {};
    std::lock_guard lock(mutex);
    std::shared_ptr<std::map<std::string, LiveStream>> configured;
    const std::string error = readFile(text, configured, [](const std::string& name, const rapidjson::Value& value,
                                                            std::map<std::string, LiveStream>& entries) {
        // A name that is no clean text is not repeated in the answer.
        if (name.empty() || !Utils::isCleanText(name))
            return "Invalid stream configuration: a stream name must not be empty and " + std::string(kTextRule);
        LiveStream stream;
        stream.name = name;
        if (!value.IsObject() || !getString(value, "ip", stream.ip) || !getInt(value, "port", stream.port) ||
            !getString(value, "auth", stream.auth) || !getString(value, "query", stream.query) ||
            !getString(value, "channel", stream.channel))
            return "Invalid stream configuration (" + name +
                   ") settings: Missing attribute, invalid type or JSON parse error";
        bool enabled = true;
        if (getBool(value, "enabled", enabled) && !enabled)
            return std::string();
        getString(value, "mdnsName", stream.mdnsName);
        // Checked here so that the worker never hands the media server a
        // stream it refuses (which would fail the whole pass).
        const std::string problem = streamProblem(stream);
        if (!problem.empty())
            return "Invalid stream configuration (" + name + "): " + problem;
        entries.emplace(name, std::move(stream));
        return std::string();
    });
    if (!error.empty())
        return fail(error);
    pendingStreams = configured;
    cv.notify_all();
    return {};
}

Result<void> Output::setTrackers(const std::string& text) {
    if (text.empty())
        return {};
    std::lock_guard lock(mutex);
    std::shared_ptr<std::map<std::string, TrackerConfiguration>> configured;
    const std::string error = readFile(text, configured, [](const std::string& name, const rapidjson::Value& value,
                                                            std::map<std::string, TrackerConfiguration>& entries) {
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
        for (const rapidjson::Value& point : includeZone->GetArray()) {
            if (point.IsArray() && point.Size() == 2 && point[0].IsNumber() && point[1].IsNumber())
                tracker.include_zone.emplace_back(toFloat(point[0]), toFloat(point[1]));
        }
        for (const rapidjson::Value& view : cameraList->GetArray()) {
            TrackerController::CameraViewConfiguration camera;
            const rapidjson::Value* zone = member(view, "zone");
            if (!getString(view, "name", camera.name) || !getBool(view, "overview", camera.overview) || !zone ||
                !zone->IsArray() || zone->Size() != 4 || !getString(view, "playlist_name", camera.playlist_name))
                continue;
            bool numbers = true;
            for (const rapidjson::Value& coordinate : zone->GetArray())
                numbers = numbers && coordinate.IsNumber();
            if (!numbers)
                continue;
            camera.x1 = toFloat((*zone)[0]);
            camera.y1 = toFloat((*zone)[1]);
            camera.x2 = toFloat((*zone)[2]);
            camera.y2 = toFloat((*zone)[3]);
            getInt(view, "ptz_preset_pos_no", camera.ptz_preset_pos_no);
            getString(view, "ptz_preset_pos_name", camera.ptz_preset_pos_name);
            // The playlist name is sent to the media server at each camera change.
            if (!Utils::isCleanText(camera.playlist_name) || !Utils::isCleanText(camera.ptz_preset_pos_name) ||
                !Utils::isCleanText(camera.name))
                return "Invalid tracker configuration (" + tracker.name + "): camera " + kTextRule;
            tracker.camera_list.push_back(std::move(camera));
        }
        entries.emplace(name, std::move(tracker));
        return std::string();
    });
    if (!error.empty())
        return fail(error);
    pendingTrackers = configured;
    cv.notify_all();
    return {};
}
