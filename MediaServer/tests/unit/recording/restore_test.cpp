// Restoring damaged recording files: a recording written by the recorder is
// cut or broken in several ways and rebuilt; the rebuilt file is read by the
// independent reader (rtpFileCheck.py).
#include "aliases/recordingItem.h"
#include "recording/recorder.h"
#include "recording/recordingAnalyser.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingFile.h"
#include "rtsp/sdp.h"
#include "testSupport/logCapture.h"
#include "testSupport/recordingBlock.h"
#include "testSupport/rtpCapture.h"
#include "testSupport/tempDir.h"
#include "testSupport/testEventLoop.h"
#include "unit/recording/recordingTestStream.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace rectest;

namespace {

// One frame of a file's data section.
struct Frame {
    // Together with end this is a half-open byte range into the whole file, so one frame's end is
    // the next frame's offset.
    size_t offset;
    size_t end;
    // Interleaved channel number as stored in the file: 0 carries video and 2 carries audio in the
    // test stream.
    int channel;
    bool keyStart; // packet of IDR data
    // Filled in for channel 0 only. Audio packets of the stream also set the RTP marker bit, but
    // here they stay false.
    bool marker;
};

// Points the process-wide recordings prefix at a temporary directory, so the relative paths given
// to recorder and analyser land there, while the tests read and damage the same files through dir.
// The usual order is record, alter the bytes, restore, then inspect the block or the rebuilt file.
class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration is a singleton shared with other tests in the process, so the old
        // prefix is kept for TearDown to put back.
        savedPrefix = ServerContext::instance().config.recordings_prefix;
        ServerContext::instance().config.recordings_prefix = dir.path();
    }
    void TearDown() override { ServerContext::instance().config.recordings_prefix = savedPrefix; }

    // Records a stream with the recorder into one file below the prefix.
    std::string record(const std::string& name, bool video = true, int gop = 10, const char* sdp = kAvSdp) {
        auto session = std::make_shared<RtspSessionInfo>();
        session->SetSdp(std::make_unique<Sdp>(sdp));
        MipLevel level;
        level.recordingFilePath = name;
        // Both durations are far larger than the two-second stream needs, so no segment change
        // splits it and the given name holds everything.
        level.firstSegmentDuration = 3600;
        level.segmentDuration = 3600;
        {
            // The inner scope releases the recorder before the path is returned, so callers read
            // the file only after the recorder is gone.
            auto recorder = std::make_shared<Recorder>("source", std::vector<MipLevel>{level}, 0,
                                                       Recorder::kNoStartTime, 0, 0, session);
            Parser parser;
            for (const auto& packet : makeStream(2.0, 25, gop, video, true, 2, kStreamStartUs))
                recorder->receiveInterleavedMessage(parser.next(packet), nullptr);
        }
        return dir.file(name);
    }

    // Walks the data section of a recording held in memory and returns its complete frames in file
    // order. The tests take cut positions and expected counts from this list, independently of the
    // analyser. The bytes must hold at least the 23-byte header, which is not checked here.
    static std::vector<Frame> frames(const std::string& bytes) {
        std::vector<Frame> result;
        uint32_t sdpLength = 0;
        // The description length is four bytes at offset 19, copied in the machine's own byte
        // order. The description follows at 23, and the first frame directly after it.
        std::memcpy(&sdpLength, bytes.data() + 19, 4);
        size_t position = 23 + sdpLength;
        // The index has no '$' at its start, and that is what ends the walk in an intact file; the
        // last frame's end is then where the index begins.
        while (position + 4 <= bytes.size() && bytes[position] == '$') {
            const size_t length =
                (static_cast<uint8_t>(bytes[position + 2]) << 8) | static_cast<uint8_t>(bytes[position + 3]);
            // A frame whose declared length runs past the end of the bytes is left out, so each
            // listed frame is whole.
            if (position + 4 + length > bytes.size())
                break;
            Frame frame{position, position + 4 + length, bytes[position + 1], false, false};
            // Four bytes of interleaved header and twelve of RTP header put the marker bit in byte
            // 5 and the first payload byte at 16; a length above 12 guarantees that byte exists.
            // Its low five bits are the H.264 NAL type: 0x65 & 0x1F is 5, an IDR slice.
            if (frame.channel == 0 && length > 12) {
                frame.marker = (static_cast<uint8_t>(bytes[position + 5]) & 0x80) != 0;
                frame.keyStart = (static_cast<uint8_t>(bytes[position + 16]) & 0x1F) == 5;
            }
            result.push_back(frame);
            position = frame.end;
        }
        return result;
    }

    // Runs a restore to its end; nullopt when done never came.
    std::optional<std::shared_ptr<RecordingBlockData>> restore(const RecordingItem& item,
                                                               const std::string& destination) {
        // Two levels of absence: an empty optional means the callback never ran, while an optional
        // holding a null pointer means the restore ended without a block.
        std::optional<std::shared_ptr<RecordingBlockData>> result;
        int calls = 0;
        // Declared after result and calls, which the callback captures by reference, so this
        // reference to the analyser is dropped before they are.
        auto analyser = std::make_shared<RecordingAnalyser>();
        analyser->Start(item, destination, [&](const std::shared_ptr<RecordingBlockData>& block) {
            ++calls;
            result = block;
        });
        loop.runUntil([&] { return calls > 0; });
        // Extra passes give a wrongly repeated callback the chance to show up. Zero calls are
        // tolerated here, because callers assert has_value themselves.
        loop.runPasses(3);
        EXPECT_LE(calls, 1);
        return result;
    }

    std::optional<std::shared_ptr<RecordingBlockData>> restore(const std::string& source,
                                                               const std::string& destination) {
        // Only the path is set; the type keeps RecordingItem's default. Tests that need another
        // type build the item themselves.
        RecordingItem item;
        item.path = source;
        return restore(item, destination);
    }

    // Runs the Python checker on one path and parses its standard output, a JSON array with one
    // element per file, hence the expected size of 1. Output and error text are shown on failure.
    static rapidjson::Document check(const std::string& path) {
        const std::string checker = rtpFileChecker();
        std::string errors;
        const std::string output = outputOf({"/usr/bin/python3", checker, path}, &errors);
        rapidjson::Document files;
        files.Parse(output.c_str());
        EXPECT_TRUE(files.IsArray() && files.Size() == 1) << output << errors;
        return files;
    }

    TestEventLoop loop;
    TempDir dir{"kestrova_restore"};
    std::string savedPrefix;
};

