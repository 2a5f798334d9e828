#include "switcher/switcherLossRules.h"

#include "switcher/switcherSourceSelection.h"
#include "switcher/switcherStreamInfo.h"
#include "utils/logger.h"

#include <algorithm>
#include <map>

namespace {

const std::shared_ptr<SwitcherStreamInfo>& shownVideo(const SwitcherSourceSelection& selection) {
    return selection.getPendingVideo() ? selection.getPendingVideo() : selection.getActiveVideo();
}

const std::shared_ptr<SwitcherStreamInfo>& heardAudio(const SwitcherSourceSelection& selection) {
    return selection.getPendingAudio() ? selection.getPendingAudio() : selection.getActiveAudio();
}

bool isLiveStream(const SwitcherStream& stream) {
    return stream.type == STREAM && !stream.value.empty();
}

} // namespace

SwitcherLossRules::SwitcherLossRules(SwitcherLiveLookup live, RecordingCheck recordingThere)
    : live(std::move(live)), recordingThere(std::move(recordingThere)) {}

SwitcherSourceWatch::Losses SwitcherLossRules::check(const SwitcherSourceSelection& selection, int64_t nowUs) {
    noteWaits(selection, nowUs);
    return watch.check(selection, live, nowUs, [this](const std::string& camera) { return lastPictureUs(camera); });
}

void SwitcherLossRules::forgetUnnamed(const std::vector<std::string>& named) {
    const auto unnamed = [&](const std::string& name) {
        return std::find(named.begin(), named.end(), name) == named.end() && !live(name).registered;
    };
    std::vector<std::string> gone;
    for (const auto* map : {&videoHeardUs, &waitedSince, &keyFrameAskedUs}) {
        for (const auto& [name, time] : *map) {
            if (unnamed(name))
                gone.push_back(name);
        }
    }
    for (const auto& name : watch.restingSources()) {
        if (unnamed(name))
            gone.push_back(name);
    }
    for (const auto& name : gone) {
        videoHeardUs.erase(name);
        waitedSince.erase(name);
        keyFrameAskedUs.erase(name);
        watch.forget(name);
    }
}

int64_t SwitcherLossRules::heardVideoUs(const std::string& camera) const {
    const auto heard = videoHeardUs.find(camera);
    return heard != videoHeardUs.end() ? heard->second : 0;
}

int64_t SwitcherLossRules::lastPictureUs(const std::string& camera) const {
    return std::max(heardVideoUs(camera), live(camera).lastVideoUs);
}

bool SwitcherLossRules::sendsPictures(const std::string& camera, int64_t fromUs, int64_t nowUs) const {
    return watch.sendsPictures(fromUs, lastPictureUs(camera), nowUs);
}

SwitcherCameraView SwitcherLossRules::viewOf(const std::string& camera, int64_t nowUs) const {
    SwitcherCameraView view;
    const SwitcherLiveState state = live(camera);
    view.registered = state.registered;
    view.closed = state.closed;
    view.ready = state.ready;
    view.rests = watch.isLost(camera);
    view.lastPictureUs = std::max(heardVideoUs(camera), state.lastVideoUs);
    const bool readyThere = !state.gone() && state.ready;
    // Nothing is known of a pushed stream (it has no buffer) that the
    // switcher has not heard yet; a stream made since its last picture has
    // the silence limit from then.
    view.sendsNoPicture = readyThere && (state.lastArrivalUs != 0 || view.lastPictureUs != 0) &&
                          !watch.sendsPictures(state.askedUs, view.lastPictureUs, nowUs);
    view.stale = readyThere && state.lastArrivalUs != 0 && watch.isStaleAt(camera, state.lastArrivalUs, nowUs);
    view.overdue = SwitcherSourceWatch::isOverdue(!state.gone(), readyThere, askedUsOf(camera), nowUs);
    return view;
}

bool SwitcherLossRules::sendsNoPicture(const SwitcherStream& video, int64_t nowUs) const {
    return isLiveStream(video) && viewOf(video.value, nowUs).sendsNoPicture;
}

