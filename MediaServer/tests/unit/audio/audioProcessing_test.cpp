#include "avProcessing/audioProcessing.h"
#include "avProcessing/pcmMixer.h"
#include "rtp/audioPacket.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "testSupport/audioSignal.h"
#include "testSupport/tempDir.h"
#include "utils/runtimeError.h"
#include "serverContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <poll.h>

using namespace audioTest;

namespace {

constexpr int Rate = 48000;
constexpr int64_t T0 = 1700000000000000;
// ffmpeg's sine source (1/8) made stereo by ffmpeg at -3 dB per channel.
const double SourceLevel = 0.125 * M_SQRT1_2;

std::string sdpWith(const std::string& fmtpExtra) {
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=switcher\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\n"
           "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;"
           "indexdeltalength=3" +
           fmtpExtra + "\r\na=control:track2\r\n";
}

// Polls a condition another thread makes true; false after the limit (a
// safety net, not a timing check).
bool becomesTrue(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True while work posted from another thread waits for the loop: one of the
// loop's descriptors (the task queue's wake-up) is readable.
bool loopHasPostedWork(event_base* base) {
    std::vector<int> fds;
    event_base_foreach_event(
        base,
        [](const event_base*, const event* e, void* arg) {
            const evutil_socket_t fd = event_get_fd(e);
            if (fd >= 0 && (event_get_events(e) & EV_READ))
                static_cast<std::vector<int>*>(arg)->push_back(fd);
            return 0;
        },
        &fds);
    for (const int fd : fds) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN))
            return true;
    }
    return false;
}

// The ids of this process's threads. A thread is told by its id, not by a
// count: one that an earlier step left ending on its own must not pass for
// the one a test looks for.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// Sources, the switcher's output description and a clock the test moves;
// the loop is pumped by the test, the mixer's pacing steps are the test's.
class AudioProcessingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir("audio_processing");
        master = tone(440, "master.aac");
        secondary = tone(1000, "secondary.aac");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::vector<std::string> tone(int frequency, const std::string& name) {
        const std::string path = dir->file(name);
        EXPECT_TRUE(ffmpeg({"-f", "lavfi", "-i",
                            "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000:duration=3", "-ac",
                            "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts", path}));
        return splitAdts(readWholeFile(path));
    }

    void SetUp() override {
        previousBase = ServerContext::instance().eventBase;
        base = event_base_new();
        ServerContext::instance().eventBase = base;
    }
    void TearDown() override {
        processing.reset();
        ServerContext::instance().eventBase = previousBase;
        event_base_free(base);
    }

    void make(const std::string& fmtpExtra) {
        auto description = std::make_shared<RtspSessionInfo>();
        description->SetSdp(std::make_unique<Sdp>(sdpWith(fmtpExtra)));
        processing = std::make_shared<AudioProcessing>(
            description,
            [this](const InterleavedMessageContainer& container, const std::string& source) {
                outputs.push_back(InterleavedMessageContainer::clone(container));
                sources.push_back(source);
            },
            [this] { ++errors; }, [this] { return now; });
    }

    static InterleavedMessageContainer rtp(const std::string& frame, uint32_t timestamp, uint32_t ssrc,
                                           uint64_t time) {
        auto message = InterleavedMessage::CreateAacMessage({makePacket(frame)}, static_cast<uint32_t>(frame.size()),
                                                            0, 2, 97, 0, ssrc, timestamp);
        MessageInfo info;
        info.time = time;
        return InterleavedMessageContainer(message, info);
    }

    void clockAt(int64_t samples) { now = T0 + (samples * 1000000 + Rate - 1) / Rate; }
    void pump() { event_base_loop(base, EVLOOP_NONBLOCK); }
    void tickAll() {
        auto mixer = processing->GetMixer();
        if (!mixer)
            return;
        for (const char* name : {"master-audio", "secondary-audio", "push-audio"})
            if (auto stream = mixer->GetStream(name))
                stream->onTimer();
    }
    // Feeds master frame i (and whatever the step adds) at its instant.
    void run(size_t count, const std::function<void(size_t)>& extra = {}) {
        for (size_t i = 0; i < count && i < master.size(); ++i) {
            clockAt(static_cast<int64_t>(i) * 1024);
            processing->AddMasterAudioMessage(rtp(master[i], 3000 + static_cast<uint32_t>(i) * 1024, 0xABC,
                                                  static_cast<uint64_t>(T0 + static_cast<int64_t>(i) * 21333)),
                                              "cam1", T0);
            if (extra)
                extra(i);
            pump();
            tickAll();
        }
    }
    // The output decoded by ffmpeg.
    std::vector<std::vector<float>> decodeOutput() {
        std::vector<std::string> frames;
        for (const auto& container : outputs) {
            const auto& message = *container.getMessage();
            for (const auto& unit : message.GetAccessUnits())
                frames.emplace_back(reinterpret_cast<const char*>(message.GetData()) + unit.offset, unit.size);
        }
        const std::string adts = dir->writeFile("out.aac", buildAdts(frames, Rate, 2));
        const std::string pcm = dir->file("out.f32");
        EXPECT_TRUE(ffmpeg({"-i", adts, "-f", "f32le", "-c:a", "pcm_f32le", pcm}));
        return readF32le(readWholeFile(pcm), 2);
    }
    double averageAccessUnit() const {
        double bytes = 0, units = 0;
        for (const auto& container : outputs)
            for (const auto& unit : container.getMessage()->GetAccessUnits()) {
                bytes += unit.size;
                ++units;
            }
        return units ? bytes / units : 0;
    }

    static TempDir* dir;
    static std::vector<std::string> master;
    static std::vector<std::string> secondary;
    event_base* previousBase = nullptr;
    event_base* base = nullptr;
    int64_t now = T0;
    std::shared_ptr<AudioProcessing> processing;
    std::vector<InterleavedMessageContainer> outputs;
    std::vector<std::string> sources;
    int errors = 0;
};

