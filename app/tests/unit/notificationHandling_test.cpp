// The media server's notifications as the notification server reads them and
// the events the web clients get from them (read from the event server's
// cache, which every event passes through).

#include "output/configurationJson.h"
#include "output/output.h"
#include "runtime/utilsString.h"
#include "packageFolder.h"
#include "sdCardFolder.h"
#include "web/clipUploads.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/tempDir.h"
#include "web/notificationMessage.h"
#include "web/wsAdminServer.h"
#include "web/wsServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace {

std::string notification(const std::string& type, const std::string& data, const std::string& time = "1765000000000000") {
    return R"({"type": ")" + type + R"(","time": )" + time + R"(,"data": )" + data + "}";
}

class NotificationHandling : public testing::Test {
protected:
    void SetUp() override {
        PackageFolder::setRoot(package.path());
        SdCardFolder::setRoot(sdCard.path());
        std::filesystem::create_directories(package.path() + "/localdata/clips");
        std::filesystem::create_directories(sdCard.path() + "/clips");
    }
    void TearDown() override {
        PackageFolder::setRoot("");
        SdCardFolder::setRoot("");
    }

    // The events that `text` sent to the web clients.
    std::map<WsServer::CacheKey, std::string> eventsOf(const std::string& text) {
        events->clearCachedMessages();
        server.onNotification(text);
        return events->cachedMessages();
    }

    TempDir package{"kestrova_notify_package"};
    TempDir sdCard{"kestrova_notify_sd"};
    std::shared_ptr<WsServer> events = std::make_shared<WsServer>();
    WsAdminServer server{events, nullptr, "user", "password"};
};

TEST_F(NotificationHandling, RewritesIntoTheWebInterfacesEvents) {
    struct Case {
        std::string type;
        std::string data;
        std::string event; // "" = none
    };
    const std::vector<Case> cases = {
        {"ServerStarted", R"({"version":"1.0"})", R"({"type":"MediaServerStarted"})"},
        {"ServerStarted", "{}", R"({"type":"MediaServerStarted"})"},
        {"PlaylistSwitch", R"({"switcher_name":"output0","playlist_name":"intro_AbCdEfGhIj"})",
         R"({"type":"PlaylistSwitch","playlist_name":"intro"})"},
        {"PlaylistSwitch", R"({"switcher_name":"output0","playlist_name":"a_b_AbCdEfGhIj"})",
         R"({"type":"PlaylistSwitch","playlist_name":"a_b"})"},
        {"PlaylistSwitch", R"({"switcher_name":"output0","playlist_name":"plain"})",
         R"({"type":"PlaylistSwitch","playlist_name":"plain"})"},
        {"PlaylistSwitch", R"({"switcher_name":"output0","playlist_name":5})", ""},
        {"PlaylistQueueChange", R"({"switcher_name":"output0","queue":[]})",
         R"({"type":"PlaylistQueueChange","queue":[]})"},
        {"PlaylistQueueChange", R"({"switcher_name":"output0","queue":["a_AbCdEfGhIj",7,"b","c_x"]})",
         R"({"type":"PlaylistQueueChange","queue":["a","b","c"]})"},
        {"PlaylistQueueChange", R"({"switcher_name":"output0","queue":"a"})", ""},
        // The example of the web interface's documentation.
        {"StreamSwitchVideo",
         R"({"switcher_name":"output0","stream_name":"cam1","playlist_name":"intro_AbCdEfGhIj","playlist_active_stream":2})",
         R"({"playlist_active_stream":2,"stream_name":"cam1","playlist_name":"intro","type":"StreamSwitchVideo"})"},
        {"StreamSwitchAudio", R"({"switcher_name":"output0","stream_name":"cam1","master_audio":true})",
         R"({"master_audio":true,"stream_name":"cam1","type":"StreamSwitchAudio"})"},
        {"StreamSwitchVideo",
         R"({"switcher_name":"output0","recording_file_path":"/sd/clips/upload_clip_a/full/0001.rtp","playlist_name":"p_AbCdEfGhIj","playlist_active_stream":0})",
         R"({"playlist_active_stream":0,"type":"StreamSwitchVideo","playlist_name":"p","clip_name":"0001"})"},
        {"StreamSwitchVideo", R"({"switcher_name":"output0","automation_name":"tracker1","master_audio":false})",
         R"({"master_audio":false,"type":"StreamSwitchVideo","tracker_name":"tracker1"})"},
        {"StreamSwitchVideoError",
         R"({"info":"Incompatible streams","old_stream":{"w":1},"switcher_name":"output0","stream_name":"cam2","playlist_name":"p_AbCdEfGhIj","playlist_active_stream":1})",
         R"({"info":"Incompatible streams","old_stream":{"w":1},"playlist_active_stream":1,"stream_name":"cam2","playlist_name":"p","type":"StreamSwitchVideoError"})"},
        {"StreamSwitchAudioError",
         R"({"info":"Stream not found","switcher_name":"output0","stream_name":"x","master_audio":"false"})",
         R"({"info":"Stream not found","master_audio":"false","stream_name":"x","type":"StreamSwitchAudioError"})"},
        {"StreamSwitchAudio", R"({"stream_name":"cam1","master_audio":true})", ""},
        {"StreamSwitchAudio", R"({"switcher_name":1,"stream_name":"cam1"})", ""},
        {"StreamSwitchVideo", "{}", ""},
        // Names that would break the event's structure stay inside their strings.
        {"PlaylistSwitch", R"({"playlist_name":"a\",\"x\":\"y_AbCdEfGhIj"})",
         R"({"type":"PlaylistSwitch","playlist_name":"a\",\"x\":\"y"})"},
        {"OutStreamStart", R"({"stream_name":"out"})", ""},
        {"RecordingAccessStart", "{}", ""},
        {"Unknown", "{}", ""},
    };
    for (const Case& c : cases) {
        const auto sent = eventsOf(notification(c.type, c.data));
        if (c.event.empty()) {
            EXPECT_TRUE(sent.empty()) << c.type << " " << c.data;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.type << " " << c.data;
        const std::string eventType = c.type == "ServerStarted" ? "MediaServerStarted" : c.type;
        EXPECT_EQ(sent.begin()->first, WsServer::CacheKey(eventType, "")) << c.data;
        EXPECT_EQ(sent.begin()->second, c.event) << c.data;
    }
}

