#pragma once

// Live streams, sources and an output client for the switcher tests: the
// switcher's real live-stream connections with sources that send RTP the
// test writes byte by byte.
#include "communication/communicatorBase.h"
#include "communication/connectionLive.h"
#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "rtp/rtpBuffer.h"
#include "rtsp/sdp.h"
#include "unit/rtp/rtpTestPackets.h"
#include "serverContext.h"
#include "switcher/switcherOwner.h"
#include "utils/timeUtils.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace switchertest {

using rtptest::Bytes;

// The switcher's times are microseconds.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kQuarter = kSecond / 4;

// Sequence parameter sets of libx264 (main profile) at two sizes.
inline const std::string kSps1080 = "Z01AKOygPAET8uAiAAADAAIAAAMAZB4wYyw=,aOvjyyA=";
inline const std::string kSps720 = "Z01AH+ygKALdgIgAAAMACAAAAwGQeMGMsA==,aOvjyyA=";

inline std::string makeSdp(const std::string& sprop, const std::string& profileLevelId, int videoPt = 96,
                           int audioPt = 97, const std::string& audioRate = "48000", const std::string& config = "1188",
                           bool audio = true) {
    const std::string v = std::to_string(videoPt);
    const std::string a = std::to_string(audioPt);
    std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=camera\r\nt=0 0\r\na=control:rtsp://127.0.0.1/cam\r\n"
                       "m=video 0 RTP/AVP " +
                       v + "\r\na=rtpmap:" + v +
                       " H264/90000\r\n"
                       "a=fmtp:" +
                       v + " packetization-mode=1;profile-level-id=" + profileLevelId +
                       ";sprop-parameter-sets=" + sprop + "\r\na=control:trackID=1\r\n";
    if (audio)
        text += "m=audio 0 RTP/AVP " + a + "\r\na=rtpmap:" + a + " MPEG4-GENERIC/" + audioRate +
                "/1\r\n"
                "a=fmtp:" +
                a + " streamtype=5;profile-level-id=15;mode=AAC-hbr;config=" + config +
                ";sizelength=13;indexlength=3;indexdeltalength=3\r\na=control:trackID=2\r\n";
    return text;
}

// Sends RTP as a live stream's RTSP source would.
class TestSource : public CommunicatorBase {
public:
    explicit TestSource(uint32_t ssrc) : CommunicatorBase(CommunicatorTypeRtspClient), ssrc(ssrc) {}

    void sendFrame(const Bytes& frame, uint64_t timeUs = 0) {
        auto message = std::make_shared<InterleavedMessage>();
        size_t position = 0;
        message->Parse(position, frame.data(), frame.size(), 0, 2, lastTimestamps[0], lastTimestamps[1]);
        if (message->IsRtp())
            lastTimestamps[message->GetChannelIndex()] = message->GetTimestamp();
        // Items with a 1 µs time-out end at their next message only once the
        // wall clock has moved on from the item's start: let it move.
        const int64_t until = currentTimeUs() + 2;
        while (currentTimeUs() < until) {
        }
        MessageInfo info;
        info.binary = true;
        info.time = timeUs ? timeUs : static_cast<uint64_t>(currentTimeUs());
        sendInterleavedMessage(InterleavedMessageContainer(message, info));
    }

    // One video frame in one packet.
    void video(bool key, uint32_t timestamp) {
        rtptest::Rtp rtp;
        rtp.channel = 0;
        rtp.marker = true;
        rtp.payloadType = 96;
        rtp.sequence = sequence[0]++;
        rtp.timestamp = timestamp;
        rtp.ssrc = ssrc;
        rtp.payload = key ? rtptest::kIdr : rtptest::kSlice;
        sendFrame(rtp.frame());
    }

    // The first or the last packet of a two-packet frame.
    void videoPart(bool key, bool first, uint32_t timestamp) {
        rtptest::Rtp rtp;
        rtp.channel = 0;
        rtp.marker = !first;
        rtp.payloadType = 96;
        rtp.sequence = sequence[0]++;
        rtp.timestamp = timestamp;
        rtp.ssrc = ssrc;
        rtp.payload = rtptest::fuA(key ? 5 : 1, first, !first, first ? rtptest::kFirstSlice : "\x01\x02");
        sendFrame(rtp.frame());
    }

