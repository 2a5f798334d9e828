// The switcher's playlists alone: play orders, the queue, and which item
// follows which.
#include "switcher/switcherPlaylistQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each repeat count becomes one item on a STREAM video, so {2, 1, 0} gives cam1 with repeat 2,
// cam2 with repeat 1 and cam3 with repeat 0. The play order is not filled in here: a test that
// starts the playlist has to call initPlayOrder on it first.
std::shared_ptr<SwitcherPlaylist> playlistOfRepeats(const std::string& name, std::vector<int> repeats,
                                             int playType = PLAY_ALL) {
    auto playlist = std::make_shared<SwitcherPlaylist>();
    playlist->name = name;
    playlist->playType = playType;
    for (int repeat : repeats) {
        SwitcherPlaylistItem item;
        // The size is read before the item is pushed, so names count from cam1 and item index 0 is
        // cam1.
        item.video = SwitcherStream("cam" + std::to_string(playlist->items.size() + 1), STREAM);
        item.repeat = repeat;
        playlist->items.push_back(item);
    }
    return playlist;
}

TEST(SwitcherPlaylistQueue, PlayOrders) {
    for (int playType : {PLAY_ALL, PLAY_ALL_LOOP, PLAY_ALL_SHUFFLED, PLAY_ALL_LOOP_SHUFFLED, PLAY_ONE_RANDOM}) {
        auto playlist = playlistOfRepeats("p", {1, 1, 1, 1, 1}, playType);
        // A leftover order with an index past the five items: initPlayOrder has to replace it, not
        // append to it.
        playlist->order = {7};
        SwitcherPlaylistQueue::initPlayOrder(*playlist);
        // One random pick leaves a single index between 0 and 4, so the check for a full order
        // below does not apply.
        if (playType == PLAY_ONE_RANDOM) {
            ASSERT_EQ(playlist->order.size(), 1u);
            EXPECT_GE(playlist->order[0], 0);
            EXPECT_LT(playlist->order[0], 5);
            continue;
        }
        // Sorting a copy shows that the order holds each item exactly once, whatever the shuffle
        // did. That a shuffled order differs from the item order is not checked, since a shuffle
        // may by chance return it unchanged.
        std::vector<int> sorted = playlist->order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4})) << playType;
        if (playType == PLAY_ALL || playType == PLAY_ALL_LOOP) {
            EXPECT_EQ(playlist->order, sorted) << playType;
        }
    }
    auto empty = playlistOfRepeats("e", {});
    // With no items even index 0 would point past the end, so the old order has to go.
    empty->order = {0};
    SwitcherPlaylistQueue::initPlayOrder(*empty);
    EXPECT_TRUE(empty->order.empty());
}

TEST(SwitcherPlaylistQueue, QueueKeepsOrder) {
    SwitcherPlaylistQueue queue("output0");
    EXPECT_EQ(queue.takeNext(), nullptr);
    queue.push(playlistOfRepeats("a", {1}));
    queue.push(playlistOfRepeats("b", {1}));
    ASSERT_EQ(queue.getQueue().size(), 2u);
    EXPECT_EQ(queue.takeNext()->name, "a");
    // "b" is still queued at this point; replace drops it and leaves "c" alone.
    queue.replace(playlistOfRepeats("c", {1}));
    ASSERT_EQ(queue.getQueue().size(), 1u);
    EXPECT_EQ(queue.getQueue().front()->name, "c");
    queue.clear();
    EXPECT_TRUE(queue.empty());
    // Clearing a queue that is already empty changes nothing.
    queue.clear();
    EXPECT_TRUE(queue.empty());
}

// Repeat counts, the end of a playlist (stay, loop, next playlist) and
// failed switches (not ended) that move on or stop.
TEST(SwitcherPlaylistQueue, AdvanceThroughItems) {
    using Next = SwitcherPlaylistQueue::Next;
    // One call of advance and the state expected after it. With itemEnded false the call stands
    // for a failed switch.
    struct Step {
        bool itemEnded;
        Next next;
        int position;
        // Plays of the current item so far, counting the running one: 1 after a move to another
        // item, one more for each repeat.
        uint32_t startCount;
    };
    struct Case {
        std::string name;
        std::vector<int> repeats;
        int playType;
        bool queued;
        std::vector<Step> steps;
    };
    // In the first case cam1 has repeat 2, so its first end replays it with count 2 and its second
    // moves to position 1. Repeat 0 at position 2 goes on counting with each end. A last item with
    // repeat 1 also stays, but its count starts again at 1. A failure skips the repeats that are
    // left, and a looping playlist goes back to position 0 even though another playlist is queued.
    const Case cases[] = {
        {"repeat twice, then once, then forever",
         {2, 1, 0},
         PLAY_ALL,
         false,
         {{true, Next::Item, 0, 2},
          {true, Next::Item, 1, 1},
          {true, Next::Item, 2, 1},
          {true, Next::Item, 2, 2},
          {false, Next::None, 2, 2}}},
        {"the last item stays",
         {1, 1},
         PLAY_ALL,
         false,
         {{true, Next::Item, 1, 1}, {true, Next::Item, 1, 1}, {false, Next::None, 1, 1}}},
        {"a failed switch moves on", {3, 3}, PLAY_ALL, false, {{false, Next::Item, 1, 1}}},
        {"a loop restarts", {1, 1}, PLAY_ALL_LOOP, true, {{true, Next::Item, 1, 1}, {true, Next::Item, 0, 1}}},
        {"the queue follows", {1, 1}, PLAY_ALL, true, {{true, Next::Item, 1, 1}, {false, Next::Playlist, 1, 1}}},
    };
    for (const auto& c : cases) {
        SwitcherPlaylistQueue queue("output0");
        EXPECT_EQ(queue.advance(true), Next::None) << "no playlist";
        if (c.queued)
            queue.push(playlistOfRepeats("next", {1}));
        auto playlist = playlistOfRepeats("p", c.repeats, c.playType);
        // The order has to exist before start, because positions are turned into item indices
        // through it.
        SwitcherPlaylistQueue::initPlayOrder(*playlist);
        queue.start(playlist);
        EXPECT_EQ(queue.currentItemIndex(), 0) << c.name;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // What is foreseen for an end is what an end then does.
            const int foreseen = queue.itemIndexAfterEnd();
            // Looking ahead must not move anything: count and position are kept here and compared
            // after itemIndexAfterEnd.
            const uint32_t countBefore = queue.getStartCount();
            const int positionBefore = queue.getPlayPosition();
            // The forecast covers ends only, so failure steps are left out. It is an item index,
            // while the step holds a position in the order, hence getItemIndex; -1 means that no
            // item follows.
            if (step.itemEnded) {
                EXPECT_EQ(foreseen, step.next == Next::Item ? playlist->getItemIndex(step.position) : -1)
                    << c.name << " step " << i;
            }
            EXPECT_EQ(queue.getStartCount(), countBefore);
            EXPECT_EQ(queue.getPlayPosition(), positionBefore);
            EXPECT_EQ(queue.advance(step.itemEnded), step.next) << c.name << " step " << i;
            EXPECT_EQ(queue.getPlayPosition(), step.position) << c.name << " step " << i;
            EXPECT_EQ(queue.getStartCount(), step.startCount) << c.name << " step " << i;
        }
    }
}