TempDir* AudioProcessingTest::dir = nullptr;
std::vector<std::string> AudioProcessingTest::master;
std::vector<std::string> AudioProcessingTest::secondary;

TEST_F(AudioProcessingTest, MixesMasterAndSecondaryAtTheirLevels) {
    make(";bitrate=96000");
    run(130, [&](size_t i) {
        processing->AddSecondaryAudioMessage(rtp(secondary[i], 777 + static_cast<uint32_t>(i) * 1024, 0xDEF, 0),
                                             "cam2", 1.0f, 0.5f);
    });
    ASSERT_GT(outputs.size(), 100u);
    EXPECT_EQ(errors, 0);
    uint32_t previous = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& message = *outputs[i].getMessage();
        EXPECT_TRUE(message.IsAudio());
        EXPECT_EQ(message.GetChannel(), 2);
        // The header values of the first master message.
        EXPECT_EQ(message.GetPayloadType(), 97u);
        EXPECT_EQ(message.GetSsrc(), 0xABCu);
        if (i > 0) {
            EXPECT_EQ(message.GetTimestamp() - previous, 1024u);
        }
        previous = message.GetTimestamp();
        EXPECT_EQ(sources[i], "cam1");
    }
    auto pcm = decodeOutput();
    ASSERT_GT(pcm[0].size(), static_cast<size_t>(Rate * 2));
    // Past the volume ramps: the master tone at 1.0, the secondary at 0.5.
    for (int c = 0; c < 2; ++c) {
        const float* window = pcm[c].data() + Rate;
        EXPECT_NEAR(toneAmplitude(window, Rate, 440, Rate), SourceLevel, SourceLevel * 0.1) << c;
        EXPECT_NEAR(toneAmplitude(window, Rate, 1000, Rate), SourceLevel * 0.5, SourceLevel * 0.05) << c;
    }
    // Bitrate of the output description.
    EXPECT_NEAR(averageAccessUnit(), 96000.0 / 8 / (Rate / 1024.0), 60);
}

TEST_F(AudioProcessingTest, EncodesAt32000WithoutABitrateInTheDescription) {
    make("");
    run(100);
    ASSERT_GT(outputs.size(), 80u);
    EXPECT_NEAR(averageAccessUnit(), 32000.0 / 8 / (Rate / 1024.0), 30);
    auto pcm = decodeOutput();
    EXPECT_NEAR(toneAmplitude(pcm[0].data() + Rate / 2, Rate, 440, Rate), SourceLevel, SourceLevel * 0.15);
}

