// The setters of the output's configuration: camera parameter values and the
// configuration files, each validated completely before anything is stored.
#include "output/output.h"

#include "output/clipFolders.h"
#include "output/configurationJson.h"
#include "runtime/logger.h"

using namespace ConfigurationJson;

namespace {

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
            if (!isClipName(clipName)) {
                Logger::log(parameter + ": clip_name must name one file (not empty, no '/', not '.' or '..')",
                            Logger::Error);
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

std::string Output::setStreams(const std::string& text) {
    if (text.empty())
        return "";
    std::lock_guard lock(mutex);
    std::shared_ptr<std::map<std::string, LiveStream>> configured;
    const std::string error = readFile(text, configured, [](const std::string& name, const rapidjson::Value& value,
                                                            std::map<std::string, LiveStream>& entries) {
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
        entries.emplace(name, std::move(stream));
        return std::string();
    });
    if (!error.empty())
        return error;
    pendingStreams = configured;
    cv.notify_all();
    return "";
}

std::string Output::setTrackers(const std::string& text) {
    if (text.empty())
        return "";
    std::lock_guard lock(mutex);
    std::shared_ptr<std::map<std::string, TrackerConfiguration>> configured;
    const std::string error = readFile(text, configured, [](const std::string& name, const rapidjson::Value& value,
                                                            std::map<std::string, TrackerConfiguration>& entries) {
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
            tracker.camera_list.push_back(std::move(camera));
        }
        entries.emplace(name, std::move(tracker));
        return std::string();
    });
    if (!error.empty())
        return error;
    pendingTrackers = configured;
    cv.notify_all();
    return "";
}
