// A recorder on a stream pulled from the GStreamer test camera: its files
// are checked by an independent reader (rtpFileCheck.py, written from the
// format description).
#include "communication/clientConnectionBase.h"
#include "recording/recorder.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingFile.h"
#include "rtsp/rtspClient.h"
#include "rtsp/sdp.h"
#include "tcp/streamTransport.h"
#include "testSupport/recordingBlock.h"
#include "testSupport/rtpCapture.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "serverContext.h"
#include "utils/url.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Collects what the recorder reports. The order of `created` matters: the first test passes the
// files to the checker in that order and matches the results by position.
class BlockEvents : public EventListener {
public:
    std::vector<std::shared_ptr<RecordingBlockData>> created;
    std::vector<unsigned> types;
    size_t keyFrameRequests = 0;

    void onEvent(const Id&, const unsigned& type, const std::string&,
                 const std::shared_ptr<EventMetadata>& metadata) override {
        // The type is kept before the metadata is looked at, so events without block metadata,
        // such as a warning, still count in the final check.
        types.push_back(type);
        if (auto block = std::dynamic_pointer_cast<MetadataRecordingBlock>(metadata)) {
            if (type == RecordingBlockCreated)
                created.insert(created.end(), block->blocks.begin(), block->blocks.end());
        }
    }
    // Here spf 0 stands for the full level, which leaves the field at its default, and 1 for the
    // sparse one. Created blocks with spf 0, 0, 1 give createdWithSpf(0) == 2.
    size_t createdWithSpf(int spf) const {
        size_t n = 0;
        for (const auto& block : created)
            n += block->spf == spf ? 1 : 0;
        return n;
    }
};