// The output's playlist table keeps a version the media server reports
// playing or queued for its own switcher, and only then.
TEST_F(NotificationHandling, PlaylistReportsOfTheSwitcherKeepItsVersions) {
    struct Case {
        std::string type;
        std::string data; // "<old>" stands for the old version's name
        bool kept;
    };
    const std::vector<Case> cases = {
        {"PlaylistSwitch", R"({"switcher_name":"output0","playlist_name":"<old>"})", true},
        {"PlaylistQueueChange", R"({"switcher_name":"output0","queue":[1,"<old>"]})", true},
        {"PlaylistQueueChange", R"({"switcher_name":"output0","queue":[]})", false},
        {"PlaylistSwitch", R"({"switcher_name":"output1","playlist_name":"<old>"})", false},
        {"PlaylistQueueChange", R"({"switcher_name":"output1","queue":["<old>"]})", false},
        {"PlaylistSwitch", R"({"playlist_name":"<old>"})", false},
        {"PlaylistSwitch", R"({"switcher_name":"output0","playlist_name":["<old>"]})", false},
        // An item of it started: it plays.
        {"StreamSwitchVideo", R"({"switcher_name":"output0","playlist_name":"<old>","playlist_active_stream":0})",
         true},
    };
    const std::string file = R"({"a": {"stream_list": [{"video": {"stream_name": "cam"}}]}})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.data);
        auto output = std::make_shared<Output>(MediaServerSettings());
        WsAdminServer receiver(events, output, "user", "password");
        ASSERT_EQ(output->setPlaylists(file).error(), "");
        output->playlists().update();
        const std::string old = output->playlists().newest("a")->getName();
        ASSERT_EQ(output->setPlaylists(file).error(), "");
        output->playlists().update();
        receiver.onNotification(notification(c.type, Utils::replaceAll(c.data, "<old>", old)));
        output->playlists().removeUnused();
        EXPECT_EQ(output->playlists().version(old).has_value(), c.kept);
        EXPECT_TRUE(output->playlists().newest("a").has_value());
    }
}

