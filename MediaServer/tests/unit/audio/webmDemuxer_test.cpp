/*
 * Feeds WebM bytes to WebmDemuxer in pieces and compares the packets it hands on with those
 * ffprobe lists for the same file. The suite encodes one short Opus tone with ffmpeg and shares
 * its bytes and packet list between tests; some tests encode further files. Callbacks on the
 * demuxer's reader thread store results in a Collector under its mutex, and the test thread waits
 * on its condition variable. The usual order is to push, wait for the expected records, wait for
 * the drain, then lock and compare. Other tests cover decoding, buffer compaction, stopping and
 * refused input.
 */
#include "decoders/opusDecoder.h"
#include "demuxers/webmDemuxer.h"
#include "testSupport/audioSignal.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>

using namespace audioTest;

namespace {

// Stream, timestamp and size identify a packet for comparison; the payload is not compared, so the
// decoding test covers the content.
struct PacketRecord {
    int stream;
    int64_t pts;
    int size;
    bool operator==(const PacketRecord& o) const { return stream == o.stream && pts == o.pts && size == o.size; }
};

// Lets GoogleTest print readable records when a comparison fails.
std::ostream& operator<<(std::ostream& out, const PacketRecord& p) {
    return out << "{" << p.stream << "," << p.pts << "," << p.size << "}";
}

// What ffprobe lists for the file.
std::vector<PacketRecord> probePackets(const std::string& path) {
    std::vector<PacketRecord> packets;
    std::istringstream lines(
        ffprobe({"-show_entries", "packet=stream_index,pts,size", "-of", "csv=p=0", path}));
    std::string line;
    while (std::getline(lines, line)) {
        PacketRecord p{};
        // A line without three leading numbers, such as one whose pts is N/A, is skipped. The line
        // "0,20,160" becomes stream 0, pts 20, size 160.
        if (sscanf(line.c_str(), "%d,%ld,%d", &p.stream, &p.pts, &p.size) == 3)
            packets.push_back(p);
    }
    return packets;
}

// Pre-skip of the first Opus stream, from the OpusHead that only the
// container header carries (a decoder fed packets alone does not know it).
int opusPreSkip(const std::string& path) {
    std::istringstream lines(ffprobe({"-select_streams", "a:0", "-show_streams", "-show_data", path}));
    std::string line;
    std::vector<int> bytes;
    bool inData = false;
    while (std::getline(lines, line)) {
        if (line.rfind("extradata=", 0) == 0) {
            inData = true;
            continue;
        }
        if (!inData)
            continue;
        auto colon = line.find(": ");
        // The first line without an offset and colon ends the hex dump.
        if (colon == std::string::npos)
            break;
        // Forty characters hold eight groups of four hex digits with their spaces, which keeps the
        // text column of the dump out of the parse.
        std::istringstream groups(line.substr(colon + 2, 40));
        std::string group;
        while (groups >> group && group.size() == 4)
            for (int i = 0; i < 4; i += 2)
                bytes.push_back(std::stoi(group.substr(static_cast<size_t>(i), 2), nullptr, 16));
    }
    // OpusHead stores the pre-skip as a little-endian 16-bit number at offset 10: bytes 0x38 0x01
    // give 312. With fewer than 12 bytes the result is -1.
    return bytes.size() >= 12 ? bytes[10] | (bytes[11] << 8) : -1;
}

// Collects what the reader thread hands on.
struct Collector {
    // Guards the three lists below, which the callbacks fill while a test may be reading them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PacketRecord> records;
    // Holding the shared pointers keeps the packets alive for decoding after the demuxer is gone.
    std::vector<std::shared_ptr<AudioPacket>> packets;
    std::vector<std::string> errors;

    WebmDemuxer::PacketsCallback onPackets() {
        // The lambda captures this, so the Collector must outlive the demuxer. The tests declare
        // it first, which destroys it last.
        return [this](const std::vector<std::shared_ptr<AudioPacket>>& list) {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& p : list) {
                records.push_back({p->packet->stream_index, p->packet->pts, p->packet->size});
                packets.push_back(p);
            }
            changed.notify_all();
        };
    }
    WebmDemuxer::ErrorCallback onError() {
        return [this](const RuntimeError& error) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(error.what());
            changed.notify_all();
        };
    }
    // The limit is a safety net against a hang, not a timing check.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition runs with the mutex held, so it may read the lists but must not lock
        // again. On timeout the result is the condition's last value.
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    }
};

class WebmDemuxerTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one encoded file and must
    // leave these statics unchanged.
    static void SetUpTestSuite() {
        dir = new TempDir("webm_demuxer");
        tone = dir->file("tone.webm");
        ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-c:a",
                            "libopus", "-b:a", "64k", "-f", "webm", tone}));
        toneBytes = readWholeFile(tone);
        tonePackets = probePackets(tone);
        // Two seconds in 20 ms packets make about 100, so a truncated or unparsed listing stops
        // here.
        ASSERT_GT(tonePackets.size(), 90u);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // Pushes all bytes in chunks chosen by the caller and returns a copy of the records. The
    // demuxer is local, so it is destroyed before the caller looks at the collector. nextChunk
    // must not return zero, or the loop would not advance.
    static std::vector<PacketRecord> demux(const std::string& bytes, const std::function<size_t()>& nextChunk,
                                           size_t expectedCount, Collector& collector) {
        WebmDemuxer demuxer(collector.onPackets(), collector.onError());
        for (size_t position = 0; position < bytes.size();) {
            size_t n = std::min(nextChunk(), bytes.size() - position);
            demuxer.PushData(bytes.substr(position, n));
            position += n;
        }
        // The result is not checked here; if packets are missing after the time limit, the
        // returned list is short.
        collector.waitFor([&] { return collector.records.size() >= expectedCount; });
        // Must come before the lock is taken, since the reader's callbacks need the same mutex to
        // finish their work.
        EXPECT_TRUE(demuxer.WaitForDrain(std::chrono::seconds(30)));
        // Declared after the demuxer and so released before its destructor runs, which leaves the
        // mutex free for callbacks during shutdown.
        std::lock_guard<std::mutex> lock(collector.mutex);
        return collector.records;
    }

    static TempDir* dir;
    static std::string tone;
    static std::string toneBytes;
    static std::vector<PacketRecord> tonePackets;
};

TempDir* WebmDemuxerTest::dir = nullptr;
std::string WebmDemuxerTest::tone;
std::string WebmDemuxerTest::toneBytes;
std::vector<PacketRecord> WebmDemuxerTest::tonePackets;

TEST_F(WebmDemuxerTest, ChunksOfAnySizeGiveThePacketsFfprobeLists) {
    // The fixed seed repeats the same chunk sizes from run to run. The random cases share this
    // generator, so reordering them changes their sizes.
    std::mt19937 random(7);
    struct Chunking {
        const char* name;
        std::function<size_t()> next;
    };
    const size_t whole = toneBytes.size();
    std::vector<Chunking> chunkings{
        {"whole file", [&] { return whole; }},
        {"one byte", [] { return size_t{1}; }},
        {"random 1..whole", [&] { return std::uniform_int_distribution<size_t>(1, whole)(random); }},
        {"random 1..64", [&] { return std::uniform_int_distribution<size_t>(1, 64)(random); }},
        {"random 1..5000", [&] { return std::uniform_int_distribution<size_t>(1, 5000)(random); }},
    };
    for (const auto& chunking : chunkings) {
        Collector collector;
        auto records = demux(toneBytes, chunking.next, tonePackets.size(), collector);
        EXPECT_EQ(records, tonePackets) << chunking.name;
        // The streamed text is evaluated only on failure, so front() is not called on an empty
        // list.
        EXPECT_TRUE(collector.errors.empty()) << chunking.name << ": " << collector.errors.front();
    }
}

TEST_F(WebmDemuxerTest, OpusDecodesLikeFfmpeg) {
    Collector collector;
    demux(toneBytes, [] { return size_t{777}; }, tonePackets.size(), collector);
    const std::string reference = dir->file("tone.f32");
    ASSERT_TRUE(ffmpeg({"-i", tone, "-f", "f32le", "-c:a", "pcm_f32le", reference}));
    auto expected = readF32le(readWholeFile(reference), 1);

    OpusDecoder decoder(1, 48000);
    std::vector<std::vector<float>> ours;
    // Packets go in one at a time and in order, because the Opus decoder carries state from one to
    // the next.
    for (const auto& packet : collector.packets)
        appendPlanarFloat(decoder.Decode({packet}), ours);
    ASSERT_EQ(ours.size(), 1u);
    // ffmpeg drops the encoder's pre-skip that the stream header announces;
    // past it, both decodes hold the same samples.
    const int preSkip = opusPreSkip(tone);
    // Stops on -1 as well, which would wrap to a huge offset in the casts below.
    ASSERT_GT(preSkip, 0);
    ASSERT_EQ(ours[0].size(), expected[0].size() + static_cast<size_t>(preSkip));
    float worst = 0;
    // With a pre-skip of 312, reference sample 0 is compared with our sample 312.
    for (size_t i = 0; i < expected[0].size(); ++i)
        worst = std::max(worst, std::fabs(ours[0][i + static_cast<size_t>(preSkip)] - expected[0][i]));
    EXPECT_LT(worst, 1e-4f);
    // ffmpeg's sine source has an amplitude of 1/8. The window starts half a second in and lasts
    // one second, inside the two-second tone.
    EXPECT_NEAR(toneAmplitude(ours[0].data() + 24000, 48000, 440, 48000), 0.125, 0.02);
}

