// Live streams in the test's own loop: built by the stream-add operation,
// pulled from a scripted RTSP server on loopback, reporting to a Python
// notification receiver.
#include "communication/connectionLive.h"

#include "aliases/alias.h"
#include "communication/serverConnectionBase.h"
#include "http/httpApi.h"
#include "http/httpClient.h"
#include "streams/liveStreams.h"
#include "rtp/rtpBuffer.h"
#include "rtsp/rtspClient.h"
#include "rtsp/sdp.h"
#include "tcp/tcpClient.h"
#include "testSupport/freePort.h"
#include "testSupport/logCapture.h"
#include "testSupport/loopbackServer.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/testEventLoop.h"
#include "serverContext.h"
#include "websocket/wsClient.h"
#include "websocket/wsNotificationManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kSdp = "v=0\r\n"
                         "o=- 1 1 IN IP4 127.0.0.1\r\n"
                         "s=camera\r\n"
                         "t=0 0\r\n"
                         "m=video 0 RTP/AVP 96\r\n"
                         "a=rtpmap:96 H264/90000\r\n"
                         "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e\r\n"
                         "a=control:stream=0\r\n";

struct RtspRequest {
    std::string method;
    std::string url;
    std::string head;
    std::string body;
    int cseq = -1;
};

std::string headerValue(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// An RTSP server on loopback that answers one request at a time as a
// camera with one H.264 video medium does.
class ScriptedCamera {
public:
    explicit ScriptedCamera(TestEventLoop& loop) : server(loop) {}

    bool listen() { return server.listen(); }
    int port() const { return server.port(); }
    LoopbackServer& socket() { return server; }

    bool waitForConnection(size_t index) {
        if (!server.waitForConnections(index + 1))
            return false;
        offsets.resize(server.connectionCount(), 0);
        return true;
    }

    // The next whole request of connection `index`.
    bool next(size_t index, RtspRequest& request) {
        offsets.resize(server.connectionCount(), 0);
        size_t& offset = offsets.at(index);
        size_t headEnd = std::string::npos;
        if (!server.readUntil(index, [&](const std::string& data) {
                headEnd = data.find("\r\n\r\n", offset);
                if (headEnd == std::string::npos)
                    return false;
                const std::string length = headerValue(data.substr(offset, headEnd + 2 - offset), "Content-Length");
                return data.size() >= headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
            }))
            return false;
        const std::string& data = server.peer(index).data;
        request.head = data.substr(offset, headEnd + 4 - offset);
        const std::string length = headerValue(request.head, "Content-Length");
        request.body = data.substr(headEnd + 4, length.empty() ? 0 : std::stoul(length));
        offset = headEnd + 4 + request.body.size();
        const size_t space = request.head.find(' ');
        request.method = request.head.substr(0, space);
        request.url = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
        const std::string cseq = headerValue(request.head, "CSeq");
        request.cseq = cseq.empty() ? -1 : std::stoi(cseq);
        return true;
    }

    bool answer(size_t index, const RtspRequest& request, const std::string& headers = "",
                const std::string& body = "") {
        std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(request.cseq) + "\r\n" + headers;
        if (!body.empty())
            reply += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return server.send(index, reply + "\r\n" + body);
    }

    // Answers OPTIONS, DESCRIBE, SETUP and PLAY; the requests it saw are kept.
    bool handshake(size_t index) {
        RtspRequest request;
        while (next(index, request)) {
            seen.push_back(request);
            if (!requiredAuthorization.empty() && headerValue(request.head, "Authorization") != requiredAuthorization) {
                server.send(index, "RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(request.cseq) +
                                       "\r\nWWW-Authenticate: Basic realm=\"camera\"\r\n\r\n");
            } else if (request.method == "OPTIONS") {
                answer(index, request,
                       "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER\r\n");
            } else if (request.method == "DESCRIBE") {
                answer(index, request, "Content-Base: rtsp://127.0.0.1:" + std::to_string(port()) + "/live/\r\n", kSdp);
            } else if (request.method == "SETUP") {
                answer(index, request,
                       "Session: 5A3C9F;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
            } else if (request.method == "PLAY") {
                return answer(index, request, "Session: 5A3C9F\r\nRange: npt=0.000-\r\n");
            } else {
                answer(index, request);
            }
        }
        return false;
    }

    std::vector<RtspRequest> seen;
    // When set, requests without this Authorization value get a Basic challenge.
    std::string requiredAuthorization;

private:
    LoopbackServer server;
    std::vector<size_t> offsets;
};

// A player attached to a stream, as an RTSP server connection is.
class TestPlayer : public ServerConnectionBase {
public:
    TestPlayer() : ServerConnectionBase(CommunicatorTypeRtspServerConnection, "127.0.0.1:50000") {}
    explicit TestPlayer(std::shared_ptr<Alias> through)
        : ServerConnectionBase(CommunicatorTypeRtspServerConnection, "127.0.0.1:50001") {
        alias = std::move(through);
    }
    void onStreamReady() override { ++streamReadyCalls; }
    void onEvent(const Id&, const unsigned&, const std::string&, const std::shared_ptr<EventMetadata>&) override {}
    int streamReadyCalls = 0;
};

class ConnectionLiveTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(camera.listen());
        ServerContext::instance().notificationManager = std::make_shared<WsNotificationManager>(Url(receiver.url()));
    }

    void TearDown() override {
        ServerContext::instance().liveConnections.clear();
        ServerContext::instance().notificationManager.reset();
        loop.runPasses(3);
    }

    std::string cameraUrl(const std::string& userInfo = "") const {
        return "rtsp://" + userInfo + "127.0.0.1:" + std::to_string(camera.port()) + "/live";
    }

    std::shared_ptr<ConnectionLive> stream(const std::string& name) {
        auto& registry = ServerContext::instance().liveConnections;
        auto it = registry.find(name);
        return it == registry.end() ? nullptr : it->second;
    }

    ApiResponse add(const std::string& name, const std::string& url, bool keepAlive,
                    const std::string& protocol = "rtsp") {
        ApiResponse response = addLiveStream(url, name, protocol, "", 80, keepAlive, true, "av", "user-1");
        // Reconnections come quickly here; the real delay has its own test.
        if (auto connection = stream(name))
            connection->setReconnectDelay({0, 100000});
        return response;
    }

    uint32_t restartCount(const std::string& name) {
        auto connection = stream(name);
        auto client = connection ? std::dynamic_pointer_cast<RtspClient>(connection->getSource()) : nullptr;
        return client ? client->getStatistics().restartCount : 9999;
    }

    std::vector<std::string> types() {
        std::vector<std::string> result;
        for (const auto& notification : receiver.all())
            result.push_back(notification.type);
        return result;
    }

    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    ScriptedCamera camera{loop};
};

