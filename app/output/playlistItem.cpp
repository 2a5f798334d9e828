/*
 * Builds the JSON of one playlist entry from its numbers and its two sources. The sources stay
 * non-null through the constructor and setters, which lets `isSource` and `toJson` dereference
 * them unchecked.
 */
#include "output/playlistItem.h"

namespace {

bool isSource(const std::shared_ptr<PlaylistStream>& stream) {
    return stream->getType() != PlaylistStream::kNone && !stream->getName().empty();
}

} // namespace

PlaylistItem::PlaylistItem()
    : video(std::make_shared<PlaylistStream>()), audio(std::make_shared<PlaylistStream>()) {}

void PlaylistItem::setVideo(const std::shared_ptr<PlaylistStream>& value) {
    video = value ? value : std::make_shared<PlaylistStream>();
}

void PlaylistItem::setAudio(const std::shared_ptr<PlaylistStream>& value) {
    audio = value ? value : std::make_shared<PlaylistStream>();
}

std::string PlaylistItem::toJson() const {
    std::string json = "{\"timeout\":" + std::to_string(timeout) + ",\"repeat\":" + std::to_string(repeat) +
                       ",\"ptz_preset_pos_no\":" + std::to_string(ptzPresetPosNo);
    // A side without a type or name is left out entirely, rather than sent as an empty object.
    if (isSource(video))
        json += ",\"video\":" + video->toJson();
    if (isSource(audio))
        json += ",\"audio\":" + audio->toJson();
    json += "}";
    return json;
}
