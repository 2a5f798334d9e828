#pragma once

#include "output/playlistStream.h"

#include <cstdint>
#include <memory>
#include <string>

// One entry of a playlist: its video and audio sources (never null; a base
// PlaylistStream stands for "none"), how long and how often it plays, and the
// PTZ preset of the camera behind it.
class PlaylistItem {
public:
    PlaylistItem();

    int64_t getTimeout() const { return timeout; }
    int32_t getRepeat() const { return repeat; }
    int32_t getPtzPresetPosNo() const { return ptzPresetPosNo; }
    std::string getPtzPresetPosName() const { return ptzPresetPosName; }
    const std::shared_ptr<PlaylistStream>& getVideo() const { return video; }
    const std::shared_ptr<PlaylistStream>& getAudio() const { return audio; }

    void setTimeout(int64_t value) { timeout = value; }
    void setRepeat(int32_t value) { repeat = value; }
    void setPtzPresetPosNo(int32_t value) { ptzPresetPosNo = value; }
    void setPtzPresetPosName(const std::string& value) { ptzPresetPosName = value; }
    // A null source is taken as "none", so both sides stay usable.
    void setVideo(const std::shared_ptr<PlaylistStream>& value);
    void setAudio(const std::shared_ptr<PlaylistStream>& value);

    // One element of the playlist body's "stream_list". The preset name is
    // for the application's own PTZ control and is not sent.
    std::string toJson() const;

private:
    int64_t timeout = 0; // microseconds
    int32_t repeat = 1;
    int32_t ptzPresetPosNo = 0;
    std::string ptzPresetPosName;
    std::shared_ptr<PlaylistStream> video;
    std::shared_ptr<PlaylistStream> audio;
};
