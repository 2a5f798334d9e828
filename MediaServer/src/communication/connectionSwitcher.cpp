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
      defaultAudio(defaultAudio), playlists(name),
      selection(sessionInfo, {[this] {
                                  auto self = weak_from_this().lock();
                                  return SwitcherSourceSelection::Subscriber{self, self};
                              },
                              [this](SwitcherSourceSelection::Slot slot,
                                     const std::shared_ptr<SwitcherStreamInfo>& info) { onActiveChanged(slot, info); },
                              [this] { intake.clearPendingVideoBuffer(); }}),
      outputRewriter(sessionInfo,
                     [this](const InterleavedMessageContainer& message) { sendInterleavedMessage(message); }),
      intake(selection, outputRewriter,
             {[this] { return isReady(); },
              [this](const InterleavedMessageContainer& message, const std::string& sourceName) {
                  sendOutputMessage(message, sourceName);
              },
              [this] { startClients(); }, [this] { timers.markItemStart(); },
              [this] { playlistRunner.onVideoCutOver(); }, [this] { return makeAudioProcessing(); }}),
      // The timers are this switcher's own and end with it.
      timers([this] { onDataWatchdog(); }, [this] { onClose(); }),
      playlistRunner(name, playlists, selection, timers, outputRewriter,
                     {[this](const SwitcherPlaylistItem& item, const std::shared_ptr<SwitcherPlaylist>& playlist,
                             int itemIndex) { return switchToPlaylistItem(item, playlist, itemIndex); },
                      [this] { playlistQueuePlayNext(); }}) {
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
    if (switchToPlaylistItem(playlist->items[static_cast<size_t>(index)], playlist, index)) {
        playlists.start(playlist);
        timers.markItemStart();
    }
}

bool ConnectionSwitcher::switchToPlaylistItem(const SwitcherPlaylistItem& item,
                                              const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex) {
    videoAutomationLock = item.video.type == AUTOMATION;
    videoAutomationName = videoAutomationLock ? item.video.value : "";
    audioAutomationLock = item.audio.type == AUTOMATION;
    audioAutomationName = audioAutomationLock ? item.audio.value : "";
    return switchStreams(item, playlist, itemIndex);
}

void ConnectionSwitcher::automationSwitchStream(const std::string& automationName, const SwitcherPlaylistItem& item) {
    SwitcherPlaylistItem copy = item;
    if (!videoAutomationLock || videoAutomationName != automationName || copy.video.type == AUTOMATION) {
        LOG_WARNING("Switcher - automation request, switch video stream is not allowed, automation_name: " +
                    automationName);
        copy.video = SwitcherStream();
    }
    if (!audioAutomationLock || audioAutomationName != automationName || copy.audio.type == AUTOMATION) {
        LOG_WARNING("Switcher - automation request, switch audio stream is not allowed, automation_name: " +
                    automationName);
        copy.audio = SwitcherStream();
    }
    if (copy.video.empty() && copy.audio.empty())
        return;
    switchStreams(copy, playlists.getCurrentPlaylist(), playlists.currentItemIndex());
}

void ConnectionSwitcher::setMasterAudio(std::shared_ptr<SwitcherStream> stream) {
    masterAudio = std::move(stream);
    if (!playlists.getCurrentPlaylist())
        return;
    SwitcherPlaylistItem item;
    if (masterAudio) {
        switchToPlaylistItem(item, nullptr, -1);
    } else if (itemAudio.empty()) {
        item.audio = defaultAudio;
        switchToPlaylistItem(item, nullptr, -1);
    } else {
        item.audio = itemAudio;
        switchToPlaylistItem(item, playlists.getCurrentPlaylist(), playlists.currentItemIndex());
    }
}

void ConnectionSwitcher::setSecondaryAudio(std::shared_ptr<SwitcherStream> stream, float secondaryLevel,
                                           float masterLevel) {
    secondaryAudio = std::move(stream);
    intake.setAudioLevels(secondaryLevel, masterLevel);
    if (playlists.getCurrentPlaylist())
        switchToPlaylistItem(SwitcherPlaylistItem(), nullptr, -1);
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
                self->sendOutputMessage(message, sourceName);
        },
        [weak]() {
            if (auto self = weak.lock())
                self->closeSwitcher();
        });
}

void ConnectionSwitcher::closeSwitcher() {
    timers.requestClose();
}

