#include "communication/connectionSwitcher.h"

#include "communication/connectionLive.h"
#include "communication/serverConnectionBase.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "switcher/switcherClock.h"
#include "switcher/switcherNotifications.h"
#include "switcher/switcherSessionDescription.h"
#include "utils/logger.h"
#include "serverContext.h"


using switcherClock::steadyUs;

ConnectionSwitcher::ConnectionSwitcher(const std::string& name, const SwitcherStream& defaultAudio)
    : Connection(ConnectionTypeLive, name, ""), CommunicatorBase(CommunicatorTypeConnectionSwitcher),
      playlists(name), selection(sessionInfo, *this), outputRewriter(sessionInfo, *this),
      intake(selection, outputRewriter, *this),
      // The timers are this switcher's own and end with it.
      timers(*this), playlistRunner(name, playlists, selection, timers, outputRewriter, *this) {
    audioChoice.defaultAudio = defaultAudio;
    playlists.notifyChange();
}

ConnectionSwitcher::~ConnectionSwitcher() = default;

// ---------------------------------------------------------------------------
// Playlists and queue

void ConnectionSwitcher::playlistSwitch(std::shared_ptr<SwitcherPlaylist> playlist) {
    playlists.replace(std::move(playlist));
    playlistQueuePlayNext();
}

void ConnectionSwitcher::playlistQueuePush(std::shared_ptr<SwitcherPlaylist> playlist) {
    playlists.push(std::move(playlist));
}

void ConnectionSwitcher::playlistQueueClear() {
    playlists.clear();
}

void ConnectionSwitcher::playlistQueuePlayNext() {
    if (playlists.empty())
        return;
    timers.startWatchdog();
    startPlaylist(playlists.takeNext());
}

void ConnectionSwitcher::startPlaylist(const std::shared_ptr<SwitcherPlaylist>& playlist) {
    if (!playlist || playlist->items.empty())
        return;
    notifyPlaylistSwitch(name, playlist->name);
    SwitcherPlaylistQueue::initPlayOrder(*playlist);
    const int index = playlist->getItemIndex(0);
    if (index < 0)
        return;
    if (switchToItem(playlist->items[static_cast<size_t>(index)], playlist, index)) {
        playlists.start(playlist);
        timers.markItemStart();
    }
}

bool ConnectionSwitcher::switchToItem(const SwitcherPlaylistItem& item,
                                      const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex) {
    automationLocks = SwitcherSwitchPolicy::locksOf(item);
    return switchStreams(item, playlist, itemIndex);
}

void ConnectionSwitcher::automationSwitchStream(const std::string& automationName, const SwitcherPlaylistItem& item) {
    const auto request = SwitcherSwitchPolicy::automationRequest(automationLocks, automationName, item);
    if (request.videoRefused)
        LOG_WARNING("Switcher - automation request, switch video stream is not allowed, automation_name: " +
                    automationName);
    if (request.audioRefused)
        LOG_WARNING("Switcher - automation request, switch audio stream is not allowed, automation_name: " +
                    automationName);
    if (request.empty())
        return;
    switchStreams(request.item, playlists.getCurrentPlaylist(), playlists.currentItemIndex());
}

void ConnectionSwitcher::setMasterAudio(std::shared_ptr<SwitcherStream> stream) {
    audioChoice.master = stream ? std::optional<SwitcherStream>(*stream) : std::nullopt;
    if (!playlists.getCurrentPlaylist())
        return;
    const auto change = SwitcherSwitchPolicy::masterAudioChange(audioChoice);
    if (change.asPlaylistItem)
        switchToItem(change.item, playlists.getCurrentPlaylist(), playlists.currentItemIndex());
    else
        switchToItem(change.item, nullptr, -1);
}

void ConnectionSwitcher::setSecondaryAudio(std::shared_ptr<SwitcherStream> stream, float secondaryLevel,
                                           float masterLevel) {
    audioChoice.secondary = stream ? std::optional<SwitcherStream>(*stream) : std::nullopt;
    intake.setAudioLevels(secondaryLevel, masterLevel);
    if (playlists.getCurrentPlaylist())
        switchToItem(SwitcherPlaylistItem(), nullptr, -1);
}

void ConnectionSwitcher::setPushAudioInfo(std::shared_ptr<AudioProcessing::AudioPushInfo> info) {
    intake.setPushAudioInfo(std::move(info));
}

void ConnectionSwitcher::addPushAudioData(const MessageContainer& data, float masterLevel, float pushLevel) {
    intake.addPushAudioData(data, masterLevel, pushLevel);
}

