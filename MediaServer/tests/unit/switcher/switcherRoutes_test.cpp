// Reading playlist requests: play types, items, sources and their defaults,
// and the errors, as the control API sees them.
#include "http/switcherRoutes.h"

#include "http/routeHelpers.h"
#include "switcher/switcherPlaylist.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace {

// Wraps the given items in an otherwise valid request, so a case varies only the play type and the
// list. Both arguments are pasted in unescaped: items is raw JSON text, which lets a case pass
// several elements, a bare number or nothing between the brackets.
std::string body(const std::string& playType, const std::string& items) {
    return "{\"switcher_name\":\"output0\",\"playlist_name\":\"p1\",\"play_type\":\"" + playType +
           "\",\"stream_list\":[" + items + "],\"loop\":true}";
}

// The smallest item that parses: one video source given by stream name. Tests that are not about
// items use it to get past the empty-playlist error.
const std::string kCam = "{\"video\":{\"stream_name\":\"cam1\"}}";

// Play types match exactly, upper case included: "play_all_loop" gives PLAY_ALL, not
// PLAY_ALL_LOOP. Unknown text is no error but falls back to PLAY_ALL.
TEST(SwitcherPlaylistParse, PlayTypes) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"PLAY_ALL", PLAY_ALL},
        {"", PLAY_ALL},
        {"play_all_loop", PLAY_ALL},
        {"anything", PLAY_ALL},
        {"PLAY_ALL_LOOP", PLAY_ALL_LOOP},
        {"PLAY_ALL_SHUFFLED", PLAY_ALL_SHUFFLED},
        {"PLAY_ALL_LOOP_SHUFFLED", PLAY_ALL_LOOP_SHUFFLED},
        {"PLAY_ONE_RANDOM", PLAY_ONE_RANDOM},
    };
    for (const auto& [text, type] : cases) {
        SwitcherPlaylist playlist;
        std::string switcher;
        EXPECT_EQ(parsePlaylist(body(text, kCam), switcher, playlist), "") << text;
        EXPECT_EQ(playlist.playType, type) << text;
        EXPECT_EQ(switcher, "output0");
        EXPECT_EQ(playlist.name, "p1");
    }
}

TEST(SwitcherPlaylistParse, Errors) {
    // The prefix is process-wide configuration and is quoted in the path errors expected below, so
    // it must be set before parsing.
    ServerContext::instance().config.recordings_prefix = "/data/rec";
    const std::string invalid = "Missing attribute, invalid type or JSON parse error";
    // Items without a usable source are dropped, and only a list left with none is "Empty
    // playlist"; an element that is no object refuses the whole request, even after a good one.
    // Paths are joined to the prefix and resolved before the check: /data/rec/../recent/x.rtp
    // becomes /data/recent/x.rtp, which begins with the letters of /data/rec but lies outside that
    // directory, so it is refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", invalid},
        {"[]", invalid},
        {"{\"switcher_name\":\"o\",\"playlist_name\":\"\",\"play_type\":\"\",\"stream_list\":[]}", invalid},
        {"{\"switcher_name\":\"o\",\"playlist_name\":\"p\",\"play_type\":1,\"stream_list\":[]}", invalid},
        {"{\"switcher_name\":\"o\",\"playlist_name\":\"p\",\"play_type\":\"\",\"stream_list\":{}}", invalid},
        {"{\"playlist_name\":\"p\",\"play_type\":\"\",\"stream_list\":[]}", invalid},
        {body("", ""), "Empty playlist"},
        {body("", "{},{\"video\":{},\"audio\":\"cam\"}"), "Empty playlist"},
        {body("", kCam + ",\"cam2\""), "Invalid stream object found"},
        {body("", "7"), "Invalid stream object found"},
        {body("", "{\"video\":{\"recording_file_path\":\"../../etc/x.rtp\"}}"),
         "Invalid path: /data/rec/../../etc/x.rtp, err: Path doesn't start with recordings prefix, path: /etc/x.rtp"},
        {body("", "{\"video\":{\"recording_file_path\":\"/../recent/x.rtp\"}}"),
         "Invalid path: /data/rec/../recent/x.rtp, err: Path doesn't start with recordings prefix, path: "
         "/data/recent/x.rtp"},
    };
    for (const auto& [text, error] : cases) {
        SwitcherPlaylist playlist;
        std::string switcher;
        EXPECT_EQ(parsePlaylist(text, switcher, playlist), error) << text;
    }
    // Later tests in this process share the configuration, so the prefix goes back to "/".
    ServerContext::instance().config.recordings_prefix = "/";
}