bool SwitcherLossRules::onMessage(const std::string& sourceName, int64_t nowUs, SwitcherSourceWatch::Heard heard) {
    waitedSince.erase(sourceName);
    if (heard.video)
        videoHeardUs[sourceName] = nowUs;
    // Its key frame answers every cut asked for it so far.
    if (heard.keyFrame)
        keyFrameAskedUs.erase(sourceName);
    return watch.onMessage(sourceName, nowUs, heard);
}

void SwitcherLossRules::askedFor(const std::string& sourceName, const std::string& streamName, int64_t nowUs) {
    const SwitcherLiveState stream = live(streamName);
    if (stream.registered && !stream.closed && !stream.ready) {
        const int64_t since = askedUsOf(streamName);
        waitedSince[sourceName] = since != 0 ? since : nowUs;
    }
    watch.askedFor(sourceName, askedUsOf(streamName), nowUs);
}

void SwitcherLossRules::noteWaits(const SwitcherSourceSelection& selection, int64_t nowUs) {
    for (const auto* slot : {&selection.getPendingVideo(), &selection.getActiveVideo(), &selection.getPendingAudio(),
                             &selection.getActiveAudio()}) {
        const auto& info = *slot;
        if (!info || !info->isLive())
            continue;
        const SwitcherLiveState stream = live(info->sourceName);
        if (!stream.registered || stream.closed || stream.ready)
            continue;
        // A source that was ready when it was taken is waited for from its
        // new stream's request, not from its old one's.
        const auto known = waitedSince.find(info->sourceName);
        const int64_t since = askedUsOf(info->sourceName);
        if (known == waitedSince.end() || known->second != since) {
            waitedSince[info->sourceName] = since != 0 ? since : nowUs;
            watch.askedFor(info->sourceName, waitedSince[info->sourceName], nowUs);
        }
    }
}

int64_t SwitcherLossRules::askedUsOf(const std::string& streamName) const {
    const SwitcherLiveState stream = live(streamName);
    const auto known = waitedSince.find(streamName);
    if (!stream.registered)
        return known != waitedSince.end() ? known->second : 0;
    if (known != waitedSince.end() && known->second != 0 && known->second < stream.askedUs)
        return known->second;
    return stream.askedUs;
}

bool SwitcherLossRules::isReady(const std::shared_ptr<SwitcherStreamInfo>& info) const {
    if (!info->isLive())
        return true;
    const SwitcherLiveState stream = live(info->sourceName);
    return stream.registered && stream.ready;
}

bool SwitcherLossRules::isMissing(const SwitcherStream& stream, bool readyNeeded) const {
    if (!isLiveStream(stream))
        return false;
    const SwitcherLiveState state = live(stream.value);
    return state.gone() || (readyNeeded && !state.ready);
}

bool SwitcherLossRules::isStale(const SwitcherStream& stream, int64_t nowUs) const {
    return isLiveStream(stream) && viewOf(stream.value, nowUs).stale;
}

bool SwitcherLossRules::isOverdue(const SwitcherStream& stream, int64_t nowUs) const {
    return isLiveStream(stream) && viewOf(stream.value, nowUs).overdue;
}

bool SwitcherLossRules::restIfStale(const SwitcherStream& stream, const char* kind, int64_t nowUs) {
    if (!isStale(stream, nowUs))
        return false;
    if (watch.markLost(stream.value, nowUs) && kind)
        LOG_WARNING(std::string("Switcher - ") + kind + " stream \"" + stream.value +
                    "\" is lost: it has sent nothing for longer than the silence limit; passed over until it sends "
                    "again");
    return true;
}

bool SwitcherLossRules::restIfNoPicture(const SwitcherStream& video, int64_t nowUs) {
    if (!sendsNoPicture(video, nowUs))
        return false;
    if (watch.markLost(video.value, nowUs, SwitcherSourceWatch::RestEnd::Video))
        LOG_WARNING("Switcher - video stream \"" + video.value +
                    "\" is lost: it has sent no picture for longer than the silence limit; passed over until its "
                    "video comes");
    return true;
}

// ---------------------------------------------------------------------------
// Video

