/*
 * Checks the recording file format down to single bytes, the reading of whole, partial and damaged
 * files, and the building and checking of paths. writeFile() makes a file from synthetic packets;
 * tests then decode its raw bytes with le() or read it through readAll() and compare the result
 * with packetFramesOf(). A file consists of header, SDP and packets and, if it has key frames, an
 * index that closes with the entry count and the file's length. BuildPath() takes the recordings
 * prefix from shared configuration, so the path tests set it with a guard first.
 */
#include "recording/directories.h"
#include "recording/recordingFile.h"
#include "rtp/interleavedMessage.h"
#include "testSupport/logCapture.h"
#include "testSupport/tempDir.h"
#include "unit/recording/recordingTestStream.h"
#include "serverContext.h"
#include "utils/timeUtils.h"
#include "testSupport/recordingsPrefixGuard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace rectest;

namespace {

// Decodes a little-endian number by starting at its highest byte, the last one. The bytes 0B 00
// give 11. at() throws when the field would reach past the end, so a short file fails the test
// instead of reading stray memory.
uint64_t le(const std::string& bytes, size_t offset, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes.at(offset + static_cast<size_t>(i)));
    return value;
}

// The inverse of le(), used to forge fields: 0xFFFFFFF0 in 4 bytes becomes F0 FF FF FF.
std::string leBytes(uint64_t value, int size) {
    std::string out;
    for (int i = 0; i < size; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// Writes a file of the stream; key frames indexed with their picture time.
struct Written {
    std::string path;
    std::vector<Packet> packets;
    // Microseconds from the first packet, as the index has to hold them.
    std::vector<uint64_t> keyTimes;
};

// The local RecordingFile is destroyed on return, and that completes the file with its index, so
// callers find it finished. The file name is fixed: a second call with the same directory replaces
// the first file.
Written writeFile(const TempDir& dir, const std::vector<Packet>& packets, int ioMode = RecordingFile::IoBufferedWrite,
                  const std::string& sdp = kAvSdp) {
    Written written{dir.file("segment.rtp"), packets, {}};
    RecordingFile file;
    EXPECT_TRUE(file.Open(written.path, RecordingFile::ModeWrite, ioMode));
    RecordingFile::FileHeader header;
    header.previousFileStartTime = 11;
    header.fileStartTime = packets.empty() ? 0 : packets.front().timeUs;
    // A reader finds the first packet by this length, so it has to agree with the SDP written
    // right after the header.
    header.headerDataLength = static_cast<uint32_t>(sdp.size());
    EXPECT_TRUE(file.WriteHeader(header));
    // The SDP goes through the same call as the packets, but with the key flag false, so that it
    // gets no index entry.
    EXPECT_TRUE(file.WriteMessage(sdp, 0, false));
    Parser parser;
    for (const auto& packet : packets) {
        auto container = parser.next(packet);
        const bool key = container.message->IsKeyFrame();
        const uint64_t time = packet.timeUs - packets.front().timeUs;
        if (key)
            written.keyTimes.push_back(time);
        EXPECT_TRUE(file.WriteMessage(packet.frame, time, key));
    }
    return written;
}

// A file that does not open gives an empty list, just like one without packets. The range is in
// microseconds from the start of the file, and 0 as the end means no limit.
std::vector<std::string> readAll(const std::string& path, int ioMode, uint64_t start = 0, uint64_t end = 0,
                                 bool* prepared = nullptr) {
    std::vector<std::string> frames;
    RecordingFile file;
    if (!file.Open(path, RecordingFile::ModeRead, ioMode))
        return frames;
    const bool ok = file.PrepareFileData(start, end);
    if (prepared)
        *prepared = ok;
    while (auto message = file.ReadMessage())
        frames.emplace_back(reinterpret_cast<const char*>(message->GetData()), message->GetSize());
    return frames;
}

// The range is half open: 5 and 15 give the packets 5 to 14. A `to` beyond the end is cut to the
// number of packets.
std::vector<std::string> packetFramesOf(const std::vector<Packet>& packets, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<std::string> frames;
    for (size_t i = from; i < packets.size() && i < to; ++i)
        frames.push_back(packets[i].frame);
    return frames;
}

} // namespace

TEST(RecordingFile, LayoutOfAWrittenFile) {
    TempDir dir("kestrova_rec");
    const auto written = writeFile(dir, makeStream(2, 10, 5));
    const std::string bytes = readWholeFile(written.path);
    const std::string sdp = kAvSdp;
    // The fields in order are the version in byte 0, the previous start in 1 to 8, the own start
    // in 9 to 16, the video and audio channels in 17 and 18, and the SDP length in 19 to 22. The
    // SDP therefore begins at 23.
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(le(bytes, 1, 8), 11u);
    EXPECT_EQ(le(bytes, 9, 8), written.packets.front().timeUs);
    EXPECT_EQ(bytes[17], 0);
    EXPECT_EQ(bytes[18], 2);
    EXPECT_EQ(le(bytes, 19, 4), sdp.size());
    EXPECT_EQ(bytes.substr(23, sdp.size()), sdp);
    // Footer: n entries, n, the file's own length.
    EXPECT_EQ(le(bytes, bytes.size() - 8, 8), bytes.size());
    const uint64_t count = le(bytes, bytes.size() - 12, 4);
    ASSERT_EQ(count, written.keyTimes.size());
    ASSERT_EQ(count, 4u);
    // Seen from the end there are 8 bytes of file length, 4 bytes of count and 16 bytes per entry.
    // With 4 entries the index begins 76 bytes before the end.
    const size_t index = bytes.size() - 12 - 16 * count;
    size_t dataSize = 0;
    for (const auto& packet : written.packets)
        dataSize += packet.frame.size();
    EXPECT_EQ(index, 23 + sdp.size() + dataSize);
    for (uint64_t i = 0; i < count; ++i) {
        // An entry is the packet's offset from the start of the file, followed by its time, 8
        // bytes each.
        const uint64_t offset = le(bytes, index + 16 * i, 8);
        EXPECT_EQ(bytes.at(offset), '$');
        // The slice's NAL header lies behind 4 bytes of interleaved framing and 12 bytes of RTP
        // header; type 5 in its low five bits is an IDR slice.
        EXPECT_EQ(static_cast<uint8_t>(bytes.at(offset + 4 + 12)) & 0x1F, 5) << "an IDR slice";
        EXPECT_EQ(le(bytes, index + 16 * i + 8, 8), written.keyTimes[i]);
    }
}

TEST(RecordingFile, ReadsBackWhatWasWrittenInEveryMode) {
    TempDir dir("kestrova_rec");
    // The write mode must not show in the result, so each of the two is read back in both read
    // modes. The second round overwrites the file of the first.
    for (int writeMode : {RecordingFile::IoDirectWrite, RecordingFile::IoBufferedWrite}) {
        const auto written = writeFile(dir, makeStream(3, 25, 25), writeMode);
        for (int readMode : {RecordingFile::IoReadAll, RecordingFile::IoStreamRead}) {
            SCOPED_TRACE(std::to_string(writeMode) + "/" + std::to_string(readMode));
            RecordingFile file;
            ASSERT_TRUE(file.Open(written.path, RecordingFile::ModeRead, readMode));
            EXPECT_EQ(file.GetHeaderData(), kAvSdp);
            EXPECT_EQ(file.GetHeader()->fileStartTime, written.packets.front().timeUs);
            ASSERT_TRUE(file.GetFooter());
            EXPECT_EQ(file.GetFooter()->count, 3u);
            EXPECT_EQ(readAll(written.path, readMode), packetFramesOf(written.packets));
        }
    }
}

// Many frames through the two halves of the streaming buffer.
TEST(RecordingFile, StreamingReadAcrossManyChunks) {
    TempDir dir("kestrova_rec");
    std::vector<Packet> packets;
    // The payload grows by 13 bytes per frame, from about 4000 to about 13100, so chunk boundaries
    // fall at ever different places inside the frames. All frames together make about 6 MB.
    for (int i = 0; i < 700; ++i) {
        rtptest::Rtp rtp;
        rtp.marker = true;
        rtp.sequence = static_cast<uint16_t>(i);
        // 3600 ticks of the 90 kHz clock are 40 ms, in step with the 40000 us added to the packet
        // time.
        rtp.timestamp = 90000u + static_cast<uint32_t>(i) * 3600u;
        rtp.payload =
            (i % 50 == 0 ? rtptest::kIdr : rtptest::kSlice) + std::string(static_cast<size_t>(4000 + i * 13), 'p');
        packets.push_back({rtp.frame(), 1000000u + static_cast<uint64_t>(i) * 40000u});
    }
    const auto written = writeFile(dir, packets);
    // A check on the test itself: a smaller file might never make the two halves of the buffer
    // take turns.
    EXPECT_GT(readWholeFile(written.path).size(), 3u * RecordingFile::kChunkSize);
    EXPECT_EQ(readAll(written.path, RecordingFile::IoStreamRead), packetFramesOf(packets));
    EXPECT_EQ(readAll(written.path, RecordingFile::IoReadAll), packetFramesOf(packets));
}

// Key frames every 5 pictures at 10 fps: index times 0, 0.5 s, 1 s, 1.5 s.
TEST(RecordingFile, ReadRangeFromTheIndex) {
    TempDir dir("kestrova_rec");
    const auto written = writeFile(dir, makeStream(2, 10, 5, true, false, 1));
    ASSERT_EQ(written.keyTimes, (std::vector<uint64_t>{0, 500000, 1000000, 1500000}));
    struct Case {
        uint64_t start, end;
        size_t from, to; // packets (one per picture)
    };
    // The start moves back to a key frame so that decoding can begin there. The end goes one key
    // frame further than the next: for 600000 the next is at 1 s and the one after it at 1.5 s, so
    // reading stops before picture 15. For 1200000 the next, at 1.5 s, is already the last, so
    // everything to the end is read.
    for (const auto& c : std::vector<Case>{{0, 0, 0, 20},
                                           {500000, 0, 5, 20},  // at a key frame
                                           {700000, 0, 5, 20},  // after it: the key frame before
                                           {1, 0, 0, 20},       // before the first key frame
                                           {1700000, 0, 0, 20}, // beyond the last: everything
                                           {0, 600000, 0, 15},  // one key frame after the next
                                           {0, 1200000, 0, 20}, // next is the last entry: to the end
                                           {0, 5000000, 0, 20}, // beyond the last key frame
                                           {500000, 600000, 5, 15}}) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        for (int mode : {RecordingFile::IoReadAll, RecordingFile::IoStreamRead})
            EXPECT_EQ(readAll(written.path, mode, c.start, c.end), packetFramesOf(written.packets, c.from, c.to));
    }
    RecordingFile file;
    ASSERT_TRUE(file.Open(written.path, RecordingFile::ModeRead, RecordingFile::IoReadAll));
    ASSERT_TRUE(file.PrepareFileData(700000, 0));
    // A read asked to start at 0.7 s really begins at 0.5 s; this tells the caller which time the
    // first packet has.
    EXPECT_EQ(file.GetFirstKeyFrameTime(), 500000u);
}

