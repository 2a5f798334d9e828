/*
 * Checks how PCMMixer and PCMMixerStream pace, mix, drop and fill audio, using float frames of
 * known constant value in place of real sound. A test moves the clock, queues frames with
 * AddFrames and then calls onTimer, and the mixer's callback records what comes out. That order
 * matters, because a tick releases only what the clock has reached. The fixture shares one clock,
 * one mixer and one output list within a test and rebuilds them for the next. Frames are mostly
 * compared by pointer, which tells a forwarded frame from a copied or mixed one.
 */
#include "avProcessing/pcmMixer.h"
#include "testSupport/audioSignal.h"
#include "testSupport/tempDir.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

using namespace audioTest;

namespace {

constexpr int kMixerRate = 48000;
// Microseconds, and the instant of sample position 0 for the streams here. At 48000 Hz a
// 1024-sample frame lasts 21333.3 microseconds, so frame boundaries seldom fall on a whole
// microsecond.
constexpr int64_t kMixerT0 = 1700000000000000;

struct MixerOutput {
    // Shared ownership keeps the frame alive after the callback, so a later frame cannot reuse its
    // address and pointer comparisons stay meaningful.
    std::shared_ptr<AudioFrame> frame;
    std::string source;
    uint32_t rtpTimestamp;
    uint64_t time;
};

// The mixer's streams run on a clock the test moves; their timers are armed
// on a loop that never runs, so every pacing step is one the test makes.
class PCMMixerTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousBase = ServerContext::instance().eventBase;
        base = event_base_new();
        // The loop has to be in place before a test adds a stream, since streams arm their timers
        // on it. The previous one is put back in TearDown.
        ServerContext::instance().eventBase = base;
        mixer = std::make_shared<PCMMixer>(
            2, kMixerRate, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO,
            [this](const std::vector<std::shared_ptr<AudioFrame>>& frames, const std::string& source, uint32_t rtp,
                   uint64_t time) {
                // A failed ASSERT in this lambda returns from the lambda only, not from the test.
                // It still protects the frames[0] access below when the list is empty.
                ASSERT_EQ(frames.size(), 1u);
                outputs.push_back({frames[0], source, rtp, time});
            },
            [this] { return now; });
    }
    void TearDown() override {
        // The mixer and its streams go first, because their timers belong to the loop freed two
        // lines later.
        mixer.reset();
        ServerContext::instance().eventBase = previousBase;
        event_base_free(base);
        ServerLogger::setOutput("");
    }

    // Moves the clock to the instant of a sample position (rounded up, so
    // that the position is reached).
    void clockAt(int64_t samples) { now = kMixerT0 + (samples * 1000000 + kMixerRate - 1) / kMixerRate; }
    // The stream must already have been added: GetStream's result is used without a null check.
    void tick(const std::string& name) { mixer->GetStream(name)->onTimer(); }
    // Each entry is a separate frame filled with one constant, so a test can recognise it both by
    // address and by level.
    static std::vector<std::shared_ptr<AudioFrame>> frames(int count, float value, int samples = 1024) {
        std::vector<std::shared_ptr<AudioFrame>> list;
        for (int i = 0; i < count; ++i)
            list.push_back(makeFloatFrame(samples, 2, kMixerRate, value));
        return list;
    }
    static float sampleOf(const std::shared_ptr<AudioFrame>& frame, int channel, int index) {
        // The format is planar float: each channel has its own plane, and the index counts within
        // that plane.
        return reinterpret_cast<const float*>(frame->frame->extended_data[channel])[index];
    }
    // Compares with exactly 0.0, so even a heavily attenuated signal does not count as silence.
    static bool isSilence(const std::shared_ptr<AudioFrame>& frame) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frame->frame->nb_samples; ++i)
                if (sampleOf(frame, c, i) != 0.0f)
                    return false;
        return true;
    }

    event_base* previousBase = nullptr;
    event_base* base = nullptr;
    // The mixer's clock callback reads this through the fixture, so an assignment takes effect at
    // the next tick or AddFrames without further notice.
    int64_t now = kMixerT0;
    std::shared_ptr<PCMMixer> mixer;
    std::vector<MixerOutput> outputs;
};

