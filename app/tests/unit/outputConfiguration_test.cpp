/*
 * Feeds JSON texts to the setters of Output and checks both what is stored and how a refusal is
 * reported, then does the same for the readers of media server replies. Most tests are tables: a
 * fresh Output first gets a valid value, then the text of the case, and what it holds afterwards
 * is compared with the expected record or with the value from before. Settings, default playlist
 * and audio setters report an error on the console, so loggedBy captures it; stream, tracker and
 * playlist setters return it and must print nothing. Values are read back through taken, except
 * playlists, which are looked up in the output's playlist table after an update. Logger options
 * and the package root are set through static calls and outlive the test that sets them.
 */
#include "output/clipName.h"
#include "output/msReplies.h"
#include "output/output.h"

#include "output/playlist.h"
#include "packageFolder.h"
#include "sdCardFolder.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"

#include "testSupport/stdoutCapture.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cfloat>
#include <functional>
#include <stdexcept>

namespace {

// What a call logged on the console.
std::string loggedBy(const std::function<void()>& call) {
    // Both options are set on each call, so the result does not depend on what an earlier test
    // left in the logger. They are not put back afterwards.
    Logger::setConsoleOutput(true);
    Logger::setLevel(Logger::Info);
    // The capture has to exist before the call runs, and its text is read while it is still alive.
    // A text of "" therefore means that the call printed nothing at Info level or above.
    StdoutCapture capture;
    call();
    return capture.text();
}

// What the output's worker takes: the values its setters stored.
std::shared_ptr<const OutputConfiguration> taken(Output& output) {
    // Taking does not use the values up: the tests call this several times on one output and still
    // find the same slots filled. The slots are shared records, so two results can be compared by
    // identity to see whether a setter stored anything.
    return output.pending().take().configuration;
}

// The line break is part of the expected text, so a logged message that goes on after the expected
// words does not match. Callers search for this line in the captured text and do not demand that
// it be the only output.
std::string errorLine(const std::string& message) {
    return Logger::levelTag(Logger::Error) + " " + message + "\n";
}

// The folder is asked for at the moment of the call, so the expected path follows whatever package
// root is in force then. The name goes in as it is, with ".rtp" added: "intro" ends in
// "localdata/clips/intro.rtp".
std::string flashClip(const std::string& name) {
    return PackageFolder::path("localdata/clips/") + name + ".rtp";
}

// Counterpart of flashClip for the other storage; the folder here is "clips/" below the SD card
// root.
std::string sdCardClip(const std::string& name) {
    return SdCardFolder::path("clips/") + name + ".rtp";
}

// The exact blanks and order matter. SettingsTable makes broken variants by replacing pieces such
// as "fps": 30 in this text, and a piece that is no longer found would leave the text valid, so a
// case that expects a refusal would fail for the wrong reason.
const char* const validSettings =
    R"({"video": {"resolution": "1920x1080","h264Profile": "main","fps": 30,"compression": 30,"govLength": 30,)"
    R"("bitRateLimit": 6000},"audio": {"sampleRate": 48000,"channelCount": 1}})";

} // namespace

// Tokens are the exception among the setters tested here: an empty text is a value and gets
// stored, whereas the JSON setters ignore it.
TEST(OutputConfiguration, TokensAreStoredUnchangedEvenEmpty) {
    Output output{MediaServerSettings{}};
    // One output serves all three passes, so each token has to replace the one before. The empty
    // token comes after "abc", which shows that it overwrites and is not skipped.
    for (const std::string token : {"abc", "", "with \"quote\" and blanks"}) {
        output.setRtspAccessToken(token);
        output.setRtspAccessTokenCloud(token + "-cloud");
        // The slot is a pointer that may be unset, so this must stop the test before the next
        // lines dereference it.
        ASSERT_TRUE(taken(output)->token);
        EXPECT_EQ(*taken(output)->token, token);
        EXPECT_EQ(*taken(output)->cloudToken, token + "-cloud");
    }
}

// Required members must be present with the right type or the whole text is refused; the two bit
// rate members are optional and are ignored when their type or range does not fit.
TEST(OutputConfiguration, SettingsTable) {
    using S = OutputConfiguration::GlobalSettings;
    // In field order: resolution, profile, fps, compression, GOV length, bit rate limit, VAPIX bit
    // rate parameters, sample rate, channel count. The limit of 0 and the empty parameters are
    // what is stored when the text gives neither.
    const S base{"1920x1080", "main", 30, 30, 30, 0, "", 48000, 1};
    // Copies the base record and changes the copy, so each case names just the fields in which it
    // differs.
    auto with = [&](const std::function<void(S&)>& change) {
        S s = base;
        change(s);
        return s;
    };
    // The extra members land inside the video object, straight after the value of govLength, so a
    // non-empty argument has to begin with a comma.
    auto video = [](const std::string& extra) {
        return R"({"video": {"resolution": "1920x1080","h264Profile": "main","fps": 30,"compression": 30,)"
               R"("govLength": 30)" +
               extra + R"(},"audio": {"sampleRate": 48000,"channelCount": 1}})";
    };
    // Used when the text is a JSON object but a required member is absent or unfit. A text that is
    // no JSON, or whose top level is not an object, gets the other message below.
    const std::string missing = "Settings: missing or invalid parameters";
    const std::string parseError = "Settings: invalid type or JSON parse error";
    struct Case {
        std::string name;
        std::string text;
        // When this is unset, the case also expects the earlier record to be still in place, as
        // the very same object.
        std::optional<S> stored; // empty: rejected with `error`
        std::string error;
    };
    // The parameter string decides over the limit as soon as it is a string, even an empty one: ""
    // with a limit of 6000 stores a limit of 0, while the number 5 does not count as a string and
    // the 6000 is kept. The same overflow has two outcomes: 2147483648 is one past the 32-bit
    // maximum, so as an optional limit it is dropped, but as fps it refuses the text. The case
    // with a NUL byte shows that the text is read to its full length and not up to the first NUL.
    const std::vector<Case> cases = {
        {"example", validSettings, with([](S& s) { s.bitRateLimit = 6000; }), ""},
        {"no bit rate", video(""), base, ""},
        {"empty vapix params win over the limit", video(R"(,"bitrateVapixParams": "","bitRateLimit": 6000)"), base,
         ""},
        {"vapix params", video(R"(,"bitrateVapixParams": "videomaxbitrate=100","bitRateLimit": 6000)"),
         with([](S& s) { s.bitrateVapixParams = "videomaxbitrate=100"; }), ""},
        {"vapix params as number are ignored", video(R"(,"bitrateVapixParams": 5,"bitRateLimit": 6000)"),
         with([](S& s) { s.bitRateLimit = 6000; }), ""},
        {"fractional limit ignored", video(R"(,"bitRateLimit": 2.5)"), base, ""},
        {"limit beyond 32 bits ignored", video(R"(,"bitRateLimit": 2147483648)"), base, ""},
        {"largest limit", video(R"(,"bitRateLimit": 2147483647)"),
         with([](S& s) { s.bitRateLimit = 2147483647; }), ""},
        {"smallest fps",
         R"({"video":{"resolution":"","h264Profile":"","fps":-2147483648,"compression":0,"govLength":0},)"
         R"("audio":{"sampleRate":0,"channelCount":0}})",
         S{"", "", INT32_MIN, 0, 0, 0, "", 0, 0}, ""},
        {"fps beyond 32 bits",
         R"({"video":{"resolution":"a","h264Profile":"b","fps":2147483648,"compression":0,"govLength":0},)"
         R"("audio":{"sampleRate":0,"channelCount":0}})",
         std::nullopt, missing},
        {"fractional fps", Utils::replaceAll(validSettings, "\"fps\": 30", "\"fps\": 30.5"), std::nullopt, missing},
        {"resolution as number", Utils::replaceAll(validSettings, "\"1920x1080\"", "1920"), std::nullopt, missing},
        {"h264Profile missing", Utils::replaceAll(validSettings, "\"h264Profile\": \"main\",", ""), std::nullopt,
         missing},
        {"compression missing", Utils::replaceAll(validSettings, "\"compression\": 30,", ""), std::nullopt, missing},
        {"govLength as string", Utils::replaceAll(validSettings, "\"govLength\": 30", "\"govLength\": \"30\""),
         std::nullopt, missing},
        {"sampleRate missing", Utils::replaceAll(validSettings, "\"sampleRate\": 48000,", ""), std::nullopt, missing},
        {"channelCount as bool", Utils::replaceAll(validSettings, "\"channelCount\": 1", "\"channelCount\": true"),
         std::nullopt, missing},
        {"video not an object", R"({"video": [], "audio": {"sampleRate": 1, "channelCount": 1}})", std::nullopt,
         missing},
        {"audio missing", R"({"video": {}})", std::nullopt, missing},
        {"empty object", "{}", std::nullopt, missing},
        {"array", "[]", std::nullopt, parseError},
        {"string", R"("settings")", std::nullopt, parseError},
        {"truncated", std::string(validSettings).substr(0, 40), std::nullopt, parseError},
        {"trailing text", std::string(validSettings) + " x", std::nullopt, parseError},
        {"single quotes (strict parse)", "{'video': 1}", std::nullopt, parseError},
        {"NUL byte after the object", std::string(validSettings) + std::string(1, '\0'), std::nullopt, parseError},
    };
    // A new Output for each case keeps one case from passing thanks to a value stored by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Output output{MediaServerSettings{}};
        // Stores a valid record first, so that a refusal can be told from a slot that was never
        // filled.
        output.setSettings(validSettings);
        const auto before = taken(output)->settings;
        const std::string printed = loggedBy([&] { output.setSettings(c.text); });
        const auto after = taken(output)->settings;
        if (c.stored) {
            EXPECT_EQ(printed, "");
            ASSERT_TRUE(after);
            // The comparison is between pointers. The "example" case stores the same values a
            // second time, so it could not pass if the contents were compared or if the setter
            // skipped equal values.
            EXPECT_NE(after, before) << "a new record each time";
            EXPECT_EQ(*after, *c.stored);
        } else {
            EXPECT_EQ(after, before) << "an invalid value changes nothing";
            // A search, because the line may carry other text in front of it. The captured text is
            // shown on failure, as the search alone would not tell what was printed.
            EXPECT_NE(printed.find(errorLine(c.error)), std::string::npos) << printed;
        }
    }
    // An empty value is ignored without a word.
    Output output{MediaServerSettings{}};
    // This output was never given settings, so the slot must stay unset; an empty text neither
    // creates a default record nor logs an error.
    EXPECT_EQ(loggedBy([&] { output.setSettings(""); }), "");
    EXPECT_FALSE(taken(output)->settings);
}

