/*
 * Drives a Recorder with synthetic RTP streams and checks both the events it sends and the files
 * it leaves on disk. The fixture's tests build a recorder with make(), push packets through feed()
 * and compare what RecorderEvents collected with what readBack() finds in the files. Packet times
 * decide where files begin and end, while the postbuffer runs on the fixture's own clock, which
 * moves only when a test moves it. Blocks that are still open are reported by CloseFiles() or by
 * the recorder's destruction, so a test that needs the last block has to cause one of these first.
 */
#include "recording/recorder.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingFile.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "testSupport/logCapture.h"
#include "testSupport/tempDir.h"
#include "unit/recording/recordingTestStream.h"
#include "serverContext.h"
#include "testSupport/recordingsPrefixGuard.h"
#include "testSupport/rtpCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace rectest;

namespace {

// A flattened copy of one notification. The defaults stay when the metadata is of another kind, so
// an empty block list alone does not tell whether block metadata was there.
struct Event {
    unsigned type;
    std::string message;
    bool stopped = false;
    std::vector<RecordingBlockData> blocks;
    bool hasError = false;
};

// Keeps the notifications in arrival order, so that tests can check their sequence as well as
// their number.
class RecorderEvents : public EventListener {
public:
    std::vector<Event> events;

    void onEvent(const Id&, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override {
        Event event{type, message};
        // The cast gives null for absent metadata and for another type, so error events simply
        // pass this part by.
        if (auto block = std::dynamic_pointer_cast<MetadataRecordingBlock>(metadata)) {
            event.stopped = block->recordingStopped;
            // The block data is copied by value. An event thus keeps the counts of its moment even
            // if the recorder goes on updating the same object; the sparse test relies on this
            // when it expects 1, 2, 3 and 4 in successive events.
            for (const auto& data : block->blocks)
                event.blocks.push_back(*data);
        }
        event.hasError = std::dynamic_pointer_cast<MetadataError>(metadata) != nullptr;
        events.push_back(event);
    }
    std::vector<Event> of(unsigned type) const {
        std::vector<Event> result;
        for (const auto& event : events)
            if (event.type == type)
                result.push_back(event);
        return result;
    }
    // Blocks of the RecordingBlockCreated events of single files.
    std::vector<RecordingBlockData> created() const {
        std::vector<RecordingBlockData> result;
        // Reports with the stopped flag and reports that carry several levels' blocks at once are
        // left out, so this suits recorders whose files rotate one at a time. For the block that
        // the destructor closes, look at events.back() or of().
        for (const auto& event : of(RecordingBlockCreated))
            if (!event.stopped && event.blocks.size() == 1)
                result.push_back(event.blocks[0]);
        return result;
    }
};

std::shared_ptr<RtspSessionInfo> session(const char* sdp = kAvSdp) {
    auto info = std::make_shared<RtspSessionInfo>();
    info->SetSdp(std::make_unique<Sdp>(sdp));
    return info;
}

// With spf 0 a level stores the whole stream, with a positive spf one key frame per that many
// seconds. The durations are in seconds: `first` is the lower bound for the first file, `segment`
// the planned length of those after it.
MipLevel level(const std::string& pathTemplate, int first, int segment, int spf = 0) {
    MipLevel mip;
    mip.recordingFilePath = pathTemplate;
    mip.firstSegmentDuration = first;
    mip.segmentDuration = segment;
    mip.spf = spf;
    return mip;
}

// A recorder below a private recordings prefix, fed from a stream.
class RecorderTest : public ::testing::Test {
protected:
    // This works only because dir is declared before prefix: members are initialised in
    // declaration order, whatever the initialiser list says. Swapping the two declarations would
    // read dir before it exists.
    RecorderTest() : prefix(dir.path()) {}