void ConnectionSwitcher::onClose() {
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
        if (SwitcherTimers::isSilent(outputRewriter.getTrackState(track).lastSendTimeUs, now)) {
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

bool ConnectionSwitcher::switchStreams(const SwitcherPlaylistItem& item,
                                       const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex) {
    bool hasVideo = true;
    bool hasAudio = true;
    if (auto& sdp = sessionInfo->GetSdp()) {
        hasVideo = sdp->HasChannel(MediaTypeVideo);
        hasAudio = sdp->HasChannel(MediaTypeAudio);
    }
    std::shared_ptr<SwitcherStreamInfo> videoTarget;
    std::shared_ptr<SwitcherStreamInfo> audioTarget;
    std::shared_ptr<SwitcherStreamInfo> secondaryTarget;
    std::string error;

    // Asking for the active source while a cut to another one is pending
    // cancels that cut, so the output follows the last request.
    const auto cancels = [](const SwitcherStream& stream, const std::shared_ptr<SwitcherStreamInfo>& active,
                            const std::shared_ptr<SwitcherStreamInfo>& pending) {
        return stream.type == STREAM && active && active->name == stream.value && pending &&
               pending->name != stream.value;
    };

    const bool videoWanted = hasVideo && !item.video.empty();
    bool cancelVideo = false;
    if (videoWanted) {
        videoTarget = selection.getVideoTarget(item.video, error);
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchVideoError", error, name, item.video, playlist, itemIndex);
            return false;
        }
        cancelVideo = !videoTarget && cancels(item.video, selection.getActiveVideo(), selection.getPendingVideo());
    }

    // A request that names no audio leaves the audio as it is, also while
    // the audio last asked for still waits for its cut (no audio active
    // yet): the default audio is for an output that has none at all.
    const bool audioWanted = hasAudio && !((selection.getActiveAudio() || selection.getPendingAudio()) &&
                                           !masterAudio && item.audio.empty());
    SwitcherStream requestedAudio;
    bool cancelAudio = false;
    if (audioWanted) {
        if (!item.audio.empty() && item.audio.type != AUTOMATION)
            itemAudio = item.audio;
        if (masterAudio) {
            requestedAudio = *masterAudio;
            audioTarget = selection.getAudioTarget(requestedAudio, true, false, videoTarget, error);
        } else if (!item.audio.empty()) {
            requestedAudio = item.audio;
            audioTarget = selection.getAudioTarget(requestedAudio, false, false, videoTarget, error);
        } else {
            LOG_WARNING("Switcher - audio stream is not available: switch to the default stream");
            requestedAudio = defaultAudio;
            audioTarget = selection.getAudioTarget(requestedAudio, false, false, videoTarget, error);
        }
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchAudioError", error, name, requestedAudio, playlist, itemIndex,
                                    masterAudio != nullptr);
            return false;
        }
        cancelAudio = !audioTarget && cancels(requestedAudio, selection.getActiveAudio(), selection.getPendingAudio());
    }

    if (secondaryAudio) {
        secondaryTarget = selection.getAudioTarget(*secondaryAudio, false, true, videoTarget, error);
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchAudioError", error, name, *secondaryAudio, playlist, itemIndex,
                                    std::nullopt, true);
            return false;
        }
    }

    if (videoWanted)
        notifyStreamSwitch("StreamSwitchVideo", name, item.video, playlist, itemIndex);
    if (audioWanted)
        notifyStreamSwitch("StreamSwitchAudio", name, requestedAudio, playlist, itemIndex, masterAudio != nullptr);

    if (cancelVideo)
        selection.cancelPendingVideo();
    if (cancelAudio)
        selection.cancelPendingAudio();

    if (videoTarget) {
        if (item.video.type == STREAM && videoTarget->isReady()) {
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
    if (secondaryTarget || !secondaryAudio) {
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

void ConnectionSwitcher::onActiveChanged(SwitcherSourceSelection::Slot slot,
                                         const std::shared_ptr<SwitcherStreamInfo>& info) {
    switch (slot) {
    case SwitcherSourceSelection::Slot::ActiveVideo:
        updateOutputDescription(true);
        break;
    case SwitcherSourceSelection::Slot::ActiveAudio:
        updateOutputDescription(false);
        playlistRunner.queueAudioPlay(info);
        break;
    case SwitcherSourceSelection::Slot::ActiveSecondaryAudio:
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

void ConnectionSwitcher::sendOutputMessage(const InterleavedMessageContainer& message, const std::string& sourceName) {
    if (!isReady())
        return;
    outputRewriter.sendOutputMessage(message, sourceName);
}

void ConnectionSwitcher::doAddLink(const std::shared_ptr<CommunicatorBase>& target,
                                   const std::shared_ptr<UserData>& userData, bool dataEnabled, bool messagesEnabled) {
    CommunicatorBase::doAddLink(target, userData, dataEnabled, messagesEnabled);
    outputRewriter.sendCachedReports();
}

void ConnectionSwitcher::startClients() {
    const auto attached = clients;
    for (const auto& entry : attached) {
        if (auto server = std::dynamic_pointer_cast<ServerConnectionBase>(entry.second))
            server->onStreamReady();
    }
}
