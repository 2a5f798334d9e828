#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SwitcherSourceSelection;
struct SwitcherStreamInfo;

// Tells when a live source that the output plays or waits for is lost: its
// stream has left the registry or closed (camera gone, stream removed), or
// it has sent nothing for silenceLimitUs since it was ready (a camera that
// froze: no FIN and no RST ever come, and its stream still counts as ready). Looks at the video
// the output waits for (the pending one, else the active one) and at the
// master audio, active or pending. A loss is told once, until the source
// sends again or leaves the slots. Loop thread only.
class SwitcherSourceWatch {
public:
    // Well under the data watchdog's 4 seconds, so that the next item has
    // cut in before the watchdog would close the switcher; far above the
    // gap between two messages of a live camera (a frame interval, a
    // loaded loop's delay of some hundred milliseconds).
    static constexpr int64_t silenceLimitUs = 2000000;
    // A check this long after the one before found the loop busy, not the
    // sources silent: their messages may still wait behind it.
    static constexpr int64_t lateCheckUs = 1000000;

    struct Losses {
        // The pending video, or without one the active video.
        bool video = false;
        bool masterAudio = false;
    };

    // A message of the source arrived.
    void onMessage(const std::string& sourceName, int64_t nowUs);
    // The losses found now that were not told before.
    Losses check(const SwitcherSourceSelection& selection, int64_t nowUs);
    // The source was found lost and has sent nothing since.
    bool isLost(const std::string& sourceName) const;

private:
    struct Entry {
        std::string sourceName;
        // The last message, or when the watch began.
        int64_t lastUs = 0;
        bool lost = false;
        // The roles (video, master audio) the loss was told for.
        unsigned told = 0;
    };

    Entry& entryOf(const std::string& sourceName, int64_t nowUs);
    // True once per role when the slot's source is lost.
    bool newLoss(const std::shared_ptr<SwitcherStreamInfo>& info, unsigned role, int64_t nowUs, bool judgeSilence);
    void forgetReleased(const SwitcherSourceSelection& selection);

    std::vector<Entry> entries;
    int64_t lastCheckUs = 0;
};