TEST(RecordingFile, VersionOneHeader) {
    TempDir dir("kestrova_rec");
    const std::string sdp = kAvSdp;
    const auto packets = makeStream(0.5, 10, 5);
    // Built by hand because the writer produces version 4. This older header has just version,
    // previous start and SDP length, 13 bytes in all, and no index follows the packets.
    std::string bytes = std::string(1, '\1') + leBytes(7, 8) + leBytes(sdp.size(), 4) + sdp;
    for (const auto& packet : packets)
        bytes += packet.frame;
    const std::string path = dir.writeFile("v1.rtp", bytes);
    RecordingFile file;
    ASSERT_TRUE(file.Open(path, RecordingFile::ModeRead, RecordingFile::IoReadAll));
    const auto header = file.GetHeader();
    EXPECT_EQ(header->previousFileStartTime, 7u);
    // Version 1 stores neither a start time nor channels, so the reader reports 0 for the time and
    // the channels 0 and 2.
    EXPECT_EQ(header->fileStartTime, 0u);
    EXPECT_EQ(header->videoChannel, 0);
    EXPECT_EQ(header->audioChannel, 2);
    EXPECT_EQ(file.GetHeaderData(), sdp);
    EXPECT_EQ(readAll(path, RecordingFile::IoReadAll), packetFramesOf(packets));
}