using Types = std::vector<std::string>;

// The stream-add operation wires the client's default link to the
// transport: its requests reach the camera, with the URL's credentials and
// the request URL the client builds; the camera's replies come back.
TEST_F(ConnectionLiveTest, RequestsLeaveThroughTheTransportAndTheStreamStarts) {
    LogCapture logs;
    const std::string name = "cam \"1\"/\\";
    ApiResponse response = add(name, cameraUrl("viewer:s3cret@"), false);
    ASSERT_EQ(response.status, 200) << response.message;
    EXPECT_EQ(response.message, "OK");
    auto connection = stream(name);
    ASSERT_NE(connection, nullptr);
    EXPECT_FALSE(connection->isReady());
    EXPECT_NE(std::dynamic_pointer_cast<TcpClient>(connection->getTransport()), nullptr);
    EXPECT_NE(connection->getRtpBuffer(), nullptr);

    camera.requiredAuthorization = "Basic dmlld2VyOnMzY3JldA==";
    ASSERT_TRUE(camera.waitForConnection(0));
    ASSERT_TRUE(camera.handshake(0));
    ASSERT_GE(camera.seen.size(), 5u);
    EXPECT_EQ(camera.seen[0].method, "OPTIONS");
    EXPECT_EQ(camera.seen[0].url, "rtsp://127.0.0.1/live");
    EXPECT_EQ(camera.seen[0].cseq, 1);
    // The URL's credentials answer the camera's challenge.
    EXPECT_EQ(camera.seen[1].method, "OPTIONS");
    EXPECT_EQ(headerValue(camera.seen[1].head, "Authorization"), camera.requiredAuthorization);
    EXPECT_EQ(camera.seen[2].method, "DESCRIBE");
    EXPECT_EQ(camera.seen[3].method, "SETUP");

    ASSERT_TRUE(receiver.waitFor("InStreamStart"));
    EXPECT_TRUE(connection->isReady());
    auto started = receiver.ofType("InStreamStart").at(0);
    Sdp sdp(kSdp);
    EXPECT_EQ(started.rawData,
              "{\"stream_name\":\"cam \\\"1\\\"\\/\\\\\", \"stream_list\":" + sdp.GetStreamListJson() + "}");
    EXPECT_EQ(jsonMember(started.data, "stream_name"), "\"cam \\\"1\\\"/\\\\\"");

    // Without keep-alive the end of the camera's connection ends the stream.
    camera.socket().close(0);
    ASSERT_TRUE(receiver.waitFor("InStreamStop"));
    EXPECT_EQ(receiver.ofType("InStreamStop").at(0).rawData, "{\"stream_name\":\"cam \\\"1\\\"\\/\\\\\"}");
    EXPECT_EQ(stream(name), nullptr);
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(types(), (Types{"InStreamStart", "InStreamStop"}));

    // The stream's log lines name the camera without its credentials.
    EXPECT_TRUE(logs.contains("streamName: " + name + ", rtspUrl: rtsp://127.0.0.1:" + std::to_string(camera.port()) +
                              "/live, protocol: rtsp"))
        << logs.text();
    EXPECT_FALSE(logs.contains("s3cret")) << logs.text();
    EXPECT_FALSE(logs.contains("viewer")) << logs.text();
}

