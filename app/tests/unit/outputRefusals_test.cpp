// What the output does with settings the media server would refuse: a
// refused pass step is logged when its refusal starts, when its reason
// changes and when it ends, never once per pass; a playlists file that would
// leave the default playlist empty is refused when it is set.
#include "output/output.h"
#include "output/refusalLog.h"
#include "runtime/logger.h"

#include "testSupport/stdoutCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

TEST(RefusalLog, EachRefusalIsLoggedWhenItStartsChangesAndEnds) {
    struct Case {
        std::string label;
        std::function<void(RefusalLog&)> passes;
        // Each line with how often it must appear.
        std::vector<std::pair<std::string, std::size_t>> lines;
        std::vector<std::string> stillRefused;
    };
    const std::string emptyReason = R"({"status": 400, "message": "Empty playlist"})";
    const std::vector<Case> cases = {
        {"refused pass after pass",
         [&](RefusalLog& log) {
             for (int pass = 0; pass < 20; ++pass)
                 log.refused("default playlist", emptyReason);
         },
         {{"output0 - default playlist refused: " + emptyReason, 1}, {"accepted again", 0}},
         {"default playlist"}},
        {"refused, then accepted pass after pass",
         [&](RefusalLog& log) {
             for (int pass = 0; pass < 5; ++pass)
                 log.refused("master audio", "no stream");
             for (int pass = 0; pass < 5; ++pass)
                 log.accepted("master audio");
         },
         {{"output0 - master audio refused: no stream", 1}, {"output0 - master audio accepted again", 1}},
         {}},
        {"never refused",
         [](RefusalLog& log) {
             for (int pass = 0; pass < 5; ++pass)
                 log.accepted("master audio");
         },
         {{"refused", 0}, {"accepted again", 0}},
         {}},
        {"a new reason",
         [](RefusalLog& log) {
             log.refused("master audio", "first");
             log.refused("master audio", "first");
             log.refused("master audio", "second");
             log.refused("master audio", "second");
         },
         {{"output0 - master audio refused: first", 1}, {"output0 - master audio refused: second", 1}},
         {"master audio"}},
        {"refused again after it ended",
         [](RefusalLog& log) {
             log.refused("stream cam1", "bad");
             log.accepted("stream cam1");
             log.refused("stream cam1", "bad");
         },
         {{"output0 - stream cam1 refused: bad", 2}, {"output0 - stream cam1 accepted again", 1}},
         {"stream cam1"}},
        {"steps apart",
         [](RefusalLog& log) {
             log.refused("stream cam1", "bad");
             log.refused("stream cam2", "bad");
             log.accepted("stream cam2");
             log.refused("stream cam1", "bad");
         },
         {{"output0 - stream cam1 refused: bad", 1},
          {"output0 - stream cam2 refused: bad", 1},
          {"output0 - stream cam2 accepted again", 1},
          {"cam1 accepted", 0}},
         {"stream cam1"}},
        {"forgotten without a word",
         [](RefusalLog& log) {
             log.refused("stream cam1", "bad");
             log.forget("stream cam1");
             log.accepted("stream cam1");
         },
         {{"output0 - stream cam1 refused: bad", 1}, {"accepted again", 0}},
         {}},
    };
    Logger::setLevel(Logger::Info);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StdoutCapture capture;
        RefusalLog log("output0 - ");
        c.passes(log);
        const std::string text = capture.text();
        for (const auto& [line, count] : c.lines)
            EXPECT_EQ(occurrences(text, line), count) << line << "\n" << text;
        EXPECT_EQ(log.steps(), c.stillRefused);
        for (const std::string& step : c.stillRefused)
            EXPECT_TRUE(log.isRefused(step));
    }
}

std::string playlistsWithDefault(const std::string& defaultEntry) {
    return R"({"p1": {"stream_list": [{"video": {"stream_name": "cam1"}}]})" +
           (defaultEntry.empty() ? std::string() : R"(,"p0": )" + defaultEntry) + "}";
}

// An operator's playlists file that would leave the default playlist with no
// item the media server keeps is refused with the reason; the file read at
// start-up is taken all the same, and without a default any file goes.
TEST(DefaultPlaylistCheck, AnOperatorsFileMustLeaveTheDefaultSomethingToPlay) {
    const std::string empty = "Invalid playlist configuration (p0): the default playlist would be empty";
    struct Case {
        std::string label;
        std::string defaultParameter; // "" sets none
        std::string defaultEntry;     // "" leaves p0 out
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no items", R"({"default_playlist_id": "p0"})", R"({"stream_list": []})", empty},
        {"items that name nothing", R"({"default_playlist_id": "p0"})",
         R"({"stream_list": [{"video": {"stream_name": ""}},{"audio": {"tracker_name": ""}}]})", empty},
        {"a live stream", R"({"default_playlist_id": "p0"})",
         R"({"stream_list": [{"video": {"stream_name": ""}},{"audio": {"stream_name": "cam2"}}]})", ""},
        {"a clip", R"({"default_playlist_id": "p0"})", R"({"stream_list": [{"audio": {"clip_name": ""}}]})", ""},
        {"a tracker", R"({"default_playlist_id": "p0"})", R"({"stream_list": [{"video": {"tracker_name": "t"}}]})", ""},
        // The media server is not asked: nothing plays and nothing is refused.
        {"the default left out", R"({"default_playlist_id": "p0"})", "", ""},
        {"no default", "", R"({"stream_list": []})", ""},
        {"another default", R"({"default_playlist_id": "p1"})", R"({"stream_list": []})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Output output(MediaServerSettings{});
        // Still waiting for the worker (which never runs here): it counts.
        output.setDefaultPlaylist(c.defaultParameter);
        const std::string file = playlistsWithDefault(c.defaultEntry);
        const Result<void> replaced = output.replacePlaylists(file);
        EXPECT_EQ(replaced.error(), c.error);
        // Refused: nothing waits for the table.
        output.playlists().update();
        EXPECT_EQ(output.playlists().versionNames().count("p1"), c.error.empty() ? 1u : 0u);
        EXPECT_EQ(output.setPlaylists(file).error(), "");
    }
}

} // namespace
