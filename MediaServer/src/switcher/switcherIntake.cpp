#include "switcher/switcherIntake.h"

#include "rtp/interleavedMessage.h"
#include "switcher/switcherClock.h"
#include "switcher/switcherOutputRewriter.h"
#include "switcher/switcherOwner.h"
#include "switcher/switcherSourceSelection.h"
#include "utils/logger.h"

namespace {

constexpr uint32_t pendingVideoFlag = SwitcherSourceSelection::pendingVideoFlag;
constexpr uint32_t pendingAudioFlag = SwitcherSourceSelection::pendingAudioFlag;
constexpr uint32_t pendingSecondaryFlag = SwitcherSourceSelection::pendingSecondaryFlag;

} // namespace

SwitcherIntake::SwitcherIntake(SwitcherSourceSelection& selection, SwitcherOutputRewriter& output,
                               SwitcherOwner& owner)
    : selection(selection), output(output), owner(owner) {}

void SwitcherIntake::onMessage(const InterleavedMessageContainer& message, const std::string& sourceName) {
    const auto& rtp = message.message;
    if (message.info.last || !rtp || !rtp->IsRtp())
        return;
    // A first source of a track that is not ready yet stalls the output
    // until it is; a cut to a source that is not ready never holds what
    // plays (the rules of loss drop it).
    if (selection.hasFirstPendingNotReady())
        return;
    // The output starts with the key frame of its first video. A key frame
    // of a source taken for its audio only must not start it: the audio
    // would go out alone and fix the output description without video.
    if (output.getStartTimeUs() == 0) {
        const auto& pendingVideo = selection.getPendingVideo();
        if (!rtp->IsKeyFrame() || !pendingVideo || sourceName != pendingVideo->sourceName)
            return;
        output.setStartTimeUs(switcherClock::steadyUs());
    }
    initAudioProcessing();
    if (rtp->IsVideo())
        processVideoMessage(message, sourceName);
    else if (rtp->IsAudio())
        processAudioMessage(message, sourceName);
}

void SwitcherIntake::initAudioProcessing() {
    if (audioProcessing)
        return;
    audioProcessing = owner.makeAudioProcessing();
    if (pendingPushInfo)
        audioProcessing->SetPushAudioInfo(std::move(pendingPushInfo));
    pendingPushInfo.reset();
}

void SwitcherIntake::processVideoMessage(const InterleavedMessageContainer& message, const std::string& sourceName) {
    const auto& rtp = *message.message;
    const auto& pendingVideo = selection.getPendingVideo();
    if (pendingVideo && sourceName == pendingVideo->sourceName) {
        if (!rtp.IsKeyFrame() && pendingVideoBuffer.empty())
            return;
        if (!output.isVideoFrameEnded()) {
            if (rtp.IsKeyFrame())
                pendingVideoBuffer.clear();
            pendingVideoBuffer.push_back({sourceName, InterleavedMessageContainer::clone(message)});
            return;
        }
        LOG_DEBUG("Switcher - set active video stream: " + pendingVideo->sourceName);
        const bool wasReady = owner.isOutputReady();
        selection.activatePendingVideo();
        owner.onVideoActive();
        auto buffered = std::move(pendingVideoBuffer);
        pendingVideoBuffer.clear();
        for (const auto& entry : buffered)
            owner.sendOutput(entry.message, entry.sourceName);
        owner.sendOutput(message, sourceName);
        selection.clearPending(pendingVideoFlag);
        owner.onVideoCutOver();
        if (!wasReady && owner.isOutputReady())
            owner.onOutputReady();
        return;
    }
    const auto& activeVideo = selection.getActiveVideo();
    if (activeVideo && sourceName == activeVideo->sourceName) {
        // While a new video waits, the old one may only finish its frame.
        if (pendingVideoBuffer.empty() || !output.isVideoFrameEnded())
            owner.sendOutput(message, sourceName);
    }
}

