#pragma once

#include "switcher/switcherLiveState.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SwitcherSourceSelection;
struct SwitcherStreamInfo;

// The rules by which the switcher finds a live source lost, and for how
// long it stays so. A source is lost when its stream has left the registry
// or closed (camera gone, stream removed), when it has sent nothing for
// silenceLimitUs since it was ready (a camera that froze: no FIN and no RST
// ever come, and its stream still counts as ready), or when it has not got
// ready within readyWaitUs of being asked for (a camera that is down while
// the output is built: its client waits for its own long time-outs). The
// wait counts from when its stream was asked for, not from when the
// switcher came to it: the cameras of a playlist connect side by side, so
// those that are down ahead of a healthy one cost the wait once, not once
// each. Looks at the video the output waits for (the pending one, else the
// active one), at the active video while a cut to another waits, at the
// master audio, active or pending, and at an item's own audio from another
// camera than its video. A loss is told once per role, and again when its
// kind changes (silent, then gone); the source then
// rests, passed over by the playlists, until it sends again (the switcher
// stays linked to it meanwhile, see restingSources). Loop thread only; the
// times are the caller's.
class SwitcherSourceWatch {
public:
    // Well under the data watchdog's 4 seconds, so that the next item has
    // cut in before the watchdog would close the switcher; far above the
    // gap between two messages of a live camera (a frame interval, a
    // loaded loop's delay of some hundred milliseconds).
    static constexpr int64_t silenceLimitUs = 2000000;
    // A first source asked for at the playlist's start that gets ready in
    // this time plays before the watchdog's first look (5 s, at which it
    // finds 4 s of silence): the wait, the check's period and a key frame
    // interval fit in it, and a healthy camera answers on a local network
    // in well under a second.
    static constexpr int64_t readyWaitUs = 2000000;
    // A check this long after the one before found the loop busy, not the
    // sources silent: their messages may still wait behind it.
    static constexpr int64_t lateCheckUs = 1000000;
    // The longest the output's pictures pause, from when they stopped, for
    // the key frame of a camera that sends while another item could play:
    // the cut is then dropped and the playlist goes on. It covers the
    // key-frame intervals of most cameras that refuse key-frame requests
    // (up to 10 s) and keeps a frozen output short when another camera can
    // play; a cut asked for later has the silence limit at least.
    static constexpr int64_t keyFrameWaitUs = 10000000;
    // The longest the output's pictures pause while a camera of the
    // playlist sends but gives no key frame (or connects), with nothing else
    // to play: the longest key-frame interval waited for. The output's
    // sender reports keep its players' sessions meanwhile.
    static constexpr int64_t longestPauseUs = 60000000;
    // The longest the output's first cut waits for its camera to start,
    // with no other camera to play, before the camera is told of as not
    // come: its connection (the ready wait) and a whole key-frame interval
    // of the longest kind waited for. A camera only slow to start (an
    // encoder that starts with its first client, a loaded machine) is no
    // loss; another camera that can play still takes the output after the
    // ready wait.
    static constexpr int64_t startWaitUs = readyWaitUs + keyFrameWaitUs;

    // What ends a source's rest: any message, its video, or its video's
    // key frame (a camera found sending no picture, or none in time).
    enum class RestEnd { AnyMessage, Video, KeyFrame };
    // What a message of a source is.
    struct Heard {
        bool video = false;
        bool keyFrame = false;
    };

    struct Losses {
        // The pending video, or without one the active video.
        bool video = false;
        // The active video while a cut to another one waits.
        bool outgoingVideo = false;
        bool masterAudio = false;
        // The audio of the item from another camera than its video.
        bool itemAudio = false;
    };

