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

#include <algorithm>

using switcherClock::steadyUs;

ConnectionSwitcher::ConnectionSwitcher(const std::string& name, const SwitcherStream& defaultAudio)
    : Connection(ConnectionTypeLive, name, ""), CommunicatorBase(CommunicatorTypeConnectionSwitcher), playlists(name),
      selection(sessionInfo, *this), outputRewriter(sessionInfo, *this), intake(selection, outputRewriter, *this),
      // The timers are this switcher's own and end with it.
      timers(*this, SwitcherTimers::watchdogPeriodUs, [this] { return now(); }),
      playlistRunner(name, playlists, selection, timers, outputRewriter, *this),
      loss(switcherLiveStateOf, SwitcherSourceSelection::isRecordingThere),
      executor(name, sessionInfo, selection, loss, audioChoice,
               {[this](const std::shared_ptr<SwitcherStreamInfo>& video) {
                    if (auto connection = video->getConnection())
                        connection->sendEvent(getId(), KeyFrameRequest, "", nullptr);
                },
                [this](int64_t nowUs) { notePlayableVideo(nowUs); }}) {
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
    // A playlist that waits for its cameras goes on to the pushed one once
    // it can start.
    if (playlists.getCurrentPlaylist())
        goOnAir(ask(SwitcherAsk::WayOn, false, now()));
}

void ConnectionSwitcher::playlistQueueClear() {
    playlists.clear();
}

void ConnectionSwitcher::playlistQueuePlayNext() {
    if (playlists.empty())
        return;
    timers.startWatchdog();
    const int64_t nowUs = now();
    if (!playlists.getCurrentPlaylist()) {
        timers.markPlaylistStart(nowUs);
        startPlaylist(playlists.takeNext());
        return;
    }
    // The playlist asked for plays as soon as it can start; until then it
    // stays queued, what plays goes on, and it starts once one of its
    // cameras can play.
    const bool newlyDue = !playlists.isDue();
    playlists.markDue();
    const auto next = playlists.getQueue().front();
    goOnAir(ask(SwitcherAsk::WayOn, false, nowUs));
    if (!newlyDue || !playlists.isDue() || playlists.getQueue().front() != next)
        return;
    // Its items are tried once: their errors are reported, and its cameras
    // that are there rest and stay linked, so that they are heard.
    SwitcherPlaylistQueue::initPlayOrder(*next);
    bool waitable = false;
    const int position = tryItems(next, waitable);
    if (position < 0 && waitable) {
        LOG_WARNING("Switcher - no stream of playlist \"" + next->name + "\" can play now: playlist \"" +
                    playlists.getCurrentPlaylist()->name + "\" plays on until one of its streams can play");
        return;
    }
    // Switched after all, or nothing of it can come back: it leaves the
    // queue as any playlist whose turn came.
    playlists.takeNext();
    if (position < 0)
        return;
    notifyPlaylistSwitch(name, next->name);
    timers.markPlaylistStart(nowUs);
    playlists.start(next, position);
    playlistRunner.setStalled(false);
    timers.markItemStart();
}

int ConnectionSwitcher::tryItems(const std::shared_ptr<SwitcherPlaylist>& playlist, bool& waitable) {
    for (int position = 0; position < static_cast<int>(playlist->order.size()); ++position) {
        const int index = playlist->getItemIndex(position);
        if (index < 0)
            return -1;
        const auto& item = playlist->items[static_cast<size_t>(index)];
        const auto outcome = switchItem(item, playlist, index);
        if (outcome == SwitcherSwitchOutcome::Switched)
            return position;
        // A camera that rests, or whose stream is not on the server (the
        // main application adds it again), may come back.
        waitable = waitable || outcome == SwitcherSwitchOutcome::Rested ||
                   (item.video.type == STREAM && loss.isMissing(item.video, false));
    }
    return -1;
}

