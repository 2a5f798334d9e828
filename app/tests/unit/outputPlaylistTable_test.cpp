// The playlist table of the output: versions added by each parse of the
// playlists file, pruned to the configured ids and their newest versions,
// and looked up by the server-side names the media server reports.
#include "output/playlistTable.h"

#include "output/outputConfiguration.h"
#include "output/playlist.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Table = std::map<std::string, std::vector<std::string>>;

std::string playlistsFile(const std::vector<std::string>& ids) {
    std::string text = "{";
    for (const std::string& id : ids)
        text += (text.size() > 1 ? ",\"" : "\"") + id + R"(": {"stream_list": [{"video": {"stream_name": "cam"}}]})";
    return text + "}";
}

void parse(PlaylistTable& table, const std::vector<std::string>& ids) {
    const auto file = OutputConfiguration::readPlaylists(playlistsFile(ids), "output0");
    ASSERT_EQ(file.error(), "");
    table.offer(file.value());
}

// The server-side name of the version found for `serverName`; "" when none.
std::string found(const PlaylistTable& table, const std::string& serverName) {
    const auto version = table.version(serverName);
    return version ? version->getName() : std::string();
}

// The ids of a table with the number of versions of each.
std::map<std::string, std::size_t> shape(const Table& table) {
    std::map<std::string, std::size_t> result;
    for (const auto& [id, names] : table)
        result[id] = names.size();
    return result;
}

TEST(OutputPlaylistTable, UpdateAppendsVersionsAndPruneKeepsConfiguredNewest) {
    struct Step {
        std::vector<std::string> parsed; // empty: no parse before this step
        bool prune;
        std::map<std::string, std::size_t> expected;
    };
    // A queue push takes its version between the update and the prune; the
    // other operations prune at once.
    const std::vector<Step> steps = {
        {{"a", "b"}, false, {{"a", 1}, {"b", 1}}},
        {{"a", "c"}, false, {{"a", 2}, {"b", 1}, {"c", 1}}}, // b lost: still sendable until a prune
        {{}, false, {{"a", 2}, {"b", 1}, {"c", 1}}},          // nothing waiting: nothing added
        {{}, true, {{"a", 1}, {"c", 1}}},                     // prune against the last moved-in file
        {{}, true, {{"a", 1}, {"c", 1}}},                     // no newer file: nothing pruned
        {{"c"}, true, {{"c", 1}}},
        {{"d_e"}, true, {{"d_e", 1}}},
    };
    PlaylistTable table;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        if (!steps[i].parsed.empty())
            parse(table, steps[i].parsed);
        table.update();
        if (steps[i].prune)
            table.removeUnused();
        EXPECT_EQ(shape(table.versionNames()), steps[i].expected);
        // Nothing waits after an update.
        table.update();
        EXPECT_EQ(shape(table.versionNames()), steps[i].expected);
    }
}

TEST(OutputPlaylistTable, PruneKeepsTheNewestVersion) {
    PlaylistTable table;
    parse(table, {"a"});
    table.update();
    parse(table, {"a"});
    table.update();
    const std::vector<std::string> versions = table.versionNames()["a"];
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_NE(versions[0], versions[1]);
    table.removeUnused();
    EXPECT_EQ(table.versionNames(), (Table{{"a", {versions[1]}}}));
}

TEST(OutputPlaylistTable, TwoParsesBeforeAnUpdateAddOnlyTheSecond) {
    PlaylistTable table;
    parse(table, {"a", "b"});
    parse(table, {"a"});
    table.update();
    EXPECT_EQ(shape(table.versionNames()), (std::map<std::string, std::size_t>{{"a", 1}}));
}

