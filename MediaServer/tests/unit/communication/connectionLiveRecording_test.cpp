// The recording events of a live stream, delivered as its recorders send
// them, and the notifications they become at a Python notification receiver.
#include "communication/connectionLive.h"

#include "recording/recordingBlockData.h"
#include "rtsp/sdp.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/testEventLoop.h"
#include "serverContext.h"
#include "utils/url.h"
#include "websocket/wsNotificationManager.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Types = std::vector<std::string>;

class ConnectionLiveRecordingTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ServerContext::instance().notificationManager = std::make_shared<WsNotificationManager>(Url(receiver.url()));
        // A pushed stream: no transport, no RTSP client to ask for key frames.
        stream = std::make_shared<ConnectionLive>(streamName, false, false, "", "push", "", 80, "");
        ServerContext::instance().liveConnections[streamName] = stream;
    }

    void TearDown() override {
        stream.reset();
        ServerContext::instance().liveConnections.clear();
        ServerContext::instance().notificationManager.reset();
        loop.runPasses(3);
    }

    static std::shared_ptr<RecordingBlockData> block(const std::string& path, int spf) {
        auto data = std::make_shared<RecordingBlockData>();
        data->recordingFilePath = path;
        data->startTime = 1000;
        data->endTime = 3500;
        data->duration = 2500;
        data->bytes = 4294967295u;
        data->videoFrameCount = 7;
        data->audioFrameCount = spf == 0 ? 9 : 0;
        data->spf = spf;
        data->sdp = std::make_shared<Sdp>("v=0\r\ns=\"quoted\"\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n");
        return data;
    }

    void send(unsigned type, const std::shared_ptr<EventMetadata>& metadata, const std::string& message = "") {
        stream->sendEvent(recorder, type, message, metadata);
    }

    std::vector<std::string> types() {
        std::vector<std::string> result;
        for (const auto& notification : receiver.all())
            result.push_back(notification.type);
        return result;
    }

    const std::string streamName = "cam \"north\"";
    const Id recorder{CommunicatorTypeRecorder};
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    std::shared_ptr<ConnectionLive> stream;
};

// Each block becomes one notification of the kind its event and stop flag
// give; the names are escaped into valid JSON and come back unchanged; a
// stop flag adds "RecordingStop" after the blocks, also without blocks.
TEST_F(ConnectionLiveRecordingTest, BlocksAndStopsBecomeNotifications) {
    const std::string recording = "rec\\1\n";
    using Blocks = std::vector<std::shared_ptr<RecordingBlockData>>;
    send(RecordingBlockStart, std::make_shared<MetadataRecordingBlock>(recording, false, Blocks{block("a/1.rtp", 0)}));
    send(RecordingBlockNewFrame,
         std::make_shared<MetadataRecordingBlock>(recording, false, Blocks{block("s/\"2\".rtp", 10)}));
    send(RecordingBlockCreated, std::make_shared<MetadataRecordingBlock>(recording, false, Blocks{}));
    // A report with the stop flag is about closed files, whatever its code.
    send(RecordingBlockStart,
         std::make_shared<MetadataRecordingBlock>(recording, true, Blocks{block("a/3.rtp", 0), block("s/4.rtp", 10)}));
    send(RecordingBlockCreated, std::make_shared<MetadataRecordingBlock>("other", true, Blocks{}));
    // Other metadata, a recorder's failure and a key-frame request of a
    // pushed stream change nothing for the stream.
    send(RecordingBlockCreated, nullptr);
    send(Warning, nullptr, "recorder - open file error: /x");
    send(Error, nullptr, "");
    send(KeyFrameRequest, nullptr);

    ASSERT_TRUE(receiver.waitFor("RecordingStop", 2));
    EXPECT_EQ(types(), (Types{"RecordingBlockStart", "RecordingBlockNewFrame", "RecordingBlockCreated",
                              "RecordingBlockCreated", "RecordingStop", "RecordingStop"}));
    EXPECT_EQ(ServerContext::instance().liveConnections.count(streamName), 1u);
    EXPECT_FALSE(stream->isClosed());

    const auto all = receiver.all();
    EXPECT_EQ(
        all[0].rawData,
        "{\"stream_name\":\"cam \\\"north\\\"\",\"recording_name\":\"rec\\\\1\\n\","
        "\"recording_file_path\":\"a\\/1.rtp\",\"start_time\":1000,\"end_time\":3500,\"duration\":2500,"
        "\"bytes\":4294967295,\"video_frame_count\":7,\"audio_frame_count\":9,\"spf\":0,\"stream_list\":" +
            block("", 0)->sdp->GetStreamListJson() +
            ",\"sdp\":\"v=0\\r\\ns=\\\"quoted\\\"\\r\\nm=video 0 RTP\\/AVP 96\\r\\na=rtpmap:96 H264\\/90000\\r\\n\"}");
    for (size_t i = 0; i < 4; ++i) {
        rapidjson::Document data;
        data.Parse(all[i].rawData.c_str());
        ASSERT_TRUE(data.IsObject()) << all[i].rawData;
        EXPECT_EQ(std::string(data["stream_name"].GetString()), streamName);
        EXPECT_EQ(std::string(data["recording_name"].GetString()), recording);
    }
    EXPECT_EQ(std::string(jsonMember(all[1].rawData, "recording_file_path")), "\"s/\\\"2\\\".rtp\"");
    EXPECT_EQ(all[4].rawData, "{\"stream_name\":\"cam \\\"north\\\"\", \"recording_name\":\"rec\\\\1\\n\"}");
    EXPECT_EQ(all[5].rawData, "{\"stream_name\":\"cam \\\"north\\\"\", \"recording_name\":\"other\"}");
}

} // namespace