// There are three outcomes: the id is stored, the text is passed over in silence, or it is passed
// over with an error line. A missing id or one of another type falls into the silent group, unlike
// a missing member in the settings.
TEST(OutputConfiguration, DefaultPlaylistTable) {
    struct Case {
        std::string name;
        std::string text;
        // An id of "" is a stored value and differs from an unset one: the first must replace
        // "before", the second must leave it.
        std::optional<std::string> stored; // empty: the slot keeps "before"
        std::string error;                 // the logged line, if any
    };
    const std::string parseError = "DefaultPlaylist: invalid type or JSON parse error";
    // The quote case expects the unescaped id, a"b, because the JSON escape belongs to the text
    // and not to the value.
    const std::vector<Case> cases = {
        {"example", R"({"default_playlist_id": "playlist0"})", "playlist0", ""},
        {"empty id", R"({"default_playlist_id": ""})", "", ""},
        {"id with a quote", R"({"default_playlist_id": "a\"b"})", "a\"b", ""},
        {"missing id: nothing, silently", R"({"other": 1})", std::nullopt, ""},
        {"id not a string: nothing, silently", R"({"default_playlist_id": 3})", std::nullopt, ""},
        {"empty value ignored", "", std::nullopt, ""},
        {"array", R"(["playlist0"])", std::nullopt, parseError},
        {"broken", R"({"default_playlist_id": )", std::nullopt, parseError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Output output{MediaServerSettings{}};
        // Gives the slot a known id, so that each case which stores nothing can be recognised by
        // finding it again.
        output.setDefaultPlaylist(R"({"default_playlist_id": "before"})");
        const std::string printed = loggedBy([&] { output.setDefaultPlaylist(c.text); });
        const auto slot = taken(output)->defaultPlaylistId;
        ASSERT_TRUE(slot);
        // The slot is compared by value here, so an unset expectation turns into the id stored
        // first.
        EXPECT_EQ(*slot, c.stored.value_or("before"));
        // An empty error demands complete silence, which covers the stored cases as well as those
        // ignored without a message.
        if (c.error.empty())
            EXPECT_EQ(printed, "");
        else
            EXPECT_NE(printed.find(errorLine(c.error)), std::string::npos) << printed;
    }
}

namespace {

// One row for both audio setters. Master and secondary audio have record types of their own, so
// the expected values are kept as plain strings and each test builds its own record from them.
struct AudioCase {
    std::string name;
    // Raw text for the setter. An empty text is not among the rows, since it changes nothing and
    // logs nothing; both tests check it after their loop.
    std::string text;
    // Stored record: type, path, stream name; empty type: rejected with `error`.
    std::string type, path, streamName;
    // Holds the message alone; errorLine adds the level tag and the line break.
    std::string error;
};

// Cases shared by both audio parameters; <P> is the parameter's name.
std::vector<AudioCase> audioCases(const std::string& p, bool silenceOnFlash) {
    // Each message starts with the name of the parameter, which is why the name is passed in: the
    // same rows then serve both setters.
    const std::string parseError = p + ": invalid type or JSON parse error";
    const std::string noType = p + ": type have to be specified";
    // The wording comes from ClipName itself, so a change of the rule's text needs no change here.
    const std::string badClip = p + ": " + ClipName::kRule;
    // A CLIP with a usable name is stored as RECORDING with a full path, while one whose name is
    // absent or no string stays CLIP with an empty path. An empty string, however, is a name and
    // breaks the rule, so it is refused. Only the exact word FLASH selects the flash folder;
    // "flash", a number or no storage at all lead to the SD card. The clip "silence" does not
    // follow storage: its place depends on the parameter. Members that do not belong to the type
    // are not checked, so NONE accepts any clip name.
    return {
        {"none with other members", R"({"type": "NONE","stream_name": "","clip_name": "slash"})", "NONE", "", "", ""},
        {"stream", R"({"type": "STREAM","stream_name": "cam1"})", "STREAM", "", "cam1", ""},
        {"stream without name", R"({"type": "STREAM"})", "STREAM", "", "", ""},
        {"stream name not a string", R"({"type": "STREAM","stream_name": 1})", "STREAM", "", "", ""},
        {"silence without storage", R"({"type": "CLIP","clip_name": "silence"})", "RECORDING",
         silenceOnFlash ? flashClip("silence") : sdCardClip("silence"), "", ""},
        {"silence on SD card storage", R"({"type": "CLIP","clip_name": "silence","storage": "SD_DISK"})",
         "RECORDING", silenceOnFlash ? flashClip("silence") : sdCardClip("silence"), "", ""},
        {"clip on SD card", R"({"type": "CLIP","clip_name": "intro","storage": "SD"})", "RECORDING",
         sdCardClip("intro"), "", ""},
        {"clip storage not a string", R"({"type": "CLIP","clip_name": "intro","storage": 1})", "RECORDING",
         sdCardClip("intro"), "", ""},
        {"clip on flash", R"({"type": "CLIP","clip_name": "intro","storage": "FLASH"})", "RECORDING",
         flashClip("intro"), "", ""},
        {"storage is case-sensitive", R"({"type": "CLIP","clip_name": "intro","storage": "flash"})", "RECORDING",
         sdCardClip("intro"), "", ""},
        {"clip name with blanks and dots", R"({"type": "CLIP","clip_name": "a b..c","storage": "FLASH"})",
         "RECORDING", flashClip("a b..c"), "", ""},
        {"clip without name", R"({"type": "CLIP"})", "CLIP", "", "", ""},
        {"clip name not a string", R"({"type": "CLIP","clip_name": ["x"]})", "CLIP", "", "", ""},
        {"other type kept", R"({"type": "FILE","stream_name": "x","clip_name": "y"})", "FILE", "", "", ""},
        {"clip name with a slash", R"({"type": "CLIP","clip_name": "../../etc/passwd"})", "", "", "", badClip},
        {"clip name in a folder", R"({"type": "CLIP","clip_name": "sub/intro"})", "", "", "", badClip},
        {"clip name ..", R"({"type": "CLIP","clip_name": ".."})", "", "", "", badClip},
        {"clip name .", R"({"type": "CLIP","clip_name": "."})", "", "", "", badClip},
        {"empty clip name", R"({"type": "CLIP","clip_name": ""})", "", "", "", badClip},
        {"clip name with NUL", R"({"type": "CLIP","clip_name": "a\u0000b"})", "", "", "", badClip},
        {"type missing", R"({"stream_name": "cam1"})", "", "", "", noType},
        {"type not a string", R"({"type": 1})", "", "", "", noType},
        {"array", R"([{"type": "NONE"}])", "", "", "", parseError},
        {"not JSON", "NONE", "", "", "", parseError},
    };
}

} // namespace