TEST(RecordingFile, WithoutKeyFramesThereIsNoIndex) {
    TempDir dir("kestrova_rec");
    const auto written = writeFile(dir, makeStream(1, 10, 5, false, true));
    const std::string bytes = readWholeFile(written.path);
    size_t dataSize = 0;
    for (const auto& packet : written.packets)
        dataSize += packet.frame.size();
    // Not even an empty count and length are added when there is no key frame: the file ends with
    // its last packet.
    EXPECT_EQ(bytes.size(), 23 + std::strlen(kAvSdp) + dataSize);
    EXPECT_EQ(readAll(written.path, RecordingFile::IoStreamRead), packetFramesOf(written.packets));
}

TEST(RecordingFile, BufferedDataReachesTheDiskAtFlush) {
    TempDir dir("kestrova_rec");
    const std::string path = dir.file("buffered.rtp");
    RecordingFile file;
    ASSERT_TRUE(file.Open(path, RecordingFile::ModeWrite, RecordingFile::IoBufferedWrite));
    ASSERT_TRUE(file.WriteHeader({}));
    // The header is accepted but still sits in the write buffer, so a second reader of the file
    // sees nothing yet.
    EXPECT_EQ(readWholeFile(path).size(), 0u);
    file.Flush();
    // 23 bytes are the bare header: 1 + 8 + 8 + 1 + 1 + 4.
    EXPECT_EQ(readWholeFile(path).size(), 23u);
    // A message as large as the buffer limit goes to disk without a call to Flush().
    ASSERT_TRUE(file.WriteMessage(std::string(RecordingFile::kWriteBufferLimit, 'x'), 0, false));
    EXPECT_EQ(readWholeFile(path).size(), 23u + RecordingFile::kWriteBufferLimit);
}