    // With `triggered` 0 the recorder writes from the first key frame on. With 1 it waits for
    // StartTriggered(), reaches back by `pre` seconds and goes on for `post` seconds after
    // StopTriggered().
    std::shared_ptr<Recorder> make(const std::vector<MipLevel>& levels, int triggered = 0, uint32_t pre = 0,
                                   uint32_t post = 0, const char* sdp = kAvSdp) {
        auto recorder =
            std::make_shared<Recorder>("rec1", levels, triggered, Recorder::kNoStartTime, pre, post, session(sdp));
        recorder->addListener(events);
        // The lambda holds a pointer to the fixture, so a recorder must not outlive its test.
        // Those made here are locals of the test bodies and are destroyed first.
        recorder->SetClock([this] { return now; });
        return recorder;
    }
    // Feeds the packets; `at` runs before the packet whose time offset
    // (from the stream start) first reaches its time.
    void feed(Recorder& recorder, const std::vector<Packet>& packets,
              std::vector<std::pair<uint64_t, std::function<void()>>> at = {}) {
        // One parser serves the whole call: its state carries over between packets, but not into a
        // second feed().
        Parser parser;
        size_t next = 0;
        for (const auto& packet : packets) {
            // The entries must be in rising time order, since only the next one is looked at.
            // Several that are due run before the same packet, and one that lies after the last
            // packet never runs. The subtraction is unsigned, so no packet may be earlier than
            // kStreamStartUs.
            while (next < at.size() && packet.timeUs - kStreamStartUs >= at[next].first)
                at[next++].second();
            recorder.receiveInterleavedMessage(parser.next(packet), nullptr);
        }
    }
    std::string file(const RecordingBlockData& block) const { return dir.path() + "/" + block.recordingFilePath; }

    TempDir dir{"kestrova_recorder"};
    RecordingsPrefixGuard prefix;
    std::shared_ptr<RecorderEvents> events = std::make_shared<RecorderEvents>();
    // In microseconds. It stands still while packets flow, so a postbuffer longer than 0 runs out
    // only after a test has moved it.
    int64_t now = 0;
};

// What a reader gets back from a file. The footer stays null when the file has no index.
struct Contents {
    RecordingFile::FileHeader header;
    std::string sdp;
    std::vector<std::shared_ptr<InterleavedMessage>> messages;
    std::shared_ptr<RecordingFile::FileFooter> footer;
};

// A failed open counts as a test failure but does not end the test. Without a header the result
// has no messages and a null footer, so callers check these before they index into them.
Contents readBack(const std::string& path) {
    Contents contents;
    RecordingFile file;
    EXPECT_TRUE(file.Open(path, RecordingFile::ModeRead, RecordingFile::IoReadAll)) << path;
    if (!file.GetHeader())
        return contents;
    contents.header = *file.GetHeader();
    contents.sdp = file.GetHeaderData();
    contents.footer = file.GetFooter();
    // Zero for both start and end selects the whole file; ReadMessage() then gives the packets in
    // file order and null at the end.
    file.PrepareFileData(0, 0);
    while (auto message = file.ReadMessage())
        contents.messages.push_back(std::make_shared<InterleavedMessage>(*message));
    return contents;
}

} // namespace

TEST_F(RecorderTest, SegmentsRotateAtKeyFramesAndChain) {
    // The 7.2 s give closed files from 0, 2 and 4 s and leave the one from 6 s open. At 10
    // pictures a second a closed file holds 20 pictures, and its key frames at 0, 0.5, 1 and 1.5 s
    // make 4 index entries.
    auto recorder = make({level("cam/%date/%time.rtp", 2, 2)});
    // Key frames every 0.5 s.
    feed(*recorder, makeStream(7.2, 10, 5));
    const auto blocks = events->created();
    ASSERT_EQ(blocks.size(), 3u);
    uint64_t previousStart = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto& block = blocks[i];
        SCOPED_TRACE(block.recordingFilePath);
        EXPECT_EQ(block.startTime, kStreamStartUs + 2000000 * i);
        EXPECT_EQ(block.duration, 2000000u);
        EXPECT_EQ(block.videoFrameCount, 20u);
        // An AAC packet comes about every 21.3 ms, so 2 s hold about 93 of them. The exact number
        // depends on where the file boundary falls between two packets.
        EXPECT_GT(block.audioFrameCount, 90u);
        EXPECT_EQ(block.spf, 0);
        EXPECT_EQ(block.recordingFilePath.rfind("cam/", 0), 0u);
        const auto contents = readBack(file(block));
        EXPECT_EQ(contents.header.fileStartTime, block.startTime);
        // The first header holds 0 because no file came before it. After that each header names
        // the start of its predecessor, so a reader can walk back through the recording.
        EXPECT_EQ(contents.header.previousFileStartTime, previousStart);
        previousStart = block.startTime;
        EXPECT_EQ(contents.sdp, kAvSdp);
        ASSERT_FALSE(contents.messages.empty());
        EXPECT_TRUE(contents.messages.front()->IsKeyFrame());
        ASSERT_TRUE(contents.footer);
        EXPECT_EQ(contents.footer->count, 4u);
        // Index times count from the start of their own file: in the file that begins at 2 s, the
        // key frame at 2.5 s of the stream is stored as 500000.
        EXPECT_EQ(contents.footer->positions[1].time, 500000u);
        // The reported size has to include the header, the SDP and the index as well as the
        // packets, or it would not match the disk.
        EXPECT_EQ(readWholeFile(file(block)).size(), block.bytes);
    }
    // Block start, then created, per file.
    std::vector<unsigned> order;
    for (const auto& event : events->events)
        order.push_back(event.type);
    // Seven events have come by now. The last is the start of the fourth file, which has no
    // created event yet and is left out of the comparison.
    EXPECT_EQ(std::vector<unsigned>(order.begin(), order.begin() + 6),
              (std::vector<unsigned>{RecordingBlockStart, RecordingBlockCreated, RecordingBlockStart,
                                     RecordingBlockCreated, RecordingBlockStart, RecordingBlockCreated}));
    // The open fourth file is reported when the recorder goes.
    recorder.reset();
    const auto last = events->events.back();
    EXPECT_EQ(last.type, RecordingBlockCreated);
    EXPECT_TRUE(last.stopped);
    ASSERT_EQ(last.blocks.size(), 1u);
    EXPECT_EQ(last.blocks[0].startTime, kStreamStartUs + 6000000);
    // The end is the time of the last picture, number 71 counted from 0, at 7.1 s; the 0.1 s that
    // this picture lasts is not added.
    EXPECT_EQ(last.blocks[0].endTime, kStreamStartUs + 7100000);
}

