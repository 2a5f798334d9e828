#include "switcher/switcherPlaylistQueue.h"

#include "switcher/switcherNotifications.h"
#include "utils/logger.h"

#include <algorithm>
#include <random>

SwitcherPlaylistQueue::SwitcherPlaylistQueue(std::string switcherName) : switcherName(std::move(switcherName)) {}

void SwitcherPlaylistQueue::replace(std::shared_ptr<SwitcherPlaylist> playlist) {
    queue.clear();
    queue.push_back(std::move(playlist));
}

void SwitcherPlaylistQueue::push(std::shared_ptr<SwitcherPlaylist> playlist) {
    queue.push_back(std::move(playlist));
    notifyChange();
}

void SwitcherPlaylistQueue::clear() {
    if (queue.empty())
        return;
    queue.clear();
    notifyChange();
}

std::shared_ptr<SwitcherPlaylist> SwitcherPlaylistQueue::takeNext() {
    if (queue.empty())
        return nullptr;
    auto playlist = queue.front();
    queue.pop_front();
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
    if (playlist.playType == PLAY_ONE_RANDOM) {
        std::uniform_int_distribution<int> draw(0, static_cast<int>(playlist.items.size()) - 1);
        playlist.order.push_back(draw(generator));
        return;
    }
    for (size_t i = 0; i < playlist.items.size(); ++i)
        playlist.order.push_back(static_cast<int>(i));
    if (playlist.playType == PLAY_ALL_SHUFFLED || playlist.playType == PLAY_ALL_LOOP_SHUFFLED)
        std::shuffle(playlist.order.begin(), playlist.order.end(), generator);
}

void SwitcherPlaylistQueue::start(std::shared_ptr<SwitcherPlaylist> playlist) {
    currentPlaylist = std::move(playlist);
    playPosition = 0;
    startCount = 1;
}

int SwitcherPlaylistQueue::currentItemIndex() const {
    return currentPlaylist ? currentPlaylist->getItemIndex(playPosition) : -1;
}

SwitcherPlaylistQueue::Next SwitcherPlaylistQueue::advance(bool itemEnded) {
    const int index = currentItemIndex();
    if (index < 0)
        return Next::None;
    const SwitcherPlaylist& playlist = *currentPlaylist;
    const SwitcherPlaylistItem& item = playlist.items[static_cast<size_t>(index)];
    int next = 0;
    const bool moveOn = item.repeat != 0 && (startCount >= static_cast<uint32_t>(item.repeat) || !itemEnded);
    if (moveOn) {
        startCount = 1;
        if (playlist.getItemIndex(playPosition + 1) == -1) {
            if (playlist.playType == PLAY_ALL_LOOP || playlist.playType == PLAY_ALL_LOOP_SHUFFLED) {
                LOG_DEBUG("Switcher - restart playlist");
                next = 0;
            } else if (!queue.empty()) {
                LOG_DEBUG("Switcher - switch to the next playlist");
                return Next::Playlist;
            } else if (itemEnded) {
                LOG_DEBUG("Switcher - stay on last playlist stream");
                next = playPosition;
            } else {
                return Next::None;
            }
        } else {
            LOG_DEBUG("Switcher - switch to the next stream");
            next = playPosition + 1;
        }
    } else if (itemEnded) {
        LOG_DEBUG("Switcher - switch to the same stream: start count: " + std::to_string(startCount));
        ++startCount;
        next = playPosition;
    } else {
        return Next::None;
    }
    playPosition = next;
    return Next::Item;
}