// Every failure of a keep-alive stream within the delay leads to one
// replacement: a new object under the same name with a fresh handshake,
// whose client counts one more restart.
TEST_F(ConnectionLiveTest, KeepAliveStreamIsReplacedOnceAfterAFailure) {
    ASSERT_EQ(add("cam1", cameraUrl(), true).status, 200);
    auto first = stream("cam1");
    ASSERT_TRUE(camera.waitForConnection(0));
    ASSERT_TRUE(camera.handshake(0));
    ASSERT_TRUE(receiver.waitFor("InStreamStart"));
    EXPECT_EQ(restartCount("cam1"), 0u);

    // Bytes that are no RTSP (a warning of the client), then the end of the
    // connection (the transport stops).
    ASSERT_TRUE(camera.socket().send(0, "garbage that is not RTSP\r\n"));
    loop.runPasses(5);
    camera.socket().close(0);
    ASSERT_TRUE(loop.runUntil([&] { return first->isReconnectPending(); }));

    ASSERT_TRUE(camera.waitForConnection(1));
    RtspRequest options;
    ASSERT_TRUE(camera.next(1, options));
    EXPECT_EQ(options.method, "OPTIONS");
    EXPECT_EQ(options.cseq, 1);
    auto second = stream("cam1");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->isClosed());
    EXPECT_FALSE(second->isReady());
    EXPECT_EQ(restartCount("cam1"), 1u);
    EXPECT_EQ(second->getDescription(), first->getDescription());
    EXPECT_TRUE(second->getKeepAlive());
    EXPECT_TRUE(second->isListed());
    EXPECT_EQ(second->getTag(), "user-1");

    camera.answer(1, options, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, SET_PARAMETER\r\n");
    ASSERT_TRUE(camera.handshake(1));
    ASSERT_TRUE(receiver.waitFor("InStreamStart", 2));
    EXPECT_EQ(types(), (Types{"InStreamStart", "InStreamStop", "InStreamStart"}));
    loop.runPasses(20);
    camera.socket().poll();
    EXPECT_EQ(camera.socket().connectionCount(), 2u);
}