SwitcherVideoRest SwitcherLossRules::videoRest(const SwitcherStream& video, int64_t nowUs) {
    // A lost camera rests until it sends again: passed over without a
    // notification, also when the output still shows it or waits for it.
    if (video.type == STREAM && watch.isLost(video.value)) {
        LOG_DEBUG("Switcher - video stream \"" + video.value + "\" rests: passed over until it sends again");
        return SwitcherVideoRest::Resting;
    }
    if (restIfNoPicture(video, nowUs))
        return SwitcherVideoRest::Stale;
    // Asked for too long ago to be waited for now: the first video of the
    // output is not waited for one camera after the other.
    if (isOverdue(video, nowUs)) {
        LOG_WARNING("Switcher - video stream switch: stream \"" + video.value + "\" is not ready yet");
        return SwitcherVideoRest::Overdue;
    }
    return SwitcherVideoRest::None;
}

bool SwitcherLossRules::restRefusedVideo(const SwitcherStream& video, const std::string& error, int64_t nowUs) {
    // A stream that is there but not ready while another one plays rests
    // as a lost one: warned of and reported once.
    if (!SwitcherSourceSelection::isUnavailableError(error) || video.type != STREAM || isMissing(video, false))
        return false;
    watch.markLost(video.value, nowUs, SwitcherSourceWatch::RestEnd::Video);
    return true;
}

