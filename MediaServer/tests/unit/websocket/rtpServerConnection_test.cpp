// The WebSocket stream push connection in process: a live stream fed with
// RTP packets, a recording transport in place of the WebSocket, a test
// event loop for the keep-alive timer.
#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "websocket/rtpServerConnection.h"
#include "rtsp/sdp.h"
#include "tcp/serverConnections.h"
#include "serverContext.h"

#include "testSupport/testEventLoop.h"
#include "unit/rtp/rtpTestPackets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string camSdp =
    "v=0\r\ns=cam\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z01ADdoFB+wFqDAwNSgAAAMACAAAAwGUeKFV,aO88gA==\r\n"
    "a=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1188\r\n"
    "a=control:trackID=2\r\n";

// The WebSocket connection's place: keeps what is sent.
class Transport : public ServerConnectionBase {
public:
    Transport() : ServerConnectionBase(CommunicatorTypeWsServerConnection, "10.0.0.7") {}
    void onEvent(const Id&, const unsigned&, const std::string&, const std::shared_ptr<EventMetadata>&) override {}
    std::vector<MessageContainer> sent;

protected:
    void onMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) override {
        sent.push_back(message);
    }
};

uint32_t u32At(const std::string& bytes, size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint8_t(bytes[at + 3]);
}

class RtpServerConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        ServerContext& context = ServerContext::instance();
        context.eventBase = loop.base();
        context.aliasFactory = factory;
        factory->addLiveAlias("abc", 0, true, "cam", false, true);
        live = std::make_shared<ConnectionLive>("cam", false, true, "rtsp://camera/x", "rtsp", "", 80, "");
        live->setPipeline(nullptr, producer, nullptr);
        live->getSdp()->SetSdp(std::make_unique<Sdp>(camSdp));
        context.liveConnections["cam"] = live;
        producer->notifyListeners(StreamReady, "", nullptr);

        auto made = std::make_shared<RtpServerConnection>("10.0.0.7");
        made->attach(transport);
        made->addLink(transport, nullptr, true, true);
        transport->addListener(made);
        insertServerConnection(made);
        connection = made;
    }

    void TearDown() override {
        RtpServerConnection::maxUnsentBytes = savedCap;
        RtpServerConnection::keepAliveInterval = savedInterval;
        RtpServerConnection::keepAliveTimeoutMs = savedTimeout;
        ServerContext::instance().clear();
        clearServerConnections();
        ServerContext::instance().eventBase = nullptr;
        ServerContext::instance().aliasFactory.reset();
    }

    void control(const std::string& text) {
        if (auto c = connection.lock())
            c->receiveDefaultLinkMessage(MessageContainer(text), nullptr);
    }

    void feed(bool video, uint32_t timestamp, bool keyFrame, size_t payloadBytes = 40) {
        const uint8_t channel = video ? 0 : 2;
        std::string payload;
        if (video)
            payload = std::string(1, keyFrame ? '\x65' : '\x41') + std::string(payloadBytes, '\x11');
        else
            payload = rtptest::u16(16) + rtptest::u16(static_cast<uint32_t>(payloadBytes) << 3) + std::string(payloadBytes, 'a');
        std::string packet = std::string("\x80", 1) + static_cast<char>(0x80 | (video ? 96 : 97)) +
                             rtptest::u16(sequence[video ? 0 : 1]++) + rtptest::u32(timestamp) + rtptest::u32(0x11223344) + payload;
        std::string bytes = std::string{'$', static_cast<char>(channel)} + rtptest::u16(uint32_t(packet.size())) + packet;
        InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(), MessageInfo());
        size_t position = 0;
        ASSERT_EQ(container.message->Parse(position, bytes.data(), bytes.size(), 0, 2, last[0], last[1]),
                  InterleavedMessage::ParseOk);
        last[video ? 0 : 1] = timestamp;
        producer->sendInterleavedMessage(container);
    }

    // Kinds of the messages sent so far.
    std::vector<int> kinds() const {
        std::vector<int> result;
        for (const auto& message : transport->sent)
            result.push_back(message.data.size() >= 2 ? uint8_t(message.data[1]) : -1);
        return result;
    }

    TestEventLoop loop;
    std::shared_ptr<AliasFactory> factory = std::make_shared<AliasFactory>();
    std::shared_ptr<CommunicatorBase> producer = std::make_shared<CommunicatorBase>(CommunicatorTypeNone);
    std::shared_ptr<ConnectionLive> live;
    std::shared_ptr<Transport> transport = std::make_shared<Transport>();
    std::weak_ptr<RtpServerConnection> connection;
    uint16_t sequence[2] = {1, 1};
    uint32_t last[2] = {0, 0};
    size_t savedCap = RtpServerConnection::maxUnsentBytes;
    timeval savedInterval = RtpServerConnection::keepAliveInterval;
    int64_t savedTimeout = RtpServerConnection::keepAliveTimeoutMs;
};