// A source that cannot be reached: without keep-alive the name is free at
// once and nothing is notified (the stream never started); with keep-alive
// the attempts go on, each one a restart.
TEST_F(ConnectionLiveTest, UnreachableSource) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(findFreeTcpPort()) + "/live";
    ASSERT_EQ(add("once", url, false).status, 200);
    ASSERT_TRUE(loop.runUntil([&] { return stream("once") == nullptr; }));
    EXPECT_EQ(add("once", url, false).status, 200);

    ASSERT_EQ(add("again", url, true).status, 200);
    ASSERT_TRUE(loop.runUntil([&] { return restartCount("again") >= 2 && restartCount("again") != 9999; }));
    ASSERT_TRUE(loop.runUntil([&] { return stream("once") == nullptr; }));
    EXPECT_TRUE(receiver.all().empty());
}

// The control API's stop ends even a keep-alive stream for good.
TEST_F(ConnectionLiveTest, RemovalByTheApiDoesNotReconnect) {
    ASSERT_EQ(add("cam1", cameraUrl(), true).status, 200);
    ASSERT_TRUE(camera.waitForConnection(0));
    ASSERT_TRUE(camera.handshake(0));
    ASSERT_TRUE(receiver.waitFor("InStreamStart"));

    auto connection = stream("cam1");
    connection->sendEvent(HttpApi::eventSource(), Stopped, "", nullptr);
    EXPECT_EQ(stream("cam1"), nullptr);
    EXPECT_FALSE(connection->isReconnectPending());
    connection.reset();
    ASSERT_TRUE(camera.socket().waitForEnd(0));
    ASSERT_TRUE(receiver.waitFor("InStreamStop"));
    // Several reconnection delays pass without a new connection.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    loop.runUntil([&] { return std::chrono::steady_clock::now() >= until; });
    camera.socket().poll();
    EXPECT_EQ(camera.socket().connectionCount(), 1u);
    EXPECT_EQ(types(), (Types{"InStreamStart", "InStreamStop"}));
}

// The switcher's key-frame request reaches the camera as SET_PARAMETER.
TEST_F(ConnectionLiveTest, KeyFrameRequestAsksTheCameraToRenewTheStream) {
    ASSERT_EQ(add("cam1", cameraUrl(), false).status, 200);
    ASSERT_TRUE(camera.waitForConnection(0));
    ASSERT_TRUE(camera.handshake(0));
    ASSERT_TRUE(receiver.waitFor("InStreamStart"));

    stream("cam1")->sendEvent(Id(CommunicatorTypeConnectionSwitcher), KeyFrameRequest, "", nullptr);
    RtspRequest request;
    ASSERT_TRUE(camera.next(0, request));
    EXPECT_EQ(request.method, "SET_PARAMETER");
    EXPECT_EQ(request.body, "Renew-Stream: yes\r\n");
    // The session's aggregate control URL: the DESCRIBE reply's base.
    EXPECT_EQ(request.url, "rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/live/");
}