SwitcherOnAirAnswer SwitcherLossRules::whatGoesOnAir(const SwitcherSourceSelection& selection,
                                                     const SwitcherOnAirQuestion& question, int64_t nowUs) {
    using Way = SwitcherOnAirAnswer::Way;
    // Each camera is read once: every part of the answer sees the same one.
    std::map<std::string, SwitcherCameraView> seen;
    const auto view = [&](const std::string& camera) -> const SwitcherCameraView& {
        auto it = seen.find(camera);
        if (it == seen.end())
            it = seen.emplace(camera, viewOf(camera, nowUs)).first;
        return it->second;
    };
    SwitcherOnAirAnswer answer;
    const auto& pending = selection.getPendingVideo();
    const auto& active = selection.getActiveVideo();
    // What was lost: the picture the watch found lost, else a cut that can
    // no longer wait, the output's first cut under the same limits.
    std::shared_ptr<SwitcherStreamInfo> lost;
    if (question.videoLost) {
        lost = shownVideo(selection);
    } else if (pending && pending->isLive() && keptCut.lock() != pending) {
        answer.cutLoss = pendingVideoLossIn(pending, view(pending->sourceName), question.pauseSinceUs, nowUs);
        if (answer.cutLoss != SwitcherPendingLoss::None)
            lost = pending;
    }
    if (!lost && question.ask == SwitcherAsk::Check)
        return answer;
    // The output's first cut to a camera that has not started yet (it
    // connects, or is ready without a picture so far), within a camera's
    // start: another camera that can play takes its place, but the camera
    // is no loss while the output would wait for it anyway.
    bool starting = false;
    if (lost && lost == pending && !active && lost->isLive()) {
        const SwitcherCameraView& camera = view(lost->sourceName);
        starting = !camera.gone() && (!camera.ready || camera.lastPictureUs == 0) &&
                   !SwitcherSourceWatch::waitedTooLong(askedUsOf(lost->sourceName), nowUs,
                                                       SwitcherSourceWatch::startWaitUs);
    }
    if (lost) {
        answer.lost = lost->name;
        // The rest of a frame that the lost source had begun never comes:
        // the next source may cut in at its key frame.
        answer.endsFrame = pending == nullptr;
    }

    // What can come on now, judged as anywhere else; the lost camera
    // carries no way on.
    const bool outputHasVideo = active != nullptr;
    const auto canPlay = [&](const SwitcherStream& video) {
        if (video.type != STREAM || video.value.empty())
            return canPlayNow(video, outputHasVideo, nowUs);
        return (!lost || video.value != lost->name) && view(video.value).canPlay(outputHasVideo);
    };
    const auto canStartQueued = [&](const SwitcherPlaylist& playlist) {
        return std::any_of(playlist.items.begin(), playlist.items.end(),
                           [&](const SwitcherPlaylistItem& item) { return canPlay(item.video); });
    };
    // The round from the lost item goes to the items after it first.
    std::vector<SwitcherWayAhead::Stop> round = question.way.round;
    if (lost && !round.empty())
        std::rotate(round.begin(), round.begin() + 1, round.end());

    const auto& queue = question.way.queue;
    // A cut that waits and can play goes on, also while the playlist waits.
    const bool cutGoesOn = pending && pending->isLive() && view(pending->sourceName).canPlay(outputHasVideo);
    if (question.due && !queue.empty() && canStartQueued(*queue.front())) {
        // The operator's playlist plays once it can start.
        answer.way = Way::Playlist;
    } else if (lost || (question.playlistWaits && !cutGoesOn)) {
        for (const auto& stop : round) {
            if (canPlay(stop.video))
                answer.positions.push_back(stop.position);
        }
        answer.way = answer.positions.empty() ? Way::Wait : Way::Item;
        // No item of the playing playlist can play: the first queued
        // playlist that can start; those ahead of it stay queued.
        for (std::size_t i = 0; answer.way == Way::Wait && i < queue.size(); ++i) {
            if (canStartQueued(*queue[i])) {
                answer.way = Way::Playlist;
                answer.queued = i;
            }
        }
        // Nothing can play: the operator's playlist waits in its place.
        if (answer.way == Way::Wait && question.due && !queue.empty())
            answer.way = Way::Playlist;
    }
    if (answer.way == Way::Wait) {
        // Its cameras are tried when the wait begins or something may have
        // come back, not at each look of the pause.
        if (question.ask != SwitcherAsk::Pause || lost) {
            for (const auto& stop : round)
                answer.tries.push_back(stop.position);
        }
        const auto waitFor = [&](const SwitcherStream& video) {
            if (video.type == STREAM && !video.value.empty() &&
                std::find(answer.waitsFor.begin(), answer.waitsFor.end(), video.value) == answer.waitsFor.end())
                answer.waitsFor.push_back(video.value);
        };
        for (const auto& stop : round)
            waitFor(stop.video);
        for (const auto& playlist : queue) {
            for (const auto& item : playlist->items)
                waitFor(item.video);
        }
    }
    if (!lost)
        return answer;
    // A camera slow to start is waited for without a word: the cut waits
    // on, and is judged again at the next look.
    if (starting && !answer.movesOn())
        return SwitcherOnAirAnswer();
    // A camera whose cut sent no picture, or no key frame in time, rests
    // until its video, or its key frame, comes.
    if (lost->isLive())
        restAfterDrop(lost->sourceName, answer.cutLoss, nowUs);

    // A cut to a lost stream would hold what plays back, whether it ever
    // got ready or not: it is dropped, and so is the audio that was to come
    // with it. The output's first cut, with nothing to hold back, waits on
    // for its camera (judged once) unless its stream is gone, and gives way
    // to the first camera of the playlist that can play.
    const bool movesOn = answer.movesOn();
    answer.dropsCut = pending && (movesOn || active || (pending->isLive() && view(pending->sourceName).gone()));
    if (pending && !answer.dropsCut)
        keptCut = pending;
    if (answer.cutLoss == SwitcherPendingLoss::None)
        LOG_WARNING("Switcher - video stream \"" + lost->name + "\" is lost: " +
                    (movesOn ? "switch to the next stream" : "no other stream of the playlist can follow"));
    else
        LOG_WARNING("Switcher - video stream \"" + lost->name + "\" that the cut waits for is " +
                    describe(answer.cutLoss) +
                    (movesOn             ? ": switch to the next stream"
                     : answer.dropsCut   ? ": the cut is dropped"
                                         : ": no other stream of the playlist can follow"));
    const auto& pendingAudio = selection.getPendingAudio();
    answer.dropsAudio =
        !movesOn && pendingAudio && selection.getActiveAudio() && pendingAudio->sourceName == lost->sourceName;
    return answer;
}

