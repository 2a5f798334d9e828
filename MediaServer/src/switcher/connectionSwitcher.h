#pragma once

#include "avProcessing/audioProcessing.h"
#include "communication/communicatorBase.h"
#include "communication/connection.h"
#include "communication/messageContainer.h"
#include "switcher/switcherIntake.h"
#include "switcher/switcherLossRules.h"
#include "switcher/switcherOutputRewriter.h"
#include "switcher/switcherOwner.h"
#include "switcher/switcherPlaylist.h"
#include "switcher/switcherPlaylistQueue.h"
#include "switcher/switcherPlaylistRunner.h"
#include "switcher/switcherSourceSelection.h"
#include "switcher/switcherStream.h"
#include "switcher/switcherStreamInfo.h"
#include "switcher/switcherSwitchExecutor.h"
#include "switcher/switcherSwitchPolicy.h"
#include "switcher/switcherTimers.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The stream switcher: one named output stream whose video and audio come,
// one source at a time, from live streams and recordings. Playlists, a
// playlist queue, automation requests and audio settings decide what plays;
// the clients linked to the switcher see one continuous RTP stream with its
// own description, and every switch is reported as a notification. The
// class the rest of the server talks to; it wires the parts that do the
// work: the playlist queue and its runner, the source selection, the
// intake, the output rewriter and the timers, which reach it as their
// owner; the switching policy decides what a request switches to and the
// rules of loss what a missing or lost source leads to; the switch
// executor carries out a switch, and this class the rest: it is the event
// plumbing between them. Registered by name in ServerContext::switchers,
// which owns it. Loop thread only.
class ConnectionSwitcher : public Connection,
                           public CommunicatorBase,
                           public std::enable_shared_from_this<ConnectionSwitcher>,
                           private SwitcherOwner {
public:
    static constexpr uint32_t pendingVideoFlag = SwitcherSourceSelection::pendingVideoFlag;
    static constexpr uint32_t pendingAudioFlag = SwitcherSourceSelection::pendingAudioFlag;
    static constexpr uint32_t pendingSecondaryFlag = SwitcherSourceSelection::pendingSecondaryFlag;

    ConnectionSwitcher(const std::string& name, const SwitcherStream& defaultAudio);
    ~ConnectionSwitcher() override;

    // Operations of the control API.
    void playlistSwitch(std::shared_ptr<SwitcherPlaylist> playlist);
    void playlistQueuePush(std::shared_ptr<SwitcherPlaylist> playlist);
    void playlistQueueClear();
    const std::deque<std::shared_ptr<SwitcherPlaylist>>& getPlaylistQueue() const { return playlists.getQueue(); }
    void playlistQueuePlayNext();
    void automationSwitchStream(const std::string& automationName, const SwitcherPlaylistItem& item);
    void setMasterAudio(std::shared_ptr<SwitcherStream> stream);
    void setSecondaryAudio(std::shared_ptr<SwitcherStream> stream, float secondaryLevel, float masterLevel);
    // A format announced before the audio processing exists is kept and
    // applied when it starts.
    void setPushAudioInfo(std::shared_ptr<AudioProcessing::AudioPushInfo> info);
    // Throws RuntimeError from the audio processing.
    void addPushAudioData(const MessageContainer& data, float masterLevel, float pushLevel);
    // Removes the switcher from the registry on a later pass of the loop.
    void closeSwitcher();

    // Connection
    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;
    bool isReady() override;
    std::shared_ptr<RtspSessionInfo> getSdp() override { return sessionInfo; }

    // The compatibility description of a session: parts 1 video, 2 audio.
    static std::string getCompatibilityJson(const std::shared_ptr<RtspSessionInfo>& description, int parts) {
        return SwitcherSourceSelection::getCompatibilityJson(description, parts);
    }
    // Builds the target's description from the sources' (copies; the
    // sources' own descriptions stay unchanged).
    static void buildOutputSdp(const std::shared_ptr<RtspSessionInfo>& target,
                               const std::shared_ptr<RtspSessionInfo>& videoSource,
                               const std::shared_ptr<RtspSessionInfo>& audioSource);

    // Introspection for tests and logs.
    const std::shared_ptr<SwitcherPlaylist>& getCurrentPlaylist() const { return playlists.getCurrentPlaylist(); }
    int getPlayPosition() const { return playlists.getPlayPosition(); }
    uint32_t getStartCount() const { return playlists.getStartCount(); }
    uint32_t getPendingFlags() const { return selection.getPendingFlags(); }
    const std::shared_ptr<SwitcherStreamInfo>& getActiveVideo() const { return selection.getActiveVideo(); }
    const std::shared_ptr<SwitcherStreamInfo>& getActiveAudio() const { return selection.getActiveAudio(); }
    const std::shared_ptr<SwitcherStreamInfo>& getActiveSecondaryAudio() const {
        return selection.getActiveSecondaryAudio();
    }
    const std::shared_ptr<SwitcherStreamInfo>& getPendingVideo() const { return selection.getPendingVideo(); }
    const std::shared_ptr<SwitcherStreamInfo>& getPendingAudio() const { return selection.getPendingAudio(); }
    const std::shared_ptr<SwitcherStreamInfo>& getPendingSecondaryAudio() const {
        return selection.getPendingSecondaryAudio();
    }
    const std::shared_ptr<AudioProcessing>& getAudioProcessing() const { return intake.getAudioProcessing(); }
    bool hasDataWatchdog() const { return timers.hasWatchdog(); }
    bool isClosing() const { return timers.isClosing(); }
    float getMasterAudioLevel() const { return intake.getMasterAudioLevel(); }
    float getSecondaryAudioLevel() const { return intake.getSecondaryAudioLevel(); }

    // Runs one check of the data watchdog (its timer does every 5 seconds):
    // what can play goes on air; a track silent for longer than the limit
    // closes the switcher, unless the output pauses while a cut waits, or
    // nothing can play and its cameras are waited for (see
    // SwitcherLossRules::outputPause).
    void onDataWatchdog() override;
    // Runs one check of the sources (its timer does several times a
    // second): a current playlist leaves a lost video at once, the item's
    // own audio replaces a lost master audio, a waiting cut is not held
    // back by a lost outgoing video, a secondary audio that got ready joins
    // the mix.
    void onSourceCheck() override;
    // The same at a time of the caller's (steady microseconds); what the
    // check sets off runs at that time too.
    void checkData(int64_t nowUs);
    void checkSources(int64_t nowUs);
    // The clock of the rules of loss (waits, silence, rest, the watchdog);
    // the steady clock by default, a driven one in tests.
    void setClock(std::function<int64_t()> clock) { lossClock = std::move(clock); }

protected:
    void doAddLink(const std::shared_ptr<CommunicatorBase>& target, const std::shared_ptr<UserData>& userData,
                   bool dataEnabled, bool messagesEnabled) override;
    void onInterleavedMessage(const InterleavedMessageContainer& message,
                              const std::shared_ptr<UserData>& userData) override;

private:
    // SwitcherOwner
    SwitcherSubscriber subscriber() override;
    bool isOutputReady() override { return isReady(); }
    void sendOutput(const InterleavedMessageContainer& message, const std::string& sourceName) override;
    void sendToClients(const InterleavedMessageContainer& message) override { sendInterleavedMessage(message); }
    std::shared_ptr<AudioProcessing> makeAudioProcessing() override;
    void onActiveChanged(SwitcherSlot slot, const std::shared_ptr<SwitcherStreamInfo>& info) override;
    void onPendingVideoChanged() override { intake.clearPendingVideoBuffer(); }
    void onVideoActive() override;
    void onVideoCutOver() override { playlistRunner.onVideoCutOver(); }
    void onOutputReady() override;
    bool switchToItem(const SwitcherPlaylistItem& item, const std::shared_ptr<SwitcherPlaylist>& playlist,
                      int itemIndex) override;
    void playNextPlaylist() override { playlistQueuePlayNext(); }
    void onPlaylistStalled() override;
    void onCloseDue() override;

    // Playlists and queue.
    // Starts the playlist at its first item that can be switched, else
    // waiting for its cameras; false when nothing of it can come.
    bool startPlaylist(const std::shared_ptr<SwitcherPlaylist>& playlist);
    // Switches to the playlist's items in its play order until one is
    // switched: its position, else -1, with waitable set when one of its
    // cameras may come back (it rests, or its stream is not on the server).
    int tryItems(const std::shared_ptr<SwitcherPlaylist>& playlist, bool& waitable);

    // Carries out what the switching policy decides for a request, now.
    SwitcherSwitchOutcome switchStreams(const SwitcherPlaylistItem& item,
                                        const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex) {
        return executor.run(item, playlist, itemIndex, now());
    }
    // The same for an item that starts to play: it sets the automation
    // locks when it is switched.
    SwitcherSwitchOutcome switchItem(const SwitcherPlaylistItem& item,
                                     const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex);
    // What goes on air now, as the rules of loss answer it (see
    // SwitcherLossRules::whatGoesOnAir), for the cause: every path that
    // may change it asks here (a lost picture, a cut that can no longer
    // wait, a camera back, a rest's end, the queue, an operator's switch,
    // the pause).
    SwitcherOnAirAnswer ask(SwitcherAsk why, bool videoLost, int64_t nowUs);
    // Carries the answer out, once: the item or the queued playlist is
    // switched to; else the cut to the lost camera is dropped, the output
    // stays on what it has, and the playlist waits, its cameras tried.
    void goOnAir(const SwitcherOnAirAnswer& answer);
    // Switches to the first of the positions of the playlist that can be
    // switched; it then plays from there.
    bool switchToFirstOf(const std::shared_ptr<SwitcherPlaylist>& playlist, const std::vector<int>& positions);
    // Starts the playlist at the place in the queue; those ahead stay.
    bool startQueued(std::size_t place);
    // The cameras of the playing and the queued playlists that can play.
    std::vector<std::string> playableCameras(int64_t nowUs) const;
    // Asks what goes on air when a camera of the playing or a queued
    // playlist can play that could not at the check before.
    void askWhenPlayable(int64_t nowUs);
    // What the rules of loss look at for the watchdog's pause.
    SwitcherPauseContext pauseContext(const SwitcherOnAirAnswer& answer, int64_t nowUs);
    // A cut of the audio that waits for a source lost, removed, overdue or
    // silent never holds what plays: a master audio gives way to the item's
    // own, the audio on air goes on, a secondary audio is left out.
    void dropDeadAudioCuts(int64_t nowUs);
    // A resting source sent again: it may be switched to.
    void onRestEnded(const std::string& sourceName);
    // A secondary audio left out while its stream was missing joins the
    // mix once it is ready.
    void checkSecondaryAudio(int64_t nowUs);
    // The item's own audio joins once its camera sends; one that is lost
    // while it plays gives way to its stand-in.
    void checkItemAudio(bool lost, int64_t nowUs);
    // Before the output's first packet: the watchdog gives a video that can
    // play now its whole time.
    void notePlayableVideo(int64_t nowUs);
    // The live streams that the playlists, the queue, the audio settings
    // and the slots name.
    std::vector<std::string> namedStreams() const;
    // The switcher stays linked to the sources that rest.
    void keepRestingLinked() { selection.keepLinked(loss.restingSources()); }

    // Output.
    void updateOutputDescription(bool video);

    // The time of the event in hand, else the clock's.
    int64_t now() const;

    SwitcherPlaylistQueue playlists;
    SwitcherAudioChoice audioChoice;
    SwitcherAutomationLocks automationLocks;
    SwitcherSourceSelection selection;
    SwitcherOutputRewriter outputRewriter;
    SwitcherIntake intake;
    SwitcherTimers timers;
    SwitcherPlaylistRunner playlistRunner;
    SwitcherLossRules loss;
    SwitcherSwitchExecutor executor;
    std::function<int64_t()> lossClock;
    // Set while a check at a time of the caller's runs (0: none).
    int64_t eventTimeUs = 0;
    // The cameras of the playing and the queued playlists found able to
    // play at the last check.
    std::vector<std::string> playableWhileStalled;
};
