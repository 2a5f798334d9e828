// A recorder on a stream pulled from the GStreamer test camera: its files
// are checked by an independent reader (rtpFileCheck.py, written from the
// format description).
#include "communication/clientConnectionBase.h"
#include "http/streamRoutes.h"
#include "recording/recorder.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingFile.h"
#include "rtsp/rtspClient.h"
#include "rtsp/sdp.h"
#include "testSupport/rtpCapture.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "utils/serverContext.h"
#include "utils/url.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

class BlockEvents : public EventListener {
public:
    std::vector<std::shared_ptr<RecordingBlockData>> created;
    std::vector<unsigned> types;
    size_t keyFrameRequests = 0;

    void onEvent(const Id&, const unsigned& type, const std::string&,
                 const std::shared_ptr<EventMetadata>& metadata) override {
        types.push_back(type);
        if (auto block = std::dynamic_pointer_cast<MetadataRecordingBlock>(metadata)) {
            if (type == RecordingBlockCreated)
                created.insert(created.end(), block->blocks.begin(), block->blocks.end());
        }
    }
    size_t createdWithSpf(int spf) const {
        size_t n = 0;
        for (const auto& block : created)
            n += block->spf == spf ? 1 : 0;
        return n;
    }
};

std::string checker() {
    return (std::filesystem::path(__FILE__).parent_path() / "rtpFileCheck.py").string();
}

} // namespace

TEST(RecorderCamera, FilesOfALiveStreamReadByAnIndependentReader) {
    TestCameraOptions options;
    options.fps = 25;
    options.gop = 10; // a key frame every 0.4 s
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    TestEventLoop loop;
    TempDir dir("kestrova_reccam");
    const std::string savedPrefix = ServerContext::instance().config.recordings_prefix;
    ServerContext::instance().config.recordings_prefix = dir.path();

    const std::string url = camera.url();
    std::string error;
    auto transport = makeStreamTransport(Url(url), "rtsp", "", 80, error);
    ASSERT_TRUE(transport) << error;
    auto session = std::make_shared<RtspSessionInfo>();
    auto client = std::make_shared<RtspClient>(url, 0, 0, "", "", "av", true, session);
    transport->addLink(client, nullptr, true, true);
    client->setDefaultLink(transport, nullptr, true, true);

    MipLevel full;
    full.recordingFilePath = "%%/cam/full/%date/%time.rtp";
    full.firstSegmentDuration = 1;
    full.segmentDuration = 1;
    MipLevel sparse;
    sparse.recordingFilePath = "cam/sparse_%spf/%time.rtp";
    sparse.firstSegmentDuration = 10;
    sparse.segmentDuration = 10;
    sparse.spf = 1;
    auto recorder = std::make_shared<Recorder>("camera", std::vector<MipLevel>{full, sparse}, 0, Recorder::kNoStartTime,
                                               0, 0, session);
    auto events = std::make_shared<BlockEvents>();
    recorder->addListener(events);
    client->addLink(recorder, nullptr, true, true);
    client->play();

    ASSERT_TRUE(loop.runUntil([&] { return events->createdWithSpf(0) >= 3; }, std::chrono::seconds(30)))
        << camera.errorOutput();
    recorder.reset(); // reports the open files
    client.reset();
    transport.reset();

    // Block paths are relative to the prefix and resolve as templates do.
    std::vector<std::string> argv = {"/usr/bin/python3", checker()};
    for (const auto& block : events->created)
        argv.push_back(RecordingFile::BuildPath(block->recordingFilePath, 1, 0).path);
    ServerContext::instance().config.recordings_prefix = savedPrefix;
    std::string errors;
    const std::string output = outputOf(argv, &errors);
    rapidjson::Document files;
    files.Parse(output.c_str());
    ASSERT_TRUE(files.IsArray()) << output << errors;
    ASSERT_EQ(files.Size(), events->created.size());

    uint64_t previousFullStart = 0;
    size_t fullBlocks = 0;
    for (rapidjson::SizeType i = 0; i < files.Size(); ++i) {
        const auto& file = files[i];
        const auto& block = *events->created[i];
        SCOPED_TRACE(file["path"].GetString());
        EXPECT_STREQ(file["error"].GetString(), "");
        EXPECT_EQ(file["version"].GetInt(), 4);
        EXPECT_EQ(file["start"].GetUint64(), block.startTime);
        EXPECT_EQ(file["video_channel"].GetInt(), session->GetVideoChannel());
        EXPECT_EQ(file["audio_channel"].GetInt(), session->GetAudioChannel());
        EXPECT_TRUE(file["first_is_key"].GetBool());
        EXPECT_EQ(file["size"].GetUint64(), block.bytes);
        EXPECT_EQ(file["video_frames"].GetUint64() > 0, true);
        const auto& index = file["index"];
        ASSERT_GE(index.Size(), 1u);
        EXPECT_EQ(index[0]["time"].GetUint64(), 0u);
        if (block.spf == 0) {
            EXPECT_TRUE(file["sdp_audio"].GetBool());
            EXPECT_GT(file["audio_frames"].GetUint64(), 0u);
            EXPECT_EQ(file["previous"].GetUint64(), previousFullStart);
            previousFullStart = block.startTime;
            // Rotated at the first key frame at least a segment after the
            // start; the last one was closed with the recorder.
            if (++fullBlocks < events->createdWithSpf(0)) {
                EXPECT_GE(block.duration, 1000000u);
            }
        } else {
            EXPECT_FALSE(file["sdp_audio"].GetBool());
            EXPECT_EQ(file["audio_frames"].GetUint64(), 0u);
            // One key frame per second on a grid from the first one.
            for (rapidjson::SizeType k = 0; k < index.Size(); ++k)
                EXPECT_GE(index[k]["time"].GetUint64() + 100000, k * 1000000ull);
            EXPECT_EQ(index.Size(), block.videoFrameCount);
        }
    }
    EXPECT_GE(events->createdWithSpf(1), 1u);
    for (unsigned type : events->types)
        EXPECT_NE(type, Warning);
}