bool ConnectionSwitcher::startPlaylist(const std::shared_ptr<SwitcherPlaylist>& playlist) {
    if (!playlist || playlist->items.empty())
        return false;
    notifyPlaylistSwitch(name, playlist->name);
    SwitcherPlaylistQueue::initPlayOrder(*playlist);
    // The first item that can be switched starts the playlist: one camera
    // that is down must not keep the others off the air.
    bool waitable = false;
    const int position = tryItems(playlist, waitable);
    if (position >= 0) {
        playlists.start(playlist, position);
        playlistRunner.setStalled(false);
        timers.markItemStart();
        return true;
    }
    // Cameras that cannot play yet are no error: the playlist waits for
    // them, with the output on what plays (the watchdog lets it pause for
    // them), and its cameras are tried as they come back.
    if (!waitable)
        return false;
    LOG_WARNING("Switcher - no stream of playlist \"" + playlist->name +
                "\" can be switched now: the output stays on what plays until one of its streams can play");
    playlists.start(playlist, 0);
    playlistRunner.setStalled(true);
    playableWhileStalled.clear();
    timers.markItemStart();
    return true;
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
    loss.onMasterAudioSet();
    if (!playlists.getCurrentPlaylist())
        return;
    // An audio switch, not an item's start: the locks of the item on air
    // stay.
    const auto change = SwitcherSwitchPolicy::masterAudioChange(audioChoice);
    if (change.asPlaylistItem)
        switchStreams(change.item, playlists.getCurrentPlaylist(), playlists.currentItemIndex());
    else
        switchStreams(change.item, nullptr, -1);
}

void ConnectionSwitcher::setSecondaryAudio(std::shared_ptr<SwitcherStream> stream, float secondaryLevel,
                                           float masterLevel) {
    audioChoice.secondary = stream ? std::optional<SwitcherStream>(*stream) : std::nullopt;
    loss.onSecondaryAudioSet();
    intake.setAudioLevels(secondaryLevel, masterLevel);
    if (playlists.getCurrentPlaylist())
        switchStreams(SwitcherPlaylistItem(), nullptr, -1);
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
    // The sources first: after a held-up loop the watchdog's turn may come
    // before the check's, which then finds the loop held up.
    const int64_t nowUs = now();
    checkSources(nowUs);
    if (!timers.isClosing())
        checkData(nowUs);
}

void ConnectionSwitcher::checkData(int64_t nowUs) {
    // The output may pause while a cut waits or nothing can play but its
    // cameras may come back (the rules of loss decide it, as they decide
    // what goes on air): what can play is put on air, and the switcher is
    // closed only when nothing could for the whole pause.
    const EventTime event(eventTimeUs, nowUs);
    SwitcherOnAirAnswer answer;
    if (playlists.getCurrentPlaylist()) {
        answer = ask(SwitcherAsk::Pause, false, nowUs);
        goOnAir(answer);
    }
    const SwitcherPause pause = loss.outputPause(selection, pauseContext(answer, nowUs), nowUs);
    for (int track = 0; track < 2; ++track) {
        if (track == 0 ? pause.video : pause.audio)
            continue;
        // A held-up loop is no silence of the output: the watch has not
        // judged its cameras for that time, and a lost one pauses the output.
        const int64_t silentSinceUs =
            std::max(timers.silentSinceUs(outputRewriter.getLastSendTimeUs(track)), loss.loopResumedAtUs());
        if (SwitcherTimers::isSilent(silentSinceUs, nowUs)) {
            // The time it waited, in whole seconds.
            const int64_t waited = (nowUs - silentSinceUs + 500000) / 1000000;
            LOG_WARNING(std::string("Switcher - no ") + (track == 0 ? "video" : "audio") + " data received for " +
                        std::to_string(waited) + "s. Both video and audio streams are mandatory: close switcher");
            closeSwitcher();
            return;
        }
    }
}

SwitcherPauseContext ConnectionSwitcher::pauseContext(const SwitcherOnAirAnswer& answer, int64_t nowUs) {
    SwitcherPauseContext context;
    context.sinceUs = timers.silentSinceUs(outputRewriter.getLastSendTimeUs(0));
    context.stalled = answer.way == SwitcherOnAirAnswer::Way::Wait;
    context.cameras = answer.waitsFor;
    context.outputReady = isReady();
    context.picturesStopped = timers.isTrackSilent(outputRewriter.getLastSendTimeUs(0), nowUs);
    return context;
}

void ConnectionSwitcher::onSourceCheck() {
    checkSources(now());
}