// A write that fails (disk full) never leaves an index behind it.
TEST(RecordingFile, FailedWriteLeavesNoIndexEntry) {
    RecordingFile file;
    // Direct mode makes the error visible at once, because the data goes to the device within the
    // call; in buffered mode it could stay unnoticed until a flush.
    ASSERT_TRUE(file.Open("/dev/full", RecordingFile::ModeWrite, RecordingFile::IoDirectWrite));
    const auto packets = makeStream(0.2, 10, 1, true, false, 1);
    EXPECT_FALSE(file.WriteMessage(packets.front().frame, 0, true));
    // The index object exists, but the key frame must not be in it, since an entry would point at
    // data that was never stored.
    ASSERT_TRUE(file.GetFooter());
    EXPECT_EQ(file.GetFooter()->count, 0u);
    EXPECT_TRUE(file.GetFooter()->positions.empty());
}

// Files damaged in every field that the reader takes from them: an error
// for that file (or a read without the index), never a crash or a huge
// allocation.
TEST(RecordingFile, DamagedFiles) {
    TempDir dir("kestrova_rec");
    const auto written = writeFile(dir, makeStream(1, 10, 5));
    const std::string good = readWholeFile(written.path);
    const size_t sdpSize = std::strlen(kAvSdp);
    const size_t dataStart = 23 + sdpSize;
    // One second has key frames at 0 and 0.5 s, so there are two entries of 16 bytes before the 12
    // bytes of count and length.
    const size_t footerStart = good.size() - 12 - 16 * 2;
    const auto all = packetFramesOf(written.packets);
    struct Case {
        const char* name;
        std::string bytes;
        bool opens;
        size_t frames; // frames read (SIZE_MAX: all)
        const char* log;
    };
    // Overwrites bytes in place, so the file keeps its length and only the chosen field is wrong.
    auto patched = [&](size_t offset, const std::string& value) {
        std::string bytes = good;
        bytes.replace(offset, value.size(), value);
        return bytes;
    };
    // A wrong SDP length decides whether the file opens at all: one past the end is refused, one
    // that reaches exactly to the end leaves no packets. A bad index costs only the index. An
    // entry count of 4294967295 would mean about 69 GB of entries, the offset at size - 20 lies
    // inside the 44 byte footer, and offset 3 lies inside the header.
    const std::vector<Case> cases = {
        {"empty", "", false, 0, "read file header error"},
        {"shortHeader", good.substr(0, 10), false, 0, "read file header error"},
        {"sdpLengthPastEnd", patched(19, leBytes(0xFFFFFFF0u, 4)), false, 0, "runs past the end"},
        {"sdpLengthToEnd", patched(19, leBytes(good.size() - 23, 4)), true, 0, ""},
        {"hugeIndexCount", patched(good.size() - 12, leBytes(0xFFFFFFFFu, 4)), true, SIZE_MAX,
         "index is not available"},
        {"wrongLength", patched(good.size() - 8, leBytes(good.size() + 1, 8)), true, SIZE_MAX,
         "index is not available"},
        {"offsetPastData", patched(footerStart, leBytes(good.size() - 20, 8)), true, SIZE_MAX,
         "index is not available"},
        {"offsetBeforeData", patched(footerStart, leBytes(3, 8)), true, SIZE_MAX, "index is not available"},
        {"offsetsOutOfOrder", patched(footerStart + 16, leBytes(dataStart, 8)), true, SIZE_MAX,
         "index is not available"},
        {"truncatedInsideAFrame", good.substr(0, dataStart + all[0].size() + all[1].size() + 5), true, 2, ""},
        {"notAFrame", patched(dataStart + all[0].size(), "#"), true, 1, "invalid rtp file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.writeFile(std::string(c.name) + ".rtp", c.bytes);
        for (int mode : {RecordingFile::IoReadAll, RecordingFile::IoStreamRead}) {
            LogCapture log;
            RecordingFile file;
            ASSERT_EQ(file.Open(path, RecordingFile::ModeRead, mode), c.opens);
            if (!c.opens) {
                // Calls on a file that did not open have to fail quietly, with false and null.
                EXPECT_FALSE(file.PrepareFileData(0, 0));
                EXPECT_FALSE(file.ReadMessage());
            } else {
                // The start of 600000 lies beyond the last index time of 500000, which selects
                // everything. notAFrame, whose index is intact, is therefore read from its first
                // packet too and gives 1 frame before the damaged one.
                EXPECT_EQ(readAll(path, mode, 600000, 0).size(), c.frames == SIZE_MAX ? all.size() : c.frames);
            }
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
    // The files from the loop are still in the directory; this checks that the message names the
    // file concerned.
    LogCapture log;
    readAll(dir.file("notAFrame.rtp"), RecordingFile::IoReadAll);
    EXPECT_TRUE(log.contains("RecordingFile - invalid rtp file: " + dir.file("notAFrame.rtp")));
    EXPECT_FALSE(log.contains("invalid rtp file: " + dir.file("truncatedInsideAFrame.rtp")));
}

TEST(RecordingPath, TemplatesExpand) {
    const uint64_t t = 1700000000000000ull; // 2023-11-14 22:13:20 UTC
    struct Case {
        const char* prefix;
        const char* pathTemplate;
        uint32_t spf;
        std::string path, folder, relativePath, fileName;
    };
    // %time expands to the full microsecond value, while %date is the UTC day taken from the same
    // value.
    const std::string ts = std::to_string(t);
    for (const auto& c : std::vector<Case>{
             {"/", "rec/%date/%time.rtp", 0, "/rec/2023-11-14/" + ts + ".rtp", "/rec/2023-11-14/",
              "rec/2023-11-14/" + ts + ".rtp", ts + ".rtp"},
             {"", "rec/%date/%time.rtp", 0, "/rec/2023-11-14/" + ts + ".rtp", "/rec/2023-11-14/",
              "rec/2023-11-14/" + ts + ".rtp", ts + ".rtp"},
             {"", "a///b.rtp", 0, "/a//b.rtp", "/a//", "a///b.rtp", "b.rtp"},
             {"/", "/rec/x.rtp", 0, "//rec/x.rtp", "//rec/", "/rec/x.rtp", "x.rtp"},
             {"/data", "x/%%/y/z_%spf.rtp", 0, "/data/x/y/z_0.rtp", "/data/x/%%/y/", "x/y/z_0.rtp", "z_0.rtp"},
             {"/data/", "cam/%spf/%spf%time", 10, "/data/cam/10/10" + ts, "/data/cam/10/", "cam/10/10" + ts, "10" + ts},
         }) {
        SCOPED_TRACE(c.pathTemplate);
        // Lives for one row only, so each row is built under its own prefix. An empty prefix gives
        // the same paths as "/".
        RecordingsPrefixGuard prefix(c.prefix);
        const auto built = RecordingFile::BuildPath(c.pathTemplate, t, c.spf);
        // Repeated slashes are not fully folded: a///b.rtp becomes /a//b.rtp here and stays
        // unchanged in relativePath. Comparing paths needs NormalizePath().
        EXPECT_EQ(built.path, c.path);
        // The folder keeps the %% marker, which path and relativePath lose, because
        // makeDirectories() needs it to know where it may begin to create folders.
        EXPECT_EQ(built.folder, c.folder);
        EXPECT_EQ(built.relativePath, c.relativePath);
        EXPECT_EQ(built.fileName, c.fileName);
    }
}

TEST(RecordingPath, ZeroTimeIsNow) {
    RecordingsPrefixGuard prefix("/");
    // The current time cannot be known exactly, so it is enclosed between two readings taken
    // before and after the call.
    const auto before = static_cast<uint64_t>(currentTimeUs());
    const auto built = RecordingFile::BuildPath("%date/%time", 0, 0);
    const auto after = static_cast<uint64_t>(currentTimeUs());
    const uint64_t time = std::stoull(built.fileName);
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    // The expected date comes from the time in the file name and not from `before`, so the test
    // also holds when midnight falls between the two.
    EXPECT_EQ(built.folder, "/" + formatTime(static_cast<time_t>(time / 1000000), "%Y-%m-%d", true) + "/");
}

TEST(RecordingPath, PrefixCheck) {
    struct Case {
        const char* prefix;
        const char* path;
        const char* refusedAs; // normalised path in the error, nullptr: accepted
    };
    for (const auto& c : std::vector<Case>{
             {"/data/rec", "/data/rec/x.rtp", nullptr},
             {"/data/rec", "/data/rec", nullptr},
             {"/data/rec", "/data/recent/x.rtp", "/data/recent/x.rtp"},
             {"/data/rec", "/data/rec/../etc/passwd", "/data/etc/passwd"},
             {"/data/rec", "/data/rec/a/../../rec/x.rtp", nullptr},
             {"/data/rec", "/data/rec/../../../../x", "/x"},
             {"/data/rec", "//data//rec/./a//b.rtp", nullptr},
             {"/data/rec", "data/rec/x.rtp", nullptr}, // relative to /
             {"/data/rec/", "/data/rec/x", nullptr},
             {"/data/rec/", "/data/recx", "/data/recx"},
             {"/", "/anything/../at/all", nullptr},
             {"", "/../../etc", nullptr},
         }) {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.path);
        // The path is normalised before it is compared, and the prefix has to end at a folder
        // boundary: /data/recent begins with the letters of /data/rec but is refused. Any .. at
        // the root stays there, which is why four of them from /data/rec end at /x.
        const std::string error = RecordingFile::CheckRecordingsPrefix(c.path, c.prefix);
        if (c.refusedAs)
            EXPECT_EQ(error, std::string("Path doesn't start with recordings prefix, path: ") + c.refusedAs);
        else
            EXPECT_EQ(error, "");
    }
    // The route check: a template built and checked against the configured prefix.
    RecordingsPrefixGuard prefix("/data/rec");
    EXPECT_NE(RecordingFile::CheckRecordingsPrefix(RecordingFile::BuildPath("../../etc/%time", 0, 0).path), "");
    // The marker must not count as a folder. Without it the path is /data/rec/a/../../x, which
    // leads to /data/x; if %% counted, one .. would be used up by it and the path would seem to
    // stay inside.
    EXPECT_NE(RecordingFile::CheckRecordingsPrefix(RecordingFile::BuildPath("a/%%/../../x", 0, 0).path), "");
    EXPECT_EQ(RecordingFile::CheckRecordingsPrefix(RecordingFile::BuildPath("cam/%date/%time.rtp", 0, 0).path), "");
}

TEST(RecordingPath, Normalize) {
    // Empty parts, single dots and a trailing slash disappear, and an empty path gives the root.
    EXPECT_EQ(RecordingFile::NormalizePath("/", ""), "/");
    EXPECT_EQ(RecordingFile::NormalizePath("/", "a/./b//c/"), "/a/b/c");
    EXPECT_EQ(RecordingFile::NormalizePath("/", "/a/../.."), "/");
    EXPECT_EQ(RecordingFile::NormalizePath("/", "/a/b/../c"), "/a/c");
    // Normalising works on the text alone: the path need not exist, and its length is not limited
    // to what the file system accepts.
    EXPECT_EQ(RecordingFile::NormalizePath("/", std::string(5000, 'a')), "/" + std::string(5000, 'a'));
}

// Folders after the marker only, with mode 0755.
TEST(RecordingPath, MakeDirectoriesFromTheMarker) {
    TempDir dir("kestrova_rec");
    const std::string base = dir.path() + "/data";
    // With the marker right after base, base itself has to exist already. It does not, so this
    // call creates nothing, not even the folders behind the marker. A missing mount point would
    // thus not be replaced by a plain folder.
    makeDirectories(base + "/%%/cam1/2024-01-01/", 0777);
    EXPECT_FALSE(isDirectory(base));
    // Without a marker the whole path may be created.
    makeDirectories(base + "/", 0777);
    ASSERT_TRUE(isDirectory(base));
    // Now that base exists, the same path works, and the two folders behind the marker appear
    // directly below it.
    makeDirectories(base + "/%%/cam1/2024-01-01/", 0755);
    EXPECT_TRUE(isDirectory(base + "/cam1/2024-01-01"));
    EXPECT_FALSE(isDirectory(base + "/cam1/2024-01-01/%%"));
    // The marker is only a sign in the template and must not end up as a folder name.
    EXPECT_FALSE(isDirectory(base + "/%%"));
    EXPECT_FALSE(isDirectory(dir.file("data/cam1/2024-01-01/x.rtp")));
}
