#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "communication/messageContainer.h"
#include "fuzzStreamFixture.h"
#include "rtp/interleavedMessage.h"
#include "websocket/rtpServerConnection.h"
#include "rtsp/sdp.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "serverContext.h"

#include <event2/event.h>

#include <rapidjson/document.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// A WebSocket client's control messages (one per line) into one stream push
// connection, without sockets. The server knows a live stream "cam" (alias
// "abc" persistent, "once" not), an audio push alias "audio" and a switcher
// alias of a switcher that does not exist; after the messages the stream
// sends a few frames and its end. Output is counted and bounded, and a
// connection left open after an invalid message is a fault.

namespace {

const std::string camSdp =
    "v=0\r\ns=cam\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z01ADdoFB+wFqDAwNSgAAAMACAAAAwGUeKFV,aO88gA==\r\n"
    "a=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1188\r\n"
    "a=control:trackID=2\r\n";

using fuzzfixture::addLiveCamera;
using fuzzfixture::feedStream;
using fuzzfixture::serveOn;
using fuzzfixture::Sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        ServerLogger::setLevel(0);
        ServerContext::instance().eventBase = event_base_new();
        ServerContext::instance().aliasFactory = std::make_shared<AliasFactory>();
        return true;
    }();
    (void)ready;

    ServerContext& context = ServerContext::instance();
    auto& factory = *context.aliasFactory;
    factory.addLiveAlias("abc", 30, true, "cam", false, true);
    factory.addLiveAlias("once", 30, false, "cam", false, false);
    factory.addSwitcherPushAudioAlias("audio", 30, true, "output0");
    factory.addSwitcherAlias("out", 30, true, "output0", false);

    auto producer = addLiveCamera(camSdp);

    auto sink = std::make_shared<Sink>(CommunicatorTypeWsServerConnection);
    const std::weak_ptr<RtpServerConnection> watched = serveOn(sink, std::make_shared<RtpServerConnection>("10.0.0.7"));

    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string text = input.substr(start, end - start);
        if (auto connection = watched.lock()) {
            connection->receiveDefaultLinkMessage(MessageContainer(text), nullptr);
            rapidjson::Document document;
            document.Parse(text.c_str(), text.size());
            if ((document.HasParseError() || !document.IsObject()) && !connection->isClosed())
                abort();
            if (document.IsObject() && RtpServerConnection::parseOutputFormat(document) > 2)
                abort();
        }
        start = end + 1;
    }
    feedStream(*producer);
    {
        InterleavedMessageContainer end;
        end.info.last = true;
        producer->sendInterleavedMessage(end);
    }

    if (sink->written > 16 * (size + 4096))
        abort();

    context.clear();
    clearServerConnections();
    return 0;
}
