#pragma once

#include "switcher/switcherCameraView.h"
#include "switcher/switcherLiveState.h"
#include "switcher/switcherOnAirAnswer.h"
#include "switcher/switcherOwner.h"
#include "switcher/switcherPendingLoss.h"
#include "switcher/switcherPlaylist.h"
#include "switcher/switcherSourceWatch.h"
#include "switcher/switcherStream.h"
#include "switcher/switcherSwitchPolicy.h"
#include "switcher/switcherWayAhead.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class SwitcherSourceSelection;
struct SwitcherStreamInfo;

// What a video asked for by a switch finds before it is taken.
enum class SwitcherVideoRest {
    None,    // it may be taken
    Resting, // lost before and silent since: passed over without a word
    Stale,   // silent for longer than the silence limit: it rests from now
    Overdue, // not ready, asked for too long ago: refused as not ready
};

// The cuts that wait for a source that can no longer be waited for. The
// video's cut is judged whether a picture is on air or not (the output's
// first cut has the same limits as any); an audio cut only where its track
// has a source on air: the output stays on what plays.
struct SwitcherPendingCuts {
    SwitcherPendingLoss video = SwitcherPendingLoss::None;
    SwitcherPendingLoss audio = SwitcherPendingLoss::None;
    SwitcherPendingLoss secondary = SwitcherPendingLoss::None;

    bool any() const {
        return video != SwitcherPendingLoss::None || audio != SwitcherPendingLoss::None ||
               secondary != SwitcherPendingLoss::None;
    }
};

// What the data watchdog lets pause, each track on its own.
struct SwitcherPause {
    bool video = false;
    bool audio = false;
};

// What the switcher knows of its output and playlist for the pause.
struct SwitcherPauseContext {
    // The output's pictures stopped then (or, before the first one, the
    // playlist started).
    int64_t sinceUs = 0;
    // The cameras waited for (see SwitcherOnAirAnswer::waitsFor).
    std::vector<std::string> cameras;
    // The answer to what goes on air is to wait: nothing can play now.
    bool stalled = false;
    // The output is ready: its audio goes out without the pictures.
    bool outputReady = false;
    // The output's pictures have stopped for longer than the watchdog's
    // silence limit.
    bool picturesStopped = false;
};

// What took the place of an item's own audio that cannot play.
enum class SwitcherStandIn {
    None,    // nothing: the audio asked for is taken
    Default, // the default audio, or the picture's own camera's
    Kept,    // the audio that plays goes on
};

struct SwitcherStandInChoice {
    SwitcherStandIn kind = SwitcherStandIn::None;
    // With Default: the audio to take instead.
    SwitcherStream stream;
};

// What the item's own audio does at a check of the sources.
enum class SwitcherItemAudioStep {
    Stays,
    // Missing while it plays: it is switched to again, and its stand-in
    // takes over.
    GivesWay,
    // Its camera sends again: it takes its stand-in's place.
    Joins,
};

// What the switcher asks the rules when it asks what goes on air.
struct SwitcherOnAirQuestion {
    SwitcherAsk ask = SwitcherAsk::Check;
    SwitcherWayAhead way;
    // The watch found the video on air, or the one waited for, lost.
    bool videoLost = false;
    // Nothing of the playing playlist is on air or cut to: it waits for
    // one of its cameras.
    bool playlistWaits = false;
    // The front of the queue was asked to play next (an operator's switch).
    bool due = false;
    // The output's pictures stopped then (0: they go on).
    int64_t pauseSinceUs = 0;
};

// The switcher's rules of loss: when a source is lost, stale or waited for
// too long, which sources rest (the switcher stays linked to them, so that
// their next message is heard), what follows a lost video, and what plays
// while the master, an item's own or the secondary audio is missing. Owns
// the source watch and the missing-audio state; reads the live streams
// through a lookup and recordings through a check, and never the clock:
// every time is the caller's. Decides and warns; the switcher carries out
// (switches, cancels, links). Loop thread only.
class SwitcherLossRules {
public:
    using RecordingCheck = std::function<bool(const std::string& path)>;

    SwitcherLossRules(SwitcherLiveLookup live, RecordingCheck recordingThere);

