#include "output/playlist.h"

#include "runtime/utilsString.h"

Playlist::Playlist(const std::string& id, const std::string& switcherName) : switcherName(switcherName) {
    setId(id);
}

void Playlist::setId(const std::string& value) {
    id = value;
    // The suffix has no "_", so idFromName finds the id even when it holds one.
    name = id + "_" + Utils::randomString(kSuffixLength);
}

std::string Playlist::toJson() const {
    std::string json = "{\"playlist_name\":\"" + Utils::jsonEscape(name) + "\",\"switcher_name\":\"" +
                       Utils::jsonEscape(switcherName) + "\",\"play_type\":\"" + Utils::jsonEscape(playType) +
                       "\",\"loop\":" + (playType == "PLAY_ALL_LOOP" ? "true" : "false") + ",\"stream_list\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            json += ',';
        json += items[i].toJson();
    }
    json += "]}";
    return json;
}

bool Playlist::hasPlayableItem() const {
    // A clip always names its file; a live stream or tracker only by a name.
    const auto names = [](const PlaylistStream& side) {
        return side.getType() == PlaylistStream::kClip ||
               (side.getType() != PlaylistStream::kNone && !side.getName().empty());
    };
    for (const PlaylistItem& item : items)
        if (names(*item.getVideo()) || names(*item.getAudio()))
            return true;
    return false;
}

std::string Playlist::idFromName(const std::string& name) {
    const std::size_t underscore = name.rfind('_');
    return underscore == std::string::npos ? name : name.substr(0, underscore);
}