void SwitcherIntake::processAudioMessage(const InterleavedMessageContainer& message, const std::string& sourceName) {
    const auto& pendingAudio = selection.getPendingAudio();
    const auto& activeAudio = selection.getActiveAudio();
    if (pendingAudio && sourceName == pendingAudio->sourceName) {
        heardPendingAudio = pendingAudio;
        const bool wasReady = owner.isOutputReady();
        // A recording's audio waits for its video's cut; a live stream's is
        // in step with its video already. Audio whose stream is gone has
        // nothing to wait for: the output is not ready until it is replaced.
        const bool takeOver = (!selection.isPending(pendingVideoFlag) && selection.isPending(pendingAudioFlag)) ||
                              (wasReady && selection.getPendingVideo() && selection.getPendingVideo()->isLive()) ||
                              (activeAudio && !activeAudio->isReady());
        if (takeOver) {
            LOG_DEBUG("Switcher - set active audio stream: " + pendingAudio->sourceName);
            selection.activatePendingAudio();
            audioProcessing->AddMasterAudioMessage(message, sourceName, output.getStartTimeUs());
            selection.clearPending(pendingAudioFlag);
            if (!wasReady && owner.isOutputReady())
                owner.onOutputReady();
        }
    } else if (activeAudio && sourceName == activeAudio->sourceName &&
               (!selection.isPending(pendingAudioFlag) || !pendingAudio || heardPendingAudio.lock() != pendingAudio)) {
        // The audio goes on until the new one has sent: a source that sends
        // nothing (a frozen camera) must not silence the output meanwhile.
        audioProcessing->AddMasterAudioMessage(message, sourceName, output.getStartTimeUs());
    }

    const auto& pendingSecondary = selection.getPendingSecondaryAudio();
    const auto& activeSecondary = selection.getActiveSecondaryAudio();
    if (pendingSecondary && sourceName == pendingSecondary->sourceName) {
        LOG_DEBUG("Switcher - set active secondary audio stream: " + pendingSecondary->sourceName);
        selection.activatePendingSecondaryAudio();
        audioProcessing->AddSecondaryAudioMessage(message, sourceName, masterAudioLevel, secondaryAudioLevel);
        selection.clearPending(pendingSecondaryFlag);
    } else if (activeSecondary && sourceName == activeSecondary->sourceName &&
               !selection.isPending(pendingSecondaryFlag)) {
        audioProcessing->AddSecondaryAudioMessage(message, sourceName, masterAudioLevel, secondaryAudioLevel);
    } else if (selection.isPending(pendingSecondaryFlag) && !pendingSecondary) {
        // A removal was asked for.
        selection.setActiveSecondaryAudioStream(nullptr);
        audioProcessing->RemoveSecondaryAudio();
        selection.clearPending(pendingSecondaryFlag);
    }
}

void SwitcherIntake::setAudioLevels(float secondaryLevel, float masterLevel) {
    secondaryAudioLevel = secondaryLevel;
    masterAudioLevel = masterLevel;
}

void SwitcherIntake::setPushAudioInfo(std::shared_ptr<AudioProcessing::AudioPushInfo> info) {
    if (audioProcessing)
        audioProcessing->SetPushAudioInfo(std::move(info));
    else
        pendingPushInfo = std::move(info);
}

void SwitcherIntake::addPushAudioData(const MessageContainer& data, float masterLevel, float pushLevel) {
    if (audioProcessing)
        audioProcessing->AddPushAudioMessage(data, masterLevel, pushLevel);
}

void SwitcherIntake::attachPushConnection(const Id& id, std::shared_ptr<CommunicatorBase> connection) {
    LOG_DEBUG("Switcher - new audio push connection");
    if (audioProcessing)
        audioProcessing->RemovePushAudio();
    pendingPushInfo.reset();
    pushConnections.clear();
    pushConnections[id] = std::move(connection);
}

void SwitcherIntake::closePushConnection(const Id& id, const std::string& reason) {
    if (!pushConnections.count(id))
        return;
    LOG_DEBUG("Switcher - audio push connection: " + reason);
    pushConnections.erase(id);
    pendingPushInfo.reset();
    if (audioProcessing)
        audioProcessing->RemovePushAudio();
}