void ConnectionSwitcher::checkSources(int64_t nowUs) {
    auto self = weak_from_this().lock();
    if (!self || timers.isClosing())
        return;
    const EventTime event(eventTimeUs, nowUs);
    const auto losses = loss.check(selection, nowUs);
    if (losses.outgoingVideo) {
        // The rest of the frame it had begun never comes: the waiting cut
        // goes on at the new source's key frame.
        LOG_WARNING("Switcher - video stream \"" + selection.getActiveVideo()->name + "\" is lost while the cut to \"" +
                    selection.getPendingVideo()->name + "\" waits: its frame is ended");
        outputRewriter.endVideoFrame();
    }
    if (losses.video && playlists.getCurrentPlaylist())
        goOnAir(ask(SwitcherAsk::Check, true, nowUs));
    // The item's own audio takes over, unless the switch above has done so.
    const auto& audio = selection.getPendingAudio() ? selection.getPendingAudio() : selection.getActiveAudio();
    if (losses.masterAudio && loss.masterAudioFallsBack(selection, audioChoice, nowUs))
        switchStreams(SwitcherPlaylistItem(), playlists.getCurrentPlaylist(), playlists.currentItemIndex());
    checkItemAudio(losses.itemAudio && audio && audio->name == audioChoice.itemAudio.value, nowUs);
    // A cut that can no longer wait is a lost picture too: the same answer.
    goOnAir(ask(SwitcherAsk::Check, false, nowUs));
    dropDeadAudioCuts(nowUs);
    askWhenPlayable(nowUs);
    notePlayableVideo(nowUs);
    checkSecondaryAudio(nowUs);
    loss.forgetUnnamed(namedStreams());
    // Lost sources stay linked, so that their next message is heard.
    keepRestingLinked();
    outputRewriter.keepClientsAlive();
}

std::vector<std::string> ConnectionSwitcher::namedStreams() const {
    std::vector<std::string> names;
    const auto add = [&](const SwitcherStream& stream) {
        if (stream.type == STREAM && !stream.value.empty())
            names.push_back(stream.value);
    };
    const auto addPlaylist = [&](const std::shared_ptr<SwitcherPlaylist>& playlist) {
        if (!playlist)
            return;
        for (const auto& item : playlist->items) {
            add(item.video);
            add(item.audio);
        }
    };
    addPlaylist(playlists.getCurrentPlaylist());
    for (const auto& queued : playlists.getQueue())
        addPlaylist(queued);
    add(audioChoice.defaultAudio);
    add(audioChoice.itemAudio);
    for (const auto* chosen : {&audioChoice.master, &audioChoice.secondary}) {
        if (*chosen)
            add(**chosen);
    }
    for (const auto* slot :
         {&selection.getActiveVideo(), &selection.getPendingVideo(), &selection.getActiveAudio(),
          &selection.getPendingAudio(), &selection.getActiveSecondaryAudio(), &selection.getPendingSecondaryAudio()}) {
        if (*slot && (*slot)->isLive())
            names.push_back((*slot)->sourceName);
    }
    return names;
}

std::vector<std::string> ConnectionSwitcher::playableCameras(int64_t nowUs) const {
    std::vector<std::string> playable;
    const bool outputHasVideo = selection.getActiveVideo() != nullptr;
    const auto collect = [&](const std::shared_ptr<SwitcherPlaylist>& of) {
        if (!of)
            return;
        for (const auto& item : of->items) {
            if (item.video.type != STREAM || !loss.canPlayNow(item.video, outputHasVideo, nowUs))
                continue;
            if (std::find(playable.begin(), playable.end(), item.video.value) == playable.end())
                playable.push_back(item.video.value);
        }
    };
    collect(playlists.getCurrentPlaylist());
    for (const auto& queued : playlists.getQueue())
        collect(queued);
    return playable;
}

void ConnectionSwitcher::onPlaylistStalled() {
    // The round has just tried the cameras that could play: the next check
    // asks again only for one that comes back or joins them, whether or
    // not a check ran before the round.
    playableWhileStalled = playableCameras(now());
}

void ConnectionSwitcher::askWhenPlayable(int64_t nowUs) {
    // A camera that was not there when it was tried is not linked: that it
    // can play again (its stream made again, ready, sending) is seen here,
    // for the cameras of the playing and the queued playlists.
    auto playable = playableCameras(nowUs);
    // Asked once as a camera becomes playable: one refused for another
    // reason (its format) is not asked for at every check.
    bool comesBack = false;
    for (const auto& name : playable)
        comesBack = comesBack || std::find(playableWhileStalled.begin(), playableWhileStalled.end(), name) ==
                                     playableWhileStalled.end();
    playableWhileStalled = std::move(playable);
    if (comesBack && playlists.getCurrentPlaylist())
        goOnAir(ask(SwitcherAsk::WayOn, false, nowUs));
}