    void audio(uint32_t timestamp) {
        rtptest::Rtp rtp;
        rtp.channel = 2;
        rtp.marker = true;
        rtp.payloadType = 97;
        rtp.sequence = sequence[1]++;
        rtp.timestamp = timestamp;
        rtp.ssrc = ssrc + 1;
        const Bytes data("\x21\x10\x04\x60\x8c\x1c", 6);
        rtp.payload = rtptest::u16(16) + rtptest::u16(static_cast<uint32_t>(data.size()) << 3) + data;
        sendFrame(rtp.frame());
    }

    void end() {
        MessageInfo info;
        info.last = true;
        sendInterleavedMessage(InterleavedMessageContainer(nullptr, info));
    }

    uint32_t ssrc;
    uint16_t sequence[2] = {100, 500};
    uint32_t lastTimestamps[2] = {0, 0};
};

// A client of the switcher's output: keeps a copy of what it receives.
class OutputSink : public CommunicatorBase {
public:
    OutputSink() : CommunicatorBase(CommunicatorTypeRtspServerConnection) {}
    std::vector<InterleavedMessageContainer> received;

    std::vector<InterleavedMessageContainer> ofKind(bool video, bool rtcp = false) const {
        std::vector<InterleavedMessageContainer> result;
        for (const auto& message : received) {
            const auto& m = *message.message;
            if (rtcp ? (video ? m.IsRtcpVideo() : m.IsRtcpAudio()) : (video ? m.IsVideo() : m.IsAudio()))
                result.push_back(message);
        }
        return result;
    }

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& message, const std::shared_ptr<UserData>&) override {
        if (!message.message)
            return;
        // Re-parse the bytes as a player would see them.
        auto copy = std::make_shared<InterleavedMessage>();
        size_t position = 0;
        const auto* bytes = reinterpret_cast<const char*>(message.message->GetData());
        owned.emplace_back(bytes, message.message->GetSize());
        copy->Parse(position, owned.back().data(), owned.back().size(), 0, 2, 0, 0);
        received.push_back(InterleavedMessageContainer::clone(InterleavedMessageContainer(copy, message.info)));
    }

private:
    std::vector<std::string> owned;
};

// Where the sources of a switcher part link to: hands each message on under
// the source name that its link carries, as the switcher does.
class SourceRelay : public CommunicatorBase, public EventListener {
public:
    using OnMessage = std::function<void(const InterleavedMessageContainer&, const std::string&)>;

    SourceRelay() : CommunicatorBase(CommunicatorTypeConnectionSwitcher) {}
    OnMessage onMessage;

    void onEvent(const Id&, const unsigned&, const std::string&, const std::shared_ptr<EventMetadata>&) override {}

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& message,
                              const std::shared_ptr<UserData>& userData) override {
        if (auto tag = std::dynamic_pointer_cast<UserDataString>(userData); tag && onMessage)
            onMessage(message, tag->value);
    }
};

// Stands where the switcher stands for a part tested alone: each call does
// what the test sets, and nothing when it sets nothing.
class TestOwner : public SwitcherOwner {
public:
    using Send = std::function<void(const InterleavedMessageContainer&, const std::string&)>;
    using Switch = std::function<bool(const SwitcherPlaylistItem&, const std::shared_ptr<SwitcherPlaylist>&, int)>;
    using Call = std::function<void()>;

    std::function<SwitcherSubscriber()> subscriberOf;
    std::function<bool()> isReady;
    Send send;
    std::function<void(const InterleavedMessageContainer&)> sendClients;
    std::function<std::shared_ptr<AudioProcessing>()> makeProcessing;
    std::function<void(SwitcherSlot, const std::shared_ptr<SwitcherStreamInfo>&)> activeChanged;
    Call pendingVideoChanged, videoActive, videoCutOver, outputReady, nextPlaylist, playlistStalled, watchdog,
        sourceCheck, closeDue;
    Switch switchItem;

