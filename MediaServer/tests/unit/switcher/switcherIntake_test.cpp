// The switcher's intake alone: live streams fed byte by byte reach it
// through a node that tags each message with its source name, as the
// switcher's links do; the output rewriter and the audio processing are
// the real ones, on a real loop.
#include "switcher/switcherIntake.h"

#include "avProcessing/pcmMixer.h"
#include "switcher/switcherOutputRewriter.h"
#include "switcher/switcherSourceSelection.h"
#include "testSupport/testEventLoop.h"
#include "unit/switcher/switcherTestSupport.h"
#include "utils/runtimeError.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace switchertest;

// Source name and source sequence number of a message handed to the output.
using Sent = std::pair<std::string, uint32_t>;

class SwitcherIntakeTest : public testing::Test {
protected:
    void SetUp() override {
        relay->onMessage = [this](const InterleavedMessageContainer& message, const std::string& source) {
            intake.onMessage(message, source);
        };
        output->SetSdp(std::make_unique<Sdp>(makeSdp(kSps1080, "4d4028")));
        sources = addCameras(3);
    }

    void TearDown() override { ServerContext::instance().liveConnections.clear(); }

    std::shared_ptr<SwitcherStreamInfo> info(const std::string& name) {
        auto result = selection.createStreamInfo(SwitcherStream(name, STREAM), false, false);
        EXPECT_TRUE(result) << name;
        return result;
    }

    void selectVideo(const std::string& name) {
        selection.setPendingVideoStream(info(name));
        selection.setPending(SwitcherSourceSelection::pendingVideoFlag);
    }

    void selectAudio(const std::string& name) {
        selection.setPendingAudioStream(info(name));
        selection.setPending(SwitcherSourceSelection::pendingAudioFlag);
    }

    std::vector<Sent> videoSent() const {
        std::vector<Sent> result;
        for (const auto& entry : sent) {
            if (entry.second)
                result.push_back(entry.first);
        }
        return result;
    }

    std::shared_ptr<PCMMixer> mixer() const {
        return intake.getAudioProcessing() ? intake.getAudioProcessing()->GetMixer() : nullptr;
    }

    TestEventLoop loop;
    std::shared_ptr<RtspSessionInfo> output = std::make_shared<RtspSessionInfo>();
    std::shared_ptr<SourceRelay> relay = std::make_shared<SourceRelay>();
    // Every message handed to the output, with whether it is video.
    std::vector<std::pair<Sent, bool>> sent;
    int clientStarts = 0;
    int videoActive = 0;
    int cutOvers = 0;
    TestOwner owner = makeOwner();
    SwitcherSourceSelection selection{output, owner};
    std::vector<InterleavedMessageContainer> clientMessages;
    SwitcherOutputRewriter rewriter{output, owner};
    SwitcherIntake intake{selection, rewriter, owner};

    TestOwner makeOwner() {
        TestOwner result;
        result.subscriberOf = [this] { return SwitcherSubscriber{relay, relay}; };
        result.pendingVideoChanged = [this] { intake.clearPendingVideoBuffer(); };
        result.sendClients = [this](const InterleavedMessageContainer& message) {
            clientMessages.push_back(InterleavedMessageContainer::clone(message));
        };
        result.isReady = [this] { return selection.getActiveVideo() && selection.getActiveAudio(); };
        result.send = [this](const InterleavedMessageContainer& message, const std::string& sourceName) {
            sent.push_back({{sourceName, message.message->GetSequenceNumber()}, message.message->IsVideo()});
            rewriter.sendOutputMessage(message, sourceName);
        };
        result.outputReady = [this] { ++clientStarts; };
        result.videoActive = [this] { ++videoActive; };
        result.videoCutOver = [this] { ++cutOvers; };
        result.makeProcessing = [this] {
            return std::make_shared<AudioProcessing>(
                output, [](const InterleavedMessageContainer&, const std::string&) {}, [] {});
        };
        return result;
    }
    std::vector<std::shared_ptr<TestSource>> sources;
};

// The output starts only at the first video's key frame; a new video is
// held back from its key frame while the old one finishes its frame, a
// second key frame restarts what is held, and the cut sends what was held
// in order, then the old source is silent.
TEST_F(SwitcherIntakeTest, PendingVideoIsHeldUntilTheOutgoingFrameEnds) {
    selectVideo("cam1");
    selectAudio("cam1");
    auto& cam1 = *sources[0];
    auto& cam2 = *sources[1];
    cam1.audio(48000);        // 100 is video's first sequence number; audio starts at 500
    cam1.video(false, 86400); // 100: no key frame yet
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(intake.getAudioProcessing(), nullptr);
    cam1.video(true, 90000); // 101 starts the output
    EXPECT_EQ(videoSent(), (std::vector<Sent>{{"cam1", 101}}));
    EXPECT_EQ(videoActive, 1);
    EXPECT_EQ(cutOvers, 1);
    EXPECT_EQ(selection.getPendingFlags(), SwitcherSourceSelection::pendingAudioFlag);
    EXPECT_EQ(clientStarts, 0);
    cam1.audio(49024); // the audio takes over: the output is ready
    EXPECT_EQ(selection.getActiveAudio()->name, "cam1");
    EXPECT_EQ(clientStarts, 1);

    selectVideo("cam2");
    cam1.videoPart(false, true, 93600); // 102: the old frame begins
    cam2.video(false, 180000);          // 100: no key frame, dropped
    cam2.video(true, 183600);           // 101: held
    cam2.video(false, 187200);          // 102: held
    cam2.video(true, 190800);           // 103: restarts what is held
    cam2.video(false, 194400);          // 104: held
    EXPECT_EQ(intake.getPendingVideoBuffer().size(), 2u);
    cam1.videoPart(false, false, 93600); // 103: the old frame ends
    cam1.video(false, 97200);            // 104: the old source may start no new frame
    EXPECT_EQ(selection.getActiveVideo()->name, "cam1");
    cam2.video(false, 198000); // 105: the cut
    EXPECT_EQ(
        videoSent(),
        (std::vector<Sent>{{"cam1", 101}, {"cam1", 102}, {"cam1", 103}, {"cam2", 103}, {"cam2", 104}, {"cam2", 105}}));
    EXPECT_EQ(selection.getActiveVideo()->name, "cam2");
    EXPECT_EQ(selection.getPendingVideo(), nullptr);
    EXPECT_TRUE(intake.getPendingVideoBuffer().empty());
    EXPECT_EQ(selection.getPendingFlags(), 0u);
    EXPECT_EQ(videoActive, 2);
    EXPECT_EQ(cutOvers, 2);
    EXPECT_EQ(clientStarts, 1);
    cam1.video(true, 100800); // cam1 is no video source any more
    cam2.video(false, 201600);
    EXPECT_EQ(videoSent().back(), Sent("cam2", 106));
    // The clients saw one sequence without a gap.
    std::vector<uint32_t> sequences;
    for (const auto& message : clientMessages) {
        if (message.message->IsVideo())
            sequences.push_back(message.message->GetSequenceNumber());
    }
    ASSERT_EQ(sequences.size(), 7u);
    for (size_t i = 1; i < sequences.size(); ++i)
        EXPECT_EQ(sequences[i], (sequences[i - 1] + 1) & 0xffff);
}