std::shared_ptr<AudioProcessing> ConnectionSwitcher::makeAudioProcessing() {
    // The processing may outlive the switcher within a call from another
    // thread: its callbacks hold the switcher weakly.
    std::weak_ptr<ConnectionSwitcher> weak = weak_from_this();
    return std::make_shared<AudioProcessing>(
        sessionInfo,
        [weak](const InterleavedMessageContainer& message, const std::string& sourceName) {
            if (auto self = weak.lock())
                self->sendOutput(message, sourceName);
        },
        [weak]() {
            if (auto self = weak.lock())
                self->closeSwitcher();
        });
}

void ConnectionSwitcher::closeSwitcher() {
    timers.requestClose();
}

void ConnectionSwitcher::onCloseDue() {
    auto self = weak_from_this().lock();
    if (!self)
        return;
    // Only this very switcher leaves; a newer one of the same name stays.
    auto& switchers = ServerContext::instance().switchers;
    auto it = switchers.find(name);
    if (it != switchers.end() && it->second == self)
        switchers.erase(it);
}

void ConnectionSwitcher::onDataWatchdog() {
    static const char* const texts[2] = {
        "Switcher - no video data received for 5s. Both video and audio streams are mandatory: close switcher",
        "Switcher - no audio data received for 5s. Both video and audio streams are mandatory: close switcher"};
    const int64_t now = steadyUs();
    for (int track = 0; track < 2; ++track) {
        if (SwitcherTimers::isSilent(outputRewriter.getLastSendTimeUs(track), now)) {
            LOG_WARNING(texts[track]);
            closeSwitcher();
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Events

void ConnectionSwitcher::onEvent(const Id& source, const unsigned& type, const std::string& message,
                                 const std::shared_ptr<EventMetadata>& metadata) {
    auto self = weak_from_this().lock();
    switch (type) {
    case ClientAttached: {
        Connection::onEvent(source, type, message, metadata);
        auto attached = std::dynamic_pointer_cast<EventMetadataCommunicator>(metadata);
        if (attached && attached->communicator && source.type == CommunicatorTypeAudioPushServerConnection)
            intake.attachPushConnection(source, attached->communicator);
        break;
    }
    case ClientPlaying: {
        auto it = clients.find(source);
        if (it == clients.end())
            break;
        auto client = it->second;
        addLink(client, nullptr, true, true);
        if (auto server = std::dynamic_pointer_cast<ServerConnectionBase>(client)) {
            server->setStarted(true);
            notifyOutStreamStart(name, server->getName());
        }
        break;
    }
    case Closed:
        if (source.type == CommunicatorTypeRtspServerConnection || source.type == CommunicatorTypeRtpServerConnection) {
            auto it = clients.find(source);
            if (it == clients.end())
                break;
            auto client = it->second;
            clients.erase(it);
            if (client) {
                removeLink(client);
                if (auto server = std::dynamic_pointer_cast<ServerConnectionBase>(client))
                    notifyOutStreamStop(name, server->getName());
            }
        } else if (source.type == CommunicatorTypeAudioPushServerConnection) {
            intake.closePushConnection(source, message);
        }
        break;
    case Stopped:
        LOG_TRACE("Switcher - stream stop detected, closing switcher");
        closeSwitcher();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Switching

SwitcherSwitchState ConnectionSwitcher::switchState() const {
    SwitcherSwitchState state;
    if (auto& sdp = sessionInfo->GetSdp()) {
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

bool ConnectionSwitcher::switchStreams(const SwitcherPlaylistItem& item,
                                       const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex) {
    const SwitcherSwitchPlan plan = SwitcherSwitchPolicy::plan(item, switchState());
    std::shared_ptr<SwitcherStreamInfo> videoTarget;
    std::shared_ptr<SwitcherStreamInfo> audioTarget;
    std::shared_ptr<SwitcherStreamInfo> secondaryTarget;
    std::string error;

    if (plan.video.wanted) {
        videoTarget = selection.getVideoTarget(plan.video.stream, error);
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchVideoError", error, name, plan.video.stream, playlist, itemIndex);
            return false;
        }
    }
    if (plan.itemAudio)
        audioChoice.itemAudio = *plan.itemAudio;
    if (plan.audio.wanted) {
        if (plan.audioIsDefault)
            LOG_WARNING("Switcher - audio stream is not available: switch to the default stream");
        audioTarget = selection.getAudioTarget(plan.audio.stream, plan.audioIsMaster, false, videoTarget, error);
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchAudioError", error, name, plan.audio.stream, playlist, itemIndex,
                                    plan.audioIsMaster);
            return false;
        }
    }
    if (plan.secondary) {
        secondaryTarget = selection.getAudioTarget(*plan.secondary, false, true, videoTarget, error);
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchAudioError", error, name, *plan.secondary, playlist, itemIndex,
                                    std::nullopt, true);
            return false;
        }
    }

    if (plan.video.wanted)
        notifyStreamSwitch("StreamSwitchVideo", name, plan.video.stream, playlist, itemIndex);
    if (plan.audio.wanted)
        notifyStreamSwitch("StreamSwitchAudio", name, plan.audio.stream, playlist, itemIndex, plan.audioIsMaster);

    // A kept source has no target: the cancel leaves the output on it.
    if (plan.video.cancelsPending)
        selection.cancelPendingVideo();
    if (plan.audio.cancelsPending)
        selection.cancelPendingAudio();

    if (videoTarget) {
        if (plan.video.stream.type == STREAM && videoTarget->isReady()) {
            if (auto connection = videoTarget->getConnection())
                connection->sendEvent(getId(), KeyFrameRequest, "", nullptr);
        }
        selection.setPendingVideoStream(videoTarget);
        selection.setPending(pendingVideoFlag);
    }
    if (audioTarget) {
        selection.setPendingAudioStream(audioTarget);
        selection.setPending(pendingAudioFlag);
    }
    if (secondaryTarget || !plan.secondary) {
        selection.setPendingSecondaryAudioStream(secondaryTarget);
        selection.setPending(pendingSecondaryFlag);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Message intake

void ConnectionSwitcher::onInterleavedMessage(const InterleavedMessageContainer& message,
                                              const std::shared_ptr<UserData>& userData) {
    auto tag = std::dynamic_pointer_cast<UserDataString>(userData);
    if (!tag)
        return;
    // A playlist step may release the source that delivers this message.
    auto self = weak_from_this().lock();
    const std::string sourceName = tag->value;

    playlistRunner.onMessage(message, sourceName);

    intake.onMessage(message, sourceName);
}

// ---------------------------------------------------------------------------
// Output

bool ConnectionSwitcher::isReady() {
    return sessionInfo->GetSdp() && selection.getActiveVideo() && selection.getActiveAudio() &&
           selection.getActiveVideo()->isReady() && selection.getActiveAudio()->isReady();
}

SwitcherSubscriber ConnectionSwitcher::subscriber() {
    auto self = weak_from_this().lock();
    return {self, self};
}

void ConnectionSwitcher::onActiveChanged(SwitcherSlot slot, const std::shared_ptr<SwitcherStreamInfo>& info) {
    switch (slot) {
    case SwitcherSlot::ActiveVideo:
        updateOutputDescription(true);
        break;
    case SwitcherSlot::ActiveAudio:
        updateOutputDescription(false);
        playlistRunner.queueAudioPlay(info);
        break;
    case SwitcherSlot::ActiveSecondaryAudio:
        playlistRunner.queueAudioPlay(info);
        break;
    default:
        break;
    }
}

void ConnectionSwitcher::updateOutputDescription(bool video) {
    auto& sdp = sessionInfo->GetSdp();
    const int channel = video ? MediaTypeVideo : MediaTypeAudio;
    if (sdp && sdp->HasChannel(channel))
        return;
    const auto& active = video ? selection.getActiveVideo() : selection.getActiveAudio();
    if (!active)
        return;
    // A recording's publisher has filled its description before it was
    // accepted; a live stream's is there once the stream is ready.
    std::shared_ptr<RtspSessionInfo> description = active->description;
    if (active->isLive()) {
        auto connection = active->getConnection();
        if (!connection || !connection->isReady())
            return;
        description = connection->getSdp();
    }
    if (video)
        buildOutputSdp(sessionInfo, description, sessionInfo);
    else
        buildOutputSdp(sessionInfo, sessionInfo, description);
}

void ConnectionSwitcher::buildOutputSdp(const std::shared_ptr<RtspSessionInfo>& target,
                                        const std::shared_ptr<RtspSessionInfo>& videoSource,
                                        const std::shared_ptr<RtspSessionInfo>& audioSource) {
    SwitcherSessionDescription::buildOutputSdp(target, videoSource, audioSource);
}

void ConnectionSwitcher::sendOutput(const InterleavedMessageContainer& message, const std::string& sourceName) {
    if (!isReady())
        return;
    outputRewriter.sendOutputMessage(message, sourceName);
}

void ConnectionSwitcher::doAddLink(const std::shared_ptr<CommunicatorBase>& target,
                                   const std::shared_ptr<UserData>& userData, bool dataEnabled, bool messagesEnabled) {
    CommunicatorBase::doAddLink(target, userData, dataEnabled, messagesEnabled);
    outputRewriter.sendCachedReports();
}

void ConnectionSwitcher::onOutputReady() {
    const auto attached = clients;
    for (const auto& entry : attached) {
        if (auto server = std::dynamic_pointer_cast<ServerConnectionBase>(entry.second))
            server->onStreamReady();
    }
}