// For the master audio, "silence" is expected in the package's clips folder, even when the text
// asks for SD_DISK.
TEST(OutputConfiguration, MasterAudioTable) {
    for (const AudioCase& c : audioCases("MasterAudio", true)) {
        SCOPED_TRACE(c.name);
        Output output{MediaServerSettings{}};
        // A stream named "before" is stored first; none of the rows uses that name, so a leftover
        // is easy to spot in a failure.
        output.setMasterAudio(R"({"type": "STREAM","stream_name": "before"})");
        const auto before = taken(output)->masterAudio;
        const std::string printed = loggedBy([&] { output.setMasterAudio(c.text); });
        const auto after = taken(output)->masterAudio;
        // An empty type marks a refused row: the pointer must be the old one and the error line
        // must have been printed.
        if (c.type.empty()) {
            EXPECT_EQ(after, before);
            EXPECT_NE(printed.find(errorLine(c.error)), std::string::npos) << printed;
            continue;
        }
        EXPECT_EQ(printed, "");
        ASSERT_NE(after, before);
        EXPECT_EQ(*after, (OutputConfiguration::MasterAudio{c.type, c.path, c.streamName}));
    }
    // A fresh output, because those in the loop already hold a record and could not show that an
    // empty text leaves the slot unset.
    Output output{MediaServerSettings{}};
    EXPECT_EQ(loggedBy([&] { output.setMasterAudio(""); }), "");
    EXPECT_FALSE(taken(output)->masterAudio);
}

// Runs the shared rows with "silence" expected on the SD card, then checks the two levels that
// only the secondary record has.
TEST(OutputConfiguration, SecondaryAudioTable) {
    for (const AudioCase& c : audioCases("SecondaryAudio", false)) {
        SCOPED_TRACE(c.name);
        Output output{MediaServerSettings{}};
        output.setSecondaryAudio(R"({"type": "STREAM","stream_name": "before"})");
        const auto before = taken(output)->secondaryAudio;
        const std::string printed = loggedBy([&] { output.setSecondaryAudio(c.text); });
        const auto after = taken(output)->secondaryAudio;
        if (c.type.empty()) {
            EXPECT_EQ(after, before);
            EXPECT_NE(printed.find(errorLine(c.error)), std::string::npos) << printed;
            continue;
        }
        EXPECT_EQ(printed, "");
        ASSERT_NE(after, before);
        // None of the shared rows gives a level, so both must be the default of 1.0.
        EXPECT_EQ(*after, (OutputConfiguration::SecondaryAudio{c.type, c.path, c.streamName, 1.0f, 1.0f}));
    }

    // The levels, for every type.
    struct LevelCase {
        std::string members;
        float secondary, master;
    };
    // Each level is read on its own: giving one leaves the other at 1.0. Whole and negative
    // numbers are accepted, a string or null counts as absent, and a number too large for a float
    // is held at the float limits, so 1e300 becomes FLT_MAX and not infinity.
    const std::vector<LevelCase> levels = {
        {R"("secondary_audio_level": 0.25,"master_audio_level": 2)", 0.25f, 2.0f},
        {R"("secondary_audio_level": 0)", 0.0f, 1.0f},
        {R"("master_audio_level": -1.5)", 1.0f, -1.5f},
        {R"("secondary_audio_level": "0.5","master_audio_level": null)", 1.0f, 1.0f},
        {R"("secondary_audio_level": 1e300,"master_audio_level": -1e300)", FLT_MAX, -FLT_MAX},
    };
    // The levels must be stored for each kind of type: one without a source, a stream, a CLIP that
    // lacks its name and so stays CLIP, and an unknown word.
    for (const std::string type : {"NONE", "STREAM", "CLIP", "OTHER"}) {
        for (const LevelCase& c : levels) {
            SCOPED_TRACE(type + " " + c.members);
            Output output{MediaServerSettings{}};
            // The members are put in behind the type, so they carry no leading comma of their own;
            // it is part of the text before them.
            output.setSecondaryAudio(R"({"type": ")" + type + R"(",)" + c.members + "}");
            const auto record = taken(output)->secondaryAudio;
            ASSERT_TRUE(record);
            // Exact comparison of floats is fine here, since 0.25, 2, 0, -1.5 and the float limits
            // all have an exact float value.
            EXPECT_EQ(record->secondaryAudioLevel, c.secondary);
            EXPECT_EQ(record->masterAudioLevel, c.master);
        }
    }
    // As for the master audio, an empty text must leave an unused slot unset and print nothing.
    Output output{MediaServerSettings{}};
    EXPECT_EQ(loggedBy([&] { output.setSecondaryAudio(""); }), "");
    EXPECT_FALSE(taken(output)->secondaryAudio);
}

TEST(OutputConfiguration, FlashClipsFollowThePackageFolder) {
    // The root must be set before the setter runs, because the path is put together inside the
    // setter.
    PackageFolder::setRoot("/tmp/kestrova-package-test");
    Output output{MediaServerSettings{}};
    output.setMasterAudio(R"({"type": "CLIP","clip_name": "silence"})");
    // Put back before the result is read, which also proves the point: the stored path still
    // begins with the temporary folder, so it was fixed when the text was set. Without this line,
    // later tests would run with the temporary root.
    PackageFolder::setRoot("");
    ASSERT_TRUE(taken(output)->masterAudio);
    EXPECT_EQ(taken(output)->masterAudio->recordingFilePath,
              "/tmp/kestrova-package-test/localdata/clips/silence.rtp");
    // The literal path holds just for the default root. Where another root is in force the check
    // is left out, not failed.
    if (PackageFolder::root() == PackageFolder::kDefaultRoot) {
        output.setMasterAudio(R"({"type": "CLIP","clip_name": "silence"})");
        EXPECT_EQ(taken(output)->masterAudio->recordingFilePath,
                  "/usr/local/packages/kestrova/localdata/clips/silence.rtp");
    }
    // The same for the SD card root, using the secondary audio because its "silence" lies there.
    if (SdCardFolder::root() == SdCardFolder::kDefaultRoot) {
        output.setSecondaryAudio(R"({"type": "CLIP","clip_name": "silence"})");
        EXPECT_EQ(taken(output)->secondaryAudio->recordingFilePath,
                  "/var/spool/storage/SD_DISK/kestrova/clips/silence.rtp");
    }
}