    SwitcherSubscriber subscriber() override { return subscriberOf ? subscriberOf() : SwitcherSubscriber{}; }
    bool isOutputReady() override { return isReady && isReady(); }
    void sendOutput(const InterleavedMessageContainer& message, const std::string& sourceName) override {
        if (send)
            send(message, sourceName);
    }
    void sendToClients(const InterleavedMessageContainer& message) override {
        if (sendClients)
            sendClients(message);
    }
    std::shared_ptr<AudioProcessing> makeAudioProcessing() override {
        return makeProcessing ? makeProcessing() : nullptr;
    }
    void onActiveChanged(SwitcherSlot slot, const std::shared_ptr<SwitcherStreamInfo>& info) override {
        if (activeChanged)
            activeChanged(slot, info);
    }
    void onPendingVideoChanged() override { call(pendingVideoChanged); }
    void onVideoActive() override { call(videoActive); }
    void onVideoCutOver() override { call(videoCutOver); }
    void onOutputReady() override { call(outputReady); }
    bool switchToItem(const SwitcherPlaylistItem& item, const std::shared_ptr<SwitcherPlaylist>& playlist,
                      int itemIndex) override {
        return switchItem && switchItem(item, playlist, itemIndex);
    }
    void playNextPlaylist() override { call(nextPlaylist); }
    void onPlaylistStalled() override { call(playlistStalled); }
    void onDataWatchdog() override { call(watchdog); }
    void onSourceCheck() override { call(sourceCheck); }
    void onCloseDue() override { call(closeDue); }

private:
    static void call(const Call& function) {
        if (function)
            function();
    }
};

// A live stream named `name` fed by `source`, ready with `sdp`.
inline std::shared_ptr<ConnectionLive> addLive(const std::string& name, const std::shared_ptr<TestSource>& source,
                                               const std::string& sdp) {
    auto live = std::make_shared<ConnectionLive>(name, false, false, "rtsp://127.0.0.1/" + name, "push", "", 80, "");
    live->setPipeline(nullptr, source, nullptr);
    ServerContext::instance().liveConnections[name] = live;
    live->getSdp()->SetSdp(std::make_unique<Sdp>(sdp));
    source->notifyListeners(StreamReady, "", nullptr);
    return live;
}

// A live stream named `name` fed by `source`, registered and still
// connecting (not ready).
inline std::shared_ptr<ConnectionLive> addConnecting(const std::string& name,
                                                     const std::shared_ptr<TestSource>& source) {
    auto live = std::make_shared<ConnectionLive>(name, false, false, "rtsp://127.0.0.1/" + name, "push", "", 80, "");
    live->setPipeline(nullptr, source, nullptr);
    ServerContext::instance().liveConnections[name] = live;
    return live;
}

// The connecting stream gets ready with a 1080p description.
inline void makeReady(const std::shared_ptr<ConnectionLive>& live, const std::shared_ptr<TestSource>& source) {
    live->getSdp()->SetSdp(std::make_unique<Sdp>(makeSdp(kSps1080, "4d4028")));
    source->notifyListeners(StreamReady, "", nullptr);
}

// A ready live stream whose buffer keeps the arrival time of its messages,
// as a pulled camera's does.
inline std::shared_ptr<ConnectionLive> addBuffered(const std::string& name, const std::shared_ptr<TestSource>& source) {
    auto live = std::make_shared<ConnectionLive>(name, false, false, "rtsp://127.0.0.1/" + name, "push", "", 80, "");
    live->setPipeline(nullptr, source, std::make_shared<RtpBuffer>());
    ServerContext::instance().liveConnections[name] = live;
    makeReady(live, source);
    return live;
}

// Live streams "cam1".."cam<count>" with the same 1080p description, each fed
// by a test source of its own (SSRC 0x1000, 0x2000, ...).
inline std::vector<std::shared_ptr<TestSource>> addCameras(int count) {
    std::vector<std::shared_ptr<TestSource>> sources;
    for (int i = 0; i < count; ++i) {
        sources.push_back(std::make_shared<TestSource>(0x1000u * static_cast<uint32_t>(i + 1)));
        addLive("cam" + std::to_string(i + 1), sources.back(), makeSdp(kSps1080, "4d4028"));
    }
    return sources;
}

} // namespace switchertest
