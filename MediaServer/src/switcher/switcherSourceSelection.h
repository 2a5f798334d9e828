#pragma once

#include "switcher/switcherOwner.h"
#include "switcher/switcherStream.h"
#include "switcher/switcherStreamInfo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RtspSessionInfo;

// Which sources feed the switcher: resolves a source reference to a live
// stream or a recording, checks that a new target exists, is ready and fits
// the output already sent (the error text goes into the switch error
// notification), and keeps the six slots, active and pending, with their
// pending flags. A source is subscribed while a slot holds it and released
// when none does. Loop thread only.
class SwitcherSourceSelection {
public:
    using Slot = SwitcherSlot;

    static constexpr uint32_t pendingVideoFlag = 1;
    static constexpr uint32_t pendingAudioFlag = 2;
    static constexpr uint32_t pendingSecondaryFlag = 4;

    // output: the switcher's output description, against which new sources
    // are checked; owner: the subscriber of the sources, told of changed
    // slots.
    SwitcherSourceSelection(std::shared_ptr<RtspSessionInfo> output, SwitcherOwner& owner);

    // Empty when the source is not available; a recording outside the
    // recordings folder or that cannot be read is not.
    std::shared_ptr<SwitcherStreamInfo> createStreamInfo(const SwitcherStream& stream, bool isTransition, bool loop);
    // Opens a recording ahead of its cut, so that it starts at once; the
    // next createStreamInfo of the same path takes it.
    void prepareRecording(const std::string& path);
    bool isPrepared(const std::string& path) const { return preparedRecording && preparedRecording->name == path; }

    // The new target of a track; empty when the stream is kept as it is, or
    // with error set (the notification's entries) when it cannot be taken.
    std::shared_ptr<SwitcherStreamInfo> getVideoTarget(const SwitcherStream& stream, std::string& error);
    std::shared_ptr<SwitcherStreamInfo> getAudioTarget(const SwitcherStream& stream, bool isMaster, bool isSecondary,
                                                       const std::shared_ptr<SwitcherStreamInfo>& videoTarget,
                                                       std::string& error);
    // A live stream that is not registered, has closed, or (readyNeeded)
    // is not ready.
    static bool isStreamMissing(const SwitcherStream& stream, bool readyNeeded = true);
    // The target error of a source that is not there or not ready (as
    // against one that does not fit the output).
    static bool isUnavailableError(const std::string& error);
    // A recording file that is there, below the recordings folder.
    static bool isRecordingThere(const std::string& path);
    // The target error of a stream that is there but not ready.
    static std::string notReadyError();
    // While set, the next item naming this recording keeps its play.
    void setRepeatingVideo(std::shared_ptr<SwitcherStreamInfo> info) { repeatingVideo = std::move(info); }

    const std::shared_ptr<SwitcherStreamInfo>& getActiveVideo() const { return activeVideo; }
    const std::shared_ptr<SwitcherStreamInfo>& getActiveAudio() const { return activeAudio; }
    const std::shared_ptr<SwitcherStreamInfo>& getActiveSecondaryAudio() const { return activeSecondaryAudio; }
    const std::shared_ptr<SwitcherStreamInfo>& getPendingVideo() const { return pendingVideo; }
    const std::shared_ptr<SwitcherStreamInfo>& getPendingAudio() const { return pendingAudio; }
    const std::shared_ptr<SwitcherStreamInfo>& getPendingSecondaryAudio() const { return pendingSecondaryAudio; }

    uint32_t getPendingFlags() const { return pendingFlags; }
    bool isPending(uint32_t flag) const { return (pendingFlags & flag) != 0; }
    void setPending(uint32_t flag) { pendingFlags |= flag; }
    void clearPending(uint32_t flag) { pendingFlags &= ~flag; }
    // A pending source that is not ready yet.
    bool hasPendingNotReady() const;
    // The same for a track with nothing on air yet: it stalls the output.
    bool hasFirstPendingNotReady() const;

    void setPendingVideoStream(const std::shared_ptr<SwitcherStreamInfo>& info);
    void setPendingAudioStream(const std::shared_ptr<SwitcherStreamInfo>& info);
    void setPendingSecondaryAudioStream(const std::shared_ptr<SwitcherStreamInfo>& info);
    void setActiveVideoStream(const std::shared_ptr<SwitcherStreamInfo>& info);
    void setActiveAudioStream(const std::shared_ptr<SwitcherStreamInfo>& info);
    void setActiveSecondaryAudioStream(const std::shared_ptr<SwitcherStreamInfo>& info);
    // The pending source of a track becomes its active one.
    void activatePendingVideo();
    void activatePendingAudio();
    void activatePendingSecondaryAudio();
    // Drops the pending cut of a track, the output stays on its active one.
    void cancelPendingVideo();
    void cancelPendingAudio();

    void subscribeStream(const std::shared_ptr<SwitcherStreamInfo>& info);
    // Nothing while any slot still holds the same source, or while it is
    // kept linked.
    void releaseStream(const std::shared_ptr<SwitcherStreamInfo>& info);
    bool isHeld(const std::string& sourceName) const;
    // Stays linked to these live streams while no slot holds them, so that
    // their next message is heard (a lost source rests until it sends); a
    // stream registered anew under the name is linked anew. The streams left
    // out of the list are released.
    void keepLinked(const std::vector<std::string>& names);

    // The compatibility description of a session: parts 1 video, 2 audio.
    static std::string getCompatibilityJson(const std::shared_ptr<RtspSessionInfo>& description, int parts);

private:
    std::shared_ptr<SwitcherStreamInfo> createRecordingInfo(const std::string& path, bool isTransition, bool loop);
    std::shared_ptr<SwitcherStreamInfo> checkVideoStream(const SwitcherStream& stream, std::string& error);
    std::shared_ptr<SwitcherStreamInfo> checkAudioStream(const SwitcherStream& stream, bool isMaster,
                                                         const std::shared_ptr<SwitcherStreamInfo>& videoTarget,
                                                         std::string& error);
    bool isVideoKept(const SwitcherStream& stream) const;
    bool isAudioKept(const SwitcherStream& stream, bool isMaster, bool isSecondary) const;
    bool isVideoCompatible(const std::shared_ptr<SwitcherStreamInfo>& info) const;
    bool isAudioCompatible(const std::shared_ptr<SwitcherStreamInfo>& info) const;
    void setActive(Slot slot, std::shared_ptr<SwitcherStreamInfo>& held,
                   const std::shared_ptr<SwitcherStreamInfo>& info);

    std::shared_ptr<RtspSessionInfo> output;
    SwitcherOwner& owner;
    // Set while the active recording's next play starts as the next item.
    std::shared_ptr<SwitcherStreamInfo> repeatingVideo;
    // A recording opened ahead of its cut, not linked yet.
    std::shared_ptr<SwitcherStreamInfo> preparedRecording;
    uint32_t pendingFlags = 0;
    std::shared_ptr<SwitcherStreamInfo> activeVideo;
    std::shared_ptr<SwitcherStreamInfo> activeAudio;
    std::shared_ptr<SwitcherStreamInfo> activeSecondaryAudio;
    std::shared_ptr<SwitcherStreamInfo> pendingVideo;
    std::shared_ptr<SwitcherStreamInfo> pendingAudio;
    std::shared_ptr<SwitcherStreamInfo> pendingSecondaryAudio;
    struct KeptLink {
        std::string name;
        std::weak_ptr<CommunicatorBase> source;
    };
    std::vector<KeptLink> keptLinks;
};
