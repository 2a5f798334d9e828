#include "switcher/switcherSourceWatch.h"

#include "switcher/switcherSourceSelection.h"
#include "switcher/switcherStreamInfo.h"

#include <algorithm>

namespace {

constexpr unsigned roleVideo = 1;
constexpr unsigned roleOutgoingVideo = 2;
constexpr unsigned roleMasterAudio = 4;
constexpr unsigned roleItemAudio = 8;

constexpr int lossSilent = 1;
constexpr int lossUnready = 2;
constexpr int lossGone = 3;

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

bool SwitcherSourceWatch::onMessage(const std::string& sourceName, int64_t nowUs, Heard heard) {
    for (auto& entry : entries) {
        if (entry.sourceName == sourceName) {
            const bool ends = entry.restEnd == RestEnd::AnyMessage || (heard.video && entry.restEnd == RestEnd::Video) ||
                              (heard.keyFrame && entry.restEnd == RestEnd::KeyFrame);
            if (heard.video)
                entry.videoUs = nowUs;
            if (entry.lost && !ends) {
                entry.lastUs = nowUs;
                entry.heardUs = nowUs;
                return false;
            }
            const bool rested = entry.lost;
            entry.restEnd = RestEnd::AnyMessage;
            entry.lastUs = nowUs;
            entry.heardUs = nowUs;
            entry.askedUs = 0;
            entry.unready = false;
            entry.lost = false;
            entry.told = 0;
            return rested;
        }
    }
    return false;
}

SwitcherSourceWatch::Entry& SwitcherSourceWatch::entryOf(const std::string& sourceName, int64_t nowUs) {
    for (auto& entry : entries) {
        if (entry.sourceName == sourceName)
            return entry;
    }
    Entry entry;
    entry.sourceName = sourceName;
    entry.lastUs = nowUs;
    entry.sinceUs = nowUs;
    entries.push_back(entry);
    return entries.back();
}

const SwitcherSourceWatch::Entry* SwitcherSourceWatch::find(const std::string& sourceName) const {
    for (const auto& entry : entries) {
        if (entry.sourceName == sourceName)
            return &entry;
    }
    return nullptr;
}

int64_t SwitcherSourceWatch::silenceFloorUs(int64_t nowUs) const {
    if (lastCheckUs != 0 && nowUs - lastCheckUs > lateCheckUs)
        return nowUs;
    return loopResumedUs;
}

bool SwitcherSourceWatch::isStaleAt(const std::string& sourceName, int64_t lastArrivalUs, int64_t nowUs) const {
    if (lastArrivalUs == 0)
        return false;
    int64_t from = std::max(lastArrivalUs, silenceFloorUs(nowUs));
    if (const Entry* entry = find(sourceName))
        from = std::max(from, entry->heardUs);
    return isStale(from, nowUs);
}

void SwitcherSourceWatch::askedFor(const std::string& sourceName, int64_t askedUs, int64_t nowUs) {
    Entry& entry = entryOf(sourceName, nowUs);
    entry.askedUs = askedUs;
    // A source taken now has the silence limit from now: one that paused a
    // moment before the switch is not lost at once.
    entry.heardUs = std::max(entry.heardUs, nowUs);
    entry.sinceUs = std::max(entry.sinceUs, nowUs);
    if (entry.unready)
        entry.unreadySinceUs = askedUs;
}

void SwitcherSourceWatch::forgetReleased(const SwitcherSourceSelection& selection) {
    // A source that comes back into a slot later is watched afresh; a lost
    // one is kept until it sends again.
    entries.erase(
        std::remove_if(entries.begin(), entries.end(),
                       [&](const Entry& entry) { return !entry.lost && !isWatched(selection, entry.sourceName); }),
        entries.end());
}

bool SwitcherSourceWatch::newLoss(const std::shared_ptr<SwitcherStreamInfo>& info, const SwitcherLiveLookup& live,
                                  const PictureLookup& pictures, unsigned role, int64_t nowUs, bool judgeSilence) {
    if (!info || !info->isLive())
        return false;
    Entry& entry = entryOf(info->sourceName, nowUs);
    const SwitcherLiveState stream = live(info->sourceName);
    const bool video = (role & (roleVideo | roleOutgoingVideo)) != 0;
    const bool gone = stream.gone();
    if (!gone && !stream.ready) {
        // A stream still connecting is waited for a while; once ready, its
        // silence counts from then (a camera slow to answer is not a frozen
        // one).
        entry.lastUs = nowUs;
        entry.sinceUs = nowUs;
        if (!entry.unready)
            entry.unreadySinceUs = entry.askedUs != 0 ? entry.askedUs : nowUs;
        entry.unready = true;
        if (!judgeSilence || !waitedTooLong(entry.unreadySinceUs, nowUs))
            return false;
    } else {
        entry.unready = false;
        // Only its video shows that a camera sends pictures.
        const int64_t pictureUs =
            std::max({entry.videoUs, stream.lastVideoUs, pictures ? pictures(info->sourceName) : 0});
        const bool silent = video ? !sendsPictures(entry.sinceUs, pictureUs, nowUs)
                                  : nowUs - entry.lastUs > silenceLimitUs;
        if (!gone && (!judgeSilence || !silent))
            return false;
    }
    // A loss is told again when its kind changes (a silent stream that is
    // then removed): what can follow may have changed meanwhile.
    const int kind = gone ? lossGone : (stream.ready ? lossSilent : lossUnready);
    if (entry.lost && entry.lossKind != kind)
        entry.told = 0;
    entry.lossKind = kind;
    entry.lost = true;
    // A lost picture comes back with the camera's video, not its audio.
    if (video)
        entry.restEnd = std::max(entry.restEnd, RestEnd::Video);
    // The loss of the video it played has ended its frame already.
    const unsigned toldAs = role == roleOutgoingVideo ? roleVideo | roleOutgoingVideo : role;
    if (entry.told & toldAs)
        return false;
    entry.told |= role;
    return true;
}

SwitcherSourceWatch::Losses SwitcherSourceWatch::check(const SwitcherSourceSelection& selection,
                                                       const SwitcherLiveLookup& live, int64_t nowUs,
                                                       const PictureLookup& pictures) {
    forgetReleased(selection);
    const bool judgeSilence = lastCheckUs == 0 || nowUs - lastCheckUs <= lateCheckUs;
    if (!judgeSilence)
        loopResumedUs = nowUs;
    lastCheckUs = nowUs;
    Losses losses;
    const auto& pending = selection.getPendingVideo();
    const auto& active = selection.getActiveVideo();
    // While a cut waits, the playlist moves on only for the source it waits
    // for; the active one goes on until it, unless it is lost too: then the
    // frame it has begun never ends.
    losses.video = newLoss(pending ? pending : active, live, pictures, roleVideo, nowUs, judgeSilence);
    if (pending && active && active->sourceName != pending->sourceName)
        losses.outgoingVideo = newLoss(active, live, pictures, roleOutgoingVideo, nowUs, judgeSilence);
    const auto& audio = selection.getPendingAudio() ? selection.getPendingAudio() : selection.getActiveAudio();
    if (audio && audio->loop)
        losses.masterAudio = newLoss(audio, live, pictures, roleMasterAudio, nowUs, judgeSilence);
    // An item's audio from the camera of its video goes with the video.
    const auto& video = pending ? pending : active;
    if (audio && !audio->loop && (!video || video->sourceName != audio->sourceName))
        losses.itemAudio = newLoss(audio, live, pictures, roleItemAudio, nowUs, judgeSilence);
    return losses;
}

bool SwitcherSourceWatch::isLost(const std::string& sourceName) const {
    for (const auto& entry : entries) {
        if (entry.sourceName == sourceName)
            return entry.lost;
    }
    return false;
}

bool SwitcherSourceWatch::markLost(const std::string& sourceName, int64_t nowUs, RestEnd end) {
    Entry& entry = entryOf(sourceName, nowUs);
    const bool starts = !entry.lost;
    entry.lost = true;
    // A rest that asks more of the source to end keeps asking it.
    entry.restEnd = std::max(entry.restEnd, end);
    return starts;
}

std::vector<std::string> SwitcherSourceWatch::restingSources() const {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        if (entry.lost)
            names.push_back(entry.sourceName);
    }
    return names;
}

void SwitcherSourceWatch::forget(const std::string& sourceName) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& entry) { return entry.sourceName == sourceName; }),
                  entries.end());
}
