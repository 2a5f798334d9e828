#pragma once

#include "output/playlist.h"
#include "runtime/result.h"
#include "tracker/trackerController.h"
#include "tracker/vector2f.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The output's validated configuration, as camera parameters and
// configuration files give it: an immutable snapshot, shared as
// shared_ptr<const OutputConfiguration>, with the readers that make its
// values from their texts. A value a reader refuses is never stored.
struct OutputConfiguration {
    // Camera parameter "Settings": what every camera is asked to deliver.
    struct GlobalSettings {
        std::string resolution; // "<width>x<height>"
        std::string h264Profile;
        int32_t fps = 0;
        int32_t compression = 0;
        int32_t govLength = 0;
        int32_t bitRateLimit = 0;       // 0: no limit
        std::string bitrateVapixParams; // when set, bitRateLimit is not read
        int32_t sampleRate = 0;
        int32_t channelCount = 0;

        bool operator==(const GlobalSettings&) const = default;
    };

    // Camera parameter "MasterAudio".
    struct MasterAudio {
        std::string type = "NONE"; // "NONE", "STREAM", "RECORDING" or what the parameter named
        std::string recordingFilePath;
        std::string streamName;

        bool operator==(const MasterAudio&) const = default;
    };

    // Camera parameter "SecondaryAudio".
    struct SecondaryAudio {
        std::string type = "NONE";
        std::string recordingFilePath;
        std::string streamName;
        float secondaryAudioLevel = 1.0f;
        float masterAudioLevel = 1.0f;

        bool operator==(const SecondaryAudio&) const = default;
    };

    // One camera stream of "streams.txt".
    struct LiveStream {
        std::string name;
        std::string ip;
        std::string mdnsName; // when set, the address is looked up by this name
        int32_t port = 0;
        std::string auth; // "user:password"
        std::string query;
        std::string channel; // "av", "video" or "audio"

        bool operator==(const LiveStream&) const = default;
    };

    // One tracker of "trackers.txt".
    struct TrackerConfiguration {
        std::string name;
        int32_t camera_view_number = 0;
        int32_t width = 0;
        int32_t height = 0;
        int32_t fps = 0;
        int32_t motion_history_frames = 0;
        std::vector<Vector2f> include_zone;
        std::vector<TrackerController::CameraViewConfiguration> camera_list;

        bool operator==(const TrackerConfiguration&) const = default;
    };

    using Streams = std::map<std::string, LiveStream>;
    using Trackers = std::map<std::string, TrackerConfiguration>;
    // One version of each playlist of "playlists.txt", by id.
    using Playlists = std::map<std::string, Playlist>;

    // Each is null until a value was first given.
    std::shared_ptr<const std::string> token;
    std::shared_ptr<const std::string> cloudToken;
    std::shared_ptr<const GlobalSettings> settings;
    std::shared_ptr<const MasterAudio> masterAudio;
    std::shared_ptr<const SecondaryAudio> secondaryAudio;
    std::shared_ptr<const Streams> streams;
    std::shared_ptr<const Trackers> trackers;
    std::shared_ptr<const std::string> defaultPlaylistId;

    // The readers of the camera parameters: they fail with the line to log.
    static Result<GlobalSettings> readSettings(const std::string& text);
    static Result<MasterAudio> readMasterAudio(const std::string& text);
    static Result<SecondaryAudio> readSecondaryAudio(const std::string& text);
    // The "default_playlist_id"; none when the value names none.
    static Result<std::optional<std::string>> readDefaultPlaylist(const std::string& text);
    // The readers of the configuration files: they fail with the first error
    // found. `switcherName` goes into the playlists' server-side names.
    static Result<Streams> readStreams(const std::string& text);
    static Result<Trackers> readTrackers(const std::string& text);
    static Result<Playlists> readPlaylists(const std::string& text, const std::string& switcherName);
};