    // The source watch.
    SwitcherSourceWatch::Losses check(const SwitcherSourceSelection& selection, int64_t nowUs);
    // A message of the source arrived; true when it ends the source's rest.
    // Only its video shows that a camera sends pictures.
    bool onMessage(const std::string& sourceName, int64_t nowUs,
                   SwitcherSourceWatch::Heard heard = {true, false});
    // The switcher took the live stream as a source: a wait for it counts
    // from when its stream was asked for, or from when the switcher first
    // waited for the source if that was earlier: a camera whose stream is
    // made again (a reconnection, a stream added anew) before it has sent
    // is not waited for again.
    void askedFor(const std::string& sourceName, const std::string& streamName, int64_t nowUs);
    bool isLost(const std::string& sourceName) const { return watch.isLost(sourceName); }
    // The loop was held up until here: silence counts from then at the
    // earliest, as the watch's does.
    int64_t loopResumedAtUs() const { return watch.loopResumedAtUs(); }
    // The sources that rest: the switcher stays linked to them.
    std::vector<std::string> restingSources() const { return watch.restingSources(); }
    // Forgets what it keeps of the streams that are not on the server and
    // that nothing of the switcher names any more (a camera removed from
    // the configuration): `named` lists the streams that it still names.
    void forgetUnnamed(const std::vector<std::string>& named);

    // A live stream that is not registered, closed, or (readyNeeded) not
    // ready; never a recording or an automation placeholder.
    bool isMissing(const SwitcherStream& stream, bool readyNeeded = true) const;
    // A ready live stream that has sent nothing for the silence limit: lost
    // before it is switched to.
    bool isStale(const SwitcherStream& stream, int64_t nowUs) const;
    // A live stream that is there, not ready, and has been waited for too
    // long since it was asked for.
    bool isOverdue(const SwitcherStream& stream, int64_t nowUs) const;
    // Marks a stale stream lost (it rests), warned of once as a source of
    // the kind (none: not here); true when it was stale.
    bool restIfStale(const SwitcherStream& stream, const char* kind, int64_t nowUs);
    // When the camera last sent a picture: its video as the switcher heard
    // it or as its stream received it (0: none known).
    int64_t lastPictureUs(const std::string& camera) const;
    // The camera sends pictures: one came within the silence limit, counted
    // from fromUs at the earliest (see SwitcherSourceWatch::sendsPictures).
    bool sendsPictures(const std::string& camera, int64_t fromUs, int64_t nowUs) const;
    // A ready live video whose camera sends no picture (its audio may go
    // on): lost before it is switched to.
    bool sendsNoPicture(const SwitcherStream& video, int64_t nowUs) const;

    // The video a switch asks for, before it is taken.
    SwitcherVideoRest videoRest(const SwitcherStream& video, int64_t nowUs);
    // The video was refused with `error`: one that is there but not ready
    // while another plays rests as a lost one. True when it rests.
    bool restRefusedVideo(const SwitcherStream& video, const std::string& error, int64_t nowUs);
    // The one answer to "what goes on air now" (see SwitcherOnAirAnswer),
    // from one view of each camera, the playing playlist's way from its
    // position, the queue, and an operator's switch that waits. What was
    // lost: the video the output waits for, or plays, that the watch found
    // lost (videoLost), else a cut that can no longer wait (see
    // pendingVideoLossOf; its camera then rests until its video, or its key
    // frame, comes), the output's first cut included; but that first cut to
    // a camera that has not started (it connects, or is ready without a
    // picture so far), within a camera's start (SwitcherSourceWatch::
    // startWaitUs), is no loss where nothing can take its place: it waits on
    // without a word. The way on, in order:
    // the operator's playlist once it can start; then, where something was
    // lost or the playlist waits, an item of the playing playlist of
    // another camera that can play now, else the first queued playlist that
    // can start, else the operator's playlist, which then waits in the
    // playing one's place, else wait. A cut that waits and can play goes
    // on. Warned of once.
    SwitcherOnAirAnswer whatGoesOnAir(const SwitcherSourceSelection& selection, const SwitcherOnAirQuestion& question,
                                      int64_t nowUs);

    // What the rules see of the camera now.
    SwitcherCameraView viewOf(const std::string& camera, int64_t nowUs) const;
    // A video an item asks for can play now: a recording that is there, a
    // live stream that does not rest, is there, ready (or, for the output's
    // first video, still within its wait) and not silent; an item that
    // names no video, or an automation placeholder, keeps what plays.
    bool canPlayNow(const SwitcherStream& video, bool outputHasVideo, int64_t nowUs) const;