TEST_F(AudioProcessingTest, DropsOtherAudioBeforeTheFirstMasterFrame) {
    make("");
    processing->AddSecondaryAudioMessage(rtp(secondary[0], 1, 2, 0), "cam2", 1.0f, 1.0f);
    auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
    info->container = 0;
    info->codec = 0;
    info->bitsPerChannel = 16;
    processing->SetPushAudioInfo(info);
    processing->AddPushAudioMessage(MessageContainer(std::string(8192, '\0')), 1.0f, 1.0f);
    EXPECT_EQ(processing->GetMixer(), nullptr);
    run(3);
    auto mixer = processing->GetMixer();
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(mixer->GetStream("secondary-audio"), nullptr);
    EXPECT_EQ(mixer->GetStream("push-audio"), nullptr);
}

TEST_F(AudioProcessingTest, MasterVolumeFollowsTheOtherSourcesAndReturnsToOne) {
    make("");
    run(5);
    auto mixer = processing->GetMixer();
    ASSERT_NE(mixer, nullptr);
    auto target = [&] {
        auto data = mixer->GetStreamData("master-audio");
        return data->volume + data->volumeStep * static_cast<float>(data->rampRemaining);
    };
    processing->AddSecondaryAudioMessage(rtp(secondary[0], 1, 2, 0), "cam2", 0.4f, 1.0f);
    EXPECT_NEAR(target(), 0.4f, 1e-4f);
    processing->RemoveSecondaryAudio();
    EXPECT_EQ(mixer->GetStream("secondary-audio"), nullptr);
    EXPECT_NEAR(target(), 1.0f, 1e-4f);

    auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
    info->container = 0;
    info->codec = 0;
    info->bitsPerChannel = 16;
    processing->SetPushAudioInfo(info);
    processing->AddPushAudioMessage(MessageContainer(std::string(4096, '\0')), 0.2f, 1.0f);
    EXPECT_NE(mixer->GetStream("push-audio"), nullptr);
    EXPECT_NEAR(target(), 0.2f, 1e-4f);
    processing->RemovePushAudio();
    EXPECT_EQ(mixer->GetStream("push-audio"), nullptr);
    EXPECT_NEAR(target(), 1.0f, 1e-4f);
}

TEST_F(AudioProcessingTest, RefusesPushedAudioWithoutOrWithAnUnsupportedFormat) {
    make("");
    auto expectError = [&](const std::string& text) {
        try {
            processing->AddPushAudioMessage(MessageContainer("abc"), 1.0f, 1.0f);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()), text);
        }
    };
    expectError("ConnectionSwitcher - push audio connection is not initialized");
    auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
    info->container = 1;
    info->codec = 0;
    processing->SetPushAudioInfo(info);
    expectError("ConnectionSwitcher - unsupported audio container/codec combination");
    // A raw format the decoder cannot handle is refused with a clear error.
    for (auto [channels, rate, bits] : {std::tuple{1, 48000, 24}, {0, 48000, 16}, {9, 48000, 16}, {1, 0, 16}}) {
        auto raw = std::make_shared<AudioProcessing::AudioPushInfo>();
        raw->container = 0;
        raw->codec = 0;
        raw->channelCount = channels;
        raw->sampleRate = rate;
        raw->bitsPerChannel = bits;
        processing->SetPushAudioInfo(raw);
        EXPECT_THROW(processing->AddPushAudioMessage(MessageContainer(std::string(100, 'x')), 1.0f, 1.0f),
                     RuntimeError);
    }
}