namespace {

// The required members of a stream, without the surrounding braces, so that optional ones can be
// added behind them.
const char* const streamFields = R"("ip": "10.0.0.1","port": 80,"auth": "root:pass","query": "camera=1","channel": "av")";

// A non-empty extra has to begin with a comma. With no extra, the object has neither mdnsName nor
// enabled, which shows that both are optional.
std::string streamObject(const std::string& extra = "") {
    return std::string("{") + streamFields + extra + "}";
}

} // namespace

// Two stages of checks are told apart by their messages: first that each entry has its members
// with the right types, then that their values are ones the media server would take.
TEST(OutputConfiguration, StreamsTable) {
    using L = OutputConfiguration::LiveStream;
    // In field order: name, ip, mDNS name, port, auth, query, channel. The name is the key of the
    // entry in the JSON object, not a member of it.
    const L cam1{"cam1", "10.0.0.1", "", 80, "root:pass", "camera=1", "av"};
    // Message of the first stage. It names the stream but not the member at fault, so the rows for
    // a missing ip and a fractional port expect the same text.
    auto err = [](const std::string& name) {
        return "Invalid stream configuration (" + name +
               ") settings: Missing attribute, invalid type or JSON parse error";
    };
    // Unlike the settings, success is marked by an empty error, because an empty map is a valid
    // result: "{}" stores a map without streams.
    struct Case {
        std::string name;
        std::string text;
        std::map<std::string, L> stored; // when `error` is empty
        std::string error;
    };
    // A disabled stream is left out of the result but must still be complete, so a disabled entry
    // without query refuses the whole text. One broken entry also discards the good ones next to
    // it: with cam2 broken, cam1 is not stored either. An enabled of another type, such as the
    // string "false", does not disable. An empty ip is accepted when an mDNS name is given, as in
    // stream "c". The deeply nested text must end in the ordinary parse error.
    const std::vector<Case> cases = {
        {"one stream", R"({"cam1": )" + streamObject() + "}", {{"cam1", cam1}}, ""},
        {"with mdns name", R"({"cam1": )" + streamObject(R"(,"mdnsName": "axis-1234")") + "}",
         {{"cam1", L{"cam1", "10.0.0.1", "axis-1234", 80, "root:pass", "camera=1", "av"}}}, ""},
        {"mdns name not a string", R"({"cam1": )" + streamObject(R"(,"mdnsName": 5)") + "}", {{"cam1", cam1}}, ""},
        {"disabled left out", R"({"cam1": )" + streamObject(R"(,"enabled": false)") + R"(,"cam2": )" +
                                  streamObject(R"(,"enabled": true)") + "}",
         {{"cam2", L{"cam2", "10.0.0.1", "", 80, "root:pass", "camera=1", "av"}}}, ""},
        {"enabled of another type is ignored", R"({"cam1": )" + streamObject(R"(,"enabled": "false")") + "}",
         {{"cam1", cam1}}, ""},
        {"first of two equal names wins",
         R"({"cam1": )" + streamObject() + R"(,"cam1": {"ip": "x","port": 1,"auth": "","query": "","channel": "video"}})",
         {{"cam1", cam1}}, ""},
        {"limits of port and the three channels",
         R"({"a": {"ip": "cam-a.local.","port": 1,"auth": "","query": "","channel": "video"},)"
         R"("b": {"ip": "[fe80::1]","port": 65535,"auth": "","query": "","channel": "audio"},)"
         R"("c": {"ip": "","mdnsName": "axis-1","port": 554,"auth": "","query": "","channel": "av"}})",
         {{"a", L{"a", "cam-a.local.", "", 1, "", "", "video"}},
          {"b", L{"b", "[fe80::1]", "", 65535, "", "", "audio"}},
          {"c", L{"c", "", "axis-1", 554, "", "", "av"}}},
         ""},
        {"name with a quote", R"({"c\"1": )" + streamObject() + "}",
         {{"c\"1", L{"c\"1", "10.0.0.1", "", 80, "root:pass", "camera=1", "av"}}}, ""},
        {"empty object", "{}", {}, ""},
        {"disabled but query missing",
         R"({"cam1": {"ip": "1","port": 80,"auth": "","channel": "av","enabled": false}})", {}, err("cam1")},
        {"ip missing", R"({"cam1": {"port": 80,"auth": "","query": "","channel": "av"}})", {}, err("cam1")},
        {"ip a number", R"({"cam1": {"ip": 1,"port": 80,"auth": "","query": "","channel": "av"}})", {}, err("cam1")},
        {"port a string", R"({"cam1": {"ip": "1","port": "80","auth": "","query": "","channel": "av"}})", {},
         err("cam1")},
        {"port fractional", R"({"cam1": {"ip": "1","port": 80.5,"auth": "","query": "","channel": "av"}})", {},
         err("cam1")},
        {"port beyond 32 bits", R"({"cam1": {"ip": "1","port": 2147483648,"auth": "","query": "","channel": "av"}})",
         {}, err("cam1")},
        {"auth missing", R"({"cam1": {"ip": "1","port": 80,"query": "","channel": "av"}})", {}, err("cam1")},
        {"channel null", R"({"cam1": {"ip": "1","port": 80,"auth": "","query": "","channel": null}})", {},
         err("cam1")},
        {"second stream broken", R"({"cam1": )" + streamObject() + R"(,"cam2": []})", {}, err("cam2")},
        {"stream not an object", R"({"cam1": "10.0.0.1"})", {}, err("cam1")},
        {"array", "[]", {}, "Invalid type or JSON parse error"},
        {"broken JSON", R"({"cam1": )", {}, "Invalid type or JSON parse error"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), {}, "Invalid type or JSON parse error"},
    };
    // Entries that the media server would refuse, so that the output would
    // stay down while the file holds them.
    const auto refused = [](const std::string& name, const std::string& problem) {
        // Message of the second stage, which states the value and the reason; the colon follows
        // the name directly, where the first stage has the word "settings" in between.
        return "Invalid stream configuration (" + name + "): " + problem;
    };
    // Carries no name, since here the name itself is what cannot be used.
    const std::string unnamed = "Invalid stream configuration: a stream name must not be empty and must be valid "
                                "UTF-8 without control characters";
    // Returns a complete stream object in which one member has been given another value. The value
    // is raw JSON, so a string must bring its own quotes; this is what allows escapes and invalid
    // bytes.
    const auto with = [](const std::string& member, const std::string& value) {
        std::string object = R"({"ip": "10.0.0.1","port": 80,"auth": "","query": "","channel": "av"})";
        const size_t at = object.find("\"" + member + "\": ");
        // A member that the object lacks, such as mdnsName, is added: the closing brace is cut off
        // and put back behind the new member.
        if (at == std::string::npos)
            return object.substr(0, object.size() - 1) + ",\"" + member + "\": " + value + "}";
        // The 4 stands for the two quotes, the colon and the blank around the name. For port, the
        // value starts 4 + 4 = 8 characters after the opening quote, at the "80".
        const size_t start = at + member.size() + 4;
        // The old value ends at the next comma or brace, so none of the values in the object above
        // may contain one.
        const size_t end = object.find_first_of(",}", start);
        return object.substr(0, start) + value + object.substr(end);
    };
    // The limits are probed from outside, with port 0 and 70000, while 1 and 65535 are accepted in
    // the table above. A host label may have 63 characters, so 64 are refused, yet an underscore
    // is let through. An IPv6 address needs its brackets. An ip with a NUL is refused without
    // being quoted in the message. Invalid UTF-8 gets past the parser, so the row expects the
    // message of the value check and not a parse error.
    const std::vector<Case> refusals = {
        {"port negative", R"({"a": )" + with("port", "-5") + "}", {}, refused("a", "port -5 is not 1 to 65535")},
        {"port zero", R"({"a": )" + with("port", "0") + "}", {}, refused("a", "port 0 is not 1 to 65535")},
        {"port past 65535", R"({"a": )" + with("port", "70000") + "}", {}, refused("a", "port 70000 is not 1 to 65535")},
        {"ip empty", R"({"a": )" + with("ip", R"("")") + "}", {}, refused("a", R"(ip "" is not a host name or address)")},
        {"ip with a path", R"({"a": )" + with("ip", R"("10.0.0.1/x")") + "}", {},
         refused("a", R"(ip "10.0.0.1/x" is not a host name or address)")},
        {"ip with credentials", R"({"a": )" + with("ip", R"("u@host")") + "}", {},
         refused("a", R"(ip "u@host" is not a host name or address)")},
        {"ip with a NUL", R"({"a": )" + with("ip", R"("10.0.0.1\u0000x")") + "}", {},
         refused("a", "ip is not a host name or address")},
        {"host name with an underscore", R"({"a": )" + with("ip", R"("axis_cam.lan")") + "}",
         {{"a", L{"a", "axis_cam.lan", "", 80, "", "", "av"}}}, ""},
        {"bare IPv6", R"({"a": )" + with("ip", R"("fe80::1")") + "}", {},
         refused("a", R"(ip "fe80::1" is not a host name or address)")},
        {"label too long", R"({"a": )" + with("ip", "\"" + std::string(64, 'h') + "\"") + "}", {},
         refused("a", "ip \"" + std::string(64, 'h') + "\" is not a host name or address")},
        {"channel unknown", R"({"a": )" + with("channel", R"("both")") + "}", {},
         refused("a", R"(channel "both" is not "av", "video" or "audio")")},
        {"channel empty", R"({"a": )" + with("channel", R"("")") + "}", {},
         refused("a", R"(channel "" is not "av", "video" or "audio")")},
        {"auth with a control character", R"({"a": )" + with("auth", R"("u:p\u0000")") + "}", {},
         refused("a", "auth must be valid UTF-8 without control characters")},
        {"query with a newline", R"({"a": )" + with("query", R"("camera=1\n")") + "}", {},
         refused("a", "query must be valid UTF-8 without control characters")},
        {"mdns name with invalid UTF-8", R"({"a": )" + with("mdnsName", "\"axis\xff\"") + "}", {},
         refused("a", "mdnsName must be valid UTF-8 without control characters")},
        {"name with NUL", R"({"a\u0000": )" + with("port", "80") + "}", {}, unnamed},
        {"name with invalid UTF-8", "{\"a\xc3\": " + with("port", "80") + "}", {}, unnamed},
        {"empty name", R"({"": )" + with("port", "80") + "}", {}, unnamed},
        // Never sent, so never refused.
        {"a disabled entry is not checked",
         R"({"a": {"ip": "","port": -5,"auth": "","query": "","channel": "x","enabled": false}})", {}, ""},
    };
    // Both tables have the same form and the same expectations, so they run through one loop.
    std::vector<Case> all = cases;
    all.insert(all.end(), refusals.begin(), refusals.end());
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        Output output{MediaServerSettings{}};
        // Fills the slot and makes sure that the starting text is accepted; otherwise the
        // comparison with before would say nothing.
        ASSERT_EQ(output.setStreams(R"({"before": )" + streamObject() + "}").error(), "");
        const auto before = taken(output)->streams;
        std::string result;
        // The returned error is carried out of the lambda by reference, so one call yields both
        // the printed text and the result.
        EXPECT_EQ(loggedBy([&] { result = output.setStreams(c.text).error(); }), "") << "file setters log nothing";
        EXPECT_EQ(result, c.error);
        const auto after = taken(output)->streams;
        if (c.error.empty()) {
            ASSERT_NE(after, before);
            // The complete map is compared, so this also shows that a new text replaces the old
            // streams and does not add to them: "before" must be gone.
            EXPECT_EQ(*after, c.stored);
        } else {
            EXPECT_EQ(after, before);
        }
    }
    Output output{MediaServerSettings{}};
    // An empty text counts as success, although it stores nothing; the next line tells it apart
    // from "{}", which would store an empty map.
    EXPECT_EQ(output.setStreams("").error(), "");
    EXPECT_FALSE(taken(output)->streams);
}

