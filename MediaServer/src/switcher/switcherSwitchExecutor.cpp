#include "switcher/switcherSwitchExecutor.h"

#include "rtsp/sdp.h"
#include "switcher/switcherNotifications.h"
#include "switcher/switcherSourceSelection.h"
#include "switcher/switcherStreamInfo.h"
#include "utils/logger.h"

#include <optional>
#include <utility>

SwitcherSwitchExecutor::SwitcherSwitchExecutor(std::string switcherName, std::shared_ptr<RtspSessionInfo> output,
                                               SwitcherSourceSelection& selection, SwitcherLossRules& loss,
                                               SwitcherAudioChoice& audioChoice, Hooks hooks)
    : switcherName(std::move(switcherName)), output(std::move(output)), selection(selection), loss(loss),
      audioChoice(audioChoice), hooks(std::move(hooks)) {}

SwitcherSwitchState SwitcherSwitchExecutor::state() const {
    SwitcherSwitchState state;
    if (auto& sdp = output->GetSdp()) {
        state.outputHasVideo = sdp->HasChannel(MediaTypeVideo);
        state.outputHasAudio = sdp->HasChannel(MediaTypeAudio);
    }
    const auto nameOf = [](const std::shared_ptr<SwitcherStreamInfo>& info) {
        return info ? std::optional<std::string>(info->name) : std::nullopt;
    };
    state.video = {nameOf(selection.getActiveVideo()), nameOf(selection.getPendingVideo())};
    state.audio = {nameOf(selection.getActiveAudio()), nameOf(selection.getPendingAudio())};
    state.choice = audioChoice;
    return state;
}

void SwitcherSwitchExecutor::keepRestingLinked() {
    selection.keepLinked(loss.restingSources());
}

SwitcherSwitchPlan SwitcherSwitchExecutor::planWithoutMasterAudio(const SwitcherPlaylistItem& item,
                                                                  const SwitcherStream& master) {
    loss.noteMasterAudioMissing(master);
    SwitcherPlaylistItem own = item;
    const bool named = !item.audio.empty() && item.audio.type != AUTOMATION;
    if (!named)
        own.audio = audioChoice.itemAudio.empty() ? audioChoice.defaultAudio : audioChoice.itemAudio;
    SwitcherSwitchState withoutMaster = state();
    withoutMaster.choice.master.reset();
    SwitcherSwitchPlan plan = SwitcherSwitchPolicy::plan(own, withoutMaster);
    if (!named)
        plan.itemAudio.reset();
    return plan;
}

SwitcherStandInChoice SwitcherSwitchExecutor::takeStandIn(SwitcherSwitchPlan& plan, int64_t nowUs) {
    // The picture the audio goes with: the one asked for, else the one the
    // output shows or waits for.
    SwitcherStream picture = plan.video.stream;
    if (!plan.video.wanted) {
        const auto& shown = selection.getPendingVideo() ? selection.getPendingVideo() : selection.getActiveVideo();
        picture = shown ? SwitcherStream(shown->name, shown->isLive() ? STREAM : RECORDING) : SwitcherStream();
    }
    const SwitcherStandInChoice standIn = loss.standInForItemAudio(plan, audioChoice, selection, picture, nowUs);
    if (standIn.kind == SwitcherStandIn::Kept) {
        plan.audio.wanted = false;
    } else if (standIn.kind == SwitcherStandIn::Default) {
        plan.audio.stream = standIn.stream;
        plan.audio.cancelsPending = false;
    }
    return standIn;
}

