#pragma once

#include "switcher/switcherPlaylist.h"
#include "switcher/switcherWayAhead.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

// The switcher's playlists: the queue of playlists waiting to be played
// (each change of it is reported), and the place in the playlist that
// plays: its position in the play order and how often its item has
// started. Decides which item comes next; the switching is the caller's.
class SwitcherPlaylistQueue {
public:
    // What follows the current item.
    enum class Next {
        None,     // nothing: the current item goes on
        Item,     // the item at getPlayPosition
        Playlist, // the next playlist of the queue
    };

    // switcherName: the name the notifications carry.
    explicit SwitcherPlaylistQueue(std::string switcherName);

    const std::deque<std::shared_ptr<SwitcherPlaylist>>& getQueue() const { return queue; }
    bool empty() const { return queue.empty(); }
    // Empties the queue without a notification and queues the playlist.
    void replace(std::shared_ptr<SwitcherPlaylist> playlist);
    void push(std::shared_ptr<SwitcherPlaylist> playlist);
    // Reports only a queue that was not empty.
    void clear();
    // The front of the queue, taken off it; empty when the queue is.
    std::shared_ptr<SwitcherPlaylist> takeNext() { return takeAt(0); }
    // The playlist at the place in the queue, taken off it; those ahead of
    // it stay queued in their order (and the front stays due). Empty when
    // there is none.
    std::shared_ptr<SwitcherPlaylist> takeAt(std::size_t place);
    // The front of the queue was due to play and none of its items could
    // play yet: it stays queued, and starts once one of them can.
    void markDue() { due = true; }
    bool isDue() const { return due && !queue.empty(); }
    // Reports the queue as it is.
    void notifyChange() const;

    // Fills the playlist's play order from its play type.
    static void initPlayOrder(SwitcherPlaylist& playlist);

    // The playlist now plays from the position (its first by default).
    void start(std::shared_ptr<SwitcherPlaylist> playlist, int position = 0);
    const std::shared_ptr<SwitcherPlaylist>& getCurrentPlaylist() const { return currentPlaylist; }
    int getPlayPosition() const { return playPosition; }
    uint32_t getStartCount() const { return startCount; }
    // The index of the current item, -1 without one.
    int currentItemIndex() const;
    // Moves on after the current item ended (itemEnded) or failed to
    // switch: repeats it, takes the next position, loops, stays on the last
    // item, or hands over to the next queued playlist.
    Next advance(bool itemEnded);
    // The index of the item that plays when the current one ends, as far as
    // it is known now: -1 when another playlist or nothing follows.
    int itemIndexAfterEnd() const;
    // The current playlist plays from the position, its first start.
    void moveTo(int position) {
        playPosition = position;
        startCount = 1;
    }
    // Where the output can go from the current position: the current
    // playlist's items over one round from it, and the queue.
    SwitcherWayAhead wayAhead() const;

private:
    Next plan(bool itemEnded, bool log, int& nextPosition, uint32_t& nextStartCount) const;
    // The same from another position and start count of the current
    // playlist.
    Next planAt(int position, uint32_t count, bool itemEnded, bool log, int& nextPosition,
                uint32_t& nextStartCount) const;

    std::string switcherName;
    std::deque<std::shared_ptr<SwitcherPlaylist>> queue;
    std::shared_ptr<SwitcherPlaylist> currentPlaylist;
    int playPosition = 0;
    uint32_t startCount = 1;
    bool due = false;
};