TEST_F(NotificationHandling, DropsMessagesThatAreNotNotifications) {
    const std::vector<std::string> texts = {
        notification("ServerStarted", "{}", "1.5"),
        notification("ServerStarted", "{}", "\"1\""),
        notification("ServerStarted", "{}", "18446744073709551615"),
        notification("ServerStarted", "[]"),
        notification("ServerStarted", "\"x\""),
        R"({"type":"ServerStarted","time":1})",
        R"({"type":"ServerStarted","data":{}})",
        R"({"type":5,"time":1,"data":{}})",
        R"({"time":1,"data":{}})",
        R"([{"type":"ServerStarted","time":1,"data":{}}])",
        R"({"type":"ServerStarted","time":1,"data":{})",
        "",
        "not json",
        std::string(R"({"type":"ServerStarted","time":1,"data":{"a":")") + "\xff\xfe" + "\"}}",
        std::string(R"({"type":"ServerStarted","time":1,"data":{}})") + std::string(1, '\0'),
        R"({"type":"ServerStarted","time":1,"data":{"pad":")" + std::string(NotificationReader::kMaxMessage, 'a') +
            "\"}}",
    };
    for (const std::string& text : texts)
        EXPECT_TRUE(eventsOf(text).empty()) << text.substr(0, 80);
    // The first "type" counts; negative and large times are times.
    EXPECT_EQ(eventsOf(R"({"type":"ServerStarted","type":"x","time":-1,"data":{}})").size(), 1u);
    EXPECT_EQ(eventsOf(notification("ServerStarted", "{}", "9223372036854775807")).size(), 1u);
}

// Events are written back with a writer that recurses per level: a deeply
// nested notification (well under the size bound) is dropped before anyone
// walks it, while the nesting of real notifications passes.
TEST_F(NotificationHandling, DeepNestingIsDroppedUnwritten) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto switchData = [](const std::string& value) {
        return R"({"switcher_name":"output0","deep":)" + value + "}";
    };
    const auto blockData = [](const std::string& list) {
        return R"({"stream_name":"upload_clip_deep","recording_file_path":"/rec/a.rtp","duration":1000,)"
               R"("stream_list":)" +
               list + "}";
    };
    const std::string deep = nested(200000);
    ASSERT_LT(deep.size(), NotificationReader::kMaxMessage);
    for (const std::string& text :
         {notification("StreamSwitchVideo", switchData(deep)), notification("RecordingBlockCreated", blockData(deep))})
        EXPECT_TRUE(eventsOf(text).empty()) << text.substr(0, 80);
    EXPECT_FALSE(std::filesystem::exists(sdCard.path() + "/clips/deep.json"));

    // The bound counts every level, the message's own object included.
    const std::string fits = nested(ConfigurationJson::kMaxDepth - 2);
    EXPECT_EQ(eventsOf(notification("StreamSwitchVideo", switchData(fits))).size(), 1u);
    EXPECT_TRUE(eventsOf(notification("StreamSwitchVideo", switchData("[" + fits + "]"))).empty());
}

TEST(NotificationReaderTest, InStreamStartTakesTheLastValidEntryOfEachKind) {
    struct Case {
        std::string data;
        bool read;
        NotificationReader::StreamFormat expected;
    };
    const std::string video = R"({"type":"video","width":1920,"height":1080,"h264_profile":"high"})";
    const std::string audio = R"({"type":"audio","sample_rate":48000,"channel_count":2})";
    const std::vector<Case> cases = {
        {R"({"stream_name":"cam1","stream_list":[)" + video + "," + audio + "]}", true,
         {"cam1", 1920, 1080, "high", 48000, 2, 0}},
        {R"({"stream_name":"cam1","stream_list":[]})", true, {"cam1", 0, 0, "", 0, 0, 0}},
        // A video entry without its profile is rejected; the audio still counts.
        {R"({"stream_name":"cam1","stream_list":[{"type":"video","width":640,"height":480},)" + audio + "]}", true,
         {"cam1", 0, 0, "", 48000, 2, 1}},
        {R"({"stream_name":"c","stream_list":[)" + video +
             R"(,{"type":"video","width":320,"height":240,"h264_profile":"main"},1,"x",{"type":"data"},{"type":"video","width":-5,"height":1,"h264_profile":"main"}]})",
         true,
         {"c", 320, 240, "main", 0, 0, 4}},
        {R"({"stream_name":"c","stream_list":[{"type":"audio","sample_rate":4294967296,"channel_count":2}]})", true,
         {"c", 0, 0, "", 0, 0, 1}},
        {R"({"stream_list":[]})", false, {}},
        {R"({"stream_name":"c","stream_list":{}})", false, {}},
    };
    for (const Case& c : cases) {
        rapidjson::Document document;
        document.Parse(c.data.c_str());
        ASSERT_FALSE(document.HasParseError()) << c.data;
        const auto format = NotificationReader::readInStreamStart(document);
        ASSERT_EQ(format.has_value(), c.read) << c.data;
        if (!format)
            continue;
        EXPECT_EQ(format->streamName, c.expected.streamName) << c.data;
        EXPECT_EQ(format->width, c.expected.width) << c.data;
        EXPECT_EQ(format->height, c.expected.height) << c.data;
        EXPECT_EQ(format->profile, c.expected.profile) << c.data;
        EXPECT_EQ(format->sampleRate, c.expected.sampleRate) << c.data;
        EXPECT_EQ(format->channelCount, c.expected.channelCount) << c.data;
        EXPECT_EQ(format->rejected, c.expected.rejected) << c.data;
    }
}