bool SwitcherLossRules::canPlayNow(const SwitcherStream& video, bool outputHasVideo, int64_t nowUs) const {
    if (video.empty() || video.type == AUTOMATION)
        return true;
    if (video.type == RECORDING)
        return recordingThere(video.value);
    return viewOf(video.value, nowUs).canPlay(outputHasVideo);
}

// ---------------------------------------------------------------------------
// Cuts that wait

SwitcherPendingLoss SwitcherLossRules::pendingLossOf(const std::shared_ptr<SwitcherStreamInfo>& info,
                                                     int64_t nowUs) const {
    if (!info || !info->isLive())
        return SwitcherPendingLoss::None;
    return pendingLossIn(viewOf(info->sourceName, nowUs));
}

SwitcherPendingLoss SwitcherLossRules::pendingLossIn(const SwitcherCameraView& view) {
    if (!view.registered)
        return SwitcherPendingLoss::Removed;
    if (view.closed || view.rests)
        return SwitcherPendingLoss::Lost;
    if (view.overdue)
        return SwitcherPendingLoss::Overdue;
    if (view.stale)
        return SwitcherPendingLoss::Quiet;
    return SwitcherPendingLoss::None;
}

SwitcherPendingLoss SwitcherLossRules::pendingVideoLossOf(const SwitcherSourceSelection& selection,
                                                          int64_t pauseSinceUs, int64_t nowUs) const {
    const auto& pending = selection.getPendingVideo();
    if (!pending || !pending->isLive())
        return SwitcherPendingLoss::None;
    return pendingVideoLossIn(pending, viewOf(pending->sourceName, nowUs), pauseSinceUs, nowUs);
}

SwitcherPendingLoss SwitcherLossRules::pendingVideoLossIn(const std::shared_ptr<SwitcherStreamInfo>& pending,
                                                          const SwitcherCameraView& view, int64_t pauseSinceUs,
                                                          int64_t nowUs) const {
    const SwitcherPendingLoss loss = pendingLossIn(view);
    if (loss != SwitcherPendingLoss::None || askedVideo.lock() != pending)
        return loss;
    // A cut asked for now has the silence limit from now.
    if (!watch.sendsPictures(askedVideoUs, view.lastPictureUs, nowUs))
        return SwitcherPendingLoss::NoPicture;
    // A camera that sends pictures has the whole key-frame wait, from when
    // the pictures stopped or from when a cut was first asked for it since
    // its last key frame, whichever is later: a cut asked for late in a
    // long pause is not cut off, and cutting back and forth does not start
    // a camera's wait again.
    if (pauseSinceUs != 0 && nowUs - std::max(pauseSinceUs, keyFrameWaitFromUs(pending->sourceName)) >
                                 SwitcherSourceWatch::keyFrameWaitUs)
        return SwitcherPendingLoss::Late;
    return SwitcherPendingLoss::None;
}

SwitcherPendingCuts SwitcherLossRules::deadPendingCuts(const SwitcherSourceSelection& selection, int64_t nowUs,
                                                       int64_t pauseSinceUs) const {
    SwitcherPendingCuts cuts;
    cuts.video = pendingVideoLossOf(selection, pauseSinceUs, nowUs);
    if (selection.getActiveAudio()) {
        cuts.audio = pendingLossOf(selection.getPendingAudio(), nowUs);
        // The secondary audio is mixed under what plays: one that cannot
        // join is left out, and the audio on air goes on.
        cuts.secondary = pendingLossOf(selection.getPendingSecondaryAudio(), nowUs);
    }
    return cuts;
}

void SwitcherLossRules::onVideoCutAsked(const std::shared_ptr<SwitcherStreamInfo>& info, int64_t nowUs) {
    askedVideo = info;
    askedVideoUs = nowUs;
    askedCamera = info && info->isLive() ? info->sourceName : std::string();
    if (!askedCamera.empty())
        keyFrameAskedUs.emplace(askedCamera, nowUs);
}

int64_t SwitcherLossRules::keyFrameWaitFromUs(const std::string& camera) const {
    const auto first = keyFrameAskedUs.find(camera);
    return first != keyFrameAskedUs.end() ? first->second : askedVideoUs;
}