    // The cut that waits for this source cannot wait any longer, and why.
    SwitcherPendingLoss pendingLossOf(const std::shared_ptr<SwitcherStreamInfo>& info, int64_t nowUs) const;
    // The same for the cut of the video, which also ends when its camera
    // sends no picture for the silence limit since the cut was asked for, or
    // when the output's pictures, stopped since pauseSinceUs (0: they go
    // on), have paused for the key-frame wait (and the cut was asked for
    // the silence limit ago at least).
    SwitcherPendingLoss pendingVideoLossOf(const SwitcherSourceSelection& selection, int64_t pauseSinceUs,
                                           int64_t nowUs) const;
    // The cuts that wait for a source that is lost, removed, overdue or
    // quiet (the video's also one without a picture or late, the first cut
    // included), the audio's in the tracks that play another source: a cut
    // that waits never holds the output.
    SwitcherPendingCuts deadPendingCuts(const SwitcherSourceSelection& selection, int64_t nowUs,
                                        int64_t pauseSinceUs = 0) const;
    // The camera of a dropped cut that sent no picture, or no key frame in
    // time, rests until its video, or its key frame, comes.
    void restAfterDrop(const std::string& sourceName, SwitcherPendingLoss loss, int64_t nowUs);
    // The word a log uses for the loss.
    static const char* describe(SwitcherPendingLoss loss);
    // A cut to this video was asked for now.
    void onVideoCutAsked(const std::shared_ptr<SwitcherStreamInfo>& info, int64_t nowUs);
    // Whether the output's pictures may pause without the switcher being
    // closed: while a cut waits for a camera, or nothing can play and the
    // output waits for its cameras, however they were lost; at most the longest pause from when
    // they stopped, or a camera's whole key-frame wait from the first cut
    // asked for it if it sends pictures.
    // Its audio pauses with them only when the pictures have stopped and it
    // is held back with them (the output not ready, or an audio cut that
    // comes with the picture) or stopped with them (the camera on air's
    // own).
    SwitcherPause outputPause(const SwitcherSourceSelection& selection, const SwitcherPauseContext& context,
                              int64_t nowUs) const;

    // The master audio is not there, not ready, or was found lost.
    bool isMasterAudioMissing(const SwitcherStream& stream, const SwitcherSourceSelection& selection,
                              int64_t nowUs) const;
    // The item's own audio plays in the master audio's place; warned of
    // once until the master audio plays again.
    void noteMasterAudioMissing(const SwitcherStream& master);
    // The master audio the output waits for or plays was found lost and
    // the item's own audio is to take over.
    bool masterAudioFallsBack(const SwitcherSourceSelection& selection, const SwitcherAudioChoice& choice,
                              int64_t nowUs) const;
    // A resting source that sends again is the missing master audio.
    bool masterAudioReturns(const SwitcherAudioChoice& choice, const std::string& sourceName) const;

    // What takes the place of the item's own audio that the plan asks for
    // when it cannot play now (not there, not ready, resting or stale): the
    // default audio, else the picture's own source (a camera, or a
    // recording), so that the picture plays; or the audio that plays goes
    // on. Warned of once.
    SwitcherStandInChoice standInForItemAudio(const SwitcherSwitchPlan& plan, const SwitcherAudioChoice& choice,
                                              const SwitcherSourceSelection& selection, const SwitcherStream& picture,
                                              int64_t nowUs);
    // After a switch whose audio was decided: one taken as asked ends the
    // stand-in; true when a cut to the missing audio is to be dropped (the
    // audio that plays goes on).
    bool afterAudioSwitch(const SwitcherSwitchPlan& plan, SwitcherStandIn standIn,
                          const SwitcherSourceSelection& selection);
    // The item's own audio at a check of the sources (lost: found lost as
    // the item's audio now): it gives way to its stand-in once that can
    // play, and joins once it sends. A playlist plays (hasPlaylist).
    SwitcherItemAudioStep itemAudioStep(bool lost, bool hasPlaylist, const SwitcherAudioChoice& choice,
                                        const SwitcherSourceSelection& selection, int64_t nowUs);
    bool isItemAudioMissing(const SwitcherStream& stream, int64_t nowUs) const;