TEST_F(NotificationHandling, UploadedClipRecordingsAreDescribedAndAnnounced) {
    const std::string list = R"([{"type":"video","width":640,"encoding":"H264"},{"type":"audio","sample_rate":48000}])";
    const auto block = [&](const std::string& stream, const std::string& path, const std::string& duration) {
        return notification("RecordingBlockCreated", R"({"stream_name":")" + stream + R"(","recording_name":"r",)" +
                                                         R"("recording_file_path":")" + path +
                                                         R"(","duration":)" + duration + R"(,"stream_list":)" + list +
                                                         "}");
    };
    const std::string flash = package.path() + "/localdata/clips/";
    const std::string sd = sdCard.path() + "/clips/";
    // Uploads in progress want their recordings described; a failed one and
    // a name no upload makes do not.
    ClipUploads::Claim intro(true, {"intro"});
    ClipUploads::Claim transition(false, {"intro_tr"});
    ClipUploads::Claim failed(false, {"failed", "failed_tr"});
    ASSERT_TRUE(intro.held() && transition.held() && failed.held());
    failed.abandon([] {});

    // Written beside the notifications, in order: a transition part is
    // described, not announced; a clip is described, then announced. A long
    // recording: the duration does not fit 32 bits.
    events->clearCachedMessages();
    server.onNotification(block("upload_clip_intro_tr", "/rec/a.rtp", "1200"));
    server.onNotification(block("upload_clip_intro", "/var/spool/storage/SD_DISK/rec/a.rtp", "5000000000"));
    ASSERT_TRUE(waitFor([&] { return !events->cachedMessages().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(events->cachedMessages(), (std::map<WsServer::CacheKey, std::string>{
                                            {{"ClipUpload", ""}, R"({"type":"ClipUpload","clip_name":"intro"})"}}));
    EXPECT_EQ(readWholeFile(sd + "intro.json"), R"({"duration":5000000000,"stream_list":)" + list + "}");
    EXPECT_FALSE(std::filesystem::exists(flash + "intro.json"));
    EXPECT_EQ(readWholeFile(flash + "intro_tr.json"), R"({"duration":1200,"stream_list":)" + list + "}");

    // Other recordings, empty or malformed ones, and names that are not one
    // path component leave everything as it was.
    const std::vector<std::string> ignored = {
        block("cam1", "/rec/a.rtp", "1000"),
        block("upload_clip_failed", "/rec/a.rtp", "1000"),
        block("upload_clip_failed_tr", "/rec/a.rtp", "1000"),
        block("upload_clip_stranger", "/rec/a.rtp", "1000"),
        block("upload_clip_zero", "/rec/a.rtp", "0"),
        block("upload_clip_fraction", "/rec/a.rtp", "1.5"),
        block("upload_clip_", "/rec/a.rtp", "1000"),
        block("upload_clip_..", "/rec/a.rtp", "1000"),
        block("upload_clip_../../escape", "/rec/a.rtp", "1000"),
        notification("RecordingBlockCreated", R"({"stream_name":"upload_clip_nolist","recording_file_path":"/a","duration":5})"),
    };
    for (const std::string& text : ignored)
        EXPECT_TRUE(eventsOf(text).empty()) << text;
    std::vector<std::string> files;
    for (const auto& root : {package.path(), sdCard.path()})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"intro.json", "intro_tr.json"}));
}

TEST(NotificationReaderTest, AuthorizationIsBasicOfUserAndPassword) {
    EXPECT_EQ(WsAdminServer::expectedAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

} // namespace
