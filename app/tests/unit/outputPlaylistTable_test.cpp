// The playlist table of the output: versions added by each parse of the
// playlists file, pruned to the configured ids and their newest versions,
// and looked up by the server-side names the media server reports.
#include "output/playlistTable.h"

#include "output/outputConfiguration.h"
#include "output/playlist.h"

#include <gtest/gtest.h>

#include <map>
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
    // A queue push updates only; a switch, queue clear or switcher creation
    // also prunes.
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

} // namespace