// Players attached before the stream is ready are told when it is; a
// player that fails or leaves is dropped and the stream goes on.
TEST_F(ConnectionLiveTest, AttachedPlayersAreToldAndDroppedAlone) {
    ASSERT_EQ(add("cam1", cameraUrl(), false).status, 200);
    auto connection = stream("cam1");
    auto failing = std::make_shared<TestPlayer>();
    auto leaving = std::make_shared<TestPlayer>();
    for (const auto& player : {failing, leaving})
        connection->sendEvent(player->getId(), ClientAttached, "", std::make_shared<EventMetadataCommunicator>(player));
    EXPECT_EQ(connection->getClientCount(), 2u);

    ASSERT_TRUE(camera.waitForConnection(0));
    ASSERT_TRUE(camera.handshake(0));
    ASSERT_TRUE(receiver.waitFor("InStreamStart"));
    EXPECT_EQ(failing->streamReadyCalls, 1);
    EXPECT_EQ(leaving->streamReadyCalls, 1);

    connection->sendEvent(failing->getId(), Warning, "rtspServerConnection(127.0.0.1:50000) - timeout", nullptr);
    connection->sendEvent(leaving->getId(), Closed, "rtspServerConnection(127.0.0.1:50000) - close connection",
                          nullptr);
    EXPECT_EQ(connection->getClientCount(), 0u);
    EXPECT_EQ(stream("cam1"), connection);
    EXPECT_FALSE(connection->isClosed());
    // A player that is not attached changes nothing.
    connection->sendEvent(Id(CommunicatorTypeRtspServerConnection), Error, "stray", nullptr);
    EXPECT_EQ(stream("cam1"), connection);
}

std::shared_ptr<Alias> makeAlias(const std::string& name, bool buffer, bool ownsStream) {
    auto alias = std::make_shared<Alias>(ownsStream ? AliasTypeLiveRtsp : AliasTypeLive);
    alias->name = name;
    alias->buffer = buffer;
    alias->ownsStream = ownsStream;
    return alias;
}

void attach(const std::shared_ptr<ConnectionLive>& connection, const std::shared_ptr<TestPlayer>& player) {
    connection->sendEvent(player->getId(), ClientAttached, "", std::make_shared<EventMetadataCommunicator>(player));
}

// A player that plays before the stream is ready is linked at once (to the
// buffer or to the source, as its alias says) and reported when the stream
// becomes ready; it is reported again when it leaves or stops by its alias.
TEST_F(ConnectionLiveTest, PlayersAreLinkedByTheirAliasAndReported) {
    ASSERT_EQ(add("cam1", cameraUrl(), false).status, 200);
    auto connection = stream("cam1");
    auto buffered = std::make_shared<TestPlayer>(makeAlias("viewA", true, false));
    auto direct = std::make_shared<TestPlayer>(makeAlias("viewB", false, false));
    for (const auto& player : {buffered, direct}) {
        attach(connection, player);
        connection->sendEvent(player->getId(), ClientPlaying, "", nullptr);
        EXPECT_TRUE(player->isStarted());
    }
    EXPECT_EQ(connection->getRtpBuffer()->liveLinkCount(), 1u);
    // The source feeds the buffer, the keeper of its sender reports and the
    // unbuffered player.
    EXPECT_EQ(connection->getSource()->liveLinkCount(), 3u);

    ASSERT_TRUE(camera.waitForConnection(0));
    ASSERT_TRUE(camera.handshake(0));
    ASSERT_TRUE(receiver.waitFor("OutStreamStart", 2));
    EXPECT_EQ(buffered->streamReadyCalls, 1);
    EXPECT_EQ(types(), (Types{"InStreamStart", "OutStreamStart", "OutStreamStart"}));
    EXPECT_EQ(receiver.ofType("OutStreamStart").at(0).rawData,
              "{\"stream_name\":\"cam1\",\"alias_name\":\"viewA\",\"ip\":\"127.0.0.1:50001\"}");

    connection->sendEvent(buffered->getId(), Closed, "rtspServerConnection(127.0.0.1:50001) - close connection",
                          nullptr);
    connection->stopAlias("viewB");
    ASSERT_TRUE(receiver.waitFor("OutStreamStop", 2));
    EXPECT_EQ(receiver.ofType("OutStreamStop").at(1).rawData,
              "{\"stream_name\":\"cam1\",\"alias_name\":\"viewB\",\"ip\":\"127.0.0.1:50001\"}");
    EXPECT_EQ(connection->getClientCount(), 0u);
    EXPECT_FALSE(connection->isClosed());

    // A player attached but not started is dropped without a word.
    auto idle = std::make_shared<TestPlayer>(makeAlias("viewC", true, false));
    attach(connection, idle);
    connection->sendEvent(idle->getId(), Closed, "", nullptr);
    EXPECT_EQ(connection->getClientCount(), 0u);
    loop.runPasses(10);
    EXPECT_EQ(receiver.ofType("OutStreamStop").size(), 2u);
}