// Audio goes to the mix only from the master and the secondary source: the
// audio of a source taken for its video waits outside, a new master audio
// waits for the video cut while the output is not ready, a secondary joins
// the mix and leaves it when its removal is asked for.
TEST_F(SwitcherIntakeTest, AudioIsRoutedOnlyFromTheMasterAndSecondarySources) {
    selectVideo("cam1");
    selectAudio("cam2");
    auto& cam1 = *sources[0];
    auto& cam2 = *sources[1];
    auto& cam3 = *sources[2];
    cam1.video(true, 90000); // output starts on cam1
    selectVideo("cam3");

    cam1.audio(48000); // the active video's audio: not the master
    cam3.audio(48000); // the pending video's audio: not the master
    cam2.audio(48000); // the master waits for the video cut
    ASSERT_NE(intake.getAudioProcessing(), nullptr);
    EXPECT_EQ(mixer(), nullptr);
    EXPECT_EQ(selection.getActiveAudio(), nullptr);

    cam3.video(true, 93600); // the cut
    cam1.audio(49024);
    EXPECT_EQ(mixer(), nullptr);
    cam2.audio(49024); // takes over
    ASSERT_NE(mixer(), nullptr);
    EXPECT_EQ(selection.getActiveAudio()->name, "cam2");
    EXPECT_EQ(clientStarts, 1);

    // A secondary audio: only its own source feeds it.
    intake.setAudioLevels(0.5f, 0.25f);
    selection.setPendingSecondaryAudioStream(info("cam1"));
    selection.setPending(SwitcherSourceSelection::pendingSecondaryFlag);
    cam3.audio(50048);
    EXPECT_EQ(mixer()->GetStream("secondary-audio"), nullptr);
    cam1.audio(50048);
    ASSERT_NE(mixer()->GetStream("secondary-audio"), nullptr);
    // Each level where it belongs.
    const auto target = [&](const std::string& stream) {
        auto data = mixer()->GetStreamData(stream);
        return data->volume + data->volumeStep * static_cast<float>(data->rampRemaining);
    };
    EXPECT_FLOAT_EQ(target("secondary-audio"), 0.5f);
    EXPECT_FLOAT_EQ(target("master-audio"), 0.25f);
    EXPECT_EQ(selection.getActiveSecondaryAudio()->name, "cam1");
    EXPECT_EQ(selection.getPendingFlags(), 0u);

    // Its removal: the next audio message takes it out of the mix.
    selection.setPendingSecondaryAudioStream(nullptr);
    selection.setPending(SwitcherSourceSelection::pendingSecondaryFlag);
    cam2.audio(50048);
    EXPECT_EQ(mixer()->GetStream("secondary-audio"), nullptr);
    EXPECT_EQ(selection.getActiveSecondaryAudio(), nullptr);
    EXPECT_EQ(selection.getPendingFlags(), 0u);
}

// A push format announced before the first media message is applied when
// the audio processing starts; a push connection's close that is not the
// attached one leaves the attached one alone.
TEST_F(SwitcherIntakeTest, PushFormatWaitsForTheAudioProcessing) {
    auto format = std::make_shared<AudioProcessing::AudioPushInfo>();
    format->container = 0;
    format->codec = 0;
    format->bitsPerChannel = 16;
    intake.setPushAudioInfo(format);
    // Without the processing, pushed audio goes nowhere and throws nothing.
    EXPECT_NO_THROW(intake.addPushAudioData(MessageContainer(std::string(64, '\0')), 1.0f, 1.0f));

    selectVideo("cam1");
    selectAudio("cam1");
    sources[0]->video(true, 90000);
    ASSERT_NE(intake.getAudioProcessing(), nullptr);
    // The format arrived: raw PCM is taken, not refused as unannounced.
    EXPECT_NO_THROW(intake.addPushAudioData(MessageContainer(std::string(64, '\0')), 1.0f, 1.0f));

    // A new connection drops the format of the one before.
    auto connection = std::make_shared<TestSource>(0x7000);
    intake.attachPushConnection(connection->getId(), connection);
    EXPECT_THROW(intake.addPushAudioData(MessageContainer(std::string(64, '\0')), 1.0f, 1.0f), RuntimeError);
}

} // namespace