// The length of the first file may fall anywhere between `first` and `segment`, so it can only be
// bounded here. When `segment` is the smaller, as in 3/2, the range shrinks to `first` and the
// file lasts 3 s.
TEST_F(RecorderTest, FirstSegmentLengthIsRandomBetweenItsBounds) {
    struct Case {
        int first, segment;
        uint64_t low, high; // of the first block's duration, seconds
    };
    for (const auto& c : std::vector<Case>{{3, 6, 3, 6}, {3, 2, 3, 3}, {4, 4, 4, 4}}) {
        SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.segment));
        // The recorder of the round before reported its open file when it was destroyed at the end
        // of the loop body; this drops that report as well.
        events->events.clear();
        auto recorder = make({level("r_" + std::to_string(c.first) + "_%time.rtp", c.first, c.segment)});
        // Key frames come every 1 s, and files change only at key frames, so each length is a
        // whole number of seconds. Even with 6 s files, 40 s are enough for the three closed
        // blocks asked for below.
        feed(*recorder, makeStream(40, 10, 10));
        const auto blocks = events->created();
        ASSERT_GE(blocks.size(), 3u);
        EXPECT_GE(blocks[0].duration, c.low * 1000000);
        EXPECT_LE(blocks[0].duration, c.high * 1000000);
        EXPECT_EQ(blocks[0].duration % 1000000, 0u);
        for (size_t i = 1; i < blocks.size(); ++i)
            EXPECT_EQ(blocks[i].duration, static_cast<uint64_t>(c.segment) * 1000000);
    }
}

TEST_F(RecorderTest, AudioOnlyStreamRotatesAtAnyPacket) {
    // Without video there is no key frame to wait for, so a file closes at the first packet that
    // reaches 1 s and overshoots by less than one packet. Of the 3.5 s, three files are closed and
    // a fourth stays open.
    auto recorder = make({level("audio_%time.rtp", 1, 1)}, 0, 0, 0, kAudioSdp);
    feed(*recorder, makeStream(3.5, 10, 5, false, true));
    const auto blocks = events->created();
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto& block : blocks) {
        EXPECT_GE(block.duration, 1000000u);
        EXPECT_LT(block.duration, 1000000u + 21334u); // one AAC packet
        EXPECT_EQ(block.videoFrameCount, 0u);
        // The index lists key frames only, so an audio file is written without one.
        EXPECT_FALSE(readBack(file(block)).footer);
    }
}

