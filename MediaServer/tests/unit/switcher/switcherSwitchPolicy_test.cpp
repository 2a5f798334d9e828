// The switcher's switching policy alone: requests and states in, plans out.
#include "switcher/switcherSwitchPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Three table-driven tests run the switch policy without event loop, sources or output. Small
// builders make the streams and playlist items, and StateOf gathers what the switcher would know
// at that moment. The describe overloads flatten a result into text, so a row compares a whole
// plan with one string and a failure prints both sides. The first test covers the plan of a
// switch, the second what an automation may change under its locks, and the third what follows
// when the master audio is set or removed.
SwitcherStream live(const std::string& name) {
    return SwitcherStream(name, STREAM);
}

SwitcherStream recording(const std::string& path) {
    return SwitcherStream(path, RECORDING);
}

SwitcherStream automation(const std::string& name) {
    return SwitcherStream(name, AUTOMATION);
}

// Leaving out the audio gives an empty stream, which is how a row says that the item names no
// audio of its own.
SwitcherPlaylistItem itemOf(SwitcherStream video, SwitcherStream audio = SwitcherStream()) {
    SwitcherPlaylistItem item;
    item.video = std::move(video);
    item.audio = std::move(audio);
    return item;
}

// The prefix is the numeric stream type, so the expected strings depend on the enum's values:
// live("cam1") reads "0:cam1", a recording "1:cam1" and an automation "2:cam1". Renumbering the
// enum breaks the rows.
std::string describe(const SwitcherStream& stream) {
    return stream.empty() ? "-" : std::to_string(stream.type) + ":" + stream.value;
}

// Keeps an unset optional ("none") apart from one that holds an empty stream ("-").
std::string describe(const std::optional<SwitcherStream>& stream) {
    return stream ? describe(*stream) : "none";
}

std::string describe(const SwitcherTrackPlan& track) {
    // An unwanted track reads as "kept" whatever its stream and cancelsPending hold, so those two
    // fields are compared only for wanted tracks.
    if (!track.wanted)
        return "kept";
    return describe(track.stream) + (track.cancelsPending ? " cancels" : "");
}

// One line per plan, so that a table row reads as what the switch does.
std::string describe(const SwitcherSwitchPlan& plan) {
    std::string audio = describe(plan.audio);
    // Both marks are added even to a kept track, so a plan that sets one of them by mistake reads
    // "kept master" or "kept default" and fails its row.
    if (plan.audioIsMaster)
        audio += " master";
    if (plan.audioIsDefault)
        audio += " default";
    return "video " + describe(plan.video) + " | audio " + audio + " | item audio " + describe(plan.itemAudio) +
           " | secondary " + describe(plan.secondary);
}

// The rows fill this by position, so the order of the fields is part of the table: reordering them
// changes what the rows mean. In a track's pair the first name is the active source and the second
// the one waiting for its cut, as in {"cam1", "cam2"}.
struct StateOf {
    SwitcherTrackSources video;
    SwitcherTrackSources audio;
    std::optional<SwitcherStream> master;
    std::optional<SwitcherStream> secondary;
    // Both tracks exist unless a row says otherwise; a row that takes one away has to spell out
    // all the fields before it.
    bool hasVideo = true;
    bool hasAudio = true;

    SwitcherSwitchState state() const {
        SwitcherSwitchState result;
        result.outputHasVideo = hasVideo;
        result.outputHasAudio = hasAudio;
        result.video = video;
        result.audio = audio;
        // The same default for each row, so "1:silence.rtp" in a plan can only come from the
        // fallback and not from the row's item.
        result.choice.defaultAudio = recording("silence.rtp");
        result.choice.master = master;
        result.choice.secondary = secondary;
        return result;
    }
};