TEST_F(AudioProcessingTest, MixesRawPushedAudioResampledToTheOutput) {
    make("");
    auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
    info->container = 0;
    info->codec = 0;
    info->channelCount = 1;
    info->sampleRate = 16000;
    info->bitsPerChannel = 16;
    // 1 kHz at 16 kHz, 16-bit, pushed in odd-sized messages as a browser would.
    std::string pcm;
    for (int i = 0; i < 16000 * 3; ++i) {
        auto v = static_cast<int16_t>(8192 * std::sin(2 * M_PI * 1000 * i / 16000.0));
        pcm.append(reinterpret_cast<const char*>(&v), 2);
    }
    run(10);
    processing->SetPushAudioInfo(info);
    size_t pushed = 0;
    run(120, [&](size_t i) {
        if (i < 10)
            return;
        const size_t n = std::min<size_t>(683 + (i % 3) * 11, pcm.size() - pushed);
        processing->AddPushAudioMessage(MessageContainer(pcm.substr(pushed, n)), 1.0f, 0.5f);
        pushed += n;
    });
    auto out = decodeOutput();
    ASSERT_GT(out[0].size(), static_cast<size_t>(Rate * 2));
    // Mono spreads to stereo at -3 dB, then the push gain 0.5.
    EXPECT_NEAR(toneAmplitude(out[0].data() + Rate + Rate / 2, Rate / 2, 1000, Rate), 0.25 * M_SQRT1_2 * 0.5, 0.015);
    EXPECT_NEAR(toneAmplitude(out[0].data() + Rate + Rate / 2, Rate / 2, 440, Rate), SourceLevel, SourceLevel * 0.1);
}

TEST_F(AudioProcessingTest, MixesWebmPushedAudioHandedOverFromTheReaderThread) {
    make("");
    const std::string webm = dir->file("push.webm");
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=3", "-c:a", "libopus",
                        "-b:a", "96k", "-f", "webm", webm}));
    const std::string bytes = readWholeFile(webm);
    auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
    info->container = 1;
    info->codec = 1;
    run(5);
    processing->SetPushAudioInfo(info);
    for (size_t position = 0; position < bytes.size(); position += 1500)
        processing->AddPushAudioMessage(MessageContainer(bytes.substr(position, 1500)), 1.0f, 1.0f);
    // The reader thread decodes; the loop mixes. The test's clock stands
    // still until the loop holds a second and a half of the pushed audio.
    auto mixer = processing->GetMixer();
    ASSERT_TRUE(becomesTrue([&] {
        pump();
        auto stream = mixer->GetStream("push-audio");
        return stream && stream->QueuedSamples() >= Rate * 3 / 2;
    }));
    outputs.clear();
    run(125);
    auto out = decodeOutput();
    ASSERT_GT(out[0].size(), static_cast<size_t>(Rate));
    EXPECT_GT(toneAmplitude(out[0].data() + Rate / 2, Rate / 2, 1000, Rate), 0.05);
}

// Opus frames the reader thread has handed to the loop for a push path that
// is then removed are dropped, not mixed into a stream that is gone. A
// processing destroyed while its reader waits for more bytes joins the
// reader first.
TEST_F(AudioProcessingTest, WorkOfAReplacedPushPathIsDropped) {
    make("");
    const std::string webm = dir->file("stale.webm");
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2", "-c:a", "libopus",
                        "-f", "webm", webm}));
    const std::string bytes = readWholeFile(webm);
    run(5);
    auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
    info->container = 1;
    info->codec = 1;
    processing->SetPushAudioInfo(info);
    processing->AddPushAudioMessage(MessageContainer(bytes), 1.0f, 1.0f);
    // The loop is not run until the reader's frames wait for it.
    ASSERT_TRUE(becomesTrue([&] { return loopHasPostedWork(base); }));
    processing->RemovePushAudio();
    pump();
    EXPECT_FALSE(loopHasPostedWork(base)) << "the handed-over work ran";
    EXPECT_EQ(processing->GetMixer()->GetStream("push-audio"), nullptr);

    const std::set<std::string> threadsBefore = threadIds();
    processing->SetPushAudioInfo(info);
    processing->AddPushAudioMessage(MessageContainer(bytes.substr(0, bytes.size() / 2)), 1.0f, 1.0f);
    ASSERT_TRUE(becomesTrue([&] { return loopHasPostedWork(base); }));
    std::set<std::string> readers;
    for (const std::string& id : threadIds())
        if (threadsBefore.count(id) == 0)
            readers.insert(id);
    EXPECT_FALSE(readers.empty()) << "a reader runs";
    const size_t outputsBefore = outputs.size();
    processing.reset();
    const std::set<std::string> threadsAfter = threadIds();
    for (const std::string& id : readers)
        EXPECT_EQ(threadsAfter.count(id), 0u) << "the reader " << id << " is joined";
    pump();
    EXPECT_EQ(outputs.size(), outputsBefore);
}

