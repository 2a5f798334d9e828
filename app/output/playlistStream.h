#pragma once

#include <cstdint>
#include <string>

// The source of one side (video or audio) of a playlist entry, as the media
// server's playlist and automation requests name it. Made once by the
// playlists parser and shared, unchanged, by every copy of its entry.
class PlaylistStream {
public:
    // What the base object stands for: no source.
    static constexpr int32_t kNone = 0;
    static constexpr int32_t kLive = 1;
    static constexpr int32_t kClip = 2;
    static constexpr int32_t kTracker = 3;

    PlaylistStream() = default;
    PlaylistStream(int32_t type, std::string name) : type(type), name(std::move(name)) {}
    virtual ~PlaylistStream() = default;

    // The source object of a request body; "{}" for no source.
    virtual std::string toJson() const;

    int32_t getType() const { return type; }
    std::string getName() const { return name; }

protected:
    int32_t type = kNone;
    std::string name;
};

// A live stream of the media server, by its stream name.
class PlaylistStreamLive : public PlaylistStream {
public:
    explicit PlaylistStreamLive(std::string name) : PlaylistStream(kLive, std::move(name)) {}
    ~PlaylistStreamLive() override = default;
    std::string toJson() const override;
};

// A clip: the recording "<name>.rtp" in the package's clips folder, or in the
// SD card's clips folder when `sdCard` is not 0.
class PlaylistStreamClip : public PlaylistStream {
public:
    PlaylistStreamClip(std::string name, int32_t sdCard) : PlaylistStream(kClip, std::move(name)), sdCard(sdCard) {}
    ~PlaylistStreamClip() override = default;
    std::string toJson() const override;

    // The clip's absolute file path.
    std::string filePath() const;
    int32_t getSdCard() const { return sdCard; }

private:
    int32_t sdCard = 0;
};

// A placeholder that the tracker of this name fills with a camera later.
class PlaylistStreamTracker : public PlaylistStream {
public:
    explicit PlaylistStreamTracker(std::string name) : PlaylistStream(kTracker, std::move(name)) {}
    ~PlaylistStreamTracker() override = default;
    std::string toJson() const override;
};