TEST_F(RecorderTest, TooLongWithoutKeyFrameIsAnErrorBlock) {
    // The file from 0 s can close only at the key frame at 3 s, three times its planned length,
    // and is reported as an error instead of a created block. The file from 3 s is still open when
    // the events are counted, which is why there is one error and not two.
    auto recorder = make({level("long_%time.rtp", 1, 1)});
    feed(*recorder, makeStream(6, 10, 30)); // key frames 3 s apart
    EXPECT_TRUE(events->created().empty());
    const auto errors = events->of(Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Recorder (rec1) - recording duration is too long, duration: 3, expected duration: 1");
    EXPECT_TRUE(errors[0].hasError);
}

TEST_F(RecorderTest, SparseLevelKeepsOneKeyFramePerInterval) {
    // Both levels get the same packets. Of the key frames at 0, 0.5, 1, 1.5 and 2 s the sparse
    // level keeps the first and the last, since a new one is due only after its interval of 2 s.
    auto recorder = make({level("full_%time.rtp", 100, 100), level("sparse_%spf_%time.rtp", 100, 100, 2)});
    feed(*recorder, makeStream(7.05, 10, 5));
    recorder->CloseFiles(false);
    // CloseFiles() puts the open blocks of all levels into one event, in the order in which the
    // levels were given, so index 1 is the sparse level.
    const auto& closing = events->events.back();
    ASSERT_EQ(closing.blocks.size(), 2u);
    const auto sparse = closing.blocks[1];
    EXPECT_EQ(sparse.spf, 2);
    EXPECT_EQ(sparse.videoFrameCount, 4u); // 0, 2, 4, 6 s
    EXPECT_EQ(sparse.audioFrameCount, 0u);
    const auto contents = readBack(file(sparse));
    // The SDP stored in a sparse file has lost its audio section, in step with its packets, which
    // are all video.
    EXPECT_EQ(contents.sdp.find("m=audio"), std::string::npos);
    EXPECT_NE(contents.sdp.find("m=video"), std::string::npos);
    ASSERT_TRUE(contents.footer);
    ASSERT_EQ(contents.footer->count, 4u);
    for (const auto& message : contents.messages)
        EXPECT_TRUE(message->IsVideo());
    EXPECT_EQ(contents.messages.size(), 8u); // two packets per picture
    // The full level stores key frames too but sends no such event; otherwise there would be more
    // than 4. Each event carries the block as it stood after that frame.
    const auto newFrames = events->of(RecordingBlockNewFrame);
    ASSERT_EQ(newFrames.size(), 4u);
    for (size_t i = 0; i < newFrames.size(); ++i) {
        EXPECT_EQ(newFrames[i].blocks.at(0).videoFrameCount, i + 1);
        EXPECT_EQ(newFrames[i].blocks.at(0).endTime, kStreamStartUs + 2000000 * i);
    }
}

TEST_F(RecorderTest, PacketsBeforeTheFirstKeyFrameAreNotWritten) {
    auto recorder = make({level("late_%time.rtp", 10, 10)});
    auto packets = makeStream(2, 10, 5);
    // Drop the first key picture: the stream starts mid-GOP.
    packets.erase(packets.begin(), packets.begin() + 3);
    feed(*recorder, packets);
    recorder->CloseFiles(false);
    const auto& block = events->events.back().blocks.at(0);
    // The first key frame left is picture 5, at 0.5 s. The block has to start there and not at the
    // earlier packets that were received but skipped.
    EXPECT_EQ(block.startTime, kStreamStartUs + 500000);
    EXPECT_TRUE(readBack(file(block)).messages.front()->IsKeyFrame());
}

TEST_F(RecorderTest, TriggeredRecordingHoldsThePrebufferAndThePostbuffer) {
    auto recorder = make({level("trig_%time.rtp", 100, 100)}, 1, 2, 1);
    EXPECT_EQ(recorder->GetTriggerState(), RecorderWaiting);
    now = 1000;
    // StopTriggered() at 7 s does not close the file: with the clock still at 1000 the recorder
    // stays in the stopping state. At 8 s the clock goes to 1001001, 1 us past the postbuffer of 1
    // s. This happens before the packet of 8 s is handed over, so that packet no longer gets into
    // the file.
    feed(*recorder, makeStream(12, 10, 5),
         {{5200000, [&] { recorder->StartTriggered(); }},
          {7000000, [&] { recorder->StopTriggered(); }},
          {7500000, [&] { EXPECT_EQ(recorder->GetTriggerState(), RecorderStopping); }},
          {8000000, [&] { now += 1000001; }},
          {9000000, [&] { EXPECT_EQ(recorder->GetTriggerState(), RecorderWaiting); }}});
    const auto blocks = events->created();
    ASSERT_EQ(blocks.size(), 1u);
    // The last key frame before the start was at 5 s: the file begins at a
    // key frame at least 2 s before it, and ends at the last picture before
    // the postbuffer ran out.
    EXPECT_EQ(blocks[0].startTime, kStreamStartUs + 3000000);
    EXPECT_EQ(blocks[0].endTime, kStreamStartUs + 7900000);
    const auto contents = readBack(file(blocks[0]));
    EXPECT_TRUE(contents.messages.front()->IsKeyFrame());
    EXPECT_EQ(contents.header.previousFileStartTime, 0u);
    // The return to waiting asked for a key frame at once.
    EXPECT_FALSE(events->of(KeyFrameRequest).empty());
}

// A prebuffer longer than memory allows keeps the newest key frame
// intervals that fit.
TEST_F(RecorderTest, PrebufferIsBoundedInMemory) {
    // A prebuffer of 1000 s alone would reach back to the start of the stream. The limit pushes
    // old intervals out, so the file must not begin before 2 s, yet the newest key frame before
    // the trigger, at 5.5 s, has to be kept.
    auto recorder = make({level("bounded_%time.rtp", 100, 100)}, 1, 1000);
    recorder->SetPrebufferLimit(3000);
    feed(*recorder, makeStream(6, 10, 5), {{5900000, [&] { recorder->StartTriggered(); }}});
    recorder->CloseFiles(false);
    const auto& block = events->events.back().blocks.at(0);
    EXPECT_GE(block.startTime, kStreamStartUs + 2000000);
    EXPECT_LE(block.startTime, kStreamStartUs + 5500000);
    EXPECT_TRUE(readBack(file(block)).messages.front()->IsKeyFrame());
}

// A full disk: the level's file is dropped with a warning, the recorder goes on.
TEST_F(RecorderTest, WriteErrorsAreWarnings) {
    // On Linux /dev/full can be opened, but each write to it fails for lack of space. Under this
    // prefix the level's path "full" leads to that device. The guard is declared before the
    // recorder so that it still holds while the recorder is destroyed.
    RecordingsPrefixGuard devices("/dev");
    auto recorder = make({level("full", 1, 1, 1)});
    feed(*recorder, makeStream(2, 10, 5));
    const auto warnings = events->of(Warning);
    ASSERT_EQ(warnings.size(), 2u); // each due key frame (0 and 1 s) tries again
    for (const auto& warning : warnings)
        EXPECT_EQ(warning.message, "recorder - write file header");
    // A block start is announced only after the header has been written, so a file that fails
    // there never shows up as started.
    EXPECT_TRUE(events->of(RecordingBlockStart).empty());
}

TEST_F(RecorderTest, StartCancelsARunningStop) {
    // The stop at 1 s would take effect after the postbuffer of 5 s, but the start at 1.5 s calls
    // it off. Otherwise the clock's jump of 100 s at 2 s would close the file. The single block
    // start shows that the same file went on.
    auto recorder = make({level("again_%time.rtp", 100, 100)}, 1, 0, 5);
    feed(*recorder, makeStream(3, 10, 5),
         {{500000, [&] { recorder->StartTriggered(); }},
          {1000000, [&] { recorder->StopTriggered(); }},
          {1500000, [&] { recorder->StartTriggered(); }},
          {2000000, [&] { now += 100000000; }}});
    EXPECT_EQ(recorder->GetTriggerState(), RecorderRecording);
    EXPECT_TRUE(events->created().empty());
    EXPECT_EQ(events->of(RecordingBlockStart).size(), 1u);
}

TEST_F(RecorderTest, TriggerCallsThatChangeNothing) {
    // A recorder made without a trigger counts as recording from the start, and neither call moves
    // it. A waiting one has nothing to stop, so it must not pass into the stopping state.
    auto plain = make({level("plain_%time.rtp", 100, 100)});
    plain->StopTriggered();
    EXPECT_EQ(plain->GetTriggerState(), RecorderRecording);
    plain->StartTriggered();
    EXPECT_EQ(plain->GetTriggerState(), RecorderRecording);
    auto triggered = make({level("t_%time.rtp", 100, 100)}, 1);
    triggered->StopTriggered();
    EXPECT_EQ(triggered->GetTriggerState(), RecorderWaiting);
}

TEST_F(RecorderTest, OneKeyFrameRequestPerGapWhileWaiting) {
    // The gaps from 0, 2.5, 5 and 7.5 s are all longer than the prebuffer of 1 s. Many packets
    // arrive in each, but only one request per gap may go out, and the next key frame makes a new
    // one possible.
    auto recorder = make({level("wait_%time.rtp", 100, 100)}, 1, 1);
    feed(*recorder, makeStream(9.9, 10, 25)); // key frames at 0, 2.5, 5, 7.5 s
    EXPECT_EQ(events->of(KeyFrameRequest).size(), 4u);
    EXPECT_TRUE(events->of(RecordingBlockStart).empty());
}

TEST_F(RecorderTest, InvalidBlocksAreReportedWithoutText) {
    // One picture only: a block of zero duration.
    auto zero = make({level("zero_%time.rtp", 0, 0)});
    // Each picture is a key frame and the segment length is 0, so the file opened by the first
    // picture closes at the second. checkMipLevel() refuses such a level, but the recorder itself
    // takes it.
    feed(*zero, makeStream(0.25, 10, 1, true, false));
    // Audio announced but never sent.
    auto missing = make({level("missing_%time.rtp", 1, 1)});
    feed(*missing, makeStream(3, 10, 5, true, false));
    // Both recorders report to the same listener, so the errors of the two streams arrive in one
    // list.
    const auto errors = events->of(Error);
    ASSERT_GE(errors.size(), 2u);
    for (const auto& error : errors)
        EXPECT_EQ(error.message, "");
    EXPECT_TRUE(events->created().empty());
}

TEST_F(RecorderTest, CloseFilesReportsOnceEvenWithoutFiles) {
    auto recorder = make({level("none_%time.rtp", 1, 1)});
    // The first close is reported although no packet came, with an empty block list. The second
    // close and the destructor then add nothing, so the flag stays false as in the first call.
    recorder->CloseFiles(false);
    recorder->CloseFiles(true);
    recorder.reset();
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events[0].type, RecordingBlockCreated);
    EXPECT_FALSE(events->events[0].stopped);
    EXPECT_TRUE(events->events[0].blocks.empty());
}