// Records the camera through a recorder with a full level of one-second
// files and a sparse level of one frame a second, until `files` full files
// are done. The recorder's reports (none when it did not get there) and the
// session it recorded.
struct CameraRecording {
    std::shared_ptr<BlockEvents> events;
    std::shared_ptr<RtspSessionInfo> session;
};
CameraRecording recordCamera(TestCamera& camera, TestEventLoop& loop, const std::string& fullPath,
                                          const std::string& sparsePath, int sparseSegment, size_t files,
                                          std::chrono::seconds limit) {
    const std::string url = camera.url();
    std::string error;
    auto transport = makeStreamTransport(Url(url), "rtsp", "", 80, error);
    if (!transport) {
        // ASSERT macros need a void function, so a failure is recorded by hand and an empty result
        // returned; the caller stops on its null `events`.
        ADD_FAILURE() << error;
        return {};
    }
    // One session object is shared by the client, the recorder and the result, so the tests
    // compare the file headers with the same object the recorder was given.
    auto session = std::make_shared<RtspSessionInfo>();
    auto client = std::make_shared<RtspClient>(url, 0, 0, "", "", "av", true, session);
    transport->addLink(client, nullptr, true, true);
    client->setDefaultLink(transport, nullptr, true, true);

    MipLevel full;
    full.recordingFilePath = fullPath;
    full.firstSegmentDuration = 1;
    full.segmentDuration = 1;
    MipLevel sparse;
    sparse.recordingFilePath = sparsePath;
    sparse.firstSegmentDuration = sparseSegment;
    sparse.segmentDuration = sparseSegment;
    sparse.spf = 1;
    auto recorder = std::make_shared<Recorder>("camera", std::vector<MipLevel>{full, sparse}, 0,
                                               Recorder::kNoStartTime, 0, 0, session);
    auto events = std::make_shared<BlockEvents>();
    // The listener and the link are in place before play(), so no report or packet can come before
    // there is someone to take it.
    recorder->addListener(events);
    client->addLink(recorder, nullptr, true, true);
    client->play();
    // The wait counts full files only; a sparse file may still be open when it ends. At the time
    // limit the camera's own error output becomes the failure text.
    if (!loop.runUntil([&] { return events->createdWithSpf(0) >= files; }, limit)) {
        ADD_FAILURE() << camera.errorOutput();
        return {};
    }
    // This must be the last shared_ptr to the recorder, or reset() would not end it. In the first
    // test three files of about a second are done well before the sparse segment of 10 seconds,
    // whose file is reported through this step.
    recorder.reset(); // reports the open files
    return {events, session};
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
    // The prefix belongs to the one ServerContext of the process, so the old value is kept to be
    // put back. The new one must be set before the recorder starts to build paths.
    const std::string savedPrefix = ServerContext::instance().config.recordings_prefix;
    ServerContext::instance().config.recordings_prefix = dir.path();

    const auto recording = recordCamera(camera, loop, "%%/cam/full/%date/%time.rtp", "cam/sparse_%spf/%time.rtp", 10,
                                        3, std::chrono::seconds(30));
    ASSERT_TRUE(recording.events);
    const auto& events = recording.events;
    const auto& session = recording.session;

    // Block paths are relative to the prefix and resolve as templates do.
    std::vector<std::string> argv = {"/usr/bin/python3", rtpFileChecker()};
    for (const auto& block : events->created)
        argv.push_back(RecordingFile::BuildPath(block->recordingFilePath, 1, 0).path);
    // Put back only after the loop above, because BuildPath resolves the relative block paths
    // against the prefix.
    ServerContext::instance().config.recordings_prefix = savedPrefix;
    std::string errors;
    const std::string output = outputOf(argv, &errors);
    rapidjson::Document files;
    files.Parse(output.c_str());
    ASSERT_TRUE(files.IsArray()) << output << errors;
    // The loop below pairs files[i] with created[i], so unequal counts must stop the test before
    // it indexes past the end.
    ASSERT_EQ(files.Size(), events->created.size());

    // Full files form a chain: each header names the start of the full file before it, and the
    // first one has 0. Files starting at A, B, C must carry 0, A, B.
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
                // Times are in microseconds. With key frames every 0.4 s, the first one at or
                // after 1 s comes at 1.2 s, so a rotated file lasts about 1200000. Of four full
                // blocks the first three are checked here and the fourth is not.
                EXPECT_GE(block.duration, 1000000u);
            }
        } else {
            // The sparse level holds video alone. With key frames at 0, 0.4, 0.8, 1.2, 1.6 and 2.0
            // s the grid takes 0, 1.2 and 2.0, against lower bounds of 0, 1 and 2 s. The 0.1 s of
            // tolerance is added to the time, since taking it from an unsigned bound of 0 would
            // wrap.
            EXPECT_FALSE(file["sdp_audio"].GetBool());
            EXPECT_EQ(file["audio_frames"].GetUint64(), 0u);
            // One key frame per second on a grid from the first one.
            for (rapidjson::SizeType k = 0; k < index.Size(); ++k)
                EXPECT_GE(index[k]["time"].GetUint64() + 100000, k * 1000000ull);
            // Every stored frame is a key frame with an index entry of its own, so both counts
            // agree.
            EXPECT_EQ(index.Size(), block.videoFrameCount);
        }
    }
    EXPECT_GE(events->createdWithSpf(1), 1u);
    for (unsigned type : events->types)
        EXPECT_NE(type, Warning);
}

namespace {

// The H.264 byte stream of the RTP payloads (single units, STAP-A, FU-A),
// in-band parameter sets included: what a player of the file alone gets.
std::string annexB(const std::vector<std::shared_ptr<InterleavedMessage>>& video) {
    // The length is given because the literal begins with zero bytes; without it the string would
    // end at the first one and be empty.
    static const std::string start("\0\0\0\1", 4);
    std::string out;
    for (const auto& message : video) {
        const auto* payload = reinterpret_cast<const char*>(message->GetData() + message->GetPayloadOffset());
        const uint32_t size = message->GetPayloadSize();
        const int type = payload[0] & 0x1F;
        if (type == 24) {
            // Position 1 skips the STAP-A header byte. Each unit follows a two-byte big-endian
            // length: 00 05 at position 1 means five bytes from position 3, and the next length is
            // at 8. The casts to uint8_t keep a byte of 0x80 or more from being sign-extended.
            for (uint32_t position = 1; position + 2 <= size;) {
                const uint32_t length =
                    (static_cast<uint8_t>(payload[position]) << 8) | static_cast<uint8_t>(payload[position + 1]);
                // An empty unit or one running past the payload ends this packet; the units
                // already copied stay in the output.
                if (length == 0 || position + 2 + length > size)
                    break;
                out += start + std::string(payload + position + 2, length);
                position += 2 + length;
            }
        } else if (type == 28 && size > 2) {
            // Only the first fragment, marked by the top bit, gets a start code and the rebuilt
            // unit header: 7C 85 gives 0x60 | 0x05 = 0x65, an IDR slice. Later fragments are
            // appended directly, so the packets must be in order.
            if (payload[1] & 0x80)
                out += start + static_cast<char>((payload[0] & 0xE0) | (payload[1] & 0x1F));
            out.append(payload + 2, size - 2);
        } else {
            out += start + std::string(payload, size);
        }
    }
    return out;
}

} // namespace