TEST_F(PCMMixerTest, ReferenceAlonePassesUnchangedWhateverItsGain) {
    mixer->AddStream("master-audio", kMixerT0, true);
    // With no second stream there is nothing to mix, so this gain must leave no trace: the samples
    // checked below are 0.1 to 0.5, not 0.3 times that.
    mixer->SetVolume("master-audio", 0.3f);
    const uint32_t firstTs = 90000;
    std::vector<std::shared_ptr<AudioFrame>> sent;
    for (int i = 0; i < 5; ++i) {
        clockAt(i * 1024);
        auto batch = frames(1, 0.1f * static_cast<float>(i + 1));
        sent.push_back(batch[0]);
        mixer->AddFrames(batch, "master-audio", "cam1", firstTs + static_cast<uint32_t>(i) * 1024,
                         static_cast<uint64_t>(5000000 + i * 21333));
        tick("master-audio");
    }
    ASSERT_EQ(outputs.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        // The same object comes out, which proves that the lone reference is forwarded without
        // being copied or scaled.
        EXPECT_EQ(outputs[i].frame, sent[i]);
        EXPECT_FLOAT_EQ(sampleOf(outputs[i].frame, 1, 700), 0.1f * static_cast<float>(i + 1));
        EXPECT_EQ(outputs[i].source, "cam1");
        // The played sample count, not the source's timestamp.
        EXPECT_EQ(outputs[i].rtpTimestamp, static_cast<uint32_t>(i * 1024));
        // Unlike the RTP timestamp, the time given with the frames is passed through as it is.
        EXPECT_EQ(outputs[i].time, static_cast<uint64_t>(5000000 + i * 21333));
    }
}

TEST_F(PCMMixerTest, EarlyFramesAreHeldUntilTheClockReachesThem) {
    mixer->AddStream("master-audio", kMixerT0, true);
    mixer->AddFrames(frames(3, 0.5f), "master-audio", "cam1", 1000, 0);
    tick("master-audio");
    // The stream runs at most one frame ahead of the clock.
    EXPECT_EQ(outputs.size(), 1u);
    // One sample short of the boundary: after the first frame the played position is 1024 and the
    // clock stands at 1023, so the second frame stays queued. At 1024 it is released.
    clockAt(1023);
    tick("master-audio");
    EXPECT_EQ(outputs.size(), 1u);
    clockAt(1024);
    tick("master-audio");
    EXPECT_EQ(outputs.size(), 2u);
    clockAt(2048);
    tick("master-audio");
    EXPECT_EQ(outputs.size(), 3u);
}

TEST_F(PCMMixerTest, SecondStreamAddsWithItsGainAfterTheRamps) {
    mixer->AddStream("master-audio", kMixerT0, true);
    mixer->SetVolume("master-audio", 1.0f);
    mixer->AddStream("push-audio", kMixerT0, false);
    mixer->SetVolume("push-audio", 0.5f);
    for (int i = 0; i < 12; ++i) {
        clockAt(i * 1024);
        mixer->AddFrames(frames(1, 0.8f), "master-audio", "cam1", 5000 + static_cast<uint32_t>(i) * 1024, 0);
        mixer->AddFrames(frames(1, 0.6f), "push-audio", "", 0, 0);
        tick("master-audio");
        tick("push-audio");
    }
    ASSERT_GE(outputs.size(), 10u);
    // The reference's ramp only moves while another stream is mixed in: it
    // fades in from silence together with the new stream.
    EXPECT_LT(std::fabs(sampleOf(outputs[0].frame, 0, 0)), 0.001f);
    // Starts below any possible sample, because the first one is close to zero and must still
    // count as rising. Every 64th sample is compared, 16 in all.
    float previous = -1;
    for (int i = 0; i < 1024; i += 64) {
        EXPECT_GT(sampleOf(outputs[0].frame, 0, i), previous);
        previous = sampleOf(outputs[0].frame, 0, i);
    }
    // Twelve thousand steps, counted per channel sample: done after 6000
    // sample frames. Then master + 0.5 x push, not clipped at 1.0.
    for (size_t i = 6; i < outputs.size(); ++i)
        for (int c = 0; c < 2; ++c)
            for (int k : {0, 511, 1023})
                EXPECT_NEAR(sampleOf(outputs[i].frame, c, k), 0.8f + 0.5f * 0.6f, 1e-4f) << i;
    // 0.8 + 0.5 x 0.6 gives 1.1. Float output may exceed full scale, so the mixer must not clamp
    // the sum.
    EXPECT_GT(sampleOf(outputs.back().frame, 0, 0), 1.0f);
}