// Descriptions first, nothing before the key frame, then times in each
// medium's own clock: 90000 ticks later is 1000 ms, also across a wrap of
// the RTP timestamp.
TEST_F(RtpServerConnectionTest, TimesCountFromTheFirstKeyFrameAcrossAWrap) {
    control("{\"type\":\"ALIAS_NAME\",\"data\":\"abc\"}");
    ASSERT_EQ(kinds(), (std::vector<int>{3, 0}));
    EXPECT_EQ(transport->sent[0].data.substr(2),
              "{\"stream_metadata\": {\"playback_speed\": 1.000000,\"video\": {\"sps\": "
              "\"Z01ADdoFB+wFqDAwNSgAAAMACAAAAwGUeKFV\",\"pps\": \"aO88gA==\",\"width\": 320,\"height\": 240},"
              "\"audio\": {\"sample_rate\": 48000,\"channel_count\": 1,\"profile_level_id\": 1,"
              "\"audio_object_type\": 2}}}");
    EXPECT_EQ(transport->sent[1].data.substr(2), camSdp);

    feed(false, 100, false);
    feed(true, 0xFFFFFFFFu - 44999 - 3600, false);
    EXPECT_EQ(transport->sent.size(), 2u) << "nothing before the key frame";
    const uint32_t start = 0xFFFFFFFFu - 44999; // half a second before the wrap
    feed(true, start, true);
    feed(true, start + 90000, false);
    feed(false, 100 + 48000, false);
    ASSERT_EQ(kinds(), (std::vector<int>{3, 0, 1, 1, 2}));
    EXPECT_EQ(u32At(transport->sent[2].data, 2), 0u);
    EXPECT_EQ(u32At(transport->sent[3].data, 2), 1000u);
    EXPECT_EQ(u32At(transport->sent[4].data, 2), 0u) << "audio counts from its own first packet";
    // The RTP packet follows the 14-byte header, without the interleaved prefix.
    EXPECT_EQ(uint8_t(transport->sent[3].data[14]), 0x80);
    EXPECT_EQ(u32At(transport->sent[3].data, 14 + 4), start + 90000);
    EXPECT_TRUE(transport->sent[3].info.binary);
}

// A client that never drains: video beyond a second is held back, the
// backlog goes at the next key frame after two seconds, audio keeps flowing;
// past the cap on unsent output the client is dropped.
TEST_F(RtpServerConnectionTest, StalledClientIsHeldBackThenDroppedAtTheCap) {
    control("{\"type\":\"ALIAS_NAME\",\"data\":\"abc\"}");
    feed(true, 90000, true);
    for (uint32_t i = 1; i <= 60; ++i) // 2.4 s at 25 frames per second
        feed(true, 90000 + i * 3600, false);
    auto c = connection.lock();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->getPendingCount(), 60u - 25u);
    const size_t sent = transport->sent.size();
    feed(false, 48000, false);
    EXPECT_EQ(transport->sent.size(), sent + 1) << "audio is not held back";
    feed(true, 90000 + 61 * 3600, true);
    EXPECT_EQ(c->getPendingCount(), 1u) << "the backlog goes at a key frame";

    RtpServerConnection::maxUnsentBytes = c->getUnsentBytes() + 2000;
    for (uint32_t i = 62; i < 200 && !c->isClosed(); ++i)
        feed(false, 48000 + i * 1024, false, 100);
    EXPECT_TRUE(c->isClosed());
    c.reset();
    EXPECT_TRUE(connection.expired()) << "the stream let the client go";
}