TEST_F(RecorderTest, FilesThatCannotBeOpenedAreWarnings) {
    // The reason for the refusal is looked up in the log, so the capture has to exist before the
    // packets are fed.
    LogCapture log;
    auto recorder = make({level("../outside_%time.rtp", 1, 1), level("%%/missing/x_%time.rtp", 1, 1)});
    feed(*recorder, makeStream(1, 10, 5));
    const auto warnings = events->of(Warning);
    ASSERT_FALSE(warnings.empty());
    for (const auto& warning : warnings) {
        EXPECT_EQ(warning.message.rfind("recorder - open file error: ", 0), 0u) << warning.message;
        EXPECT_TRUE(warning.hasError);
    }
    EXPECT_TRUE(log.contains("Path doesn't start with recordings prefix"));
    // The prefix check comes before the file is created, so nothing may appear next to the private
    // directory.
    EXPECT_FALSE(readWholeFile(dir.path() + "/../outside_" + std::to_string(kStreamStartUs) + ".rtp").size());
}

TEST_F(RecorderTest, ContinuationSkipsWhatThePreviousRecorderWrote) {
    auto first = make({level("cont_%time.rtp", 100, 100)});
    const auto packets = makeStream(4, 10, 5);
    std::vector<Packet> part;
    for (const auto& packet : packets)
        if (packet.timeUs < kStreamStartUs + 2700000)
            part.push_back(packet);
    feed(*first, part);
    first->CloseFiles(false);
    // Copied, not referenced: the second feed adds events, and when the vector grows its elements
    // move, which would leave a reference dangling.
    const auto firstBlock = events->events.back().blocks.at(0);
    // The new recorder takes over how far the first one got, 2.6 s here. It passes over the
    // repeated key frames from 0 to 2.5 s and opens its file at the next one, at 3 s.
    auto second = std::make_shared<Recorder>(*first, session());
    second->addListener(events);
    // The reconnected source repeats the last second.
    feed(*second, makeStream(4, 10, 5));
    second->CloseFiles(false);
    const auto secondBlock = events->events.back().blocks.at(0);
    EXPECT_GT(secondBlock.startTime, firstBlock.endTime);
    EXPECT_EQ(firstBlock.endTime, kStreamStartUs + 2600000);
    EXPECT_EQ(secondBlock.startTime, kStreamStartUs + 3000000);
    // The takeover covers the position in time but not the chain of files: the new recorder's
    // first header again has no predecessor.
    EXPECT_EQ(readBack(file(secondBlock)).header.previousFileStartTime, 0u);
}