void SwitcherLossRules::restAfterDrop(const std::string& sourceName, SwitcherPendingLoss loss, int64_t nowUs) {
    if (loss == SwitcherPendingLoss::NoPicture)
        watch.markLost(sourceName, nowUs, SwitcherSourceWatch::RestEnd::Video);
    else if (loss == SwitcherPendingLoss::Late)
        watch.markLost(sourceName, nowUs, SwitcherSourceWatch::RestEnd::KeyFrame);
}

SwitcherPause SwitcherLossRules::outputPause(const SwitcherSourceSelection& selection,
                                             const SwitcherPauseContext& context, int64_t nowUs) const {
    SwitcherPause pause;
    // The pause counts from the last thing worth waiting for: when the
    // pictures stopped, or the first cut asked for a camera that sends
    // pictures, which has its whole key-frame wait whenever it was asked for.
    int64_t untilUs = context.sinceUs + SwitcherSourceWatch::longestPauseUs;
    if (!askedCamera.empty() && sendsPictures(askedCamera, askedVideoUs, nowUs))
        untilUs = std::max(untilUs, keyFrameWaitFromUs(askedCamera) + SwitcherSourceWatch::keyFrameWaitUs);
    if (nowUs > untilUs)
        return pause;
    // A lost camera is a lost camera however it was lost (frozen with its
    // connection open, reset, removed, deaf): while a cut waits for a camera,
    // or the playlist waits for its cameras, the output keeps its last
    // picture, and the first camera back is taken.
    const auto& pending = selection.getPendingVideo();
    const bool waits = pending && pending->isLive();
    pause.video = waits || (context.stalled && !context.cameras.empty());
    const auto& audio = selection.getActiveAudio();
    const auto& onAir = selection.getActiveVideo();
    const bool audioOfTheCameraOnAir = audio && onAir && audio->sourceName == onAir->sourceName;
    pause.audio = pause.video && context.picturesStopped &&
                  (!context.outputReady || selection.getPendingAudio() != nullptr || audioOfTheCameraOnAir);
    return pause;
}

const char* SwitcherLossRules::describe(SwitcherPendingLoss loss) {
    switch (loss) {
    case SwitcherPendingLoss::Lost:
        return "lost";
    case SwitcherPendingLoss::Removed:
        return "removed";
    case SwitcherPendingLoss::Overdue:
        return "not ready in time";
    case SwitcherPendingLoss::Quiet:
        return "silent";
    case SwitcherPendingLoss::NoPicture:
        return "sending no picture";
    case SwitcherPendingLoss::Late:
        return "without a key frame in time";
    case SwitcherPendingLoss::None:
        break;
    }
    return "there";
}

// ---------------------------------------------------------------------------
// Master audio

bool SwitcherLossRules::isMasterAudioMissing(const SwitcherStream& stream, const SwitcherSourceSelection& selection,
                                             int64_t nowUs) const {
    // The output's first audio may wait for its stream to get ready, as its
    // first video does; the source watch ends a wait that lasts.
    return isMissing(stream, selection.getActiveAudio() != nullptr) ||
           (stream.type == STREAM && watch.isLost(stream.value)) || isOverdue(stream, nowUs);
}

void SwitcherLossRules::noteMasterAudioMissing(const SwitcherStream& master) {
    if (!masterAudioMissing)
        LOG_WARNING("Switcher - master audio stream \"" + master.value +
                    "\" is not available: the item's own audio plays instead");
    masterAudioMissing = true;
}

bool SwitcherLossRules::masterAudioFallsBack(const SwitcherSourceSelection& selection,
                                             const SwitcherAudioChoice& choice, int64_t nowUs) const {
    const auto& audio = heardAudio(selection);
    return audio && audio->loop && choice.master && isMasterAudioMissing(*choice.master, selection, nowUs);
}

bool SwitcherLossRules::masterAudioReturns(const SwitcherAudioChoice& choice, const std::string& sourceName) const {
    return choice.master && choice.master->type == STREAM && choice.master->value == sourceName && masterAudioMissing;
}

// ---------------------------------------------------------------------------
// An item's own audio