// Where the output can go from the playlist's item: its items over one
// round from it, looping or not (a playlist that does not loop can go back
// to any of its items), whatever their repeats, and the whole queue.
TEST(SwitcherPlaylistQueue, TheWayAhead) {
    struct Case {
        const char* what;
        std::vector<int> repeats;
        int playType;
        int queued;
        // The item that plays.
        int position;
        // Video names in the order they can come, the playing item first. From position 1 of three
        // items the round wraps: cam2, cam3, cam1.
        std::vector<std::string> round;
    };
    const Case cases[] = {
        {"not looping", {1, 1, 1}, PLAY_ALL, 0, 0, {"cam1", "cam2", "cam3"}},
        {"from the middle, not looping", {1, 1, 1}, PLAY_ALL, 0, 1, {"cam2", "cam3", "cam1"}},
        {"the last item, not looping", {1, 1, 1}, PLAY_ALL, 0, 2, {"cam3", "cam1", "cam2"}},
        {"looping", {1, 1, 1}, PLAY_ALL_LOOP, 0, 1, {"cam2", "cam3", "cam1"}},
        {"the queue after a playlist that does not loop", {1, 1}, PLAY_ALL, 1, 0, {"cam1", "cam2"}},
        {"the queue after a looping playlist", {1, 1}, PLAY_ALL_LOOP, 2, 1, {"cam2", "cam1"}},
        {"repeat 0 holds its item, not the way on", {0, 1}, PLAY_ALL_LOOP, 0, 0, {"cam1", "cam2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SwitcherPlaylistQueue queue("output0");
        EXPECT_TRUE(queue.wayAhead().round.empty()) << "no playlist";
        for (int i = 0; i < c.queued; ++i)
            queue.push(playlistOfRepeats("next" + std::to_string(i), {1}));
        auto playlist = playlistOfRepeats("p", c.repeats, c.playType);
        SwitcherPlaylistQueue::initPlayOrder(*playlist);
        queue.start(playlist, c.position);
        const SwitcherWayAhead way = queue.wayAhead();
        std::vector<std::string> videos;
        for (const auto& stop : way.round) {
            videos.push_back(stop.video.value);
            // A stop carries a position in the play order, not an item index, so it is mapped back
            // before the videos are compared.
            EXPECT_EQ(playlist->items[static_cast<size_t>(playlist->getItemIndex(stop.position))].video.value,
                      stop.video.value);
        }
        EXPECT_EQ(videos, c.round);
        // The sizes have to match before the loop below indexes the queue.
        ASSERT_EQ(way.queue.size(), static_cast<size_t>(c.queued));
        for (int i = 0; i < c.queued; ++i)
            EXPECT_EQ(way.queue[static_cast<size_t>(i)]->name, "next" + std::to_string(i));
    }
}

// A playlist taken from the middle of the queue leaves those ahead of it
// queued in their order, and the front due.
TEST(SwitcherPlaylistQueue, APlaylistTakenFromTheMiddleLeavesTheOthersQueued) {
    SwitcherPlaylistQueue queue("output0");
    for (const char* name : {"a", "b", "c"})
        queue.push(playlistOfRepeats(name, {1}));
    // Marked before the removal, so that the check after takeAt shows the mark outlives the loss
    // of "b".
    queue.markDue();
    EXPECT_EQ(queue.takeAt(1)->name, "b");
    ASSERT_EQ(queue.getQueue().size(), 2u);
    EXPECT_EQ(queue.getQueue()[0]->name, "a");
    EXPECT_EQ(queue.getQueue()[1]->name, "c");
    EXPECT_TRUE(queue.isDue());
    // An index past the end gives null and takes nothing.
    EXPECT_EQ(queue.takeAt(5), nullptr);
    EXPECT_EQ(queue.takeNext()->name, "a");
    // Taking the front uses up the mark: "c" is still queued but not due.
    EXPECT_FALSE(queue.isDue());
}

} // namespace
