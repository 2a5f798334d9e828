/*
 * Compares the JSON that playlist sources, items and whole playlists produce with exact golden
 * texts, and checks how playlist names are made and taken apart. The texts nest: a playlist writes
 * its items, and an item writes its video and audio sources, so a change in source output shows up
 * in the tests of all three levels. Clip paths depend on folder roots shared by the whole process,
 * which is why tests that set them also reset them. The generated end of a name differs between
 * objects, so those tests check its shape or build the expected text from the object itself.
 */
#include "output/playlist.h"

#include "packageFolder.h"
#include "sdCardFolder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace {

// These helpers return the base type, so that one table can mix the kinds of source.
std::shared_ptr<PlaylistStream> liveStream(const std::string& name) {
    return std::make_shared<PlaylistStreamLive>(name);
}
// sdCard 0 selects the package folder; the cases below show that 1 and even -7 select the SD card.
std::shared_ptr<PlaylistStream> clipStream(const std::string& name, int32_t sdCard) {
    return std::make_shared<PlaylistStreamClip>(name, sdCard);
}
std::shared_ptr<PlaylistStream> trackerStream(const std::string& name) {
    return std::make_shared<PlaylistStreamTracker>(name);
}

// A null source is not passed on, so the item keeps the empty one it was constructed with.
PlaylistItem item(int64_t timeout, int32_t repeat, int32_t preset, const std::shared_ptr<PlaylistStream>& video,
                  const std::shared_ptr<PlaylistStream>& audio) {
    PlaylistItem result;
    result.setTimeout(timeout);
    result.setRepeat(repeat);
    result.setPtzPresetPosNo(preset);
    if (video)
        result.setVideo(video);
    if (audio)
        result.setAudio(audio);
    return result;
}

// The golden texts assume the camera's own folders.
class PlaylistJson : public ::testing::Test {
protected:
    void SetUp() override {
        PackageFolder::setRoot(PackageFolder::kDefaultRoot);
        SdCardFolder::setRoot(SdCardFolder::kDefaultRoot);
    }
    void TearDown() override {
        PackageFolder::setRoot("");
        SdCardFolder::setRoot("");
    }
};

// The space after the colon belongs to the source's own text. Items and playlists write their
// members without it, so the golden texts below mix both styles.
TEST_F(PlaylistJson, SourcesWriteOneMemberWithSpaceAfterColon) {
    struct Case {
        std::shared_ptr<PlaylistStream> stream;
        int32_t type;
        std::string json;
    };
    // The expected texts are raw strings: the tracker's name holds a real tab and line break, and
    // the JSON must hold the two-character escapes. Slashes in clip paths are escaped as well.
    const Case cases[] = {
        {std::make_shared<PlaylistStream>(), 0, "{}"},
        {liveStream("cam1"), 1, R"({"stream_name": "cam1"})"},
        {liveStream(""), 1, R"({"stream_name": ""})"},
        {clipStream("intro", 0), 2, R"({"recording_file_path": "\/usr\/local\/packages\/kestrova\/localdata\/clips\/intro.rtp"})"},
        {clipStream("intro", 1), 2, R"({"recording_file_path": "\/var\/spool\/storage\/SD_DISK\/kestrova\/clips\/intro.rtp"})"},
        {clipStream("intro", -7), 2, R"({"recording_file_path": "\/var\/spool\/storage\/SD_DISK\/kestrova\/clips\/intro.rtp"})"},
        {trackerStream("hall"), 3, R"({"automation_name": "hall"})"},
        {liveStream("a\"b\\c"), 1, R"({"stream_name": "a\"b\\c"})"},
        {trackerStream("tab\there\n"), 3, R"({"automation_name": "tab\there\n"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.stream->getType(), c.type);
        EXPECT_EQ(c.stream->toJson(), c.json);
    }
}

