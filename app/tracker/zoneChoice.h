#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// Maps a detected scene box onto camera view zones and decides, with
// hysteresis and debouncing, when the view on the output changes. Times are
// steady milliseconds given by the caller (the frames' capture times), so a
// slow consumer or a loaded machine does not stretch or shrink the intervals.
class ZoneChoice {
public:
    struct Zone {
        bool overview = false;
        // Fractions of the frame: left, top, right, bottom.
        float x1 = 0.0f;
        float y1 = 0.0f;
        float x2 = 0.0f;
        float y2 = 0.0f;
    };
    struct Box {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    // A zone other than the overview wins after this many frames in a row.
    static constexpr int kSameFramesBeforeSwitch = 6;
    // Switches need more than this since the last one.
    static constexpr int64_t kMinSwitchIntervalMs = 1000;
    // The overview returns after this long without a detection.
    static constexpr int64_t kOverviewAfterMs = 5000;

    ZoneChoice() = default;
    ZoneChoice(int width, int height, std::vector<Zone> zones);

    // The first zone (in list order, the overview left out) that holds the
    // box; zones not selected must hold it inside their inner 80 %. The
    // overview index when none does.
    int findBestZone(const Box& scene) const;
    // One frame's decision: the index to switch to, if any.
    std::optional<int> selectZone(std::optional<int> candidate, int64_t nowMs);
    // Both steps for one frame's scene (none: nothing detected).
    std::optional<int> update(const std::optional<Box>& scene, int64_t nowMs);

    int overviewIndex() const { return overview; }
    int selectedIndex() const { return selected; }

private:
    int width = 0;
    int height = 0;
    std::vector<Zone> zones;
    int overview = 0;
    // Never detected / never switched: no interval has started yet.
    std::optional<int64_t> lastDetectionMs;
    int lastCandidate = 0;
    int sameCount = 0;
    int selected = -1;
    std::optional<int64_t> lastSwitchMs;
};