TEST_F(PCMMixerTest, AStarvedStreamHoldsTheOutputUntilItsSilenceStarts) {
    mixer->AddStream("master-audio", kMixerT0, true);
    mixer->SetVolume("master-audio", 1.0f);
    mixer->AddStream("secondary-audio", kMixerT0, false);
    mixer->SetVolume("secondary-audio", 1.0f);
    // Doubles as the clock position and the offset of the master's timestamps, so the master is
    // always exactly on time and only the secondary can cause a stall.
    int64_t position = 0;
    auto step = [&](bool feedSecondary) {
        clockAt(position);
        mixer->AddFrames(frames(1, 0.25f), "master-audio", "cam1", 7000 + static_cast<uint32_t>(position), 0);
        if (feedSecondary)
            mixer->AddFrames(frames(1, 0.5f), "secondary-audio", "cam2", 0, 0);
        tick("master-audio");
        tick("secondary-audio");
        position += 1024;
    };
    for (int i = 0; i < 20; ++i)
        step(true);
    const size_t before = outputs.size();
    // One of the 20 frames may still be pending, as a mixed frame needs audio from both streams.
    ASSERT_GE(before, 19u);
    // The secondary stops: the output waits while it starves up to a quarter
    // second (12000 samples, 11 frames) ...
    for (int i = 0; i < 11; ++i)
        step(false);
    // The 11 unfed steps cover 11264 samples, still short of the 12000 at which silence begins.
    // Six more steps bring it to 17408, well past that limit.
    EXPECT_LE(outputs.size(), before + 1);
    // ... then its silence lets the output run again, one frame per frame,
    // without its sound (the ramp leaves the master gain a hair off 1.0).
    const size_t stalled = outputs.size();
    for (int i = 0; i < 6; ++i)
        step(false);
    EXPECT_GE(outputs.size(), stalled + 5);
    // 0.25 is the master alone. If the secondary's last audio were still being repeated, the level
    // would be 0.75.
    EXPECT_NEAR(sampleOf(outputs.back().frame, 0, 100), 0.25f, 1e-3f);
}

