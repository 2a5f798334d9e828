#include "switcher/connectionSwitcher.h"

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
    : Connection(ConnectionTypeLive, name, ""), CommunicatorBase(CommunicatorTypeConnectionSwitcher), playlists(name),
      selection(sessionInfo, *this), outputRewriter(sessionInfo, *this), intake(selection, outputRewriter, *this),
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
    timers.markPlaylistStart(now());
    playlistRunner.setWaiting(nullptr);
    startPlaylist(playlists.takeNext());
}

void ConnectionSwitcher::startPlaylist(const std::shared_ptr<SwitcherPlaylist>& playlist) {
    if (!playlist || playlist->items.empty())
        return;
    // A waiting playlist was reported when it was asked for.
    if (playlist != playlistRunner.getWaiting())
        notifyPlaylistSwitch(name, playlist->name);
    SwitcherPlaylistQueue::initPlayOrder(*playlist);
    // The first item that can be switched starts the playlist: one camera
    // that is down must not keep the others off the air.
    bool rested = false;
    for (int position = 0; position < static_cast<int>(playlist->order.size()); ++position) {
        const int index = playlist->getItemIndex(position);
        if (index < 0)
            return;
        const auto outcome = switchItem(playlist->items[static_cast<size_t>(index)], playlist, index);
        if (outcome == SwitcherSwitchOutcome::Switched) {
            playlists.start(playlist, position);
            playlistRunner.setStalled(false);
            timers.markItemStart();
            return;
        }
        rested = rested || outcome == SwitcherSwitchOutcome::Rested;
    }
    // Cameras that rest are no error: the playlist waits for them with the
    // output on what plays. A playlist that plays goes on meanwhile (its
    // items, their presets and trackers); without one, the waiting playlist
    // becomes current, so that the watchdog acts when nothing plays.
    if (!rested)
        return;
    const auto& current = playlists.getCurrentPlaylist();
    if (current && current != playlist && !playlistRunner.isStalled()) {
        if (playlistRunner.getWaiting() != playlist)
            LOG_WARNING("Switcher - no stream of playlist \"" + playlist->name + "\" can be switched now: playlist \"" +
                        current->name + "\" plays on until one of its streams sends again");
        playlistRunner.setWaiting(playlist);
        return;
    }
    LOG_WARNING("Switcher - no stream of playlist \"" + playlist->name +
                "\" can be switched now: the output stays on what plays until one sends again");
    playlists.start(playlist, 0);
    playlistRunner.setStalled(true);
    timers.markItemStart();
}

bool ConnectionSwitcher::switchToItem(const SwitcherPlaylistItem& item,
                                      const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex) {
    return switchItem(item, playlist, itemIndex) == SwitcherSwitchOutcome::Switched;
}