// Broken parts are treated by level: a bad attribute of a tracker refuses the text, while a bad
// point or view inside its lists is dropped and the rest is kept.
TEST(OutputConfiguration, TrackersTable) {
    using T = OutputConfiguration::TrackerConfiguration;
    using V = TrackerController::CameraViewConfiguration;
    // Both lists are passed as raw JSON. As with the settings, the exact spelling of the other
    // members matters, since cases replace pieces such as "fps": 10 in the result.
    auto tracker = [](const std::string& includeZone, const std::string& cameraList) {
        return R"({"camera_view_number": 1,"width": 320,"height": 180,"fps": 10,"motion_history_frames": 5,)"
               R"("include_zone": )" +
               includeZone + R"(,"camera_list": )" + cameraList + "}";
    };
    // A view without preset members; it is the usable one among the broken views, so it must be
    // the one that remains.
    const std::string wide = R"({"name": "wide","overview": true,"zone": [0,0,1,1],"playlist_name": "p0"})";
    // After the name and the overview flag come the four numbers of the zone, the playlist, and
    // the defaults 0 and "" for the absent preset.
    const V wideView{"wide", true, 0, 0, 1, 1, "p0", 0, ""};
    const T empty{"t", 1, 320, 180, 10, 5, {}, {}};
    // Starts from the tracker with empty lists, so a case has to spell out just its points and
    // views.
    auto with = [&](std::vector<Vector2f> zone, std::vector<V> views) {
        T t = empty;
        t.include_zone = std::move(zone);
        t.camera_list = std::move(views);
        return t;
    };
    const std::string err = "Invalid tracker configuration (t): Missing or invalid attribute";
    struct Case {
        std::string name;
        std::string text;
        std::map<std::string, T> stored;
        std::string error;
    };
    // Of the six entries in the point list, [1,2] and [3,4] remain: the others have three numbers,
    // one number, a string in the pair, or are no array. The views a to d are dropped for a
    // missing playlist, a numeric overview, a zone of three numbers and a string within the zone;
    // the nameless one and the bare string go as well. A preset of the wrong type, by contrast,
    // costs just the preset. Text with control characters is no reason to drop a view but refuses
    // the whole text.
    const std::vector<Case> cases = {
        {"empty lists", R"({"t": )" + tracker("[]", "[]") + "}", {{"t", empty}}, ""},
        {"full", R"({"t": )" +
                     tracker("[[0.1,0.2],[0.9,0.2],[0.5,1]]",
                             "[" + wide +
                                 R"(,{"name": "left","overview": false,"zone": [0,0.5,0.5,1.0],)"
                                 R"("playlist_name": "p1","ptz_preset_pos_no": 3,"ptz_preset_pos_name": "goal left"}])") +
                     "}",
         {{"t", with({{0.1f, 0.2f}, {0.9f, 0.2f}, {0.5f, 1.0f}},
                     {wideView, V{"left", false, 0, 0.5f, 0.5f, 1.0f, "p1", 3, "goal left"}})}},
         ""},
        {"only pairs of numbers are points", R"({"t": )" + tracker(R"([[1,2],[1,2,3],"x",[1],["1",2],[3,4]])", "[]") + "}",
         {{"t", with({{1, 2}, {3, 4}}, {})}}, ""},
        {"unusable views are skipped",
         R"({"t": )" +
             tracker("[]", R"([{"name": "a","overview": false,"zone": [0,0,1,1]},)"
                           R"({"name": "b","overview": 0,"zone": [0,0,1,1],"playlist_name": "p"},)"
                           R"({"name": "c","overview": false,"zone": [0,0,1],"playlist_name": "p"},)"
                           R"({"name": "d","overview": false,"zone": [0,0,1,"1"],"playlist_name": "p"},)"
                           R"({"overview": false,"zone": [0,0,1,1],"playlist_name": "p"},)"
                           R"("wide",)" +
                               wide + "]") +
             "}",
         {{"t", with({}, {wideView})}}, ""},
        {"optional preset members of other types are ignored",
         R"({"t": )" +
             tracker("[]",
                     R"([{"name": "wide","overview": true,"zone": [0,0,1,1],"playlist_name": "p0",)"
                     R"("ptz_preset_pos_no": "3","ptz_preset_pos_name": 3}])") +
             "}",
         {{"t", with({}, {wideView})}}, ""},
        {"first of two equal names wins",
         R"({"t": )" + tracker("[]", "[]") + R"(,"t": )" + Utils::replaceAll(tracker("[]", "[]"), "320", "640") + "}",
         {{"t", empty}}, ""},
        {"a later equal name is still checked", R"({"t": )" + tracker("[]", "[]") + R"(,"t": 5})", {}, err},
        {"empty object", "{}", {}, ""},
        {"width missing", R"({"t": {"camera_view_number": 1,"height": 1,"fps": 1,"motion_history_frames": 1,)"
                          R"("include_zone": [],"camera_list": []}})",
         {}, err},
        {"fps fractional", R"({"t": )" + Utils::replaceAll(tracker("[]", "[]"), "\"fps\": 10", "\"fps\": 10.5") + "}",
         {}, err},
        {"include_zone not an array", R"({"t": )" + tracker("{}", "[]") + "}", {}, err},
        {"camera_list missing",
         R"({"t": )" + Utils::replaceAll(tracker("[]", "[]"), R"(,"camera_list": [])", "") + "}", {}, err},
        {"tracker not an object", R"({"t": []})", {}, err},
        {"string", R"("t")", {}, "Invalid type or JSON parse error"},
        {"broken", R"({"t": {)", {}, "Invalid type or JSON parse error"},
        // The history is counted in 8 bits: no value may wrap to one that
        // never detects.
        {"motion history 1 and 255",
         R"({"t": )" + tracker("[]", "[]") + R"(,"u": )" +
             Utils::replaceAll(tracker("[]", "[]"), "\"motion_history_frames\": 5", "\"motion_history_frames\": 255") +
             R"(,"v": )" +
             Utils::replaceAll(tracker("[]", "[]"), "\"motion_history_frames\": 5", "\"motion_history_frames\": 1") +
             "}",
         {{"t", empty}, {"u", T{"u", 1, 320, 180, 10, 255, {}, {}}}, {"v", T{"v", 1, 320, 180, 10, 1, {}, {}}}}, ""},
        {"motion history 0",
         R"({"t": )" +
             Utils::replaceAll(tracker("[]", "[]"), "\"motion_history_frames\": 5", "\"motion_history_frames\": 0") + "}",
         {}, "Invalid tracker configuration (t): motion_history_frames 0 is not 1 to 255"},
        {"motion history 256",
         R"({"t": )" +
             Utils::replaceAll(tracker("[]", "[]"), "\"motion_history_frames\": 5", "\"motion_history_frames\": 256") +
             "}",
         {}, "Invalid tracker configuration (t): motion_history_frames 256 is not 1 to 255"},
        {"name with NUL", R"({"t\u0000": )" + tracker("[]", "[]") + "}", {},
         "Invalid tracker configuration: a tracker name must not be empty and must be valid UTF-8 without control "
         "characters"},
        {"view playlist with a control character",
         R"({"t": )" + tracker("[]", R"([{"name": "w","overview": true,"zone": [0,0,1,1],"playlist_name": "p\u001b"}])") +
             "}",
         {}, "Invalid tracker configuration (t): camera must be valid UTF-8 without control characters"},
    };
    // The same steps as for the streams: store "before", set the text of the case, then compare
    // the error and the record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Output output{MediaServerSettings{}};
        ASSERT_EQ(output.setTrackers(R"({"before": )" + tracker("[]", "[]") + "}").error(), "");
        const auto before = taken(output)->trackers;
        std::string result;
        // These setters hand their error to the caller, so nothing may be printed even when the
        // text is refused.
        EXPECT_EQ(loggedBy([&] { result = output.setTrackers(c.text).error(); }), "");
        EXPECT_EQ(result, c.error);
        const auto after = taken(output)->trackers;
        if (c.error.empty()) {
            ASSERT_NE(after, before);
            std::map<std::string, T> expected = c.stored;
            // The record of a tracker carries its own key as name. Filling it in here keeps the
            // map key as the one place where a case states it.
            for (auto& [key, value] : expected)
                value.name = key;
            EXPECT_EQ(*after, expected);
        } else {
            // The same pointer as before, so a text that is refused halfway leaves no partial
            // result behind.
            EXPECT_EQ(after, before);
        }
    }
    Output output{MediaServerSettings{}};
    // Success without a stored value, as with the streams.
    EXPECT_EQ(output.setTrackers("").error(), "");
    EXPECT_FALSE(taken(output)->trackers);
}