// The three numbers are written as they are, even when negative. A source is written only if it
// has both a name and a kind: an empty name drops it, and so does type 0 with the name "x".
TEST_F(PlaylistJson, ItemsWriteNumbersAlwaysAndOnlyNamedSources) {
    struct Case {
        std::string what;
        PlaylistItem item;
        std::string json;
    };
    // The largest timeout must come out digit for digit; passed through a double,
    // 9223372036854775807 would be rounded.
    const std::vector<Case> cases = {
        {"default item", PlaylistItem(), R"({"timeout":0,"repeat":1,"ptz_preset_pos_no":0})"},
        {"live video, audio never set", item(10000000, 0, 3, liveStream("cam1"), nullptr),
         R"({"timeout":10000000,"repeat":0,"ptz_preset_pos_no":3,"video":{"stream_name": "cam1"}})"},
        {"negative timeout and repeat", item(-5, -1, -2, nullptr, liveStream("mic")),
         R"({"timeout":-5,"repeat":-1,"ptz_preset_pos_no":-2,"audio":{"stream_name": "mic"}})"},
        {"largest numbers", item(INT64_MAX, INT32_MAX, INT32_MIN, nullptr, nullptr),
         R"({"timeout":9223372036854775807,"repeat":2147483647,"ptz_preset_pos_no":-2147483648})"},
        {"both sides", item(1, 2, 0, trackerStream("t1"), clipStream("jingle", 0)),
         R"({"timeout":1,"repeat":2,"ptz_preset_pos_no":0,"video":{"automation_name": "t1"},)"
         R"("audio":{"recording_file_path": "\/usr\/local\/packages\/kestrova\/localdata\/clips\/jingle.rtp"}})"},
        {"empty-named live source left out", item(0, 1, 0, liveStream(""), liveStream("")),
         R"({"timeout":0,"repeat":1,"ptz_preset_pos_no":0})"},
        {"empty-named clip and tracker left out", item(0, 1, 0, clipStream("", 1), trackerStream("")),
         R"({"timeout":0,"repeat":1,"ptz_preset_pos_no":0})"},
        {"named base source left out", item(0, 1, 0, std::make_shared<PlaylistStream>(0, "x"), nullptr),
         R"({"timeout":0,"repeat":1,"ptz_preset_pos_no":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.item.toJson(), c.json);
    }
}

TEST_F(PlaylistJson, PresetNameIsKeptButNeverWritten) {
    // Position 4 is what reaches the JSON; the quotes in the name would show up there, escaped or
    // not, if the name were written.
    PlaylistItem entry = item(0, 1, 4, liveStream("cam1"), nullptr);
    entry.setPtzPresetPosName("door \"left\"");
    EXPECT_EQ(entry.getPtzPresetPosName(), "door \"left\"");
    EXPECT_EQ(entry.toJson(), R"({"timeout":0,"repeat":1,"ptz_preset_pos_no":4,"video":{"stream_name": "cam1"}})");
}

TEST_F(PlaylistJson, DefaultItemHasTwoSeparateEmptySources) {
    PlaylistItem entry;
    ASSERT_TRUE(entry.getVideo());
    ASSERT_TRUE(entry.getAudio());
    // Compares the pointers, so one empty source shared by both sides would fail.
    EXPECT_NE(entry.getVideo(), entry.getAudio());
    EXPECT_EQ(entry.getVideo()->getType(), 0);
    EXPECT_EQ(entry.getVideo()->getName(), "");
    EXPECT_EQ(entry.getTimeout(), 0);
    EXPECT_EQ(entry.getRepeat(), 1);
    EXPECT_EQ(entry.getPtzPresetPosNo(), 0);
    EXPECT_EQ(entry.getPtzPresetPosName(), "");
    // Null is replaced by an empty source, so getVideo() can be used without a null check even
    // after this call.
    entry.setVideo(nullptr);
    ASSERT_TRUE(entry.getVideo());
    EXPECT_EQ(entry.getVideo()->toJson(), "{}");
}

// The "loop" member is true for the exact text PLAY_ALL_LOOP alone. PLAY_ALL_LOOP_SHUFFLED and the
// lower-case spelling both give false, and an unknown play type is written unchanged.
TEST_F(PlaylistJson, PlaylistBodies) {
    struct Case {
        std::string what;
        std::string id;
        std::string switcher;
        std::string playType; // empty: the constructor's default
        std::vector<PlaylistItem> items;
        std::string rest; // everything after the "playlist_name" member
    };
    const std::vector<Case> cases = {
        {"no items", "p1", "output0", "", {},
         R"(,"switcher_name":"output0","play_type":"PLAY_ALL","loop":false,"stream_list":[]})"},
        {"loop", "p1", "output0", "PLAY_ALL_LOOP", {},
         R"(,"switcher_name":"output0","play_type":"PLAY_ALL_LOOP","loop":true,"stream_list":[]})"},
        {"shuffled", "p1", "output0", "PLAY_ALL_SHUFFLED", {},
         R"(,"switcher_name":"output0","play_type":"PLAY_ALL_SHUFFLED","loop":false,"stream_list":[]})"},
        {"loop shuffled", "p1", "output0", "PLAY_ALL_LOOP_SHUFFLED", {},
         R"(,"switcher_name":"output0","play_type":"PLAY_ALL_LOOP_SHUFFLED","loop":false,"stream_list":[]})"},
        {"one random", "p1", "output0", "PLAY_ONE_RANDOM", {},
         R"(,"switcher_name":"output0","play_type":"PLAY_ONE_RANDOM","loop":false,"stream_list":[]})"},
        {"other text, case differs", "p1", "output0", "play_all_loop", {},
         R"(,"switcher_name":"output0","play_type":"play_all_loop","loop":false,"stream_list":[]})"},
        {"two items in order", "news", "output0", "PLAY_ALL",
         {item(5000000, 1, 0, liveStream("cam1"), nullptr), item(0, 2, 1, clipStream("outro", 1), liveStream("mic"))},
         R"(,"switcher_name":"output0","play_type":"PLAY_ALL","loop":false,"stream_list":[)"
         R"({"timeout":5000000,"repeat":1,"ptz_preset_pos_no":0,"video":{"stream_name": "cam1"}},)"
         R"({"timeout":0,"repeat":2,"ptz_preset_pos_no":1,)"
         R"("video":{"recording_file_path": "\/var\/spool\/storage\/SD_DISK\/kestrova\/clips\/outro.rtp"},)"
         R"("audio":{"stream_name": "mic"}}]})"},
        {"quotes and slashes escaped", "a\"b", "sw/1", "X\\Y", {},
         R"(,"switcher_name":"sw\/1","play_type":"X\\Y","loop":false,"stream_list":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Playlist playlist(c.id, c.switcher);
        if (!c.playType.empty())
            playlist.setPlayType(c.playType);
        playlist.setItems(c.items);
        // The name ends in generated characters, so the expected text cannot be a constant. It is
        // taken from the object and escaped here by hand: the id a"b gives a name that starts with
        // a\"b_ in the JSON.
        std::string escapedName;
        for (char ch : playlist.getName())
            escapedName += (ch == '"' || ch == '\\' || ch == '/') ? std::string("\\") + ch : std::string(1, ch);
        EXPECT_EQ(playlist.toJson(), "{\"playlist_name\":\"" + escapedName + "\"" + c.rest);
    }
}

TEST(PlaylistNaming, NameIsIdUnderscoreAndTenAlphanumerics) {
    // The ids include an empty one and some with underscores of their own, which must survive the
    // way back from the name.
    for (const std::string id : {"p1", "cam_a", "", "_", "a_b_c", "x\"y"}) {
        SCOPED_TRACE(id);
        Playlist playlist(id, "output0");
        EXPECT_EQ(playlist.getId(), id);
        EXPECT_EQ(playlist.getSwitcherName(), "output0");
        EXPECT_EQ(playlist.getPlayType(), "PLAY_ALL");
        EXPECT_TRUE(playlist.getItems().empty());
        const std::string name = playlist.getName();
        // One underscore and ten characters follow the id, so "p1" gives a name of 13. The check
        // comes first because substr below throws if the name is shorter than the start position.
        ASSERT_EQ(name.size(), id.size() + 11);
        EXPECT_EQ(name.substr(0, id.size() + 1), id + "_");
        // isalnum is undefined for negative values, hence the cast to unsigned char in the loop.
        for (char ch : name.substr(id.size() + 1))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << name;
        // The generated part holds no underscore, so the last one in the name is the separator,
        // even for "a_b_c".
        EXPECT_EQ(Playlist::idFromName(name), id);
    }
}

TEST(PlaylistNaming, NewObjectsGetNewNamesCopiesKeepThem) {
    // A set drops duplicates, so a single repeated name would leave fewer than 100.
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i)
        names.insert(Playlist("p1", "output0").getName());
    EXPECT_EQ(names.size(), 100u);

    Playlist original("p1", "output0");
    original.setItems({PlaylistItem()});
    const Playlist copy = original;
    EXPECT_EQ(copy.getName(), original.getName());
    EXPECT_EQ(copy.getId(), "p1");
    EXPECT_EQ(copy.toJson(), original.toJson());

    // Taken before setId, which replaces the whole name and not just the id in front.
    const std::string before = original.getName();
    original.setId("p2");
    EXPECT_EQ(original.getId(), "p2");
    // "p1_" and "p2_" are both three characters long, so this compares the generated parts alone;
    // with the ids included, the names would differ in any case.
    EXPECT_NE(original.getName().substr(3), before.substr(3));
    EXPECT_EQ(Playlist::idFromName(original.getName()), "p2");
}

TEST(PlaylistNaming, CopiesShareTheirSources) {
    auto video = liveStream("cam1");
    Playlist original("p1", "output0");
    original.setItems({item(0, 1, 0, video, nullptr)});
    const Playlist copy = original;
    // The same pointer, not an equal source: a change made to the source through one playlist is
    // seen in its copies.
    EXPECT_EQ(copy.getItems()[0].getVideo(), video);
}

// The cut is at the last underscore: "cam_a_AbCdEfGh12" gives "cam_a" and "__" gives "_". A name
// without one is returned whole, and what follows the underscore is not checked, so "a_" still
// gives "a".
TEST(PlaylistNaming, IdFromName) {
    const std::pair<std::string, std::string> cases[] = {
        {"cam_a_AbCdEfGh12", "cam_a"}, {"p1_0123456789", "p1"}, {"noUnderscore", "noUnderscore"},
        {"_", ""},                     {"", ""},                {"__", "_"},
        {"a_", "a"},                   {"_b", ""},
    };
    for (const auto& [name, id] : cases)
        EXPECT_EQ(Playlist::idFromName(name), id) << name;
}

TEST(PlaylistClipFolders, FollowTheConfiguredRoots) {
    PackageFolder::setRoot("/tmp/pkg");
    // The slash at the end of the root must not be doubled in the path. Under this root the clips
    // folder comes directly, while the package root has localdata in between.
    SdCardFolder::setRoot("/tmp/sd/");
    EXPECT_EQ(PlaylistStreamClip("a", 0).filePath(), "/tmp/pkg/localdata/clips/a.rtp");
    EXPECT_EQ(PlaylistStreamClip("a", 1).filePath(), "/tmp/sd/clips/a.rtp");
    // This test does not use the fixture, so it has to reset the shared roots itself.
    PackageFolder::setRoot("");
    SdCardFolder::setRoot("");
}

} // namespace
