#pragma once

#include "output/playlistItem.h"

#include <string>
#include <vector>

// One playlist of "playlists.txt". Each object carries a server-side name,
// the id and a random suffix, under which the media server knows this exact
// version; names coming back from the server lead to the id and the version.
// Copies keep the id and the name.
class Playlist {
public:
    Playlist(const std::string& id, const std::string& switcherName);

    // Stores the id and draws a fresh server-side name.
    void setId(const std::string& value);
    std::string getId() const { return id; }
    std::string getName() const { return name; }
    std::string getSwitcherName() const { return switcherName; }
    std::string getPlayType() const { return playType; }
    void setPlayType(const std::string& value) { playType = value; }
    void setItems(const std::vector<PlaylistItem>& value) { items = value; }
    const std::vector<PlaylistItem>& getItems() const { return items; }

    // The body of the media server's playlist switch and queue requests.
    std::string toJson() const;
    // Whether an item names a source on one of its sides: the media server
    // drops the items that name none and refuses a playlist left empty.
    bool hasPlayableItem() const;

    // The id inside a server-side name: the text before its last "_" (the
    // whole text when it has none).
    static std::string idFromName(const std::string& name);

    static constexpr int kSuffixLength = 10;

private:
    std::string id;
    std::string name;
    std::string switcherName;
    std::string playType = "PLAY_ALL";
    std::vector<PlaylistItem> items;
};