void ConnectionSwitcher::checkItemAudio(bool lost, int64_t nowUs) {
    if (loss.itemAudioStep(lost, playlists.getCurrentPlaylist() != nullptr, audioChoice, selection, nowUs) ==
        SwitcherItemAudioStep::Stays)
        return;
    // Its switch takes the stand-in while it is missing, else it.
    SwitcherPlaylistItem audioOnly;
    audioOnly.audio = audioChoice.itemAudio;
    switchStreams(audioOnly, playlists.getCurrentPlaylist(), playlists.currentItemIndex());
}

void ConnectionSwitcher::onVideoActive() {
    timers.markItemStart();
    // A cut went on air: the playlist no longer waits.
    playlistRunner.setStalled(false);
    // A cut after the output paused for its key frame: the audio, held
    // back with the pictures, has the silence limit from now to follow.
    const int64_t nowUs = now();
    const int64_t lastVideoUs = outputRewriter.getLastSendTimeUs(0);
    if (lastVideoUs != 0 && SwitcherTimers::isSilent(lastVideoUs, nowUs))
        timers.markResumed(nowUs);
}

void ConnectionSwitcher::notePlayableVideo(int64_t nowUs) {
    if (loss.notesPlayableVideo(selection, outputRewriter.getLastSendTimeUs(0) != 0))
        timers.markVideoPlayable(nowUs);
}

SwitcherOnAirAnswer ConnectionSwitcher::ask(SwitcherAsk why, bool videoLost, int64_t nowUs) {
    SwitcherOnAirQuestion question;
    question.ask = why;
    question.way = playlists.wayAhead();
    question.videoLost = videoLost;
    question.playlistWaits = playlistRunner.isStalled();
    question.due = playlists.isDue();
    question.pauseSinceUs = timers.silentSinceUs(outputRewriter.getLastSendTimeUs(0));
    return loss.whatGoesOnAir(selection, question, nowUs);
}

void ConnectionSwitcher::goOnAir(const SwitcherOnAirAnswer& answer) {
    using Way = SwitcherOnAirAnswer::Way;
    if (answer.way == Way::Stay)
        return;
    if (answer.endsFrame)
        outputRewriter.endVideoFrame();
    if (answer.way == Way::Playlist && startQueued(answer.queued))
        return;
    const auto playlist = playlists.getCurrentPlaylist();
    if (answer.way == Way::Item && playlist && switchToFirstOf(playlist, answer.positions))
        return;
    // Nothing was switched: a cut to the lost camera is dropped, and so is
    // its audio that was to come with it; the output stays on what it has.
    const auto& pending = selection.getPendingVideo();
    if (pending && pending->name == answer.lost && answer.dropsCut) {
        const auto& pendingAudio = selection.getPendingAudio();
        if (pendingAudio && selection.getActiveAudio() && pendingAudio->sourceName == pending->sourceName)
            selection.cancelPendingAudio();
        selection.cancelPendingVideo();
    } else if (answer.dropsAudio) {
        selection.cancelPendingAudio();
    }
    // A live camera's audio is taken before its picture's cut: lost (this
    // camera's or one left before), it gives way to the audio of the camera
    // on air, so that the output stays ready and its pictures go on.
    const auto& audio = selection.getActiveAudio();
    const auto& onAir = selection.getActiveVideo();
    if (audio && audio->isLive() && !audio->isReady() && !selection.getPendingAudio() && onAir && onAir->isLive() &&
        onAir->isReady() && onAir->sourceName != audio->sourceName && !audioChoice.master) {
        SwitcherPlaylistItem cameraOnAir;
        cameraOnAir.audio = SwitcherStream(onAir->name, STREAM);
        switchStreams(cameraOnAir, nullptr, -1);
    }
    // The playlist waits where it is; its cameras that cannot play yet are
    // tried, so that they rest and stay linked: the first to send again is
    // switched to, and cut to at its key frame.
    if (!playlist || playlists.getCurrentPlaylist() != playlist)
        return;
    playlistRunner.setStalled(true);
    switchToFirstOf(playlist, answer.tries);
}