// The readers pick the names out of a list reply. Elements of the wrong form are skipped, but a
// reply without a usable list is an error, so a failed request is not taken for an empty list.
TEST(OutputListReplies, ReadersTable) {
    // Two of the five elements can be used. The others have a number as name, are a bare string,
    // or lack stream_name.
    const std::string streams =
        R"({"status": 200,"message": [{"stream_name": "cam1","listed": true},{"stream_name": 5},"cam2",)"
        R"({"name": "x"},{"stream_name": "cam\"3"}]})";
    EXPECT_EQ(MsReplies::streamNames(streams).valueOr({"(failed)"}), (std::vector<std::string>{"cam1", "cam\"3"}));
    EXPECT_EQ(MsReplies::switcherNames(R"({"message": [{"switcher_name": "output0"},{"stream_name": "cam1"}]})").valueOr({"(failed)"}),
              (std::vector<std::string>{"output0"}));
    EXPECT_EQ(MsReplies::switcherNames(R"({"message": []})").valueOr({"(failed)"}), (std::vector<std::string>{}));
    // An alias needs both a string name and a real boolean. "true" as a string is not converted,
    // so that element is skipped and not counted as persistent.
    EXPECT_EQ(MsReplies::aliases(R"({"message": [{"alias_name": "tok","persistent": true},)"
                                     R"({"alias_name": "gen","persistent": false},)"
                                     R"({"alias_name": "x","persistent": "true"},{"persistent": true},null]})").valueOr({{"(failed)", false}}),
              (std::vector<std::pair<std::string, bool>>{{"tok", true}, {"gen", false}}));

    // Each body fails as a whole: it is no JSON, has no object at the top, has no message, or has
    // a message that is not an array. An error reply with a text as message, such as "OK", belongs
    // to the last group.
    const std::vector<std::string> unusable = {
        "",
        "not json",
        R"([{"stream_name": "cam1"}])",
        R"({"status": 200})",
        R"({"message": "OK"})",
        R"({"message": {"stream_name": "cam1"}})",
        std::string(50000, '{'),
    };
    // The reason each reader fails with; "" when it did not fail.
    using Reader = std::function<std::string(const std::string&)>;
    // The readers return different result types, so each is reduced to its error text; that way
    // one loop can run all of them over all bodies.
    const std::vector<Reader> readers = {
        [](const std::string& b) { return MsReplies::streamNames(b).error(); },
        [](const std::string& b) { return MsReplies::switcherNames(b).error(); },
        [](const std::string& b) { return MsReplies::aliases(b).error(); },
    };
    for (const std::string& body : unusable) {
        // The reason ends with the complete body, even the longest one. Just the note printed on a
        // failed check is cut to 80 characters.
        for (const Reader& read : readers)
            EXPECT_EQ(read(body),
                      "Invalid media server response: Missing attribute, invalid type or JSON parse error:\n" + body)
                << body.substr(0, 80);
    }
}

