#include "switcher/switcherSourceWatch.h"

#include "communication/connectionLive.h"
#include "switcher/switcherSourceSelection.h"
#include "switcher/switcherStreamInfo.h"

#include <algorithm>

namespace {

// The slots whose live sources are watched.
bool isWatched(const SwitcherSourceSelection& selection, const std::string& sourceName) {
    for (const auto* slot : {&selection.getActiveVideo(), &selection.getPendingVideo(), &selection.getActiveAudio(),
                             &selection.getPendingAudio()}) {
        if (*slot && (*slot)->isLive() && (*slot)->sourceName == sourceName)
            return true;
    }
    return false;
}

} // namespace

void SwitcherSourceWatch::onMessage(const std::string& sourceName, int64_t nowUs) {
    for (auto& entry : entries) {
        if (entry.sourceName == sourceName) {
            entry.lastUs = nowUs;
            entry.lost = false;
            entry.told = 0;
            return;
        }
    }
}

SwitcherSourceWatch::Entry& SwitcherSourceWatch::entryOf(const std::string& sourceName, int64_t nowUs) {
    for (auto& entry : entries) {
        if (entry.sourceName == sourceName)
            return entry;
    }
    entries.push_back({sourceName, nowUs, false, 0});
    return entries.back();
}

void SwitcherSourceWatch::forgetReleased(const SwitcherSourceSelection& selection) {
    // A source that comes back into a slot later is watched afresh.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& entry) { return !isWatched(selection, entry.sourceName); }),
                  entries.end());
}

bool SwitcherSourceWatch::newLoss(const std::shared_ptr<SwitcherStreamInfo>& info, unsigned role, int64_t nowUs,
                                  bool judgeSilence) {
    if (!info || !info->isLive())
        return false;
    Entry& entry = entryOf(info->sourceName, nowUs);
    auto connection = info->getConnection();
    const bool gone = !connection || connection->isClosed();
    // A stream still connecting is bound by its client's own time-outs; its
    // silence counts from when it is ready (a camera slow to answer at start
    // is not a frozen one).
    if (!gone && !connection->isReady()) {
        entry.lastUs = nowUs;
        return false;
    }
    if (!gone && (!judgeSilence || nowUs - entry.lastUs <= silenceLimitUs))
        return false;
    entry.lost = true;
    if (entry.told & role)
        return false;
    entry.told |= role;
    return true;
}

SwitcherSourceWatch::Losses SwitcherSourceWatch::check(const SwitcherSourceSelection& selection, int64_t nowUs) {
    forgetReleased(selection);
    const bool judgeSilence = lastCheckUs == 0 || nowUs - lastCheckUs <= lateCheckUs;
    lastCheckUs = nowUs;
    Losses losses;
    // While a cut waits, only the source it waits for matters: the active
    // one goes on until it.
    losses.video = newLoss(selection.getPendingVideo() ? selection.getPendingVideo() : selection.getActiveVideo(), 1,
                           nowUs, judgeSilence);
    const auto& audio = selection.getPendingAudio() ? selection.getPendingAudio() : selection.getActiveAudio();
    if (audio && audio->loop)
        losses.masterAudio = newLoss(audio, 2, nowUs, judgeSilence);
    return losses;
}

bool SwitcherSourceWatch::isLost(const std::string& sourceName) const {
    for (const auto& entry : entries) {
        if (entry.sourceName == sourceName)
            return entry.lost;
    }
    return false;
}