// A stream that exists for one player ends when that player leaves: its
// stop first, then the stream's.
TEST_F(ConnectionLiveTest, StreamOwnedByItsPlayerEndsWithIt) {
    ASSERT_EQ(add("live_7", cameraUrl(), false).status, 200);
    auto connection = stream("live_7");
    auto player = std::make_shared<TestPlayer>(makeAlias("once", false, true));
    attach(connection, player);
    ASSERT_TRUE(camera.waitForConnection(0));
    ASSERT_TRUE(camera.handshake(0));
    ASSERT_TRUE(receiver.waitFor("InStreamStart"));
    connection->sendEvent(player->getId(), ClientPlaying, "", nullptr);
    ASSERT_TRUE(receiver.waitFor("OutStreamStart"));

    connection->sendEvent(player->getId(), Warning, "rtspServerConnection(127.0.0.1:50001) - timeout", nullptr);
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(stream("live_7"), nullptr);
    ASSERT_TRUE(receiver.waitFor("InStreamStop"));
    EXPECT_EQ(types(), (Types{"InStreamStart", "OutStreamStart", "OutStreamStop", "InStreamStop"}));
}

// How the transport is chosen from the protocol and the proxy, and which
// requests are refused before anything is built.
TEST_F(ConnectionLiveTest, TransportFollowsProtocolAndProxy) {
    enum Kind { Tcp, Http, Ws, Refused };
    struct Case {
        std::string url;
        std::string protocol;
        std::string proxyAddress;
        int proxyPort;
        Kind kind;
        std::string host;
        uint32_t port;
        std::string error;
    } cases[] = {
        {"rtsp://127.0.0.1:8554/a", "rtsp", "", 80, Tcp, "127.0.0.1", 8554, ""},
        {"rtsp://127.0.0.1/a", "rtsp", "", 80, Tcp, "127.0.0.1", 554, ""},
        {"rtsp://127.0.0.1/a", "", "", 80, Tcp, "127.0.0.1", 554, ""},
        {"rtsp://127.0.0.1/a", "other", "", 80, Tcp, "127.0.0.1", 554, ""},
        {"rtsp://127.0.0.1/a", "http", "", 80, Http, "127.0.0.1", 80, ""},
        {"rtsp://127.0.0.1:8080/a", "http", "", 80, Http, "127.0.0.1", 8080, ""},
        {"rtsp://127.0.0.1/a", "ws", "", 80, Ws, "127.0.0.1", 80, ""},
        {"rtsp://camera.invalid:8554/a", "rtsp", "127.0.0.2", 3128, Tcp, "127.0.0.2", 3128, ""},
        {"rtsp://camera.invalid/a", "http", "127.0.0.2", 80, Http, "127.0.0.2", 80, ""},
        {"rtsp://127.0.0.1/a", "rtsp", "127.0.0.2", 0, Refused, "", 0, "Invalid proxy_port"},
        {"rtsp://127.0.0.1/a", "rtsp", "127.0.0.2", 70000, Refused, "", 0, "Invalid proxy_port"},
        {"rtsp://127.0.0.1:99999/a", "rtsp", "", 80, Refused, "", 0, "Invalid rtsp_url"},
        {"rtsp://bad host/a", "rtsp", "", 80, Refused, "", 0, "Invalid rtsp_url"},
        {"rtsp:///a", "rtsp", "", 80, Refused, "", 0, "Invalid rtsp_url"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.protocol + " " + c.proxyAddress);
        const std::string name = "s" + std::to_string(index++);
        ApiResponse response =
            addLiveStream(c.url, name, c.protocol, c.proxyAddress, c.proxyPort, false, true, "av", "");
        auto connection = stream(name);
        if (c.kind == Refused) {
            EXPECT_EQ(response.status, 400);
            EXPECT_EQ(response.message, c.error);
            EXPECT_EQ(connection, nullptr);
            continue;
        }
        ASSERT_EQ(response.status, 200) << response.message;
        ASSERT_NE(connection, nullptr);
        const auto& transport = connection->getTransport();
        ASSERT_NE(transport, nullptr);
        EXPECT_EQ(std::dynamic_pointer_cast<TcpClient>(transport) != nullptr, c.kind == Tcp);
        EXPECT_EQ(std::dynamic_pointer_cast<HttpClient>(transport) != nullptr, c.kind == Http);
        EXPECT_EQ(std::dynamic_pointer_cast<WsClient>(transport) != nullptr, c.kind == Ws);
        EXPECT_EQ(transport->getHost(), c.host);
        EXPECT_EQ(transport->getPort(), c.port);
        EXPECT_EQ(connection->getProtocol(), c.protocol);
        EXPECT_EQ(connection->getRtspUrl(), c.url);
    }
    EXPECT_EQ(addLiveStream("rtsp://127.0.0.1/a", "s0", "rtsp", "", 80, false, true, "av", "").message,
              "Stream name already exists");
}