TEST_F(RecorderTest, RecordingInfoOfTheOpenBlock) {
    auto recorder = make({level("info_%time.rtp", 100, 100), level("infos_%time.rtp", 100, 100, 1)});
    // Before the first packet there is no open block, so the result is null; an index beyond the
    // levels, such as 5 below, gives null as well.
    EXPECT_FALSE(recorder->GetRecordingInfo(0));
    feed(*recorder, makeStream(2.05, 10, 5));
    // The last of the 20 pictures is number 19. At 9000 ticks of the 90 kHz clock per picture it
    // lies 171000 ticks, or 1.9 s, after the first timestamp of 90000.
    const auto full = recorder->GetRecordingInfo(0);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->endTime, kStreamStartUs + 1900000);
    // Flushed: what is on disk reads back up to the last frame.
    EXPECT_EQ(readBack(dir.path() + "/" + full->recordingFilePath).messages.back()->GetTimestamp(), 90000u + 19 * 9000);
    const auto sparse = recorder->GetRecordingInfo(1);
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->videoFrameCount, 2u); // 0 and 1 s
    EXPECT_FALSE(recorder->GetRecordingInfo(5));
    // After this call level 0 has no open block left to describe.
    recorder->DropMipLevels(kStreamStartUs + 1);
    EXPECT_FALSE(recorder->GetRecordingInfo(0));
}

