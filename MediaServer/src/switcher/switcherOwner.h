#pragma once

#include <memory>
#include <string>

class AudioProcessing;
class CommunicatorBase;
class EventListener;
class InterleavedMessageContainer;
struct SwitcherPlaylist;
struct SwitcherPlaylistItem;
struct SwitcherStreamInfo;

// The six source slots of the switcher, active and pending.
enum class SwitcherSlot {
    ActiveVideo,
    ActiveAudio,
    ActiveSecondaryAudio,
    PendingVideo,
    PendingAudio,
    PendingSecondaryAudio
};

// The node that sources link to and notify; both empty while the owner is
// being destroyed.
struct SwitcherSubscriber {
    std::shared_ptr<CommunicatorBase> target;
    std::shared_ptr<EventListener> listener;
};

// What the switcher's parts ask of the switcher that owns them and tell it.
// The parts know each other only through it, so each can be tested with an
// owner of the test's own. Loop thread only.
class SwitcherOwner {
public:
    virtual ~SwitcherOwner() = default;

    virtual SwitcherSubscriber subscriber() = 0;
    // The output has its description and both tracks a ready source.
    virtual bool isOutputReady() = 0;
    // Rewrites one message of a source into the output.
    virtual void sendOutput(const InterleavedMessageContainer& message, const std::string& sourceName) = 0;
    // Hands a finished output message to every client.
    virtual void sendToClients(const InterleavedMessageContainer& message) = 0;
    // Made at the first media message.
    virtual std::shared_ptr<AudioProcessing> makeAudioProcessing() = 0;

    // An active slot took a new source (the previous one is released).
    virtual void onActiveChanged(SwitcherSlot slot, const std::shared_ptr<SwitcherStreamInfo>& info) = 0;
    // The pending video changed: what was held back for it is void.
    virtual void onPendingVideoChanged() = 0;
    // The pending video became the active one, before its first frames go
    // out; and once they are out.
    virtual void onVideoActive() = 0;
    virtual void onVideoCutOver() = 0;
    // The output became ready: its waiting clients may start.
    virtual void onOutputReady() = 0;

    // Switches to a playlist's item; false after an error notification.
    virtual bool switchToItem(const SwitcherPlaylistItem& item, const std::shared_ptr<SwitcherPlaylist>& playlist,
                              int itemIndex) = 0;
    // Plays the next playlist of the queue.
    virtual void playNextPlaylist() = 0;
    // A whole round of the playing playlist failed: it waits.
    virtual void onPlaylistStalled() = 0;

    // The data watchdog's period came round.
    virtual void onDataWatchdog() = 0;
    // Time to look whether a source the output needs is lost.
    virtual void onSourceCheck() = 0;
    // The close asked for is due; the owner may end within the call.
    virtual void onCloseDue() = 0;
};