TEST_F(PCMMixerTest, LateFramesAreDroppedAndEarlyOnesWaitBehindSilence) {
    TempDir dir("mixer_log");
    const std::string log = dir.file("log.txt");
    ServerLogger::setOutput(log);
    // The level is global to the logger, so it is saved here and restored once the late frame has
    // been handled.
    const int level = ServerLogger::getLevel();
    ServerLogger::setLevel(static_cast<int>(LogLevel::Debug));
    mixer->AddStream("master-audio", kMixerT0, true);
    const uint32_t ts0 = 100000;
    for (int i = 0; i < 4; ++i) {
        clockAt(i * 1024);
        mixer->AddFrames(frames(1, 0.5f), "master-audio", "cam1", ts0 + static_cast<uint32_t>(i) * 1024, 0);
        tick("master-audio");
    }
    ASSERT_EQ(outputs.size(), 4u);
    auto stream = mixer->GetStream("master-audio");
    ASSERT_EQ(stream->GetPlayedSamples(), 4096);

    // Due 3000 samples behind the playback position: dropped.
    clockAt(4096);
    auto late = frames(1, 0.9f);
    // The first timestamp, ts0, maps to position 0, so this frame is due at 4096 - 3000 = 1096.
    // With playback at 4096 the delay is 3000 samples, the figures expected in the log.
    mixer->AddFrames(late, "master-audio", "cam1", ts0 + 4096 - 3000, 0);
    tick("master-audio");
    ServerLogger::setLevel(level);
    EXPECT_NE(readWholeFile(log).find("PCMMixer (master-audio) - frame dropped - delay: 3000 samples, playbackTime: "
                                      "4096, expectedTime: 1096"),
              std::string::npos)
        << readWholeFile(log);
    // The log shows that a drop was reported; this shows that the frame really never reached the
    // output.
    for (const auto& out : outputs)
        EXPECT_NE(out.frame, late[0]);

    // Due 2048 samples ahead: two silence frames, then the frame.
    outputs.clear();
    clockAt(4096 + 1024);
    auto early = frames(1, 0.7f);
    mixer->AddFrames(early, "master-audio", "cam1", ts0 + 4096 + 2048, 0);
    // Read before the tick, which moves the count past the two silence frames (2 x 1024) and then
    // the frame itself.
    const int64_t played = stream->GetPlayedSamples();
    tick("master-audio");
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_TRUE(isSilence(outputs[0].frame));
    EXPECT_TRUE(isSilence(outputs[1].frame));
    EXPECT_EQ(outputs[2].frame, early[0]);
    EXPECT_EQ(outputs[2].rtpTimestamp, static_cast<uint32_t>(played + 2048));
}

TEST_F(PCMMixerTest, ASourceChangeReanchorsBehindTrimSilence) {
    mixer->AddStream("master-audio", kMixerT0, true);
    mixer->AddFrames(frames(1, 0.5f), "master-audio", "cam1", 1000, 0);
    tick("master-audio");
    auto stream = mixer->GetStream("master-audio");
    // Frames waiting in the queue when the source changes are discarded.
    mixer->AddFrames(frames(3, 0.5f), "master-audio", "cam1", 2024, 0);
    // Adding frames does not play them: all three wait for a tick, so the source change below has
    // something to discard.
    ASSERT_EQ(stream->GetQueueLength(), 3u);
    // The playback position is half a second behind the clock.
    now = kMixerT0 + (stream->GetPlayedSamples() * 1000000) / kMixerRate + 500000;
    auto fresh = frames(2, 0.2f);
    mixer->AddFrames(fresh, "master-audio", "cam2", 555555, 0);
    // Half a second is 24000 samples, or 23.4 frames, and only whole frames of silence are
    // inserted: 23. The three old frames are gone, otherwise the length would be 28.
    EXPECT_EQ(stream->GetQueueLength(), 23u + 2u);
    EXPECT_EQ(stream->QueuedSamples(), 23 * 1024 + 2 * 1024);
    // The new frames follow the silence without a drop or a gap.
    outputs.clear();
    // More ticks than the 25 queued frames, so it is the clock that stops the output at 24 and not
    // a shortage of ticks.
    for (int i = 0; i < 40; ++i)
        tick("master-audio");
    // The clock stands still: the stream stops one frame ahead of it.
    ASSERT_EQ(outputs.size(), 24u);
    // A frame lasts 21333.3 microseconds; the division truncates to 21333 and the added 1 carries
    // the clock past the boundary.
    now += 1024 * 1000000 / kMixerRate + 1;
    tick("master-audio");
    ASSERT_EQ(outputs.size(), 25u);
    for (int i = 0; i < 23; ++i) {
        EXPECT_TRUE(isSilence(outputs[i].frame));
        // The filler still carries the old source's name; the new name arrives with the new audio.
        EXPECT_EQ(outputs[i].source, "cam1");
    }
    EXPECT_EQ(outputs[23].frame, fresh[0]);
    EXPECT_EQ(outputs[24].frame, fresh[1]);
    EXPECT_EQ(outputs[24].source, "cam2");
}