namespace {

// A source as the media server is told it, "" for none.
std::string sourceJson(const std::shared_ptr<PlaylistStream>& source) {
    // An item can have no source in two ways, a null pointer or a stream of type 0; both become ""
    // so that the tables need not tell them apart.
    return source && source->getType() != 0 ? source->toJson() : "";
}

// A flat copy of what an item's getters return. The expected items can then be written as plain
// values and compared member by member.
struct ItemView {
    int64_t timeout;
    int32_t repeat, presetNo;
    std::string presetName, video, audio;
    bool operator==(const ItemView&) const = default;
};

// Lets a failed comparison print the items in readable form. It has to be in the namespace of
// ItemView, or the test library would not find it.
std::ostream& operator<<(std::ostream& out, const ItemView& i) {
    return out << "{" << i.timeout << ", " << i.repeat << ", " << i.presetNo << ", '" << i.presetName << "', "
               << i.video << ", " << i.audio << "}";
}

// Takes the playlist by non-const reference, which is why callers pass a copy of their own. The
// order of the items is kept, since it is the order of play.
std::vector<ItemView> itemsOf(Playlist& playlist) {
    std::vector<ItemView> result;
    for (auto& item : playlist.getItems())
        result.push_back({item.getTimeout(), item.getRepeat(), item.getPtzPresetPosNo(), item.getPtzPresetPosName(),
                          sourceJson(item.getVideo()), sourceJson(item.getAudio())});
    return result;
}

// The name is not escaped, so it must not contain quotes or backslashes.
std::string live(const std::string& name) {
    return R"({"stream_name": ")" + name + "\"}";
}
// The path is escaped because it begins with a folder that is not fixed here.
std::string clip(const std::string& path) {
    return R"({"recording_file_path": ")" + Utils::jsonEscape(path) + "\"}";
}
// The configuration says tracker_name, but the source sent to the media server says
// automation_name; this gives the second form.
std::string tracker(const std::string& name) {
    return R"({"automation_name": ")" + name + "\"}";
}

} // namespace