TEST(OutputPlaylistTable, FindByServerSideName) {
    PlaylistTable table;
    parse(table, {"a", "x_y"});
    table.update();
    parse(table, {"a", "x_y"});
    table.update();
    Table names = table.versionNames();
    ASSERT_EQ(names["a"].size(), 2u);
    ASSERT_EQ(names["x_y"].size(), 2u);

    struct Case {
        std::string name;
        std::string found;
    };
    const std::vector<Case> cases = {
        {names["a"][0], names["a"][0]}, // an older version is still known
        {names["a"][1], names["a"][1]},
        {names["x_y"][0], names["x_y"][0]}, // an id with "_" of its own
        {"a_0123456789", ""},               // the id, but no such version
        {"a", ""},
        {"zz_" + names["a"][0].substr(2), ""}, // a suffix of another id
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(found(table, c.name), c.found) << c.name;

    table.removeUnused();
    EXPECT_EQ(found(table, names["a"][0]), "");
    EXPECT_EQ(found(table, names["a"][1]), names["a"][1]);
}


// What a prune keeps, going by the media server's word: the newest version
// of each configured id, and every version the server may still play or
// have queued. Versions "a1", "b1" come from a first file, "a2", "b2" from a
// second; the steps run before and after the second file is moved in, and
// the prune comes last.
class PlaylistRetention {
public:
    PlaylistTable table;
    std::vector<PlaylistTable::Request> requests;

    std::string operator[](const std::string& label) const { return names.at(label); }
    void request(const std::string& id) {
        auto sent = table.request(id);
        ASSERT_TRUE(sent.has_value()) << id;
        requests.push_back(std::move(*sent));
    }
    void switched(const std::string& label) { table.onPlaylistSwitch(names.at(label)); }
    // An item of the version started.
    void started(const std::string& label) { table.onItemSwitch(names.at(label)); }
    void queued(const std::vector<std::string>& labels) {
        std::vector<std::string> serverNames;
        for (const std::string& label : labels)
            serverNames.push_back(names.at(label));
        table.onPlaylistQueueChange(serverNames);
    }
    // Takes the versions the table holds now under their labels.
    void label(const std::string& suffix) {
        for (const auto& [id, versions] : table.versionNames())
            if (!labels.count(versions.back()))
                record(id + suffix, versions.back());
    }
    // The labels of the versions the table holds.
    std::set<std::string> kept() const {
        std::set<std::string> result;
        for (const auto& [id, versions] : table.versionNames())
            for (const std::string& name : versions)
                result.insert(labels.count(name) ? labels.at(name) : name);
        return result;
    }

private:
    void record(const std::string& label, const std::string& name) {
        names[label] = name;
        labels[name] = label;
    }
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> labels;
};

TEST(OutputPlaylistTable, PruneKeepsWhatTheMediaServerMayPlay) {
    using Step = std::function<void(PlaylistRetention&)>;
    struct Case {
        std::string name;
        Step before;                     // with the first file's versions
        std::vector<std::string> second; // ids of the second file
        Step after;                      // with both files' versions
        std::set<std::string> kept;
    };
    const Step none = [](PlaylistRetention&) {};
    const Step created = [](PlaylistRetention& r) {
        r.table.onSwitcherCreated();
        r.label("3");
    };
    const std::vector<Case> cases = {
        {"nothing reported", none, {"a", "b"}, none, {"a2", "b2"}},
        {"switched to", [](auto& r) { r.switched("a1"); }, {"a", "b"}, none, {"a1", "a2", "b2"}},
        {"switched on since", [](auto& r) { r.switched("a1"); }, {"a", "b"}, [](auto& r) { r.switched("b2"); },
         {"a2", "b2"}},
        {"queued", [](auto& r) { r.queued({"a1", "b1"}); }, {"a", "b"}, none, {"a1", "a2", "b1", "b2"}},
        {"left the queue, its switch report still to come", [](auto& r) { r.queued({"a1"}); }, {"a", "b"},
         [](auto& r) { r.queued({}); }, {"a1", "a2", "b2"}},
        {"left the queue and started", [](auto& r) { r.queued({"a1"}); }, {"a", "b"},
         [](auto& r) {
             r.queued({});
             r.switched("a1");
         },
         {"a1", "a2", "b2"}},
        {"queue cleared, then another switch", [](auto& r) { r.queued({"a1"}); }, {"a", "b"},
         [](auto& r) {
             r.queued({});
             r.switched("b2");
         },
         {"a2", "b2"}},
        {"request out", [](auto& r) { r.request("a"); }, {"a", "b"}, none, {"a1", "a2", "b2"}},
        {"request refused", [](auto& r) { r.request("a"); }, {"a", "b"},
         [](auto& r) { r.requests.back().finish(false); }, {"a2", "b2"}},
        {"request dropped unfinished", [](auto& r) { r.request("a"); }, {"a", "b"}, [](auto& r) { r.requests.clear(); },
         {"a2", "b2"}},
        {"request taken, not yet reported", [](auto& r) { r.request("a"); }, {"a", "b"},
         [](auto& r) { r.requests.back().finish(true); }, {"a1", "a2", "b2"}},
        {"request taken and reported after the answer", [](auto& r) { r.request("a"); }, {"a", "b"},
         [](auto& r) {
             r.requests.back().finish(true);
             r.switched("a1");
             r.switched("b2");
         },
         {"a2", "b2"}},
        {"request reported before its answer", [](auto& r) { r.request("a"); }, {"a", "b"},
         [](auto& r) {
             r.switched("a1");
             r.switched("b2");
             r.requests.back().finish(true);
         },
         {"a2", "b2"}},
        {"queue push reported", [](auto& r) { r.request("a"); }, {"a", "b"},
         [](auto& r) {
             r.queued({"a1"});
             r.requests.back().finish(true);
         },
         {"a1", "a2", "b2"}},
        {"a slow first switch lands after a second one", [](auto& r) { r.request("a"); }, {"a", "b"},
         [](auto& r) {
             r.table.removeUnused(); // the second switch prunes while a1 is out
             r.request("a");
             r.requests.back().finish(true);
             r.switched("a2");
             r.switched("a1");
             r.requests.front().finish(true);
         },
         {"a1", "a2", "b2"}},
        {"id left the file while playing", [](auto& r) { r.switched("b1"); }, {"a"}, none, {"a2", "b1"}},
        {"id left the file, nothing of it plays", [](auto& r) { r.switched("a1"); }, {"a"}, none, {"a1", "a2"}},
        // A new switcher gets versions of its own ("a3", "b3").
        {"switcher created anew", [](auto& r) { r.switched("a1"); }, {"a", "b"}, created, {"a3", "b3"}},
        {"a request out survives a new switcher", [](auto& r) { r.request("a"); }, {"a", "b"}, created,
         {"a1", "a3", "b3"}},
        {"a report of a version never sent", none, {"a", "b"},
         [](auto& r) { r.table.onPlaylistSwitch("a_0123456789"); }, {"a2", "b2"}},
        // The server reports a switch before any item starts; when none can,
        // the playlist that played goes on.
        {"an item started", [](auto& r) { r.started("a1"); }, {"a", "b"}, none, {"a1", "a2", "b2"}},
        {"a switch that never started", [](auto& r) { r.started("a1"); }, {"a", "b"},
         [](auto& r) {
             r.request("b");
             r.requests.back().finish(true);
             r.switched("b2");
         },
         {"a1", "a2", "b2"}},
        {"a switch that never started, then the queue cleared", [](auto& r) { r.started("a1"); }, {"a", "b"},
         [](auto& r) {
             r.switched("b2");
             r.table.removeUnused();
             r.queued({});
         },
         {"a1", "a2", "b2"}},
        {"a switch whose item started", [](auto& r) { r.started("a1"); }, {"a", "b"},
         [](auto& r) {
             r.switched("b2");
             r.started("b2");
         },
         {"a2", "b2"}},
        {"the next item of the same playlist", [](auto& r) { r.started("a1"); }, {"a", "b"},
         [](auto& r) {
             r.switched("b2");
             r.started("a1");
         },
         {"a1", "a2", "b2"}},
        {"an item of a version the table does not hold", [](auto& r) { r.started("a1"); }, {"a", "b"},
         [](auto& r) { r.table.onItemSwitch("b_0123456789"); }, {"a1", "a2", "b2"}},
        {"an item started, then a new switcher", [](auto& r) { r.started("a1"); }, {"a", "b"}, created,
         {"a3", "b3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaylistRetention run;
        parse(run.table, {"a", "b"});
        run.table.update();
        run.label("1");
        c.before(run);
        parse(run.table, c.second);
        run.table.update();
        run.label("2");
        c.after(run);
        run.table.removeUnused();
        EXPECT_EQ(run.kept(), c.kept);
        // Kept versions are found by the names the server reports; a prune
        // again without a new file changes nothing while the word stands.
        for (const std::string& label : c.kept)
            EXPECT_EQ(found(run.table, run[label]), run[label]) << label;
        run.table.removeUnused();
        EXPECT_EQ(run.kept(), c.kept);
    }
}

// An id that left the file is not sendable once pruned, even while a version
// of it plays; the server's next switch lets that version go at the next
// prune, without a new file.
TEST(OutputPlaylistTable, AVersionKeptForTheServerIsFoundButNotSent) {
    PlaylistRetention run;
    parse(run.table, {"a", "b"});
    run.table.update();
    run.label("1");
    run.switched("b1");
    parse(run.table, {"a"});
    run.table.update();
    run.label("2");
    EXPECT_TRUE(run.table.newest("b").has_value()); // sendable until a prune
    run.table.removeUnused();
    EXPECT_FALSE(run.table.newest("b").has_value());
    EXPECT_FALSE(run.table.request("b").has_value());
    EXPECT_EQ(found(run.table, run["b1"]), run["b1"]);

    run.switched("a2");
    run.table.removeUnused();
    EXPECT_EQ(run.kept(), (std::set<std::string>{"a2"}));
    // The id comes back with the next file, under a new version.
    parse(run.table, {"a", "b"});
    run.table.update();
    EXPECT_TRUE(run.table.request("b").has_value());
}

// Whether something plays goes by the items the server reports since the
// switcher was made, not by its playlist switch reports.
TEST(OutputPlaylistTable, PlaysOnceAnItemStarted) {
    PlaylistTable table;
    parse(table, {"a"});
    table.update();
    const std::string a1 = table.versionNames()["a"].back();
    EXPECT_FALSE(table.plays());
    table.onPlaylistSwitch(a1);
    EXPECT_FALSE(table.plays());
    table.onItemSwitch("a_0123456789");
    EXPECT_FALSE(table.plays());
    table.onItemSwitch(a1);
    EXPECT_TRUE(table.plays());
    table.onSwitcherCreated();
    EXPECT_FALSE(table.plays());
}

// A switcher made anew shares its name with the one it replaced, so each
// switcher gets versions of its own: an item report only counts for a
// version sent to the new one (or on its way when it was made); a late report
// of the old one does not, also of a playlist sent to both (the same
// playlist, sent again to the new switcher, goes under a new name). A report
// that counts gives the count of switchers made.
TEST(OutputPlaylistTable, ItemReportsOfAReplacedSwitcherDoNotCount) {
    PlaylistTable table;
    parse(table, {"a", "b", "c"});
    table.update();
    const auto names = table.versionNames();
    // Before any switcher is made here, one found running may play any.
    EXPECT_EQ(table.onItemSwitch(names.at("a").back()), std::optional<uint64_t>(0));
    EXPECT_TRUE(table.plays());
    std::optional<PlaylistTable::Request> onItsWay = table.request("c");
    EXPECT_EQ(table.onSwitcherCreated(), 1u);
    EXPECT_FALSE(table.onItemSwitch(names.at("a").back()).has_value());
    EXPECT_FALSE(table.plays());
    // Sent to both: the old switcher's late report does not count, the new
    // one's does.
    for (const std::string id : {"a", "b"}) {
        SCOPED_TRACE(id);
        std::optional<PlaylistTable::Request> sent = table.request(id);
        ASSERT_TRUE(sent.has_value());
        const std::string own = sent->playlist().getName();
        EXPECT_NE(own, names.at(id).back());
        EXPECT_EQ(Playlist::idFromName(own), id);
        sent->finish(true);
        EXPECT_FALSE(table.onItemSwitch(names.at(id).back()).has_value());
        EXPECT_EQ(table.plays(), id != "a");
        EXPECT_EQ(table.onItemSwitch(own), std::optional<uint64_t>(1));
        EXPECT_TRUE(table.plays());
    }
    // On its way when the switcher was made: it may play on the new one.
    onItsWay->finish(true);
    EXPECT_TRUE(table.onItemSwitch(names.at("c").back()).has_value());
    // Names the table does not hold are not the switcher's to judge.
    EXPECT_EQ(table.onItemSwitch("x_0123456789"), std::optional<uint64_t>(1));
}

// Versions the server took but never reported are kept up to a bound: a
// server that never reports must not grow the table without end.
TEST(OutputPlaylistTable, UnreportedVersionsAreBounded) {
    PlaylistTable table;
    for (int i = 0; i < 40; ++i) {
        parse(table, {"a"});
        table.update();
        table.request("a")->finish(true);
        table.removeUnused();
    }
    const std::size_t kept = table.versionNames()["a"].size();
    EXPECT_GE(kept, 2u);
    EXPECT_LE(kept, 17u);
}

} // namespace