TEST_F(PCMMixerTest, TimestampsWrappingPast32BitsContinueWithoutAJump) {
    mixer->AddStream("master-audio", kMixerT0, true);
    // The first three timestamps lie below 2^32 and the fourth wraps to 571. Read as a plain
    // number that would be a huge jump back, and the frame would be dropped or the stream
    // re-anchored.
    uint32_t ts = 0xFFFFFFFFu - 2500;
    std::vector<std::shared_ptr<AudioFrame>> sent;
    for (int i = 0; i < 8; ++i) {
        clockAt(i * 1024);
        auto batch = frames(1, 0.1f);
        sent.push_back(batch[0]);
        mixer->AddFrames(batch, "master-audio", "cam1", ts, 0);
        ts += 1024;
        tick("master-audio");
    }
    ASSERT_EQ(outputs.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(outputs[i].frame, sent[i]) << i;
        EXPECT_EQ(outputs[i].rtpTimestamp, static_cast<uint32_t>(i * 1024));
    }
}

TEST_F(PCMMixerTest, PlayedPositionWrapsModulo2To32Minus1) {
    // The outgoing timestamp is the played count modulo 4294967295.
    EXPECT_EQ(static_cast<uint32_t>(int64_t{4294967295} % PCMMixerStream::RtpTimestampModulo), 0u);
    EXPECT_EQ(static_cast<uint32_t>(int64_t{4294967296} % PCMMixerStream::RtpTimestampModulo), 1u);
}

TEST_F(PCMMixerTest, AddingAnExistingNameKeepsTheReference) {
    mixer->AddStream("master-audio", kMixerT0, true);
    mixer->AddStream("secondary-audio", kMixerT0, false);
    // The name exists already, so the request to become the reference has no effect.
    mixer->AddStream("secondary-audio", kMixerT0, true);
    EXPECT_EQ(mixer->GetReferenceStream(), "master-audio");
    // Calls for an unknown name are ignored: they neither throw nor create a stream.
    mixer->RemoveStream("nothing");
    mixer->SetVolume("nothing", 1.0f);
    mixer->AddFrames(frames(1, 0.1f), "nothing", "x", 0, 0);
    EXPECT_TRUE(outputs.empty());
}

TEST_F(PCMMixerTest, RefusesFramesItCannotMixAndKeepsTheOnesAhead) {
    mixer->AddStream("master-audio", kMixerT0, true);
    auto batch = frames(2, 0.5f);
    auto packed = std::make_shared<AudioFrame>();
    ASSERT_GE(packed->allocate(1024, AV_SAMPLE_FMT_S16, kMixerRate, AV_CH_LAYOUT_STEREO, 2), 0);
    // The bad frame goes last, so the two good ones ahead of it are taken before the exception is
    // thrown.
    batch.push_back(packed);
    try {
        mixer->AddFrames(batch, "master-audio", "cam1", 1000, 0);
        // FAIL returns from the test rather than throwing, so the catch below cannot swallow it.
        FAIL() << "accepted a packed 16-bit frame";
    } catch (const RuntimeError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text, "PCMMixer (master-audio) - unsupported sample format: s16");
    }
    EXPECT_EQ(mixer->GetStream("master-audio")->GetQueueLength(), 2u);
    // A frame with fewer planes than the mixer's channels would be read past its end.
    auto mono = std::make_shared<AudioFrame>();
    ASSERT_GE(mono->allocate(1024, AV_SAMPLE_FMT_FLTP, kMixerRate, AV_CH_LAYOUT_MONO, 1), 0);
    EXPECT_THROW(mixer->AddFrames({mono}, "master-audio", "cam1", 3048, 0), RuntimeError);
    // The refused mono frame leaves the queue as it was, with the two good frames from the first
    // call.
    EXPECT_EQ(mixer->GetStream("master-audio")->GetQueueLength(), 2u);
}