// An empty result means accepted, any text means refused. The first duration may be 0 but the
// segment duration may not, and neither they nor spf may be negative.
TEST(MipLevelCheck, OutOfRangeParameters) {
    struct Case {
        MipLevel level;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{level("a.rtp", 0, 1), true},
                                           {level("a.rtp", 30, 60, 10), true},
                                           {level("a.rtp", 0, 0), false},
                                           {level("a.rtp", 0, -5), false},
                                           {level("a.rtp", -1, 5), false},
                                           {level("a.rtp", 1, 5, -1), false},
                                           {level("a.rtp", 1, 2000000000), false},
                                           {level("", 1, 5), false}})
        EXPECT_EQ(checkMipLevel(c.level).empty(), c.ok) << c.level.segmentDuration;
    // Set by hand because level() has no parameter for this field.
    MipLevel early = level("a.rtp", 1, 1);
    early.firstFrameTime = -1;
    EXPECT_FALSE(checkMipLevel(early).empty());
    EXPECT_EQ(checkTriggerBuffers(0, 10), "");
    EXPECT_NE(checkTriggerBuffers(-1, 0), "");
    EXPECT_NE(checkTriggerBuffers(0, -1), "");
    // The recorder takes its buffer lengths as uint32_t, which ends at 4294967295, so a larger
    // value has to be refused before it is narrowed.
    EXPECT_NE(checkTriggerBuffers(5000000000, 0), "");
}

namespace {

// The stream with `prefix` sent as packets of their own, with the key
// frame's timestamp, ahead of each key-frame slice (as GStreamer and ffmpeg
// send the delimiter and the parameter sets).
std::vector<Packet> withKeyPrefix(const std::vector<Packet>& packets, const std::vector<Bytes>& prefix) {
    std::vector<Packet> result;
    for (const auto& packet : packets) {
        const Bytes& frame = packet.frame;
        // Byte 1 is the channel, bytes 4 to 15 are the RTP header and the payload begins at 16.
        // Only packets on channel 0 whose whole payload equals kIdr get the prefix. compare()
        // throws when a frame has fewer than 16 bytes.
        if (frame[1] == 0 && frame.compare(16, std::string::npos, rtptest::kIdr) == 0) {
            for (const auto& unit : prefix) {
                rtptest::Rtp rtp;
                // The RTP timestamp is big-endian at offset 8. Each char passes through uint8_t
                // first because plain char may be signed: a byte of 0x80 would otherwise fill all
                // the higher bits with ones.
                rtp.timestamp = (static_cast<uint32_t>(static_cast<uint8_t>(frame[8])) << 24) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(frame[9])) << 16) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(frame[10])) << 8) |
                                static_cast<uint8_t>(frame[11]);
                rtp.payload = unit;
                result.push_back({rtp.frame(), packet.timeUs});
            }
        }
        result.push_back(packet);
    }
    return result;
}

} // namespace