// The camera sends each key frame's delimiter and parameter sets as packets
// of their own ahead of the IDR slice: every file starts with them and so
// decodes alone, and none ends with a part of the next access unit.
TEST(RecorderCamera, EveryFileStartsWithTheParameterSetsOfItsKeyFrame) {
    if (!toolAvailable("/usr/bin/ffprobe"))
        GTEST_SKIP() << "ffprobe is not installed";
    TestCameraOptions options;
    options.gop = 10;
    options.audio = true;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    TestEventLoop loop;
    TempDir dir("kestrova_recsplit");
    const std::string savedPrefix = ServerContext::instance().config.recordings_prefix;
    ServerContext::instance().config.recordings_prefix = dir.path();

    // Four full files take at least four seconds, so a sparse segment of two gives that level time
    // to rotate as well, not just to close with the recorder.
    const auto recording =
        recordCamera(camera, loop, "split/full_%time.rtp", "split/sparse_%time.rtp", 2, 4, std::chrono::seconds(60));
    ASSERT_TRUE(recording.events);
    const auto& events = recording.events;

    for (const auto& block : events->created) {
        const std::string path = dir.path() + "/" + block->recordingFilePath;
        SCOPED_TRACE(path);
        RecordingFile file;
        ASSERT_TRUE(file.Open(path, RecordingFile::ModeRead, RecordingFile::IoReadAll));
        ASSERT_TRUE(file.GetHeader());
        ASSERT_TRUE(file.PrepareFileData(0, 0));
        std::vector<std::shared_ptr<InterleavedMessage>> video;
        while (auto message = file.ReadMessage()) {
            // The channel comes from the file's own header. Audio is skipped because annexB would
            // turn its payloads into bogus video units.
            if (message->GetChannel() == file.GetHeader()->videoChannel)
                video.push_back(std::make_shared<InterleavedMessage>(*message));
        }
        ASSERT_FALSE(video.empty());

        // Delimiter, then parameter sets (and SEI), then the IDR slice, all
        // of one picture.
        const auto key = std::find_if(video.begin(), video.end(), [](const auto& m) { return m->IsKeyFrame(); });
        ASSERT_NE(key, video.end());
        std::vector<int> leading;
        for (auto it = video.begin(); it != key; ++it) {
            leading.push_back(nalType(**it));
            EXPECT_EQ((*it)->GetTimestamp(), (*key)->GetTimestamp());
        }
        ASSERT_FALSE(leading.empty());
        // In H.264, unit type 9 is the access unit delimiter, 7 the sequence and 8 the picture
        // parameter set.
        EXPECT_EQ(leading.front(), 9);
        EXPECT_NE(std::find(leading.begin(), leading.end(), 7), leading.end());
        EXPECT_NE(std::find(leading.begin(), leading.end(), 8), leading.end());
        // The RTP marker is set on the last packet of a picture. A delimiter of the next picture
        // left at the end of the file would come without it.
        EXPECT_TRUE(video.back()->GetMarker()) << "ends with nal type " << nalType(*video.back());

        // One marker per picture makes this the picture count however many packets a picture is
        // split into.
        size_t pictures = 0;
        for (const auto& message : video)
            pictures += message->GetMarker() ? 1 : 0;
        const std::string stream = path + ".h264";
        {
            // The inner scope closes the stream, so the bytes are flushed to disk before ffprobe
            // opens the file.
            std::ofstream out(stream, std::ios::binary);
            const std::string bytes = annexB(video);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        std::string errors;
        // With -count_frames ffprobe decodes the whole stream and prints just the number of
        // frames. Decoding problems go to `errors`, so a file that needs data from its predecessor
        // shows up there or as a lower count. Empty output becomes 0 through atoi.
        const std::string decoded =
            outputOf({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                      "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", stream},
                     &errors);
        EXPECT_EQ(errors, "");
        EXPECT_EQ(std::atoi(decoded.c_str()), static_cast<int>(pictures)) << decoded;
    }
    EXPECT_GE(events->createdWithSpf(1), 1u);
    ServerContext::instance().config.recordings_prefix = savedPrefix;
}