// What a client does from inside its receive while the mixed audio is sent
// to it: reach back into the processing (as a switcher whose client closes
// or changes its sources would), or wait for the pushed-audio reader. The
// first output comes while the processing takes the master audio (the
// clock stands past the stream's start, so the mixer catches up with
// silence at once).
TEST_F(AudioProcessingTest, ClientReceiveMayReachBackIntoTheProcessing) {
    const std::string webm = dir->file("reentry.webm");
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=1", "-c:a", "libopus",
                        "-f", "webm", webm}));
    const std::string webmBytes = readWholeFile(webm);
    auto rawInfo = [] {
        auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
        info->container = 0;
        info->codec = 0;
        info->bitsPerChannel = 16;
        return info;
    };
    auto webmInfo = [] {
        auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
        info->container = 1;
        info->codec = 1;
        return info;
    };
    struct Case {
        const char* name;
        std::function<void(AudioProcessing&)> before;
        // Returns false when what the client waited for did not happen.
        std::function<bool(AudioProcessing&)> inReceive;
    };
    const std::vector<Case> cases{
        {"removes the secondary audio", {}, [](AudioProcessing& p) { p.RemoveSecondaryAudio(); return true; }},
        {"removes the pushed audio", {}, [](AudioProcessing& p) { p.RemovePushAudio(); return true; }},
        {"announces a push format", {}, [&](AudioProcessing& p) { p.SetPushAudioInfo(rawInfo()); return true; }},
        {"adds secondary audio", {},
         [&](AudioProcessing& p) {
             p.AddSecondaryAudioMessage(rtp(secondary[0], 1, 2, 0), "cam2", 1.0f, 0.5f);
             return p.GetMixer()->GetStream("secondary-audio") != nullptr;
         }},
        {"adds master audio", {},
         [&](AudioProcessing& p) {
             p.AddMasterAudioMessage(rtp(master[1], 3000 + 1024, 0xABC, T0 + 21333), "cam1", T0);
             return true;
         }},
        {"pushes raw audio", [&](AudioProcessing& p) { p.SetPushAudioInfo(rawInfo()); },
         [&](AudioProcessing& p) {
             p.AddPushAudioMessage(MessageContainer(std::string(4096, '\0')), 1.0f, 1.0f);
             return p.GetMixer()->GetStream("push-audio") != nullptr;
         }},
        // A slow client: the reader thread decodes and hands over while the
        // send goes on.
        {"waits for the pushed-audio reader", [&](AudioProcessing& p) { p.SetPushAudioInfo(webmInfo()); },
         [&](AudioProcessing& p) {
             p.AddPushAudioMessage(MessageContainer(webmBytes), 1.0f, 1.0f);
             return becomesTrue([&] { return loopHasPostedWork(base); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outputs.clear();
        now = T0 + 500000;
        int receives = 0;
        bool waited = true;
        auto description = std::make_shared<RtspSessionInfo>();
        description->SetSdp(std::make_unique<Sdp>(sdpWith("")));
        processing = std::make_shared<AudioProcessing>(
            description,
            [&](const InterleavedMessageContainer& container, const std::string&) {
                outputs.push_back(InterleavedMessageContainer::clone(container));
                if (++receives == 1)
                    waited = c.inReceive(*processing);
            },
            [this] { ++errors; }, [this] { return now; });
        if (c.before)
            c.before(*processing);
        // Driven from a thread of its own so that a deadlock fails the test
        // instead of hanging it; the loop is not run meanwhile.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        std::thread driver([&, done] {
            processing->AddMasterAudioMessage(rtp(master[0], 3000, 0xABC, T0), "cam1", T0);
            done->set_value();
        });
        if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "deadlock: the receive did not return";
            // The processing is stuck with its mutex held: nothing can be
            // torn down, so the test ends here.
            std::fflush(stdout);
            std::_Exit(1);
        }
        driver.join();
        EXPECT_GE(receives, 1) << "the catch-up silence was not sent";
        EXPECT_TRUE(waited);
        // Output keeps its order: timestamps step by one frame.
        for (size_t i = 1; i < outputs.size(); ++i)
            EXPECT_EQ(outputs[i].getMessage()->GetTimestamp() - outputs[i - 1].getMessage()->GetTimestamp(), 1024u)
                << i;
        pump();
        processing.reset();
    }
    EXPECT_EQ(errors, 0);
}

} // namespace