// Drained output sends what was held back, measured against a new anchor.
TEST_F(RtpServerConnectionTest, DrainedOutputSendsTheHeldBackVideo) {
    control("{\"type\":\"ALIAS_NAME\",\"data\":\"abc\"}");
    feed(true, 90000, true);
    for (uint32_t i = 1; i <= 30; ++i)
        feed(true, 90000 + i * 3600, false);
    auto c = connection.lock();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->getPendingCount(), 5u);
    transport->notifyListeners(OutputDrained, "", nullptr);
    EXPECT_EQ(c->getPendingCount(), 0u);
    EXPECT_EQ(c->getUnsentBytes(), transport->sent.back().data.size() * 5);
}

// The keep-alive wait starts with the unanswered keep-alive itself, also for
// a client that never drains; an answered one keeps the client.
TEST_F(RtpServerConnectionTest, KeepAliveTimeoutRunsFromTheUnansweredKeepAlive) {
    RtpServerConnection::keepAliveInterval = {0, 20000};
    RtpServerConnection::keepAliveTimeoutMs = 100;
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered" : "silent");
        if (answer == false) {
            auto made = std::make_shared<RtpServerConnection>("10.0.0.8");
            made->attach(transport);
            made->addLink(transport, nullptr, true, true);
            insertServerConnection(made);
            connection = made;
        } else {
            // The timer follows the interval set when the link is made.
            auto c = connection.lock();
            ASSERT_TRUE(c);
            c->addLink(transport, nullptr, true, true);
        }
        control("{\"type\":\"ALIAS_NAME\",\"data\":\"abc\"}");
        feed(true, 90000, true);
        size_t keepAlives = 0;
        const auto start = std::chrono::steady_clock::now();
        loop.runUntil(
            [&] {
                auto c = connection.lock();
                if (!c || c->isClosed())
                    return true;
                for (size_t i = keepAlives; i < transport->sent.size(); ++i) {
                    if (transport->sent[i].data.size() >= 2 && transport->sent[i].data[1] == 6) {
                        EXPECT_EQ(transport->sent[i].data.substr(2), "{\"type\": \"PONG\"}");
                        if (answer)
                            control("{\"type\":\"PONG\"}");
                    }
                }
                keepAlives = transport->sent.size();
                return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(400);
            },
            std::chrono::seconds(5));
        auto c = connection.lock();
        EXPECT_EQ(!c || c->isClosed(), !answer);
    }
}

// Fragmented MP4: no descriptions, chunks from the key frame on, and at the
// end of the stream an empty end message that ends the transport.
TEST_F(RtpServerConnectionTest, FragmentedMp4EndsWithAnEmptyLastMessage) {
    control("{\"type\":\"ALIAS_NAME\",\"data\":\"abc\",\"output_format\":\"MP4_FRAGMENTED\"}");
    EXPECT_TRUE(transport->sent.empty());
    feed(true, 86400, false);
    EXPECT_TRUE(transport->sent.empty());
    for (uint32_t i = 0; i < 5; ++i) {
        feed(true, 90000 + i * 3600, i == 0);
        feed(false, 48000 + i * 1024, false);
    }
    InterleavedMessageContainer end;
    end.info.last = true;
    producer->sendInterleavedMessage(end);
    const auto sent = kinds();
    ASSERT_GE(sent.size(), 2u);
    for (size_t i = 0; i + 1 < sent.size(); ++i)
        EXPECT_EQ(sent[i], 5) << i;
    EXPECT_EQ(transport->sent.front().data.substr(6, 4), "ftyp");
    EXPECT_EQ(sent.back(), 7);
    EXPECT_EQ(transport->sent.back().data.size(), 2u);
    EXPECT_TRUE(transport->sent.back().info.last);
    EXPECT_FALSE(transport->sent.front().info.last);
}

} // namespace