SwitcherSwitchOutcome SwitcherSwitchExecutor::run(const SwitcherPlaylistItem& item,
                                                  const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex,
                                                  int64_t nowUs) {
    SwitcherSwitchPlan plan = SwitcherSwitchPolicy::plan(item, state());
    // Warned of as a missing master audio.
    if (plan.audio.wanted && plan.audioIsMaster && loss.restIfStale(plan.audio.stream, nullptr, nowUs))
        keepRestingLinked();
    // A missing master audio does not stop the picture: the item's own
    // audio plays until the master's stream is back at a later switch.
    if (plan.audio.wanted && plan.audioIsMaster && loss.isMasterAudioMissing(plan.audio.stream, selection, nowUs))
        plan = planWithoutMasterAudio(item, plan.audio.stream);
    std::shared_ptr<SwitcherStreamInfo> videoTarget;
    std::shared_ptr<SwitcherStreamInfo> audioTarget;
    std::shared_ptr<SwitcherStreamInfo> secondaryTarget;
    std::string error;
    bool rests = false;

    if (plan.video.wanted) {
        const SwitcherStream& video = plan.video.stream;
        const SwitcherVideoRest rest = loss.videoRest(video, nowUs);
        if (rest == SwitcherVideoRest::Resting)
            return SwitcherSwitchOutcome::Rested;
        if (rest == SwitcherVideoRest::Stale) {
            keepRestingLinked();
            return SwitcherSwitchOutcome::Rested;
        }
        if (rest == SwitcherVideoRest::Overdue)
            error = SwitcherSourceSelection::notReadyError();
        else
            videoTarget = selection.getVideoTarget(video, error);
        if (loss.restRefusedVideo(video, error, nowUs)) {
            keepRestingLinked();
            rests = true;
        }
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchVideoError", error, switcherName, plan.video.stream, playlist,
                                    itemIndex);
            return rests ? SwitcherSwitchOutcome::Rested : SwitcherSwitchOutcome::Refused;
        }
    }
    // An item's own audio that cannot play never holds its picture.
    SwitcherStandInChoice standIn = takeStandIn(plan, nowUs);
    if (plan.itemAudio)
        audioChoice.itemAudio = *plan.itemAudio;
    if (plan.audio.wanted) {
        if (plan.audioIsDefault)
            LOG_WARNING("Switcher - audio stream is not available: switch to the default stream");
        audioTarget = selection.getAudioTarget(plan.audio.stream, plan.audioIsMaster, false, videoTarget, error);
        if (plan.audioIsMaster && SwitcherSourceSelection::isUnavailableError(error)) {
            // A master audio that cannot be had (a recording that cannot be
            // opened): the item's own audio, or its stand-in, plays.
            error.clear();
            plan = planWithoutMasterAudio(item, plan.audio.stream);
            standIn = takeStandIn(plan, nowUs);
            if (plan.audio.wanted)
                audioTarget = selection.getAudioTarget(plan.audio.stream, false, false, videoTarget, error);
        }
        if (!error.empty() && standIn.kind == SwitcherStandIn::Default &&
            (selection.getActiveAudio() || selection.getPendingAudio())) {
            // The stand-in cannot play either: the audio that plays goes on.
            error.clear();
            audioTarget.reset();
            plan.audio.wanted = false;
            standIn.kind = SwitcherStandIn::Kept;
        }
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchAudioError", error, switcherName, plan.audio.stream, playlist,
                                    itemIndex, plan.audioIsMaster);
            return SwitcherSwitchOutcome::Refused;
        }
    }
    if (plan.secondary) {
        // A missing secondary audio is left out of the mix.
        const SwitcherStream secondary = *plan.secondary;
        bool missing = loss.isSecondaryAudioMissing(secondary, nowUs);
        if (!missing) {
            secondaryTarget = selection.getAudioTarget(secondary, false, true, videoTarget, error);
            missing = SwitcherSourceSelection::isUnavailableError(error);
        }
        loss.leaveOutSecondaryAudio(secondary, missing, nowUs);
        if (missing) {
            error.clear();
            secondaryTarget.reset();
            plan.secondary.reset();
        }
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchAudioError", error, switcherName, secondary, playlist, itemIndex,
                                    std::nullopt, true);
            return SwitcherSwitchOutcome::Refused;
        }
    }

    if (plan.video.wanted)
        notifyStreamSwitch("StreamSwitchVideo", switcherName, plan.video.stream, playlist, itemIndex);
    if (plan.audio.wanted)
        notifyStreamSwitch("StreamSwitchAudio", switcherName, plan.audio.stream, playlist, itemIndex,
                           plan.audioIsMaster);

    // A kept source has no target: the cancel leaves the output on it.
    if (plan.video.cancelsPending)
        selection.cancelPendingVideo();
    if (plan.audio.cancelsPending)
        selection.cancelPendingAudio();

    // Waits for a stream to get ready count from when it was asked for.
    for (const auto* target : {&videoTarget, &audioTarget}) {
        if (*target && (*target)->isLive())
            loss.askedFor((*target)->sourceName, (*target)->name, nowUs);
    }
    // The audio that plays goes on: a cut to the missing one is dropped.
    if (loss.afterAudioSwitch(plan, standIn.kind, selection))
        selection.cancelPendingAudio();

    if (videoTarget) {
        // Also while the stream still connects: its client holds the request
        // until the session plays, and a cut asked before then must not miss
        // the first key frame and wait for the camera's next.
        if (plan.video.stream.type == STREAM && hooks.requestKeyFrame)
            hooks.requestKeyFrame(videoTarget);
        selection.setPendingVideoStream(videoTarget);
        selection.setPending(SwitcherSourceSelection::pendingVideoFlag);
        loss.onVideoCutAsked(videoTarget, nowUs);
        if (hooks.videoTargetSet)
            hooks.videoTargetSet(nowUs);
    }
    if (audioTarget) {
        selection.setPendingAudioStream(audioTarget);
        selection.setPending(SwitcherSourceSelection::pendingAudioFlag);
    }
    if (secondaryTarget || !plan.secondary) {
        selection.setPendingSecondaryAudioStream(secondaryTarget);
        selection.setPending(SwitcherSourceSelection::pendingSecondaryFlag);
    }
    return SwitcherSwitchOutcome::Switched;
}