// Where the recording is harmed. Apart from BadFrameStart, which overwrites one byte and keeps the
// length, each damage is a truncation.
enum class Damage { None, DropIndex, MidFrame, MidIndex, MidHeaderOfFrame, BadFrameStart };

struct DamageCase {
    // Becomes the test name suffix, so it must be unique and purely alphanumeric for GoogleTest.
    const char* name;
    Damage damage;
};

// Restore is already a test fixture, so the parameter comes in through WithParamInterface rather
// than a second fixture base.
class RestoreDamage : public Restore, public ::testing::WithParamInterface<DamageCase> {};

} // namespace

// A damaged file is rebuilt with every complete frame before the damage and
// an index of exactly their key frames; the input stays as it was.
TEST_P(RestoreDamage, RebuildsEveryCompleteFrameWithAFreshIndex) {
    const std::string source = record("in.rtp");
    std::string bytes = readWholeFile(source);
    const auto all = frames(bytes);
    // The stream has 50 pictures of two packets plus 92 audio packets, 192 in all. More than 100
    // therefore proves that audio was recorded beside the video.
    ASSERT_GT(all.size(), 100u);
    const size_t dataEnd = all.back().end;
    ASSERT_LT(dataEnd, bytes.size()) << "the recording has an index";

    size_t cut = bytes.size();
    switch (GetParam().damage) {
    case Damage::None:
        break;
    case Damage::DropIndex:
        cut = dataEnd;
        break;
    case Damage::MidFrame:
        // Keeps the four-byte interleaved header and three bytes of RTP, so the declared length
        // points beyond the end of the file.
        cut = all[all.size() / 2].offset + 7;
        break;
    case Damage::MidIndex:
        // Every frame survives and only the index is partial, so the full counts are expected.
        cut = dataEnd + 9;
        break;
    case Damage::MidHeaderOfFrame:
        // Leaves '$' and the channel but neither length byte, so the frame's size cannot even be
        // read.
        cut = all[all.size() / 3].offset + 2;
        break;
    case Damage::BadFrameStart:
        bytes[all[all.size() / 2].offset] = 'X';
        cut = bytes.size();
        break;
    }
    bytes.resize(cut);
    // The file keeps its full length here, so the limit for counting moves to the broken frame:
    // intact frames behind it are not expected back.
    if (GetParam().damage == Damage::BadFrameStart)
        cut = all[all.size() / 2].offset;
    dir.writeFile("in.rtp", bytes);

    // Every complete frame before the damage, key frames whose picture is whole.
    size_t videoPackets = 0, audioPackets = 0, keyPictures = 0;
    // Both slices of a key picture are IDR packets, so only a packet that opens a picture may
    // count. The first video packet opens one, and later ones do when the previous video packet
    // had the marker. Audio in between skips the update. An intact file gives 5: pictures 0, 10,
    // 20, 30 and 40.
    bool pictureStart = true;
    for (const auto& frame : all) {
        if (frame.end > cut)
            break;
        if (frame.channel == 2) {
            ++audioPackets;
            continue;
        }
        ++videoPackets;
        if (frame.keyStart && pictureStart)
            ++keyPictures;
        pictureStart = frame.marker;
    }

    const auto block = restore("in.rtp", "out/restored.rtp");
    ASSERT_TRUE(block.has_value());
    ASSERT_TRUE(*block);
    EXPECT_EQ((*block)->recordingFilePath, "out/restored.rtp");
    EXPECT_EQ(readWholeFile(source), bytes) << "the input is never written";

    const auto files = check(dir.file("out/restored.rtp"));
    const auto& file = files[0];
    EXPECT_STREQ(file["error"].GetString(), "");
    EXPECT_TRUE(file["first_is_key"].GetBool());
    EXPECT_EQ(file["start"].GetUint64(), kStreamStartUs);
    EXPECT_EQ(file["index"].Size(), keyPictures);
    // A picture cut short at the end may be left out; nothing else is.
    EXPECT_LE(file["video_frames"].GetUint64(), videoPackets);
    // The slack of two is one picture's worth of packets.
    EXPECT_GE(file["video_frames"].GetUint64() + 2, videoPackets);
    EXPECT_GE(file["audio_frames"].GetUint64() + 1, audioPackets);
    EXPECT_EQ((*block)->bytes, file["size"].GetUint64());
}

