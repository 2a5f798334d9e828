// The playlist table of the output: versions added by each parse of the
// playlists file, pruned to the configured ids and their newest versions,
// and looked up by the server-side names the media server reports.
#include "output/output.h"

#include "output/playlist.h"

#include "testSupport/outputTestAccess.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Access = OutputTestAccess;
using Table = std::map<std::string, std::vector<std::string>>;

std::string playlistsFile(const std::vector<std::string>& ids) {
    std::string text = "{";
    for (const std::string& id : ids)
        text += (text.size() > 1 ? ",\"" : "\"") + id + R"(": {"stream_list": [{"video": {"stream_name": "cam"}}]})";
    return text + "}";
}

void parse(Output& output, const std::vector<std::string>& ids) {
    ASSERT_EQ(output.setPlaylists(playlistsFile(ids)).error(), "");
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
    Output output{MediaServerSettings{}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        if (!steps[i].parsed.empty())
            parse(output, steps[i].parsed);
        Access::updatePlaylists(output);
        if (steps[i].prune)
            Access::removeUnusedPlaylists(output);
        EXPECT_EQ(shape(Access::playlistTable(output)), steps[i].expected);
        EXPECT_EQ(Access::pendingPlaylists(output), nullptr);
    }
}

TEST(OutputPlaylistTable, PruneKeepsTheNewestVersion) {
    Output output{MediaServerSettings{}};
    parse(output, {"a"});
    Access::updatePlaylists(output);
    parse(output, {"a"});
    Access::updatePlaylists(output);
    const std::vector<std::string> versions = Access::playlistTable(output)["a"];
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_NE(versions[0], versions[1]);
    Access::removeUnusedPlaylists(output);
    EXPECT_EQ(Access::playlistTable(output), (Table{{"a", {versions[1]}}}));
}

TEST(OutputPlaylistTable, TwoParsesBeforeAnUpdateAddOnlyTheSecond) {
    Output output{MediaServerSettings{}};
    parse(output, {"a", "b"});
    parse(output, {"a"});
    Access::updatePlaylists(output);
    EXPECT_EQ(shape(Access::playlistTable(output)), (std::map<std::string, std::size_t>{{"a", 1}}));
}

TEST(OutputPlaylistTable, FindByServerSideName) {
    Output output{MediaServerSettings{}};
    parse(output, {"a", "x_y"});
    Access::updatePlaylists(output);
    parse(output, {"a", "x_y"});
    Access::updatePlaylists(output);
    Table table = Access::playlistTable(output);
    ASSERT_EQ(table["a"].size(), 2u);
    ASSERT_EQ(table["x_y"].size(), 2u);

    struct Case {
        std::string name;
        std::string found;
    };
    const std::vector<Case> cases = {
        {table["a"][0], table["a"][0]}, // an older version is still known
        {table["a"][1], table["a"][1]},
        {table["x_y"][0], table["x_y"][0]}, // an id with "_" of its own
        {"a_0123456789", ""},               // the id, but no such version
        {"a", ""},
        {"zz_" + table["a"][0].substr(2), ""}, // a suffix of another id
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Access::findPlaylist(output, c.name), c.found) << c.name;

    Access::removeUnusedPlaylists(output);
    EXPECT_EQ(Access::findPlaylist(output, table["a"][0]), "");
    EXPECT_EQ(Access::findPlaylist(output, table["a"][1]), table["a"][1]);
}

} // namespace