bool ConnectionSwitcher::switchToFirstOf(const std::shared_ptr<SwitcherPlaylist>& playlist,
                                         const std::vector<int>& positions) {
    for (const int position : positions) {
        const int index = playlist->getItemIndex(position);
        if (index < 0 || !switchToItem(playlist->items[static_cast<size_t>(index)], playlist, index))
            continue;
        playlists.moveTo(position);
        playlistRunner.setStalled(false);
        timers.markItemStart();
        return true;
    }
    return false;
}

bool ConnectionSwitcher::startQueued(std::size_t place) {
    const auto playlist = playlists.takeAt(place);
    if (!playlist)
        return false;
    timers.markPlaylistStart(now());
    return startPlaylist(playlist);
}

void ConnectionSwitcher::dropDeadAudioCuts(int64_t nowUs) {
    SwitcherPendingCuts dead = loss.deadPendingCuts(selection, nowUs);
    // A master audio that cannot be waited for gives way to the item's own
    // audio, as a lost one does, until its stream sends again.
    const auto& pendingAudio = selection.getPendingAudio();
    if (dead.audio != SwitcherPendingLoss::None && pendingAudio->loop && audioChoice.master &&
        playlists.getCurrentPlaylist()) {
        switchStreams(SwitcherPlaylistItem(), playlists.getCurrentPlaylist(), playlists.currentItemIndex());
        dead = loss.deadPendingCuts(selection, nowUs);
    }
    if (dead.audio != SwitcherPendingLoss::None) {
        LOG_WARNING("Switcher - audio stream \"" + selection.getPendingAudio()->name + "\" that the cut waits for is " +
                    SwitcherLossRules::describe(dead.audio) + ": the audio on air goes on");
        selection.cancelPendingAudio();
    }
    if (dead.secondary != SwitcherPendingLoss::None) {
        // Left out of the mix: it joins once it is ready again.
        LOG_DEBUG("Switcher - secondary audio stream \"" + selection.getPendingSecondaryAudio()->name + "\" is " +
                  SwitcherLossRules::describe(dead.secondary) + ": it is left out of the mix");
        selection.setPendingSecondaryAudioStream(nullptr);
        selection.clearPending(pendingSecondaryFlag);
        if (audioChoice.secondary)
            loss.leaveOutSecondaryAudio(*audioChoice.secondary, true, nowUs);
    }
}

void ConnectionSwitcher::onRestEnded(const std::string& sourceName) {
    LOG_DEBUG("Switcher - stream \"" + sourceName + "\" sends again");
    keepRestingLinked();
    if (!playlists.getCurrentPlaylist())
        return;
    if (loss.masterAudioReturns(audioChoice, sourceName))
        switchStreams(SwitcherPlaylistItem(), playlists.getCurrentPlaylist(), playlists.currentItemIndex());
    if (audioChoice.itemAudio.type == STREAM && audioChoice.itemAudio.value == sourceName)
        checkItemAudio(false, now());
    goOnAir(ask(SwitcherAsk::WayOn, false, now()));
}

void ConnectionSwitcher::checkSecondaryAudio(int64_t nowUs) {
    if (!loss.secondaryAudioMayJoin(playlists.getCurrentPlaylist() != nullptr, audioChoice, nowUs))
        return;
    const SwitcherStream secondary = *audioChoice.secondary;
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
// Message intake

void ConnectionSwitcher::onInterleavedMessage(const InterleavedMessageContainer& message,
                                              const std::shared_ptr<UserData>& userData) {
    auto tag = std::dynamic_pointer_cast<UserDataString>(userData);
    if (!tag)
        return;
    // A playlist step may release the source that delivers this message.
    auto self = weak_from_this().lock();
    const std::string sourceName = tag->value;

    const auto& rtp = message.message;
    const bool video = rtp && rtp->IsVideo();
    if (loss.onMessage(sourceName, now(), {video, video && rtp->IsKeyFrame()})) {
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
        loss.onActiveAudio(slot, info);
        updateOutputDescription(false);
        playlistRunner.queueAudioPlay(info);
        break;
    case SwitcherSlot::ActiveSecondaryAudio:
        loss.onActiveAudio(slot, info);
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