    // The secondary audio was set or removed: waited for from its first use.
    void onSecondaryAudioSet();
    // A switch asks for the secondary audio: missing (not there, not ready,
    // or stale) before a target is looked for.
    bool isSecondaryAudioMissing(const SwitcherStream& secondary, int64_t nowUs);
    // Whether the switch left it out of the mix; one not there, or not in
    // time, is warned of once.
    void leaveOutSecondaryAudio(const SwitcherStream& secondary, bool leftOut, int64_t nowUs);
    // At a check of the sources: the secondary audio left out is ready and
    // may join the mix now (tried once: one that does not fit is reported
    // at the next switch). Warns once when it is not in time.
    bool secondaryAudioMayJoin(bool hasPlaylist, const SwitcherAudioChoice& choice, int64_t nowUs);

    // The master audio was set or removed.
    void onMasterAudioSet() { masterAudioMissing = false; }
    // A source became active in an audio slot.
    void onActiveAudio(SwitcherSlot slot, const std::shared_ptr<SwitcherStreamInfo>& info);

    // Before the output's first packet (outputStarted false): the pending
    // video is ready and the watchdog is to give it its whole time, once.
    bool notesPlayableVideo(const SwitcherSourceSelection& selection, bool outputStarted);

private:
    // Since when the switcher waits for the live stream to get ready: when
    // the stream was asked for, or when the switcher first waited for it
    // since its last message if that was earlier; 0 when it is not
    // registered and was never waited for.
    int64_t askedUsOf(const std::string& streamName) const;
    // The held live sources that are not ready are waited for from the
    // earliest time above, whatever stream now stands under their name.
    void noteWaits(const SwitcherSourceSelection& selection, int64_t nowUs);
    bool isReady(const std::shared_ptr<SwitcherStreamInfo>& info) const;
    // When the switcher last heard the camera's video (0: never).
    int64_t heardVideoUs(const std::string& camera) const;
    // How a cut waiting for the camera seen so was lost (see pendingLossOf
    // and pendingVideoLossOf).
    static SwitcherPendingLoss pendingLossIn(const SwitcherCameraView& view);
    SwitcherPendingLoss pendingVideoLossIn(const std::shared_ptr<SwitcherStreamInfo>& pending,
                                           const SwitcherCameraView& view, int64_t pauseSinceUs, int64_t nowUs) const;
    // Since when the camera waited for has had its key-frame wait.
    int64_t keyFrameWaitFromUs(const std::string& camera) const;
    // Marks a video whose camera sends no picture lost, until its video
    // comes; warned of once. True when it sends none.
    bool restIfNoPicture(const SwitcherStream& video, int64_t nowUs);
    // The stream can take the place of the item's own audio now.
    bool canStandIn(const SwitcherStream& stream, const SwitcherStream& own, const SwitcherSourceSelection& selection,
                    int64_t nowUs) const;
    std::optional<SwitcherStream> standInOf(const SwitcherStream& own, const SwitcherStream& defaultAudio,
                                            const SwitcherSourceSelection& selection, const SwitcherStream& picture,
                                            int64_t nowUs) const;

    SwitcherLiveLookup live;
    RecordingCheck recordingThere;
    SwitcherSourceWatch watch;
    // Since when the switcher waits for a source that has not sent, by
    // name: kept over the streams made again under the name, until it sends.
    std::map<std::string, int64_t> waitedSince;
    // The item's own audio stands in for the master audio, and the
    // secondary audio is left out, while their streams are missing; each
    // warned of once, until it plays again.
    bool masterAudioMissing = false;
    bool secondaryAudioMissing = false;
    // The secondary audio is asked for and not in the mix (not there yet).
    bool secondaryAudioLeftOut = false;
    int64_t secondaryAudioAskedUs = 0;
    // The item's own audio stream that a stand-in takes the place of,
    // warned of once (empty: none).
    std::string itemAudioStandIn;
    // The pending video for which the watchdog's first silence was moved.
    std::weak_ptr<SwitcherStreamInfo> playableVideo;
    // The last video a cut was asked for, and when.
    std::weak_ptr<SwitcherStreamInfo> askedVideo;
    int64_t askedVideoUs = 0;
    // The camera of that cut (empty: a recording).
    std::string askedCamera;
    // The output's first cut that was judged lost and waits on for its
    // camera: not judged again.
    std::weak_ptr<SwitcherStreamInfo> keptCut;
    // The first cut asked for each camera since its last key frame: its
    // key-frame wait counts from then.
    std::map<std::string, int64_t> keyFrameAskedUs;
    // When each source last sent video.
    std::map<std::string, int64_t> videoHeardUs;
};