// Playlists do not go into a slot of the configuration. They wait until the table is updated and
// are then found by id, so this test reads the table instead of using taken.
TEST(OutputConfiguration, PlaylistsTable) {
    auto err = [](const std::string& id, const std::string& what) {
        return "Invalid playlist configuration (" + id + "): " + what;
    };
    const std::string badClip = ClipName::kRule;
    // Starts with a blank, because it is joined to the name of the member at fault or to a
    // sentence about the id.
    const std::string unclean = " must be valid UTF-8 without control characters";
    // The generated name is not part of the expectation, since it differs from run to run; the
    // loop checks its form.
    struct Expected {
        std::string playType;
        std::vector<ItemView> items;
    };
    struct Case {
        std::string name;
        std::string text;
        std::map<std::string, Expected> stored;
        std::string error;
    };
    // Without usable values an item has timeout 0, repeat 1 and preset 0, so 2.5 and "3" give the
    // defaults. When one side names several sources, a tracker goes before the others in video,
    // and a clip before a stream in audio. Audio "silence" is taken from flash even with storage
    // SD, but video "silence" follows storage and is on the SD card by default. An item must have
    // at least one source, or the whole text is refused. The play type is stored as written and
    // overrides loop; it just has to be valid UTF-8 without control characters.
    const std::vector<Case> cases = {
        {"empty object", "{}", {}, ""},
        {"empty list", R"({"p0": {"stream_list": []}})", {{"p0", {"PLAY_ALL", {}}}}, ""},
        {"loop true", R"({"p0": {"loop": true,"stream_list": []}})", {{"p0", {"PLAY_ALL_LOOP", {}}}}, ""},
        {"loop false", R"({"p0": {"loop": false,"stream_list": []}})", {{"p0", {"PLAY_ALL", {}}}}, ""},
        {"loop not a bool", R"({"p0": {"loop": 1,"stream_list": []}})", {{"p0", {"PLAY_ALL", {}}}}, ""},
        {"play type wins over loop, unvalidated",
         R"({"p0": {"play_type": "shuffle please","loop": true,"stream_list": []}})",
         {{"p0", {"shuffle please", {}}}}, ""},
        {"items",
         R"({"p0": {"stream_list": [)"
         R"({"timeout": 10000000,"repeat": 0,"ptz_preset_pos_no": 3,"ptz_preset_pos_name": "goal left",)"
         R"("video": {"stream_name": "cam1"},"audio": {"clip_name": "silence"}},)"
         R"({"timeout": -5,"video": {"clip_name": "intro"},"audio": {"clip_name": "intro","storage": "FLASH"}},)"
         R"({"video": {"stream_name": "cam1","clip_name": "intro","tracker_name": "t1"},)"
         R"("audio": {"stream_name": "cam2","clip_name": "silence","storage": "SD"}},)"
         R"({"timeout": 2.5,"repeat": "3","ptz_preset_pos_no": 1.5,"ptz_preset_pos_name": 7,)"
         R"("audio": {"stream_name": "cam2"}},)"
         R"({"timeout": 9223372036854775807,"repeat": -2147483648,"video": {"clip_name": "silence","storage": "FLASH"}})"
         R"(]}})",
         {{"p0",
           {"PLAY_ALL",
            {{10000000, 0, 3, "goal left", live("cam1"), clip(flashClip("silence"))},
             {-5, 1, 0, "", clip(sdCardClip("intro")), clip(flashClip("intro"))},
             {0, 1, 0, "", tracker("t1"), clip(flashClip("silence"))},
             {0, 1, 0, "", "", live("cam2")},
             {INT64_MAX, INT32_MIN, 0, "", clip(flashClip("silence")), ""}}}}},
         ""},
        {"video silence is on the SD card", R"({"p0": {"stream_list": [{"video": {"clip_name": "silence"}}]}})",
         {{"p0", {"PLAY_ALL", {{0, 1, 0, "", clip(sdCardClip("silence")), ""}}}}}, ""},
        {"first of two equal ids wins",
         R"({"p0": {"loop": true,"stream_list": []},"p0": {"stream_list": []}})", {{"p0", {"PLAY_ALL_LOOP", {}}}},
         ""},
        {"two playlists", R"({"b": {"stream_list": []},"a": {"loop": true,"stream_list": []}})",
         {{"a", {"PLAY_ALL_LOOP", {}}}, {"b", {"PLAY_ALL", {}}}}, ""},
        {"playlist not an object", R"({"p0": []})", {}, err("p0", "Playlist is not object")},
        {"stream_list missing", R"({"p0": {"loop": true}})", {}, err("p0", "Missing or invalid attribute stream_list")},
        {"stream_list an object", R"({"p0": {"stream_list": {}}})", {},
         err("p0", "Missing or invalid attribute stream_list")},
        {"video a string and no audio", R"({"p0": {"stream_list": [{"video": "cam1"}]}})", {},
         err("p0", "Neither audio nor video channel found")},
        {"empty sources", R"({"p0": {"stream_list": [{"video": {},"audio": {"storage": "FLASH"}}]}})", {},
         err("p0", "Neither audio nor video channel found")},
        {"element not an object", R"({"p0": {"stream_list": [{"video": {"stream_name": "c"}}, 5]}})", {},
         err("p0", "Neither audio nor video channel found")},
        {"later playlist broken", R"({"p0": {"stream_list": []},"p1": {}})", {},
         err("p1", "Missing or invalid attribute stream_list")},
        {"clip path outside the folder", R"({"p0": {"stream_list": [{"audio": {"clip_name": "../../x"}}]}})", {},
         err("p0", badClip)},
        {"clip name ..", R"({"p0": {"stream_list": [{"video": {"clip_name": ".."}}]}})", {}, err("p0", badClip)},
        {"clip name with NUL", R"({"p0": {"stream_list": [{"video": {"clip_name": "a\u0000"}}]}})", {},
         err("p0", badClip)},
        {"clip name with %", R"({"p0": {"stream_list": [{"video": {"clip_name": "a%d"}}]}})", {}, err("p0", badClip)},
        {"clip name of 256 bytes",
         R"({"p0": {"stream_list": [{"video": {"clip_name": ")" + std::string(256, 'c') + R"("}}]}})", {},
         err("p0", badClip)},
        {"clip names beyond letters and digits",
         R"({"p0": {"stream_list": [{"video": {"clip_name": "intro.v2"},"audio": {"clip_name": "Caf\u00e9"}}]}})",
         {{"p0", {"PLAY_ALL", {{0, 1, 0, "", clip(sdCardClip("intro.v2")), clip(sdCardClip("Caf\xc3\xa9"))}}}}},
         ""},
        {"stream name with NUL", R"({"p0": {"stream_list": [{"video": {"stream_name": "c\u0000"}}]}})", {},
         err("p0", "stream_name" + unclean)},
        {"tracker name with a control character",
         R"({"p0": {"stream_list": [{"video": {"tracker_name": "t\u0007"}}]}})", {}, err("p0", "tracker_name" + unclean)},
        {"preset name with a newline",
         R"({"p0": {"stream_list": [{"ptz_preset_pos_name": "a\nb","video": {"stream_name": "c"}}]}})", {},
         err("p0", "ptz_preset_pos_name" + unclean)},
        {"play type with invalid UTF-8", "{\"p0\": {\"play_type\": \"x\xff\",\"stream_list\": []}}", {},
         err("p0", "play_type" + unclean)},
        {"id with invalid UTF-8", "{\"p\xc3\": {\"stream_list\": []}}", {},
         "Invalid playlist configuration: a playlist id must not be empty and" + unclean},
        {"empty id", R"({"": {"stream_list": []}})", {},
         "Invalid playlist configuration: a playlist id must not be empty and" + unclean},
        {"array", "[]", {}, "Invalid type or JSON parse error"},
        {"broken", R"({"p0": )", {}, "Invalid type or JSON parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Output output{MediaServerSettings{}};
        // This first playlist is not yet in the table when the text of the case is set, so an
        // accepted text has to replace it while it waits.
        ASSERT_EQ(output.setPlaylists(R"({"before": {"stream_list": []}})").error(), "");
        std::string result;
        EXPECT_EQ(loggedBy([&] { result = output.setPlaylists(c.text).error(); }), "");
        EXPECT_EQ(result, c.error);
        // What waits for the table enters it: "before" when the text was refused.
        output.playlists().update();
        // Maps each playlist id to the names of its versions in the table.
        const auto after = output.playlists().versionNames();
        if (!c.error.empty()) {
            // After a refusal the playlist set first must still have been waiting, so it alone has
            // entered the table.
            EXPECT_EQ(after.size(), 1u);
            EXPECT_EQ(after.count("before"), 1u);
            continue;
        }
        // The equal size also rules out a leftover "before". For "{}" the table must be empty.
        ASSERT_EQ(after.size(), c.stored.size());
        for (const auto& [id, names] : after) {
            SCOPED_TRACE(id);
            ASSERT_EQ(c.stored.count(id), 1u);
            // The table was updated once, so there can be one version of each id and the newest is
            // the one from this text.
            ASSERT_EQ(names.size(), 1u);
            Playlist playlist = output.playlists().newest(id).value();
            const Expected& expected = c.stored.at(id);
            EXPECT_EQ(playlist.getId(), id);
            // The id must be recoverable from the name, because the queue reported by the media
            // server contains names.
            EXPECT_EQ(Playlist::idFromName(playlist.getName()), id);
            // The name is the id and eleven more characters, as in "p0_abcdefghij": an underscore
            // and ten others. For "p0" that makes 13.
            EXPECT_EQ(playlist.getName().size(), id.size() + 11);
            EXPECT_EQ(playlist.getPlayType(), expected.playType);
            EXPECT_EQ(itemsOf(playlist), expected.items);
        }
    }
    // With no playlists waiting, the update must leave the table empty.
    Output output{MediaServerSettings{}};
    EXPECT_EQ(output.setPlaylists("").error(), "");
    output.playlists().update();
    EXPECT_TRUE(output.playlists().versionNames().empty());
}

// An empty name is no source, as an empty stream or tracker name is: the
// item is kept and sends only its other side, and the file stays valid.
TEST(OutputConfiguration, AnEmptyClipNameIsNoSource) {
    // Calls the reader directly, without an Output, so the items can be looked at without going
    // through the table.
    const auto playlists = OutputConfiguration::readPlaylists(
        R"({"p0": {"stream_list": [{"video": {"clip_name": ""},)"
        R"("audio": {"stream_name": "cam1"}},{"video": {"stream_name": "cam2"}}]},)"
        R"("p1": {"stream_list": [{"video": {"stream_name": "cam3"}}]}})",
        "output0");
    // Must come first: the result may be dereferenced only after the text was accepted.
    ASSERT_EQ(playlists.error(), "");
    // Both playlists are there, so the item with the empty name has not cost its neighbours in the
    // file.
    ASSERT_EQ(playlists->size(), 2u);
    const auto& items = playlists->at("p0").getItems();
    // The first item stays although its video has no source, since its audio has one. An item with
    // neither would refuse the text.
    ASSERT_EQ(items.size(), 2u);
    // The absent side is left out of the JSON altogether and not sent as an empty object.
    EXPECT_EQ(items[0].toJson(),
              R"({"timeout":0,"repeat":1,"ptz_preset_pos_no":0,"audio":{"stream_name": "cam1"}})");
    EXPECT_EQ(items[1].toJson(),
              R"({"timeout":0,"repeat":1,"ptz_preset_pos_no":0,"video":{"stream_name": "cam2"}})");
}

// Reading the same text again must give new names for the same id, so that a newly loaded playlist
// can be told from the version already known to the media server.
TEST(OutputConfiguration, EachParseNamesPlaylistsAfresh) {
    const std::string text = R"({"p0": {"stream_list": [{"video": {"stream_name": "cam1"}}]}})";
    const auto first = OutputConfiguration::readPlaylists(text, "output0");
    ASSERT_EQ(first.error(), "");
    const auto second = OutputConfiguration::readPlaylists(text, "output0");
    ASSERT_EQ(second.error(), "");
    // The id is "p0" in both, so the difference can lie only in the generated part behind it.
    EXPECT_NE(second->at("p0").getName(), first->at("p0").getName());
}

// Turns the names in a queue reply back into playlist ids and returns them as a JSON text.
TEST(OutputListReplies, PlaylistQueueTable) {
    struct Case {
        std::string body;
        // Unset when the reply has no usable list. An empty queue is different: it gives a text
        // with an empty list.
        std::optional<std::string> data;
    };
    // The generated part is cut from the end and not at the first underscore: "cam_a_0123456789"
    // gives "cam_a". A name without such an ending, like "plain", is passed on unchanged, and
    // elements that are no strings are left out.
    const std::vector<Case> cases = {
        {R"({"status": 200,"message": ["p0_abcdefghij","cam_a_0123456789",5,{"x":1},"plain"]})",
         R"({"playlist_queue_list":["p0","cam_a","plain"]})"},
        {R"({"message": []})", R"({"playlist_queue_list":[]})"},
        // Ids are JSON-escaped: a quote or backslash in an id keeps the text valid.
        {R"({"message": ["a\"b_0123456789","c\\d_0123456789"]})", R"({"playlist_queue_list":["a\"b","c\\d"]})"},
        {R"({"message": "OK"})", std::nullopt},
        {R"({"status": 200})", std::nullopt},
        {R"(["p0_abcdefghij"])", std::nullopt},
        {"", std::nullopt},
        {std::string(50000, '['), std::nullopt},
    };
    for (const Case& c : cases) {
        // Shortened because one of the bodies has 50000 characters.
        SCOPED_TRACE(c.body.substr(0, 80));
        const auto data = MsReplies::playlistQueueListData(c.body);
        EXPECT_EQ(data, c.data);
        // Comparing the text does not show that it is valid JSON, so it is parsed as well. This
        // guards the escaping, as in the row with a quote and a backslash in the ids.
        if (data) {
            rapidjson::Document parsed;
            parsed.Parse(data->c_str());
            EXPECT_FALSE(parsed.HasParseError()) << *data;
        }
    }
}