// Through a proxy the tunnel still names the camera's own host.
TEST_F(ConnectionLiveTest, TunnelThroughAProxyNamesTheCamera) {
    ApiResponse response = addLiveStream("rtsp://camera.invalid:8554/live?x=1", "cam1", "http", "127.0.0.1",
                                         camera.port(), false, true, "av", "");
    ASSERT_EQ(response.status, 200);
    ASSERT_TRUE(camera.waitForConnection(0));
    ASSERT_TRUE(camera.socket().readUntilContains(0, "\r\n\r\n"));
    const std::string head = camera.socket().peer(0).data;
    EXPECT_EQ(head.rfind("GET /live?x=1 HTTP/1.", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nHost: camera.invalid"), std::string::npos) << head;
}

TEST(ConnectionLiveText, UrlsLoseTheirUserInfoInLogs) {
    struct Case {
        std::string url;
        std::string logged;
    } cases[] = {
        {"rtsp://user:pass@10.0.0.5:554/axis-media/media.amp", "rtsp://10.0.0.5:554/axis-media/media.amp"},
        {"rtsp://user@host/a@b", "rtsp://host/a@b"},
        {"rtsp://us@er:p@ss@host/x?y=@", "rtsp://host/x?y=@"},
        {"rtsp://host/path", "rtsp://host/path"},
        {"rtsp://user:pass@host", "rtsp://host"},
        {"user:pass@host:554/x", "host:554/x"},
        {"", ""},
        {"@", ""},
        // Characters of a password that a careless split takes for the end
        // of the authority.
        {"rtsp://user:pa?ss#word@host/x", "rtsp://host/x"},
        {"rtsp://user:pa?ss@host", "rtsp://host"},
        {"rtsp://user:pa/ss@host:554/x", "rtsp://host:554/x"},
        {"rtsp://user:p@s@host/x", "rtsp://host/x"},
        {"rtsp://host:554/a/b@c", "rtsp://host:554/a/b@c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(urlWithoutUserInfo(c.url), c.logged) << c.url;

    ConnectionLive connection("cam1", false, true, "rtsp://u:p@10.0.0.5/live", "http", "10.0.0.1", 8080, "");
    EXPECT_EQ(connection.getDescription(),
              "rtspUrl: rtsp://10.0.0.5/live, protocol: http, proxyAddress: 10.0.0.1, proxyPort: 8080");
    ConnectionLive plain("cam2", false, true, "rtsp://10.0.0.5/live", "rtsp", "", 80, "");
    EXPECT_EQ(plain.getDescription(), "rtspUrl: rtsp://10.0.0.5/live, protocol: rtsp");
}

} // namespace