bool SwitcherLossRules::isItemAudioMissing(const SwitcherStream& stream, int64_t nowUs) const {
    return isLiveStream(stream) && (isMissing(stream) || watch.isLost(stream.value) || isStale(stream, nowUs));
}

bool SwitcherLossRules::canStandIn(const SwitcherStream& stream, const SwitcherStream& own,
                                   const SwitcherSourceSelection& selection, int64_t nowUs) const {
    if (stream.empty() || stream.type == AUTOMATION || stream.value == own.value)
        return false;
    if (stream.type == RECORDING)
        return recordingThere(stream.value);
    // The output's first audio may wait for a stream that connects, within
    // the bound, as the item's own may.
    const bool first = selection.getActiveAudio() == nullptr;
    return !isMissing(stream, !first) && !watch.isLost(stream.value) && !isStale(stream, nowUs) &&
           !(first && isOverdue(stream, nowUs));
}

std::optional<SwitcherStream> SwitcherLossRules::standInOf(const SwitcherStream& own,
                                                           const SwitcherStream& defaultAudio,
                                                           const SwitcherSourceSelection& selection,
                                                           const SwitcherStream& picture, int64_t nowUs) const {
    if (canStandIn(defaultAudio, own, selection, nowUs))
        return defaultAudio;
    // Without a default audio to be had (its clip missing), the picture's
    // own source, a camera or a recording, gives the output its audio
    // meanwhile.
    if (canStandIn(picture, own, selection, nowUs) && !isMissing(picture))
        return picture;
    return std::nullopt;
}

SwitcherStandInChoice SwitcherLossRules::standInForItemAudio(const SwitcherSwitchPlan& plan,
                                                             const SwitcherAudioChoice& choice,
                                                             const SwitcherSourceSelection& selection,
                                                             const SwitcherStream& picture, int64_t nowUs) {
    SwitcherStandInChoice result;
    // The audio of the item's own camera goes with its video.
    if (!plan.audio.wanted || plan.audioIsMaster || plan.audioIsDefault)
        return result;
    const SwitcherStream own = plan.audio.stream;
    if (own.type != STREAM || (picture.type == STREAM && own.value == picture.value) || !isItemAudioMissing(own, nowUs))
        return result;
    const auto standIn = standInOf(own, choice.defaultAudio, selection, picture, nowUs);
    const bool usable = standIn.has_value();
    const auto& active = selection.getActiveAudio();
    // Without a stand-in, an output that has no audio yet waits for its own
    // (the source check tries the default again); one that has goes on.
    if (!usable && !active)
        return result;
    if (itemAudioStandIn != own.value)
        LOG_WARNING("Switcher - audio stream \"" + own.value +
                    "\" of the item is not available: the picture plays with the default audio, or its own camera's, "
                    "until it sends");
    itemAudioStandIn = own.value;
    const auto& playing = heardAudio(selection);
    if (!usable || (playing && playing->name == standIn->value)) {
        result.kind = SwitcherStandIn::Kept;
        return result;
    }
    result.kind = SwitcherStandIn::Default;
    result.stream = *standIn;
    return result;
}

bool SwitcherLossRules::afterAudioSwitch(const SwitcherSwitchPlan& plan, SwitcherStandIn standIn,
                                         const SwitcherSourceSelection& selection) {
    if (plan.audio.wanted && standIn == SwitcherStandIn::None)
        itemAudioStandIn.clear();
    // The audio that plays goes on: a cut to the missing one is dropped.
    return standIn == SwitcherStandIn::Kept && selection.getPendingAudio() && selection.getActiveAudio() &&
           selection.getPendingAudio()->name == itemAudioStandIn;
}