INSTANTIATE_TEST_SUITE_P(Damages, RestoreDamage,
                         ::testing::Values(DamageCase{"Intact", Damage::None},
                                           DamageCase{"IndexDropped", Damage::DropIndex},
                                           DamageCase{"CutMidFrame", Damage::MidFrame},
                                           DamageCase{"CutMidIndex", Damage::MidIndex},
                                           DamageCase{"CutInFrameHeader", Damage::MidHeaderOfFrame},
                                           DamageCase{"FrameWithoutMarker", Damage::BadFrameStart}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files that yield no block: the reply is empty and nothing is rebuilt.
TEST_F(Restore, FilesWithoutARecordingGiveNoBlock) {
    const std::string source = record("in.rtp");
    const std::string bytes = readWholeFile(source);
    uint32_t sdpLength = 0;
    std::memcpy(&sdpLength, bytes.data() + 19, 4);

    struct Case {
        const char* name;
        std::string contents;
    };
    std::string hugeSdp = bytes;
    // Close to the 32-bit limit on purpose: adding the 23 header bytes in 32 bits would wrap to 7,
    // which looks like a valid position inside the file.
    const uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(hugeSdp.data() + 19, &huge, 4);
    const std::vector<Case> cases = {
        {"empty", ""},
        {"header cut", bytes.substr(0, 10)},
        {"header and description only", bytes.substr(0, 23 + sdpLength)},
        {"description longer than the file", hugeSdp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.writeFile("bad.rtp", c.contents);
        const auto block = restore("bad.rtp", "bad_out.rtp");
        ASSERT_TRUE(block.has_value());
        EXPECT_FALSE(*block);
        EXPECT_EQ(readWholeFile(dir.file("bad.rtp")), c.contents);
    }
    // A file that does not exist must still produce the callback, with a null block.
    const auto missing = restore("missing.rtp", "missing_out.rtp");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
}

// Video without any key frame: the recorder never opens a file.
TEST_F(Restore, VideoWithoutKeyFrameGivesNoBlock) {
    record("in.rtp");
    std::string bytes = readWholeFile(dir.file("in.rtp"));
    // Turn every IDR into a plain slice and drop the index.
    const auto all = frames(bytes);
    // The rewrite keeps each frame's length, so the offsets gathered beforehand stay valid. Mask
    // 0xE0 preserves the upper three bits and only the type changes: 0x65 becomes 0x61. Later
    // slices of key pictures are changed too.
    for (const auto& frame : all)
        if (frame.channel == 0 && frame.end - frame.offset > 16 &&
            (static_cast<uint8_t>(bytes[frame.offset + 16]) & 0x1F) == 5)
            bytes[frame.offset + 16] = static_cast<char>((bytes[frame.offset + 16] & 0xE0) | 1);
    bytes.resize(all.back().end);
    dir.writeFile("in.rtp", bytes);
    const auto block = restore("in.rtp", "out.rtp");
    ASSERT_TRUE(block.has_value());
    EXPECT_FALSE(*block);
}

// Refusals that protect the input and the file system.
TEST_F(Restore, RefusesItsInputAsDestinationOtherTypesAndPathsOutsideThePrefix) {
    const std::string source = record("in.rtp");
    const std::string bytes = readWholeFile(source);
    // Gives the input a second name, so that comparing path text alone would not recognise it as
    // the destination.
    std::filesystem::create_symlink(source, dir.file("link.rtp"));

    struct Case {
        const char* name;
        int type;
        std::string path;
        std::string destination;
        // Each refusal ends in the same null block, so the logged text is what shows that the
        // intended check refused it.
        const char* log;
    };
    const std::vector<Case> cases = {
        {"same file", RecordingItem::TypeFile, "in.rtp", "in.rtp", "destination is the recording file itself"},
        {"same file another way", RecordingItem::TypeFile, "in.rtp", "sub/../in.rtp",
         "destination is the recording file itself"},
        {"a link to it", RecordingItem::TypeFile, "in.rtp", "link.rtp", "destination is the recording file itself"},
        {"rtsp", RecordingItem::TypeRtsp, "rtsp://127.0.0.1/x", "out.rtp", "unsupported recording type"},
        {"destination outside", RecordingItem::TypeFile, "in.rtp", "../../escaped.rtp",
         "Path doesn't start with recordings prefix"},
        {"source outside", RecordingItem::TypeFile, "../../etc/passwd", "out.rtp",
         "Path doesn't start with recordings prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so a message from an earlier case cannot satisfy this one.
        LogCapture log;
        RecordingItem item;
        item.type = c.type;
        item.path = c.path;
        const auto block = restore(item, c.destination);
        ASSERT_TRUE(block.has_value());
        EXPECT_FALSE(*block);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_EQ(readWholeFile(source), bytes);
    }
    // Both the RTSP case and the outside source named out.rtp as destination, so its absence shows
    // that neither created a file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.rtp")));
}

// An audio-only recording keeps its frames and times.
TEST_F(Restore, AudioOnlyRecording) {
    // The gop value has no effect without pictures; it is passed only to reach the description
    // argument.
    record("audio.rtp", false, 10, kAudioSdp);
    std::string bytes = readWholeFile(dir.file("audio.rtp"));
    ASSERT_FALSE(bytes.empty());
    const auto block = restore("audio.rtp", "audio_out.rtp");
    ASSERT_TRUE(block.has_value());
    ASSERT_TRUE(*block);
    // Two seconds at 21333 microseconds per packet make 94 audio packets, so the bound leaves some
    // room at the ends.
    EXPECT_GT((*block)->audioFrameCount, 80u);
    EXPECT_EQ((*block)->videoFrameCount, 0u);
    EXPECT_EQ((*block)->startTime, kStreamStartUs);
}

// The owner going away ends a running restore once, without a block.
TEST_F(Restore, AbortEndsOnce) {
    record("in.rtp");
    int calls = 0;
    bool gotBlock = false;
    auto analyser = std::make_shared<RecordingAnalyser>();
    RecordingItem item;
    item.path = "in.rtp";
    analyser->Start(item, "out.rtp", [&](const std::shared_ptr<RecordingBlockData>& block) {
        ++calls;
        gotBlock = block != nullptr;
    });
    // No loop pass runs between Start and Abort, so the abort arrives before the loop has had a
    // turn to advance the restore.
    analyser->Abort();
    loop.runPasses(5);
    // Releasing the analyser is a second occasion on which the callback could fire, so the loop
    // runs again before the calls are counted.
    analyser.reset();
    loop.runPasses(5);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(gotBlock);
}
