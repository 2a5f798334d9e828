// The reader of the playlists file ("playlists.txt").
#include "output/outputConfiguration.h"

#include "output/clipName.h"
#include "output/configurationJson.h"
#include "output/playlist.h"
#include "runtime/utilsString.h"

using namespace ConfigurationJson;

namespace {

// The source of one side of a playlist entry; null when the side has none.
// An empty name is a source of no name, which plays nothing. False (with
// `error` set) for a name the media server would refuse, or a clip name that
// is not one file name.
bool readSource(const rapidjson::Value& item, const char* side, bool silenceOnFlash,
                std::shared_ptr<PlaylistStream>& source, std::string& error) {
    const rapidjson::Value* object = member(item, side);
    // Success with `source` untouched: the caller passes a null pointer and tells from it that the
    // side is absent.
    if (!object || !object->IsObject())
        return true;
    std::string name;
    // Both names are checked before any source is made, so an unclean one refuses the entry even
    // if another key would have supplied the source. Clip names have their own rule below.
    for (const char* key : {"stream_name", "tracker_name"}) {
        if (getString(*object, key, name) && !Utils::isCleanText(name)) {
            error = std::string(key) + " " + kTextRule;
            return false;
        }
    }
    // The three kinds are tried in turn and each overwrites `source`, so the last one present
    // wins: a side with both "stream_name" and "clip_name" plays the clip, and "tracker_name"
    // beats both.
    if (getString(*object, "stream_name", name))
        source = std::make_shared<PlaylistStreamLive>(name);
    if (getString(*object, "clip_name", name)) {
        if (!name.empty() && !ClipName::isValid(name)) {
            error = ClipName::kRule;
            return false;
        }
        std::string storage;
        // The clip "silence" on a side read with `silenceOnFlash` counts as flash whatever its
        // "storage" says. Any other clip needs "storage" to be exactly "FLASH" to get 0; a missing
        // or different value gives 1.
        const bool flash = (silenceOnFlash && name == "silence") ||
                           (getString(*object, "storage", storage) && storage == "FLASH");
        source = std::make_shared<PlaylistStreamClip>(name, flash ? 0 : 1);
    }
    if (getString(*object, "tracker_name", name))
        source = std::make_shared<PlaylistStreamTracker>(name);
    return true;
}

} // namespace

Result<OutputConfiguration::Playlists> OutputConfiguration::readPlaylists(const std::string& text,
                                                                         const std::string& switcherName) {
    std::shared_ptr<Playlists> configured;
    // The lambda handles one playlist and answers with an error text, or with an empty string once
    // the playlist is stored in `entries`.
    const std::string error = readFile(text, configured, [&switcherName](const std::string& id,
                                                                         const rapidjson::Value& value,
                                                                         Playlists& entries) {
        // The id is part of the playlist's name at the media server; one
        // that is no clean text is not repeated in the answer.
        if (id.empty() || !Utils::isCleanText(id))
            return "Invalid playlist configuration: a playlist id must not be empty and " + std::string(kTextRule);
        const std::string fault = "Invalid playlist configuration (" + id + "): ";
        if (!value.IsObject())
            return fault + "Playlist is not object";
        Playlist playlist(id, switcherName);
        std::string playType;
        bool loop = false;
        // "play_type" takes precedence and "loop" is read only without it: "PLAY_ALL" together
        // with loop true stays "PLAY_ALL". With neither, setPlayType is not called and the
        // playlist keeps its initial type.
        if (getString(value, "play_type", playType)) {
            if (!Utils::isCleanText(playType))
                return fault + "play_type " + kTextRule;
            playlist.setPlayType(playType);
        } else if (getBool(value, "loop", loop)) {
            playlist.setPlayType(loop ? "PLAY_ALL_LOOP" : "PLAY_ALL");
        }
        const rapidjson::Value* list = member(value, "stream_list");
        if (!list || !list->IsArray())
            return fault + "Missing or invalid attribute stream_list";
        std::vector<PlaylistItem> items;
        for (const rapidjson::Value& element : list->GetArray()) {
            PlaylistItem item;
            int64_t timeout = 0;
            int32_t number = 0;
            std::string text;
            // The optional fields are set only when they can be read, so a missing one, or one of
            // the wrong type, leaves the item's own default in place instead of refusing the
            // playlist.
            if (getInt64(element, "timeout", timeout))
                item.setTimeout(timeout);
            if (getInt(element, "repeat", number))
                item.setRepeat(number);
            if (getInt(element, "ptz_preset_pos_no", number))
                item.setPtzPresetPosNo(number);
            if (getString(element, "ptz_preset_pos_name", text)) {
                if (!Utils::isCleanText(text))
                    return fault + "ptz_preset_pos_name " + kTextRule;
                item.setPtzPresetPosName(text);
            }
            // Declared anew for each element: readSource leaves an absent side untouched, so
            // pointers kept across elements would carry over the previous item's source.
            std::shared_ptr<PlaylistStream> video, audio;
            std::string error;
            // Video is read first and its fault ends the check, so an entry with two bad sides
            // reports the video one. Only audio passes true, which makes "silence" a flash clip
            // there but not as video.
            if (!readSource(element, "video", false, video, error) || !readSource(element, "audio", true, audio, error))
                return fault + error;
            // One side is enough. A side that is an object but names no stream, clip or tracker
            // counts as absent here.
            if (!video && !audio)
                return fault + "Neither audio nor video channel found";
            if (video)
                item.setVideo(video);
            if (audio)
                item.setAudio(audio);
            items.push_back(std::move(item));
        }
        // An empty "stream_list" is accepted and gives a playlist without items, so users of
        // getItems must check before taking the first one, as the tracker's camera change does.
        playlist.setItems(items);
        // emplace does not overwrite: were an id already present, its first playlist would stay.
        entries.emplace(id, std::move(playlist));
        return std::string();
    });
    if (!error.empty())
        return fail(error);
    return std::move(*configured);
}