TEST_F(PCMMixerTest, CatchUpAfterAStallIsBoundedPerStep) {
    mixer->AddStream("master-audio", kMixerT0, true);
    mixer->AddFrames(frames(1, 0.5f), "master-audio", "cam1", 1000, 0);
    tick("master-audio");
    auto stream = mixer->GetStream("master-audio");
    const int limit = stream->GetMaxFramesPerTick();
    // The loop was stalled for a minute.
    clockAt(60 * kMixerRate);
    outputs.clear();
    tick("master-audio");
    // A minute is about 2800 frames of silence. Exactly the limit comes out, so a single step
    // cannot hold up the loop while it produces them all.
    EXPECT_EQ(outputs.size(), static_cast<size_t>(limit));
    int steps = 1;
    // Starvation silence fills up to a quarter second behind the clock.
    const int64_t caughtUp = 60 * kMixerRate - kMixerRate / 4;
    // The cap of 1000 steps turns a stream that stops advancing into a failed check below instead
    // of an endless loop.
    while (stream->GetPlayedSamples() < caughtUp && steps < 1000) {
        tick("master-audio");
        ++steps;
    }
    EXPECT_GE(stream->GetPlayedSamples(), caughtUp);
    EXPECT_GT(steps, 25);
    EXPECT_LE(outputs.size(), static_cast<size_t>(steps * limit));
}

TEST_F(PCMMixerTest, ATimestampJumpReanchorsInsteadOfWaitingOrDropping) {
    mixer->AddStream("master-audio", kMixerT0, true);
    for (int i = 0; i < 3; ++i) {
        clockAt(i * 1024);
        mixer->AddFrames(frames(1, 0.5f), "master-audio", "cam1", 4000 + static_cast<uint32_t>(i) * 1024, 0);
        tick("master-audio");
    }
    // The camera restarted its timestamps under the same name.
    for (uint32_t restart : {4000u + 3 * 1024u - 1000000u, 4000u + 3 * 1024u + 2000000000u}) {
        outputs.clear();
        const int64_t played = mixer->GetStream("master-audio")->GetPlayedSamples();
        // Puts the clock exactly at the playback position, so one frame is due at once and any
        // silence inserted before it would show up in the output.
        clockAt(played);
        auto batch = frames(1, 0.3f);
        mixer->AddFrames(batch, "master-audio", "cam1", restart, 0);
        tick("master-audio");
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].frame, batch[0]);
        for (int i = 1; i < 3; ++i) {
            clockAt(played + i * 1024);
            mixer->AddFrames(frames(1, 0.3f), "master-audio", "cam1", restart + static_cast<uint32_t>(i) * 1024, 0);
            tick("master-audio");
        }
        EXPECT_EQ(outputs.size(), 3u);
    }
}

TEST(PCMMixerStream, AFailedSilenceFrameLeavesThePacingLoop) {
    event_base* previous = ServerContext::instance().eventBase;
    event_base* base = event_base_new();
    ServerContext::instance().eventBase = base;
    // Two seconds past the start, far beyond the quarter second of starvation, so the stream has
    // silence to produce on its first tick.
    int64_t now = kMixerT0 + 2000000;
    int calls = 0;
    {
        // No channels: every silence frame fails.
        auto stream = std::make_shared<PCMMixerStream>(
            "broken", kMixerT0, 0, kMixerRate, AV_SAMPLE_FMT_FLTP, 0,
            [&](const std::vector<std::shared_ptr<AudioFrame>>&,
                const std::vector<std::shared_ptr<PCMMixerStream::FrameInfo>>&) { ++calls; },
            [&] { return now; });
        stream->AddFrames({}, "src", 0, 0);
        // Returning at all is part of the check: a failed frame does not advance the played
        // position, so a loop waiting for progress would never end.
        stream->onTimer();
        EXPECT_EQ(stream->GetPlayedSamples(), 0);
    }
    EXPECT_EQ(calls, 0);
    ServerContext::instance().eventBase = previous;
    event_base_free(base);
}

TEST(PCMMixerStream, DefaultClockIsSteadyOnTheWallClockScale) {
    int64_t a = PCMMixerStream::SteadyWallClockUs();
    int64_t b = PCMMixerStream::SteadyWallClockUs();
    EXPECT_LE(a, b);
    // The margin is 10^12 microseconds, about eleven and a half days. A steady clock counting from
    // system start would give a far smaller number.
    EXPECT_GT(a, kMixerT0 - 1000000000000);
}

} // namespace