TEST(SwitcherSwitchPolicy, PlanOfASwitch) {
    struct Case {
        const char* what;
        SwitcherPlaylistItem item;
        StateOf state;
        std::string plan;
    };
    // With cam1 active and cam2 pending, asking for live cam1 gives "0:cam1 cancels", while asking
    // for cam2 gives plain "0:cam2" and lets the cut go on. A recording named cam1 cancels
    // nothing, because the type counts as well as the name. The default audio is chosen only when
    // nothing plays or waits: a pending cam1 alone is enough for "audio kept".
    const std::vector<Case> cases = {
        {"a new output takes the default audio when the item names none",
         itemOf(live("cam1")),
         {},
         "video 0:cam1 | audio 1:silence.rtp default | item audio none | secondary none"},
        {"the item's audio is asked for and remembered",
         itemOf(live("cam1"), live("cam2")),
         {{"cam1", {}}, {"cam1", {}}},
         "video 0:cam1 | audio 0:cam2 | item audio 0:cam2 | secondary none"},
        {"no audio named leaves the playing audio",
         itemOf(live("cam2")),
         {{"cam1", {}}, {"cam1", {}}},
         "video 0:cam2 | audio kept | item audio none | secondary none"},
        {"no audio named leaves the audio that waits for its cut",
         itemOf(live("cam2")),
         {{}, {{}, "cam1"}},
         "video 0:cam2 | audio kept | item audio none | secondary none"},
        {"the master audio replaces the item's, which is remembered",
         itemOf(live("cam2"), live("cam3")),
         {{"cam1", {}}, {"mic", {}}, live("mic")},
         "video 0:cam2 | audio 0:mic master | item audio 0:cam3 | secondary none"},
        {"the master audio is asked for though the item names none",
         itemOf(live("cam2")),
         {{"cam1", {}}, {"cam1", {}}, live("mic")},
         "video 0:cam2 | audio 0:mic master | item audio none | secondary none"},
        {"an automation placeholder is not remembered as the item's audio",
         itemOf(automation("t1"), automation("t1")),
         {{"cam1", {}}, {"cam1", {}}},
         "video 2:t1 | audio 2:t1 | item audio none | secondary none"},
        {"an output without video takes no video",
         itemOf(live("cam2"), live("cam2")),
         {{}, {"cam1", {}}, {}, {}, false, true},
         "video kept | audio 0:cam2 | item audio 0:cam2 | secondary none"},
        {"an output without audio takes no audio",
         itemOf(live("cam2"), live("cam2")),
         {{"cam1", {}}, {}, {}, {}, true, false},
         "video 0:cam2 | audio kept | item audio none | secondary none"},
        {"the active camera asked for again drops the pending cut",
         itemOf(live("cam1"), live("cam1")),
         {{"cam1", "cam2"}, {"cam1", "cam2"}},
         "video 0:cam1 cancels | audio 0:cam1 cancels | item audio 0:cam1 | secondary none"},
        {"the pending camera asked for again keeps its cut",
         itemOf(live("cam2"), live("cam2")),
         {{"cam1", "cam2"}, {"cam1", "cam2"}},
         "video 0:cam2 | audio 0:cam2 | item audio 0:cam2 | secondary none"},
        {"a recording of the active name cancels nothing",
         itemOf(recording("cam1")),
         {{"cam1", "cam2"}, {"cam1", {}}},
         "video 1:cam1 | audio kept | item audio none | secondary none"},
        {"the secondary audio is asked for while set",
         itemOf(SwitcherStream()),
         {{"cam1", {}}, {"cam1", {}}, {}, live("cam3")},
         "video kept | audio kept | item audio none | secondary 0:cam3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(SwitcherSwitchPolicy::plan(c.item, c.state.state())), c.plan) << c.what;
}

TEST(SwitcherSwitchPolicy, AutomationMaySwitchOnlyTheTracksItsItemLeftToIt) {
    // Only the track that holds the placeholder is locked, and the lock carries the automation's
    // name; the live audio beside it stays out of the automation's reach.
    const auto locks = SwitcherSwitchPolicy::locksOf(itemOf(automation("t1"), live("cam1")));
    EXPECT_EQ(locks.video, "t1");
    EXPECT_EQ(locks.audio, std::nullopt);
    EXPECT_EQ(SwitcherSwitchPolicy::locksOf(itemOf(live("cam1"))).video, std::nullopt);

    struct Case {
        const char* what;
        SwitcherAutomationLocks locks;
        std::string name;
        SwitcherPlaylistItem request;
        // Refusal follows the lock and not the request: with no lock at all the audio counts as
        // refused even though the request names none.
        bool videoRefused;
        bool audioRefused;
        std::string video;
        std::string audio;
    };
    // In the first row t1 holds the video lock only, so its cam2 passes as video and is dropped as
    // audio. Holding the lock is not enough for a placeholder: t1 asking for automation t1 is
    // refused on video, while cam3 still passes on audio.
    const std::vector<Case> cases = {
        {"its own track", {"t1", {}}, "t1", itemOf(live("cam2"), live("cam2")), false, true, "0:cam2", "-"},
        {"both tracks", {"t1", "t1"}, "t1", itemOf(live("cam2"), live("cam3")), false, false, "0:cam2", "0:cam3"},
        {"another automation", {"t1", "t1"}, "t2", itemOf(live("cam2"), live("cam3")), true, true, "-", "-"},
        {"no lock at all", {}, "t1", itemOf(live("cam2")), true, true, "-", "-"},
        {"a placeholder of its own", {"t1", "t1"}, "t1", itemOf(automation("t1"), live("cam3")), true, false, "-",
         "0:cam3"},
        {"a lock without name", {"", {}}, "", itemOf(live("cam2")), false, true, "0:cam2", "-"},
    };
    for (const auto& c : cases) {
        const auto plan = SwitcherSwitchPolicy::automationRequest(c.locks, c.name, c.request);
        EXPECT_EQ(plan.videoRefused, c.videoRefused) << c.what;
        EXPECT_EQ(plan.audioRefused, c.audioRefused) << c.what;
        EXPECT_EQ(describe(plan.item.video), c.video) << c.what;
        EXPECT_EQ(describe(plan.item.audio), c.audio) << c.what;
        // A plan is empty only when neither track has a stream left. One refused track does not
        // make it so: the placeholder row still carries 0:cam3.
        EXPECT_EQ(plan.empty(), c.video == "-" && c.audio == "-") << c.what;
    }
}

TEST(SwitcherSwitchPolicy, MasterAudioChangeBringsBackTheItemsAudio) {
    struct Case {
        const char* what;
        // Unset stands for a master that has just been removed.
        std::optional<SwitcherStream> master;
        SwitcherStream itemAudio;
        std::string audio;
        // True only where an item's own audio returns; the default audio is not requested as a
        // playlist item.
        bool asPlaylistItem;
    };
    const std::vector<Case> cases = {
        {"set: the master takes over", live("mic"), live("cam2"), "-", false},
        {"removed: the items' audio comes back", {}, live("cam2"), "0:cam2", true},
        {"removed, no item named audio: the default", {}, SwitcherStream(), "1:silence.rtp", false},
    };
    // Each row starts from a fresh choice, so no master or item audio carries over from the row
    // before.
    for (const auto& c : cases) {
        SwitcherAudioChoice choice;
        choice.defaultAudio = recording("silence.rtp");
        choice.master = c.master;
        choice.itemAudio = c.itemAudio;
        const auto plan = SwitcherSwitchPolicy::masterAudioChange(choice);
        // A change of the master audio leaves the picture alone, so the video stays empty in each
        // row. While a master is set the audio is empty too: the plan does not name mic itself.
        EXPECT_EQ(describe(plan.item.video), "-") << c.what;
        EXPECT_EQ(describe(plan.item.audio), c.audio) << c.what;
        EXPECT_EQ(plan.asPlaylistItem, c.asPlaylistItem) << c.what;
    }
}

} // namespace
