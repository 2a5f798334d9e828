// FFmpeg's own messages in the server's log: at the server's levels, whole
// lines (FFmpeg may write one in pieces, from many threads at once), and an
// encoder closed with frames queued leaves no warning.
#include "encoders/aacEncoder.h"
#include "testSupport/audioSignal.h"
#include "testSupport/logCapture.h"
#include "utils/ffmpegLog.h"
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

namespace {

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

class FfmpegLogTest : public testing::Test {
protected:
    void SetUp() override { FfmpegLog::install(); }
    void TearDown() override { av_log_set_callback(av_log_default_callback); }
};

TEST_F(FfmpegLogTest, MessagesGoToTheServersLogAtItsLevels) {
    struct Case {
        int avLevel;
        const char* tag; // nullptr: not logged at debug level
    };
    const Case cases[] = {
        {AV_LOG_PANIC, "[ ERROR ] "},   {AV_LOG_FATAL, "[ ERROR ] "}, {AV_LOG_ERROR, "[ ERROR ] "},
        {AV_LOG_WARNING, "[ WARN  ] "}, {AV_LOG_INFO, "[ DEBUG ] "},  {AV_LOG_VERBOSE, nullptr},
        {AV_LOG_DEBUG, nullptr},        {AV_LOG_TRACE, nullptr},
    };
    LogCapture log;
    for (const Case& c : cases)
        av_log(nullptr, c.avLevel, "level %d\n", c.avLevel);
    const std::string text = log.text();
    for (const Case& c : cases) {
        const std::string line = "FFmpeg: level " + std::to_string(c.avLevel);
        if (c.tag)
            EXPECT_EQ(count(text, std::string(c.tag) + line + "\n"), 1u) << c.avLevel << "\n" << text;
        else
            EXPECT_EQ(text.find(line), std::string::npos) << c.avLevel << "\n" << text;
    }
}

// Pieces of lines from several threads at once: each line whole, once.
TEST_F(FfmpegLogTest, LinesWrittenInPiecesStayWholeOnEveryThread) {
    LogCapture log;
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                av_log(nullptr, AV_LOG_WARNING, "thread %d ", t);
                av_log(nullptr, AV_LOG_WARNING, "line %d", i);
                av_log(nullptr, AV_LOG_WARNING, " end\n");
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const std::string text = log.text();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; i += 37)
            EXPECT_EQ(
                count(text, "[ WARN  ] FFmpeg: thread " + std::to_string(t) + " line " + std::to_string(i) + " end\n"),
                1u);
    EXPECT_EQ(count(text, "FFmpeg: "), static_cast<std::size_t>(kThreads * kLines));
}

// An AAC encoder closed with frames still queued: its statistics at debug
// level, with the codec's name, and no warning of frames left.
TEST_F(FfmpegLogTest, AnEncoderClosedWithQueuedFramesLogsNoWarning) {
    LogCapture log;
    {
        const int rate = 48000;
        AACEncoder encoder(2, rate, AV_SAMPLE_FMT_FLTP, 64000, AV_CH_LAYOUT_STEREO);
        int bytes = 0;
        for (int i = 0; i < 10; ++i)
            (void)encoder.Encode({audioTest::makeSineFrame(1024, 2, rate, 1000, 0.5, static_cast<int64_t>(i) * 1024)},
                                 bytes);
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("[ DEBUG ] FFmpeg: [aac @ 0x"), std::string::npos) << text;
    EXPECT_EQ(text.find("[ WARN"), std::string::npos) << text;
    EXPECT_EQ(text.find("left in the queue"), std::string::npos) << text;
}

} // namespace