    // The switcher asks for the source, whose stream was asked for at
    // askedUs: a wait for it to get ready counts from then. Without this, it
    // counts from when the watch first sees the source not ready.
    void askedFor(const std::string& sourceName, int64_t askedUs, int64_t nowUs);
    // A message of the source arrived; true when it ends the source's rest
    // (a rest that only its video, or its key frame, ends goes on through
    // its other messages).
    bool onMessage(const std::string& sourceName, int64_t nowUs, Heard heard = {true, true});
    // When a camera last sent a picture, by name (0: none known).
    using PictureLookup = std::function<int64_t(const std::string& sourceName)>;
    // The losses found now that were not told before, the streams read
    // through `live` and the cameras' pictures through `pictures` (without
    // it, the video the watch heard and the stream received); without
    // `live`, from the server's registry. A video, on air or waited for, is
    // lost when its camera sends no picture (its audio and RTCP go on or
    // not), and then rests until its video comes.
    Losses check(const SwitcherSourceSelection& selection, const SwitcherLiveLookup& live, int64_t nowUs,
                 const PictureLookup& pictures = nullptr);
    Losses check(const SwitcherSourceSelection& selection, int64_t nowUs) {
        return check(selection, switcherLiveStateOf, nowUs);
    }
    // The source was found lost and has sent nothing since: it rests.
    bool isLost(const std::string& sourceName) const;
    // A stream that could not be taken because it is not ready (the output
    // plays another one), or that had sent nothing for the silence limit
    // when it was asked for: it rests from now. True when this starts its
    // rest (to be warned of once).
    bool markLost(const std::string& sourceName, int64_t nowUs, RestEnd end = RestEnd::AnyMessage);
    // A ready stream whose last message arrived at lastArrivalUs (0: none
    // known) is lost already at nowUs: a frozen camera is found before it
    // is switched to.
    static bool isStale(int64_t lastArrivalUs, int64_t nowUs) {
        return lastArrivalUs != 0 && nowUs - lastArrivalUs > silenceLimitUs;
    }
    // The same for a source of the switcher, whose stream's buffer last
    // received at lastArrivalUs: a message the switcher heard counts too
    // (it may come before the buffer's), and the time the loop was held up
    // is no silence of the source (its messages wait behind the loop).
    bool isStaleAt(const std::string& sourceName, int64_t lastArrivalUs, int64_t nowUs) const;
    // Nothing heard since lastUs (0: never) for longer than the silence
    // limit, the time the loop was held up not counted.
    bool isSilentSince(int64_t lastUs, int64_t nowUs) const {
        return lastUs == 0 || isStale(std::max(lastUs, silenceFloorUs(nowUs)), nowUs);
    }
    // A camera sends pictures at nowUs: its last picture (lastPictureUs, 0:
    // none known), or fromUs if later (when it was taken, asked for or got
    // ready: it has the silence limit from then), lies within the silence
    // limit, the time the loop was held up not counted. The one meaning of
    // "sends pictures" for every decision of the switcher: the watch of
    // the video on air or waited for, a cut that waits, a camera that
    // could come on, a rest that ends (only its video ends it).
    bool sendsPictures(int64_t fromUs, int64_t lastPictureUs, int64_t nowUs) const {
        return nowUs - std::max({fromUs, lastPictureUs, silenceFloorUs(nowUs)}) <= silenceLimitUs;
    }
    // The last check that came late: the loop was held up until then.
    int64_t loopResumedAtUs() const { return loopResumedUs; }
    // The resting sources, to which the switcher stays linked.
    std::vector<std::string> restingSources() const;
    // Forgets the source (its stream was removed for good).
    void forget(const std::string& sourceName);
    // A source asked for at askedUs and still not there or not ready at
    // nowUs has been waited for long enough (waitUs).
    static bool waitedTooLong(int64_t askedUs, int64_t nowUs, int64_t waitUs = readyWaitUs) {
        return nowUs - askedUs > waitUs;
    }
    // A live stream that is there but not ready, asked for at askedUs, can
    // no longer be waited for at nowUs.
    static bool isOverdue(bool registered, bool ready, int64_t askedUs, int64_t nowUs) {
        return registered && !ready && waitedTooLong(askedUs, nowUs);
    }

private:
    struct Entry {
        std::string sourceName;
        // The last message, or when the watch began, or when the stream got
        // ready.
        int64_t lastUs = 0;
        // When the watch began, the stream got ready or the source was
        // taken: its pictures are judged from then at the earliest.
        int64_t sinceUs = 0;
        // The last video the watch heard (0: none).
        int64_t videoUs = 0;
        // Since when the stream is waited for, while it is not ready: when
        // it was asked for, else when it was first seen not ready.
        int64_t askedUs = 0;
        bool unready = false;
        int64_t unreadySinceUs = 0;
        bool lost = false;
        // The last message the switcher heard (0: none).
        int64_t heardUs = 0;
        // The roles (video, outgoing video, master audio, item audio) the
        // loss was told for.
        unsigned told = 0;
        // How it was found lost (silent, never ready, gone; 0: not yet).
        int lossKind = 0;
        RestEnd restEnd = RestEnd::AnyMessage;
    };

    Entry& entryOf(const std::string& sourceName, int64_t nowUs);
    const Entry* find(const std::string& sourceName) const;
    // Silence counts from here at the earliest: after a check that came
    // late (the loop was held up), or now when the checks are behind.
    int64_t silenceFloorUs(int64_t nowUs) const;
    // True once per role when the slot's source is lost.
    bool newLoss(const std::shared_ptr<SwitcherStreamInfo>& info, const SwitcherLiveLookup& live,
                 const PictureLookup& pictures, unsigned role, int64_t nowUs, bool judgeSilence);
    void forgetReleased(const SwitcherSourceSelection& selection);

    std::vector<Entry> entries;
    int64_t lastCheckUs = 0;
    // The last check that came late.
    int64_t loopResumedUs = 0;
};