TEST(SwitcherPlaylistParse, Items) {
    ServerContext::instance().config.recordings_prefix = "/data/rec";
    SwitcherPlaylist playlist;
    std::string switcher;
    // Five elements give four items: the bare {} is skipped, so the last element lands at index 3.
    // Its empty stream_name counts as absent, and automation_name is used instead.
    const std::string items =
        "{\"timeout\":5000000,\"repeat\":3,\"video\":{\"stream_name\":\"cam1\",\"recording_file_path\":\"a.rtp\"}},"
        "{\"timeout\":5.0e6,\"repeat\":\"2\",\"audio\":{\"recording_file_path\":\"clips/a.rtp\"}},"
        "{\"timeout\":\"5000000\",\"video\":{\"automation_name\":\"tracker\"},\"repeat\":4},"
        "{},"
        "{\"timeout\":7,\"video\":{\"stream_name\":\"\",\"automation_name\":\"x\"},"
        "\"audio\":{\"automation_name\":\"y\"},\"ptz_preset_pos_no\":3}";
    ASSERT_EQ(parsePlaylist(body("PLAY_ALL", items), switcher, playlist), "");
    ASSERT_EQ(playlist.items.size(), 4u);
    // With both a stream name and a recording path present, the stream name wins.
    EXPECT_EQ(playlist.items[0].video, SwitcherStream("cam1", STREAM));
    EXPECT_EQ(playlist.items[0].timeout, 5000000);
    EXPECT_EQ(playlist.items[0].repeat, 3);
    EXPECT_EQ(playlist.items[1].audio, SwitcherStream("clips/a.rtp", RECORDING));
    // 5.0e6 is parsed as a floating-point number, not an integer, so the time-out stays at 0;
    // likewise the quoted "2" leaves repeat at its default of 1.
    EXPECT_EQ(playlist.items[1].timeout, 0);
    EXPECT_EQ(playlist.items[1].repeat, 1);
    EXPECT_TRUE(playlist.items[1].video.empty());
    EXPECT_EQ(playlist.items[2].video, SwitcherStream("tracker", AUTOMATION));
    EXPECT_EQ(playlist.items[2].timeout, 0);
    // The request says 4, but an item with an automation video gets repeat 0.
    EXPECT_EQ(playlist.items[2].repeat, 0);
    // An automation audio source leaves the item's time-out alone.
    EXPECT_EQ(playlist.items[3].video, SwitcherStream("x", AUTOMATION));
    EXPECT_EQ(playlist.items[3].audio, SwitcherStream("y", AUTOMATION));
    EXPECT_EQ(playlist.items[3].repeat, 0);
    ServerContext::instance().config.recordings_prefix = "/";
}

TEST(SwitcherPlaylistParse, RecordingPathsBelowThePrefix) {
    // The resolved path decides, not the presence of "..": /a//b/../x.rtp ends at
    // /data/rec/a/x.rtp and passes, while ".." alone ends at /data and fails. A trailing slash on
    // the prefix and percent signs in the path do no harm.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"/data/rec", "x.rtp", true}, {"/data/rec", "/a//b/../x.rtp", true},
        {"/data/rec", "..", false},   {"/data/rec/", "cam/%%/x.rtp", true},
        {"", "../../x.rtp", true},    {"/", "/anything/x.rtp", true},
    };
    for (const auto& [prefix, path, accepted] : cases) {
        ServerContext::instance().config.recordings_prefix = prefix;
        // The check returns its error text, so an empty result means the path is accepted.
        EXPECT_EQ(checkRecordingPath(path).empty(), accepted)
            << prefix << " " << path << ": " << checkRecordingPath(path);
    }
    ServerContext::instance().config.recordings_prefix = "/";
}

} // namespace