SwitcherItemAudioStep SwitcherLossRules::itemAudioStep(bool lost, bool hasPlaylist, const SwitcherAudioChoice& choice,
                                                       const SwitcherSourceSelection& selection, int64_t nowUs) {
    const SwitcherStream own = choice.itemAudio;
    if (!hasPlaylist || choice.master || own.type != STREAM || own.empty())
        return SwitcherItemAudioStep::Stays;
    const auto& playing = heardAudio(selection);
    const bool ownPlays = playing && playing->name == own.value;
    const bool missing = isItemAudioMissing(own, nowUs);
    if (lost) {
        LOG_WARNING("Switcher - audio stream \"" + own.value +
                    "\" is lost: the picture plays with the default audio until it sends again");
        itemAudioStandIn = own.value;
    }
    // Gives way to its stand-in once that can play; joins once it sends.
    if (missing) {
        const auto& video = shownVideo(selection);
        const SwitcherStream picture =
            video ? SwitcherStream(video->name, video->isLive() ? STREAM : RECORDING) : SwitcherStream();
        const bool givesWay = ownPlays && (lost || standInOf(own, choice.defaultAudio, selection, picture, nowUs));
        return givesWay ? SwitcherItemAudioStep::GivesWay : SwitcherItemAudioStep::Stays;
    }
    if (itemAudioStandIn != own.value || ownPlays)
        return SwitcherItemAudioStep::Stays;
    LOG_DEBUG("Switcher - audio stream \"" + own.value + "\" sends: it joins the picture");
    return SwitcherItemAudioStep::Joins;
}

// ---------------------------------------------------------------------------
// Secondary audio

void SwitcherLossRules::onSecondaryAudioSet() {
    secondaryAudioMissing = false;
    secondaryAudioLeftOut = false;
    // Waited for from its first use, not from now: it may be set long
    // before a playlist plays.
    secondaryAudioAskedUs = 0;
}

bool SwitcherLossRules::isSecondaryAudioMissing(const SwitcherStream& secondary, int64_t nowUs) {
    if (secondaryAudioAskedUs == 0)
        secondaryAudioAskedUs = nowUs;
    return isMissing(secondary) || isStale(secondary, nowUs);
}

void SwitcherLossRules::leaveOutSecondaryAudio(const SwitcherStream& secondary, bool leftOut, int64_t nowUs) {
    secondaryAudioLeftOut = leftOut;
    if (!leftOut)
        return;
    // A stream still connecting joins when it is ready (the source check
    // sees to it); one that is not there, or not in time, is warned of.
    const bool connecting =
        !isMissing(secondary, false) && !SwitcherSourceWatch::waitedTooLong(secondaryAudioAskedUs, nowUs);
    if (!secondaryAudioMissing && !connecting) {
        LOG_WARNING("Switcher - secondary audio stream \"" + secondary.value +
                    "\" is not available: it is left out of the mix");
        secondaryAudioMissing = true;
    }
}

bool SwitcherLossRules::secondaryAudioMayJoin(bool hasPlaylist, const SwitcherAudioChoice& choice, int64_t nowUs) {
    if (!secondaryAudioLeftOut || !choice.secondary || !hasPlaylist)
        return false;
    const SwitcherStream& secondary = *choice.secondary;
    if (isMissing(secondary) || isStale(secondary, nowUs)) {
        if (!secondaryAudioMissing && SwitcherSourceWatch::waitedTooLong(secondaryAudioAskedUs, nowUs)) {
            LOG_WARNING("Switcher - secondary audio stream \"" + secondary.value +
                        "\" is not available: it is left out of the mix");
            secondaryAudioMissing = true;
        }
        return false;
    }
    secondaryAudioLeftOut = false;
    return true;
}

// ---------------------------------------------------------------------------
// Audio that plays, and the watchdog

void SwitcherLossRules::onActiveAudio(SwitcherSlot slot, const std::shared_ptr<SwitcherStreamInfo>& info) {
    if (slot == SwitcherSlot::ActiveAudio && info && info->loop)
        masterAudioMissing = false;
    if (slot == SwitcherSlot::ActiveSecondaryAudio && info)
        secondaryAudioMissing = false;
}

bool SwitcherLossRules::notesPlayableVideo(const SwitcherSourceSelection& selection, bool outputStarted) {
    const auto& pending = selection.getPendingVideo();
    if (!pending || !isReady(pending) || outputStarted || playableVideo.lock() == pending)
        return false;
    playableVideo = pending;
    return true;
}
