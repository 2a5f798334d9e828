/*
 * Builds test playlists from stream names in one expression: liveItem makes the items and
 * playlistOf moves them into a shared playlist.
 */
#pragma once

#include "switcher/switcherPlaylist.h"
#include "switcher/switcherPlaylistItem.h"
#include "switcher/switcherStream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Playlists of live items, as the switcher tests hand them to a switcher.
namespace switcherplaylists {

// Only the play type is set; the play order itself is left for whoever starts the playlist.
inline std::shared_ptr<SwitcherPlaylist> playlistOf(const std::string& name, std::vector<SwitcherPlaylistItem> items,
                                                    int playType = PLAY_ALL) {
    auto playlist = std::make_shared<SwitcherPlaylist>();
    playlist->name = name;
    playlist->items = std::move(items);
    playlist->playType = playType;
    return playlist;
}

inline SwitcherPlaylistItem liveItem(const std::string& video, const std::string& audio = "", int64_t timeout = 0,
                                     int repeat = 1) {
    SwitcherPlaylistItem item;
    item.video = SwitcherStream(video, STREAM);
    // Without an audio name the item's audio keeps its default value instead of becoming a STREAM
    // with an empty name.
    if (!audio.empty())
        item.audio = SwitcherStream(audio, STREAM);
    item.timeout = timeout;
    item.repeat = repeat;
    return item;
}

} // namespace switcherplaylists