TEST_F(WebmDemuxerTest, CompactsTheBufferWithoutLosingOrRepeatingBytes) {
    const std::string longTone = dir->file("long.webm");
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20", "-c:a", "libopus",
                        "-b:a", "96k", "-f", "webm", longTone}));
    const std::string bytes = readWholeFile(longTone);
    // The file has to exceed twice the threshold, otherwise the buffer might not fill far enough
    // for compaction to matter.
    ASSERT_GT(bytes.size(), 2 * WebmDemuxer::CompactThreshold);
    auto expected = probePackets(longTone);

    Collector collector;
    WebmDemuxer demuxer(collector.onPackets(), collector.onError());
    size_t maxBuffer = 0;
    for (size_t position = 0; position < bytes.size(); position += 8192) {
        demuxer.PushData(bytes.substr(position, 8192));
        // Draining after each push makes the buffer size and read position settled values to
        // check.
        ASSERT_TRUE(demuxer.WaitForDrain(std::chrono::seconds(30)));
        maxBuffer = std::max(maxBuffer, demuxer.GetBufferSize());
        // Everything pushed has been read; a buffer past the threshold was emptied.
        EXPECT_EQ(demuxer.GetReadPosition(), demuxer.GetBufferSize());
        EXPECT_LE(demuxer.GetBufferSize(), WebmDemuxer::CompactThreshold);
    }
    // With the upper bound checked in the loop, this puts the peak within 8192 bytes of the
    // threshold, so the buffer does accumulate instead of being emptied on every push.
    EXPECT_GT(maxBuffer, WebmDemuxer::CompactThreshold - 8192);
    collector.waitFor([&] { return collector.records.size() >= expected.size(); });
    std::lock_guard<std::mutex> lock(collector.mutex);
    EXPECT_EQ(collector.records, expected);
}

TEST_F(WebmDemuxerTest, HandsOnThePacketsOfEveryTrack) {
    const std::string two = dir->file("two.webm");
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-f", "lavfi", "-i",
                        "sine=frequency=1000:sample_rate=48000:duration=1", "-map", "0", "-map", "1", "-c:a",
                        "libopus", "-f", "webm", two}));
    auto expected = probePackets(two);
    Collector collector;
    auto records = demux(readWholeFile(two), [] { return size_t{1000}; }, expected.size(), collector);
    EXPECT_EQ(records, expected);
    // Matching ffprobe alone would also pass if its listing held one track, so both stream indexes
    // are checked separately.
    bool first = false, second = false;
    for (const auto& r : records) {
        first |= r.stream == 0;
        second |= r.stream == 1;
    }
    EXPECT_TRUE(first && second);
}

TEST_F(WebmDemuxerTest, StoppedBeforeAnyInputReportsOneOpenError) {
    Collector collector;
    {
        WebmDemuxer demuxer(collector.onPackets(), collector.onError());
        // Leaving the inner scope destroys the demuxer, and the single error is checked after
        // that.
        ASSERT_TRUE(demuxer.WaitForDrain(std::chrono::seconds(30)));
    }
    ASSERT_EQ(collector.errors.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(collector.errors[0].rfind("WebmDemuxer - open input error: ", 0), 0u) << collector.errors[0];
    EXPECT_TRUE(collector.records.empty());
}

TEST_F(WebmDemuxerTest, StoppedWhileReadingReportsNothing) {
    Collector collector;
    {
        WebmDemuxer demuxer(collector.onPackets(), collector.onError());
        demuxer.PushData(toneBytes.substr(0, toneBytes.size() / 2));
        // Waiting for a first record proves that opening succeeded, so the destructor interrupts
        // reading and not the open step, which would report an error.
        collector.waitFor([&] { return !collector.records.empty(); });
        ASSERT_TRUE(demuxer.WaitForDrain(std::chrono::seconds(30)));
    }
    EXPECT_TRUE(collector.errors.empty());
    EXPECT_FALSE(collector.records.empty());
}

TEST_F(WebmDemuxerTest, BytesThatAreNoContainerKeepFailingToOpen) {
    Collector collector;
    WebmDemuxer demuxer(collector.onPackets(), collector.onError());
    std::mt19937 random(3);
    std::string garbage(20000, '\0');
    for (auto& c : garbage)
        c = static_cast<char>(random());
    demuxer.PushData(garbage);
    // A second error shows that the demuxer tries to open again after a failed attempt. The exact
    // number is left open because it depends on how the input is consumed.
    ASSERT_TRUE(collector.waitFor([&] { return collector.errors.size() >= 2; }));
    ASSERT_TRUE(demuxer.WaitForDrain(std::chrono::seconds(30)));
    // The demuxer is still alive here, so its thread could add an error while the list is read.
    std::lock_guard<std::mutex> lock(collector.mutex);
    for (const auto& error : collector.errors)
        EXPECT_EQ(error.rfind("WebmDemuxer - open input error: ", 0), 0u) << error;
    EXPECT_TRUE(collector.records.empty());
}

TEST_F(WebmDemuxerTest, RefusesInputBeyondItsCap) {
    Collector collector;
    WebmDemuxer demuxer(collector.onPackets(), collector.onError());
    // One byte over the cap in a single push; the refusal reaches the caller as an exception and
    // does not go through the error callback.
    EXPECT_THROW(demuxer.PushData(std::string(WebmDemuxer::MaxUnreadBytes + 1, 'x')), RuntimeError);
}

} // namespace
