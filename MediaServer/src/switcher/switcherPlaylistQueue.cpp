/*
 * Keeps the playlists that wait and a cursor, play position and start count, in the one that
 * plays, and works out what follows when an item ends or fails to switch. The whole decision is
 * made in planAt, which changes no member: advance stores its answer, itemIndexAfterEnd asks the
 * same question as a dry run, so the two agree. Positions count through a playlist's play order,
 * not its item list, so initPlayOrder has to fill the order before a playlist can yield an item.
 */
#include "switcher/switcherPlaylistQueue.h"

#include "switcher/switcherNotifications.h"
#include "utils/logger.h"

#include <algorithm>
#include <random>

SwitcherPlaylistQueue::SwitcherPlaylistQueue(std::string switcherName) : switcherName(std::move(switcherName)) {}

void SwitcherPlaylistQueue::replace(std::shared_ptr<SwitcherPlaylist> playlist) {
    queue.clear();
    // The flag speaks of the playlist at the front, and that one has just gone.
    due = false;
    queue.push_back(std::move(playlist));
}

void SwitcherPlaylistQueue::push(std::shared_ptr<SwitcherPlaylist> playlist) {
    queue.push_back(std::move(playlist));
    notifyChange();
}

void SwitcherPlaylistQueue::clear() {
    due = false;
    if (queue.empty())
        return;
    queue.clear();
    notifyChange();
}

std::shared_ptr<SwitcherPlaylist> SwitcherPlaylistQueue::takeAt(std::size_t place) {
    if (place >= queue.size())
        return nullptr;
    auto playlist = queue[place];
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(place));
    // Taking place 2 of three leaves a due front due; taking place 0 clears the flag, as another
    // playlist moves up.
    if (place == 0)
        due = false;
    notifyChange();
    return playlist;
}

void SwitcherPlaylistQueue::notifyChange() const {
    notifyPlaylistQueueChange(switcherName, queue);
}

void SwitcherPlaylistQueue::initPlayOrder(SwitcherPlaylist& playlist) {
    playlist.order.clear();
    if (playlist.items.empty())
        return;
    std::random_device device("default");
    std::mt19937 generator(device());
    // The order gets a single entry, so position 1 is already past its end and the playlist is
    // through after the one item drawn.
    if (playlist.playType == PLAY_ONE_RANDOM) {
        std::uniform_int_distribution<int> draw(0, static_cast<int>(playlist.items.size()) - 1);
        playlist.order.push_back(draw(generator));
        return;
    }
    for (size_t i = 0; i < playlist.items.size(); ++i)
        playlist.order.push_back(static_cast<int>(i));
    // Only the indices are mixed, once per call: items keeps its list order, and a loop that
    // returns to position 0 repeats the same sequence.
    if (playlist.playType == PLAY_ALL_SHUFFLED || playlist.playType == PLAY_ALL_LOOP_SHUFFLED)
        std::shuffle(playlist.order.begin(), playlist.order.end(), generator);
}

void SwitcherPlaylistQueue::start(std::shared_ptr<SwitcherPlaylist> playlist, int position) {
    currentPlaylist = std::move(playlist);
    playPosition = position;
    startCount = 1;
}

int SwitcherPlaylistQueue::currentItemIndex() const {
    return currentPlaylist ? currentPlaylist->getItemIndex(playPosition) : -1;
}

SwitcherPlaylistQueue::Next SwitcherPlaylistQueue::plan(bool itemEnded, bool log, int& nextPosition,
                                                        uint32_t& nextStartCount) const {
    return planAt(playPosition, startCount, itemEnded, log, nextPosition, nextStartCount);
}

SwitcherPlaylistQueue::Next SwitcherPlaylistQueue::planAt(int position, uint32_t count, bool itemEnded, bool log,
                                                          int& nextPosition, uint32_t& nextStartCount) const {
    const int index = currentPlaylist ? currentPlaylist->getItemIndex(position) : -1;
    if (index < 0)
        return Next::None;
    const SwitcherPlaylist& playlist = *currentPlaylist;
    const SwitcherPlaylistItem& item = playlist.items[static_cast<size_t>(index)];
    // With repeat 2, the first end (count 1) plays the item again as count 2 and the second end
    // moves on. A failed switch moves on at once whatever the count, except with repeat 0, where
    // nothing follows.
    const bool moveOn = item.repeat != 0 && (count >= static_cast<uint32_t>(item.repeat) || !itemEnded);
    if (moveOn) {
        nextStartCount = 1;
        if (playlist.getItemIndex(position + 1) == -1) {
            // The loop is tested before the queue, so a looping playlist goes round again even
            // while others wait.
            if (playlist.playType == PLAY_ALL_LOOP || playlist.playType == PLAY_ALL_LOOP_SHUFFLED) {
                if (log)
                    LOG_DEBUG("Switcher - restart playlist");
                nextPosition = 0;
            } else if (!queue.empty()) {
                if (log)
                    LOG_DEBUG("Switcher - switch to the next playlist");
                return Next::Playlist;
            } else if (itemEnded) {
                if (log)
                    LOG_DEBUG("Switcher - stay on last playlist stream");
                // The last item starts again at the same position with a count of 1. After a
                // failed switch there is no such restart, as it would only try the failing item
                // again.
                nextPosition = position;
            } else {
                return Next::None;
            }
        } else {
            if (log)
                LOG_DEBUG("Switcher - switch to the next stream");
            nextPosition = position + 1;
        }
    } else if (itemEnded) {
        if (log)
            LOG_DEBUG("Switcher - switch to the same stream: start count: " + std::to_string(count));
        nextStartCount = count + 1;
        nextPosition = position;
    } else {
        return Next::None;
    }
    return Next::Item;
}

SwitcherPlaylistQueue::Next SwitcherPlaylistQueue::advance(bool itemEnded) {
    int nextPosition = playPosition;
    uint32_t nextStartCount = startCount;
    const Next next = plan(itemEnded, true, nextPosition, nextStartCount);
    // With None or Playlist the cursor stays where it was; the values plan may have written are
    // dropped with the locals.
    if (next != Next::Item)
        return next;
    playPosition = nextPosition;
    startCount = nextStartCount;
    return next;
}

int SwitcherPlaylistQueue::itemIndexAfterEnd() const {
    int nextPosition = playPosition;
    uint32_t nextStartCount = startCount;
    if (plan(true, false, nextPosition, nextStartCount) != Next::Item)
        return -1;
    return currentPlaylist->getItemIndex(nextPosition);
}

SwitcherWayAhead SwitcherPlaylistQueue::wayAhead() const {
    SwitcherWayAhead way;
    way.queue.assign(queue.begin(), queue.end());
    if (!currentPlaylist)
        return way;
    const int size = static_cast<int>(currentPlaylist->order.size());
    for (int step = 0; step < size; ++step) {
        // One round from the current position, wrapped whatever the play type: position 2 of 4
        // gives 2, 3, 0, 1. The lower bound of 0 keeps the remainder from going negative, and an
        // empty order never reaches the division.
        const int position = (std::max(playPosition, 0) + step) % size;
        const int index = currentPlaylist->getItemIndex(position);
        if (index >= 0)
            way.round.push_back({position, currentPlaylist->items[static_cast<size_t>(index)].video});
    }
    return way;
}