// A key frame's leading packets go into the file (and the sparse frame)
// that the key frame opens; a run longer than any real prefix is left where
// it came, as before.
TEST_F(RecorderTest, FilesStartWithTheLeadingPacketsOfTheirKeyFrame) {
    const std::vector<Bytes> usual{rtptest::kAud, rtptest::kSps, rtptest::kPps, rtptest::kSei};
    const std::vector<Bytes> overlong(Recorder::kMaxKeyFramePrefix + 1, rtptest::kSei);
    struct Case {
        const char* name;
        std::vector<Bytes> prefix;
        bool triggered;
        size_t leading; // packets ahead of the key frame at each file's start
    };
    for (const auto& c : std::vector<Case>{
             {"usual", usual, false, usual.size()},
             {"prebuffered", usual, true, usual.size()},
             {"overlong", overlong, false, 0},
         }) {
        SCOPED_TRACE(c.name);
        events->events.clear();
        const std::string name = c.name;
        // In the triggered row the start at 3.2 s reaches back from the key frame at 3 s to the
        // one at 1 s, so the prefix has to come out of the prebuffer together with its key frame.
        auto recorder = make({level(name + "/full_%time.rtp", 2, 2), level(name + "/sparse_%time.rtp", 3, 3, 1)},
                             c.triggered ? 1 : 0, 2, 1);
        std::vector<std::pair<uint64_t, std::function<void()>>> at;
        if (c.triggered)
            at.emplace_back(3200000, [&] { recorder->StartTriggered(); });
        feed(*recorder, withKeyPrefix(makeStream(7.2, 10, 5), c.prefix), at);
        // Destruction closes the open files of both levels and reports them in one event.
        // created() would skip that event, so the blocks are gathered from all created events
        // below.
        recorder.reset();

        std::vector<RecordingBlockData> blocks;
        for (const auto& event : events->of(RecordingBlockCreated))
            blocks.insert(blocks.end(), event.blocks.begin(), event.blocks.end());
        ASSERT_GE(blocks.size(), 4u);
        for (const auto& block : blocks) {
            SCOPED_TRACE(block.recordingFilePath);
            const auto contents = readBack(file(block));
            const auto& messages = contents.messages;
            // Makes sure that messages[c.leading] exists before it is used.
            ASSERT_GT(messages.size(), c.leading);
            for (size_t i = 0; i < c.leading; ++i) {
                // The low five bits of a NAL unit's first byte are its type, so this checks the
                // order of the prefix as well as its presence.
                EXPECT_EQ(nalType(*messages[i]), usual.size() == c.leading ? usual[i][0] & 0x1F : 6) << i;
                EXPECT_EQ(messages[i]->GetTimestamp(), messages[c.leading]->GetTimestamp());
            }
            EXPECT_TRUE(messages[c.leading]->IsKeyFrame());
            // The index still points at the key-frame slice.
            ASSERT_TRUE(contents.footer);
            // Packets follow the header and the SDP without gaps, so adding the sizes of the
            // leading packets gives the place of the slice. If the index named the first prefix
            // packet instead, the offset would be smaller by their sum.
            uint64_t keyOffset = RecordingFile::HeaderSize(contents.header.version) + contents.header.headerDataLength;
            for (size_t i = 0; i < c.leading; ++i)
                keyOffset += messages[i]->GetSize();
            EXPECT_EQ(contents.footer->positions[0].fileOffset, keyOffset);
            // Every file ends with a whole picture (the overlong run stays at
            // the end of the file before).
            const auto lastVideo = std::find_if(messages.rbegin(), messages.rend(), [](const auto& message) {
                return message->GetMediaType() == MediaTypeVideo;
            });
            ASSERT_NE(lastVideo, messages.rend());
            // RTP sets the marker on the last packet of a picture. If the next key frame's
            // parameter sets had gone into this file before it closed, its last video packet would
            // have no marker. The search runs backwards because audio may follow the last picture.
            if (c.leading != 0) {
                EXPECT_TRUE((*lastVideo)->GetMarker()) << "ends with a part of the next access unit";
            }
            EXPECT_EQ(readWholeFile(file(block)).size(), block.bytes);
        }
    }
}
