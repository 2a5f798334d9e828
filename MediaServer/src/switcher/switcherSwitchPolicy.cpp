#include "switcher/switcherSwitchPolicy.h"

namespace {

// A live stream that is active while another one waits for its cut.
bool cancelsPending(const SwitcherStream& stream, const SwitcherTrackSources& sources) {
    return stream.type == STREAM && sources.active == stream.value && sources.pending &&
           *sources.pending != stream.value;
}

std::optional<std::string> lockOf(const SwitcherStream& stream) {
    if (stream.type != AUTOMATION)
        return std::nullopt;
    return stream.value;
}

} // namespace

SwitcherSwitchPlan SwitcherSwitchPolicy::plan(const SwitcherPlaylistItem& item, const SwitcherSwitchState& state) {
    SwitcherSwitchPlan result;
    const SwitcherAudioChoice& choice = state.choice;

    result.video.wanted = state.outputHasVideo && !item.video.empty();
    if (result.video.wanted) {
        result.video.stream = item.video;
        result.video.cancelsPending = cancelsPending(item.video, state.video);
    }

    // A request that names no audio leaves the audio as it is, also while
    // the audio last asked for still waits for its cut (no audio active
    // yet): the default audio is for an output that has none at all.
    const bool hasAudioSource = state.audio.active || state.audio.pending;
    result.audio.wanted = state.outputHasAudio && !(hasAudioSource && !choice.master && item.audio.empty());
    if (result.audio.wanted) {
        if (!item.audio.empty() && item.audio.type != AUTOMATION)
            result.itemAudio = item.audio;
        if (choice.master) {
            result.audio.stream = *choice.master;
            result.audioIsMaster = true;
        } else if (!item.audio.empty()) {
            result.audio.stream = item.audio;
        } else {
            result.audio.stream = choice.defaultAudio;
            result.audioIsDefault = true;
        }
        result.audio.cancelsPending = cancelsPending(result.audio.stream, state.audio);
    }

    result.secondary = choice.secondary;
    return result;
}

SwitcherAutomationLocks SwitcherSwitchPolicy::locksOf(const SwitcherPlaylistItem& item) {
    return {lockOf(item.video), lockOf(item.audio)};
}

SwitcherAutomationPlan SwitcherSwitchPolicy::automationRequest(const SwitcherAutomationLocks& locks,
                                                               const std::string& automationName,
                                                               const SwitcherPlaylistItem& request) {
    SwitcherAutomationPlan result{request};
    // A request may not name a placeholder of its own.
    result.videoRefused = locks.video != automationName || request.video.type == AUTOMATION;
    result.audioRefused = locks.audio != automationName || request.audio.type == AUTOMATION;
    if (result.videoRefused)
        result.item.video = SwitcherStream();
    if (result.audioRefused)
        result.item.audio = SwitcherStream();
    return result;
}

SwitcherMasterAudioPlan SwitcherSwitchPolicy::masterAudioChange(const SwitcherAudioChoice& choice) {
    SwitcherMasterAudioPlan result;
    if (choice.master)
        return result;
    if (choice.itemAudio.empty()) {
        result.item.audio = choice.defaultAudio;
        return result;
    }
    result.item.audio = choice.itemAudio;
    result.asPlaylistItem = true;
    return result;
}