SwitcherSwitchOutcome ConnectionSwitcher::switchItem(const SwitcherPlaylistItem& item,
                                                     const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex) {
    // The locks are those of the item that plays: a refused item leaves
    // the ones of the item on air.
    const auto outcome = switchStreams(item, playlist, itemIndex);
    if (outcome == SwitcherSwitchOutcome::Switched)
        automationLocks = SwitcherSwitchPolicy::locksOf(item);
    return outcome;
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
    masterAudioMissing = false;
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
    secondaryAudioMissing = false;
    secondaryAudioLeftOut = false;
    // Waited for from its first use, not from now: it may be set long
    // before a playlist plays.
    secondaryAudioAskedUs = 0;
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

int64_t ConnectionSwitcher::now() const {
    if (eventTimeUs != 0)
        return eventTimeUs;
    return lossClock ? lossClock() : steadyUs();
}

namespace {

// The time of the event in hand while a check runs.
class EventTime {
public:
    EventTime(int64_t& slot, int64_t nowUs) : slot(slot), before(slot) { slot = nowUs; }
    ~EventTime() { slot = before; }
    EventTime(const EventTime&) = delete;
    EventTime& operator=(const EventTime&) = delete;

private:
    int64_t& slot;
    int64_t before;
};

} // namespace

void ConnectionSwitcher::onDataWatchdog() {
    checkData(now());
}

void ConnectionSwitcher::checkData(int64_t nowUs) {
    static const char* const texts[2] = {
        "Switcher - no video data received for 5s. Both video and audio streams are mandatory: close switcher",
        "Switcher - no audio data received for 5s. Both video and audio streams are mandatory: close switcher"};
    for (int track = 0; track < 2; ++track) {
        if (timers.isTrackSilent(outputRewriter.getLastSendTimeUs(track), nowUs)) {
            LOG_WARNING(texts[track]);
            closeSwitcher();
            return;
        }
    }
}

void ConnectionSwitcher::onSourceCheck() {
    checkSources(now());
}

void ConnectionSwitcher::checkSources(int64_t nowUs) {
    auto self = weak_from_this().lock();
    if (!self || timers.isClosing())
        return;
    const EventTime event(eventTimeUs, nowUs);
    const auto losses = sourceWatch.check(selection, nowUs);
    if (losses.outgoingVideo) {
        // The rest of the frame it had begun never comes: the waiting cut
        // goes on at the new source's key frame.
        LOG_WARNING("Switcher - video stream \"" + selection.getActiveVideo()->name + "\" is lost while the cut to \"" +
                    selection.getPendingVideo()->name + "\" waits: its frame is ended");
        outputRewriter.endVideoFrame();
    }
    if (losses.video && playlists.getCurrentPlaylist())
        onVideoLost();
    // The item's own audio takes over, unless the switch above has done so.
    const auto& audio = selection.getPendingAudio() ? selection.getPendingAudio() : selection.getActiveAudio();
    if (losses.masterAudio && audio && audio->loop && audioChoice.master && isMasterAudioMissing(*audioChoice.master))
        switchStreams(SwitcherPlaylistItem(), playlists.getCurrentPlaylist(), playlists.currentItemIndex());
    checkItemAudio(losses.itemAudio && audio && audio->name == audioChoice.itemAudio.value, nowUs);
    notePlayableVideo(nowUs);
    checkSecondaryAudio(nowUs);
    // Lost sources stay linked, so that their next message is heard.
    selection.keepLinked(sourceWatch.restingSources());
}

bool ConnectionSwitcher::isStaleStream(const SwitcherStream& stream, int64_t nowUs) const {
    if (stream.type != STREAM || stream.value.empty())
        return false;
    const auto& live = ServerContext::instance().liveConnections;
    auto it = live.find(stream.value);
    if (it == live.end() || !it->second || it->second->isClosed() || !it->second->isReady())
        return false;
    const int64_t arrival = it->second->getLastArrivalUs();
    return arrival != 0 && sourceWatch.isStaleAt(stream.value, switcherClock::fromSteadyClockUs(arrival), nowUs);
}

int64_t ConnectionSwitcher::askedUsOf(const std::string& streamName) const {
    const auto& live = ServerContext::instance().liveConnections;
    auto it = live.find(streamName);
    if (it == live.end() || !it->second)
        return 0;
    return switcherClock::fromSteadyClockUs(it->second->getAskedUs());
}

bool ConnectionSwitcher::isOverdue(const SwitcherStream& stream, int64_t nowUs) const {
    if (stream.type != STREAM || stream.value.empty())
        return false;
    const auto& live = ServerContext::instance().liveConnections;
    auto it = live.find(stream.value);
    const bool registered = it != live.end() && it->second && !it->second->isClosed();
    return SwitcherSourceWatch::isOverdue(registered, registered && it->second->isReady(), askedUsOf(stream.value),
                                          nowUs);
}

bool ConnectionSwitcher::isItemAudioMissing(const SwitcherStream& stream, int64_t nowUs) const {
    return stream.type == STREAM && !stream.value.empty() &&
           (SwitcherSourceSelection::isStreamMissing(stream) || sourceWatch.isLost(stream.value) ||
            isStaleStream(stream, nowUs));
}

bool ConnectionSwitcher::canStandIn(const SwitcherStream& stream, const SwitcherStream& own, int64_t nowUs) const {
    if (stream.empty() || stream.type == AUTOMATION || stream.value == own.value)
        return false;
    if (stream.type == RECORDING)
        return SwitcherSourceSelection::isRecordingThere(stream.value);
    // The output's first audio may wait for a stream that connects, within
    // the bound, as the item's own may.
    const bool first = selection.getActiveAudio() == nullptr;
    return !SwitcherSourceSelection::isStreamMissing(stream, !first) && !sourceWatch.isLost(stream.value) &&
           !isStaleStream(stream, nowUs) && !(first && isOverdue(stream, nowUs));
}

std::optional<SwitcherStream> ConnectionSwitcher::standInOf(const SwitcherStream& own, const std::string& videoName,
                                                            int64_t nowUs) const {
    if (canStandIn(audioChoice.defaultAudio, own, nowUs))
        return audioChoice.defaultAudio;
    // Without a default audio to be had (its clip missing), the picture's
    // own camera gives the output its audio meanwhile.
    const SwitcherStream video(videoName, STREAM);
    if (canStandIn(video, own, nowUs) && !SwitcherSourceSelection::isStreamMissing(video))
        return video;
    return std::nullopt;
}

SwitcherStandIn ConnectionSwitcher::standInForItemAudio(SwitcherSwitchPlan& plan, const std::string& videoName,
                                                        int64_t nowUs) {
    // The audio of the item's own camera goes with its video.
    if (!plan.audio.wanted || plan.audioIsMaster || plan.audioIsDefault)
        return SwitcherStandIn::None;
    const SwitcherStream own = plan.audio.stream;
    if (own.type != STREAM || own.value == videoName || !isItemAudioMissing(own, nowUs))
        return SwitcherStandIn::None;
    const auto standIn = standInOf(own, videoName, nowUs);
    const bool usable = standIn.has_value();
    const auto& active = selection.getActiveAudio();
    // Without a stand-in, an output that has no audio yet waits for its own
    // (the source check tries the default again); one that has goes on.
    if (!usable && !active)
        return SwitcherStandIn::None;
    if (itemAudioStandIn != own.value)
        LOG_WARNING("Switcher - audio stream \"" + own.value +
                    "\" of the item is not available: the picture plays with the default audio, or its own camera's, "
                    "until it sends");
    itemAudioStandIn = own.value;
    const auto& pending = selection.getPendingAudio();
    const auto& playing = pending ? pending : active;
    if (!usable || (playing && playing->name == standIn->value)) {
        plan.audio.wanted = false;
        return SwitcherStandIn::Kept;
    }
    plan.audio.stream = *standIn;
    plan.audio.cancelsPending = false;
    return SwitcherStandIn::Default;
}

void ConnectionSwitcher::checkItemAudio(bool lost, int64_t nowUs) {
    const SwitcherStream own = audioChoice.itemAudio;
    if (!playlists.getCurrentPlaylist() || audioChoice.master || own.type != STREAM || own.empty())
        return;
    const auto& playing = selection.getPendingAudio() ? selection.getPendingAudio() : selection.getActiveAudio();
    const bool ownPlays = playing && playing->name == own.value;
    const bool missing = isItemAudioMissing(own, nowUs);
    if (lost) {
        LOG_WARNING("Switcher - audio stream \"" + own.value +
                    "\" is lost: the picture plays with the default audio until it sends again");
        itemAudioStandIn = own.value;
    }
    // Gives way to the default audio once that can play; joins once it
    // sends.
    const auto& video = selection.getPendingVideo() ? selection.getPendingVideo() : selection.getActiveVideo();
    if (missing ? !(ownPlays && (lost || standInOf(own, video ? video->name : std::string(), nowUs)))
                : !(itemAudioStandIn == own.value && !ownPlays))
        return;
    if (!missing)
        LOG_DEBUG("Switcher - audio stream \"" + own.value + "\" sends: it joins the picture");
    SwitcherPlaylistItem audioOnly;
    audioOnly.audio = own;
    switchStreams(audioOnly, playlists.getCurrentPlaylist(), playlists.currentItemIndex());
}

void ConnectionSwitcher::notePlayableVideo(int64_t nowUs) {
    const auto& pending = selection.getPendingVideo();
    if (!pending || !pending->isReady() || outputRewriter.getLastSendTimeUs(0) != 0 || playableVideo.lock() == pending)
        return;
    playableVideo = pending;
    timers.markVideoPlayable(nowUs);
}

bool ConnectionSwitcher::restIfStale(const SwitcherStream& stream, const char* kind, int64_t nowUs) {
    if (!isStaleStream(stream, nowUs))
        return false;
    if (sourceWatch.markLost(stream.value, nowUs) && kind)
        LOG_WARNING(std::string("Switcher - ") + kind + " stream \"" + stream.value +
                    "\" is lost: it has sent nothing for longer than the silence limit; passed over until it sends "
                    "again");
    selection.keepLinked(sourceWatch.restingSources());
    return true;
}

void ConnectionSwitcher::onVideoLost() {
    const auto lost = selection.getPendingVideo() ? selection.getPendingVideo() : selection.getActiveVideo();
    const bool waiting = selection.getPendingVideo() != nullptr;
    // The rest of a frame that the lost source had begun never comes: the
    // next source may cut in at its key frame.
    if (!waiting)
        outputRewriter.endVideoFrame();
    if (playlists.canMoveOnFrom(lost->name)) {
        LOG_WARNING("Switcher - video stream \"" + lost->name + "\" is lost: switch to the next stream");
        playlistRunner.switchToNextStream(false);
        return;
    }
    LOG_WARNING("Switcher - video stream \"" + lost->name + "\" is lost: no other stream of the playlist can follow");
    // A cut to a stream that never got ready would hold the output back:
    // it stays on what plays.
    if (waiting && selection.getActiveVideo() && !lost->isReady())
        selection.cancelPendingVideo();
    const auto& pendingAudio = selection.getPendingAudio();
    if (pendingAudio && selection.getActiveAudio() && pendingAudio->sourceName == lost->sourceName &&
        !pendingAudio->isReady())
        selection.cancelPendingAudio();
}

void ConnectionSwitcher::onRestEnded(const std::string& sourceName) {
    LOG_DEBUG("Switcher - stream \"" + sourceName + "\" sends again");
    selection.keepLinked(sourceWatch.restingSources());
    if (auto waiting = playlistRunner.getWaiting()) {
        // Tried again from its first item; it stays waiting while all rest.
        startPlaylist(waiting);
        if (playlists.getCurrentPlaylist() == waiting)
            playlistRunner.setWaiting(nullptr);
    }
    if (!playlists.getCurrentPlaylist())
        return;
    if (audioChoice.master && audioChoice.master->type == STREAM && audioChoice.master->value == sourceName &&
        masterAudioMissing)
        switchStreams(SwitcherPlaylistItem(), playlists.getCurrentPlaylist(), playlists.currentItemIndex());
    if (audioChoice.itemAudio.type == STREAM && audioChoice.itemAudio.value == sourceName)
        checkItemAudio(false, now());
    playlistRunner.retryStalled();
}

void ConnectionSwitcher::checkSecondaryAudio(int64_t nowUs) {
    if (!secondaryAudioLeftOut || !audioChoice.secondary || !playlists.getCurrentPlaylist())
        return;
    const SwitcherStream secondary = *audioChoice.secondary;
    if (SwitcherSourceSelection::isStreamMissing(secondary) || isStaleStream(secondary, nowUs)) {
        if (!secondaryAudioMissing && SwitcherSourceWatch::waitedTooLong(secondaryAudioAskedUs, nowUs)) {
            LOG_WARNING("Switcher - secondary audio stream \"" + secondary.value +
                        "\" is not available: it is left out of the mix");
            secondaryAudioMissing = true;
        }
        return;
    }
    // Tried once: a stream that does not fit is reported at the next switch.
    secondaryAudioLeftOut = false;
    std::string error;
    auto target = selection.getAudioTarget(secondary, false, true, nullptr, error);
    if (!target)
        return;
    LOG_DEBUG("Switcher - secondary audio stream \"" + secondary.value + "\" is ready: it joins the mix");
    selection.setPendingSecondaryAudioStream(target);
    selection.setPending(pendingSecondaryFlag);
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
        // Only the remove request ends the switcher; a source that stopped
        // fails alone, and the source check finds out which one it was.
        if (source.type == CommunicatorTypeHttpApi) {
            LOG_TRACE("Switcher - stream stop detected, closing switcher");
            closeSwitcher();
        } else {
            LOG_DEBUG("Switcher - source stop detected: " + message);
            timers.requestSourceCheck();
        }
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

bool ConnectionSwitcher::isMasterAudioMissing(const SwitcherStream& stream) const {
    // The output's first audio may wait for its stream to get ready, as its
    // first video does; the source watch ends a wait that lasts.
    return SwitcherSourceSelection::isStreamMissing(stream, selection.getActiveAudio() != nullptr) ||
           (stream.type == STREAM && sourceWatch.isLost(stream.value)) || isOverdue(stream, now());
}

SwitcherSwitchPlan ConnectionSwitcher::planWithoutMasterAudio(const SwitcherPlaylistItem& item,
                                                              const SwitcherStream& master) {
    if (!masterAudioMissing)
        LOG_WARNING("Switcher - master audio stream \"" + master.value +
                    "\" is not available: the item's own audio plays instead");
    masterAudioMissing = true;
    SwitcherPlaylistItem own = item;
    const bool named = !item.audio.empty() && item.audio.type != AUTOMATION;
    if (!named)
        own.audio = audioChoice.itemAudio.empty() ? audioChoice.defaultAudio : audioChoice.itemAudio;
    SwitcherSwitchState state = switchState();
    state.choice.master.reset();
    SwitcherSwitchPlan plan = SwitcherSwitchPolicy::plan(own, state);
    if (!named)
        plan.itemAudio.reset();
    return plan;
}

SwitcherSwitchOutcome ConnectionSwitcher::switchStreams(const SwitcherPlaylistItem& item,
                                                        const std::shared_ptr<SwitcherPlaylist>& playlist,
                                                        int itemIndex) {
    const int64_t nowUs = now();
    SwitcherSwitchPlan plan = SwitcherSwitchPolicy::plan(item, switchState());
    if (plan.audio.wanted && plan.audioIsMaster)
        restIfStale(plan.audio.stream, nullptr, nowUs); // warned of as a missing master audio
    // A missing master audio does not stop the picture: the item's own
    // audio plays until the master's stream is back at a later switch.
    if (plan.audio.wanted && plan.audioIsMaster && isMasterAudioMissing(plan.audio.stream))
        plan = planWithoutMasterAudio(item, plan.audio.stream);
    std::shared_ptr<SwitcherStreamInfo> videoTarget;
    std::shared_ptr<SwitcherStreamInfo> audioTarget;
    std::shared_ptr<SwitcherStreamInfo> secondaryTarget;
    std::string error;
    bool rests = false;

    if (plan.video.wanted) {
        // A lost camera rests until it sends again: passed over without a
        // notification, also when the output still shows it or waits for it.
        const SwitcherStream& video = plan.video.stream;
        if (video.type == STREAM && sourceWatch.isLost(video.value)) {
            LOG_DEBUG("Switcher - video stream \"" + video.value + "\" rests: passed over until it sends again");
            return SwitcherSwitchOutcome::Rested;
        }
        if (restIfStale(video, "video", nowUs)) {
            return SwitcherSwitchOutcome::Rested;
        }
        // Asked for too long ago to be waited for now: the first video of
        // the output is not waited for one camera after the other.
        if (isOverdue(video, nowUs)) {
            LOG_WARNING("Switcher - video stream switch: stream \"" + video.value + "\" is not ready yet");
            error = SwitcherSourceSelection::notReadyError();
        } else {
            videoTarget = selection.getVideoTarget(plan.video.stream, error);
        }
        // A stream that is there but not ready while another one plays
        // rests as a lost one: warned of and reported once.
        if (SwitcherSourceSelection::isUnavailableError(error) && video.type == STREAM &&
            !SwitcherSourceSelection::isStreamMissing(video, false)) {
            sourceWatch.markLost(video.value, nowUs);
            selection.keepLinked(sourceWatch.restingSources());
            rests = true;
        }
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchVideoError", error, name, plan.video.stream, playlist, itemIndex);
            return rests ? SwitcherSwitchOutcome::Rested : SwitcherSwitchOutcome::Refused;
        }
    }
    const auto& shownVideo = selection.getPendingVideo() ? selection.getPendingVideo() : selection.getActiveVideo();
    const SwitcherStandIn standIn = standInForItemAudio(
        plan, plan.video.wanted ? plan.video.stream.value : (shownVideo ? shownVideo->name : std::string()), nowUs);
    if (plan.itemAudio)
        audioChoice.itemAudio = *plan.itemAudio;
    if (plan.audio.wanted) {
        if (plan.audioIsDefault)
            LOG_WARNING("Switcher - audio stream is not available: switch to the default stream");
        audioTarget = selection.getAudioTarget(plan.audio.stream, plan.audioIsMaster, false, videoTarget, error);
        if (plan.audioIsMaster && SwitcherSourceSelection::isUnavailableError(error)) {
            error.clear();
            plan = planWithoutMasterAudio(item, plan.audio.stream);
            if (plan.audio.wanted)
                audioTarget = selection.getAudioTarget(plan.audio.stream, false, false, videoTarget, error);
        }
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchAudioError", error, name, plan.audio.stream, playlist, itemIndex,
                                    plan.audioIsMaster);
            return SwitcherSwitchOutcome::Refused;
        }
    }
    if (plan.secondary) {
        // A missing secondary audio is left out of the mix.
        const SwitcherStream secondary = *plan.secondary;
        if (secondaryAudioAskedUs == 0)
            secondaryAudioAskedUs = nowUs;
        bool missing = SwitcherSourceSelection::isStreamMissing(secondary) || isStaleStream(secondary, nowUs);
        if (!missing) {
            secondaryTarget = selection.getAudioTarget(secondary, false, true, videoTarget, error);
            missing = SwitcherSourceSelection::isUnavailableError(error);
        }
        secondaryAudioLeftOut = missing;
        if (missing) {
            // A stream still connecting joins when it is ready (the source
            // check sees to it); one that is not there, or not in time, is
            // warned of.
            const bool connecting = !SwitcherSourceSelection::isStreamMissing(secondary, false) &&
                                    !SwitcherSourceWatch::waitedTooLong(secondaryAudioAskedUs, nowUs);
            if (!secondaryAudioMissing && !connecting) {
                LOG_WARNING("Switcher - secondary audio stream \"" + secondary.value +
                            "\" is not available: it is left out of the mix");
                secondaryAudioMissing = true;
            }
            error.clear();
            secondaryTarget.reset();
            plan.secondary.reset();
        }
        if (!error.empty()) {
            notifyStreamSwitchError("StreamSwitchAudioError", error, name, secondary, playlist, itemIndex, std::nullopt,
                                    true);
            return SwitcherSwitchOutcome::Refused;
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

    // Waits for a stream to get ready count from when it was asked for.
    for (const auto* target : {&videoTarget, &audioTarget}) {
        if (*target && (*target)->isLive())
            sourceWatch.askedFor((*target)->sourceName, askedUsOf((*target)->name), nowUs);
    }
    if (plan.audio.wanted && standIn == SwitcherStandIn::None)
        itemAudioStandIn.clear();
    // The audio that plays goes on: a cut to the missing one is dropped.
    if (standIn == SwitcherStandIn::Kept && selection.getPendingAudio() && selection.getActiveAudio() &&
        selection.getPendingAudio()->name == itemAudioStandIn)
        selection.cancelPendingAudio();

    if (videoTarget) {
        if (plan.video.stream.type == STREAM && videoTarget->isReady()) {
            if (auto connection = videoTarget->getConnection())
                connection->sendEvent(getId(), KeyFrameRequest, "", nullptr);
        }
        selection.setPendingVideoStream(videoTarget);
        selection.setPending(pendingVideoFlag);
        notePlayableVideo(nowUs);
    }
    if (audioTarget) {
        selection.setPendingAudioStream(audioTarget);
        selection.setPending(pendingAudioFlag);
    }
    if (secondaryTarget || !plan.secondary) {
        selection.setPendingSecondaryAudioStream(secondaryTarget);
        selection.setPending(pendingSecondaryFlag);
    }
    return SwitcherSwitchOutcome::Switched;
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

    if (sourceWatch.onMessage(sourceName, now())) {
        onRestEnded(sourceName);
        // A resting source that no slot holds goes no further.
        if (!selection.isHeld(sourceName))
            return;
    }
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
        if (info && info->loop)
            masterAudioMissing = false;
        updateOutputDescription(false);
        playlistRunner.queueAudioPlay(info);
        break;
    case SwitcherSlot::ActiveSecondaryAudio:
        if (info)
            secondaryAudioMissing = false;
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
