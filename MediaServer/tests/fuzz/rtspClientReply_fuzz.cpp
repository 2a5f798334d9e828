#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspClient.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"
#include "serverContext.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <event2/event.h>

// Hostile server bytes fed into the RTSP client as they could arrive from a
// camera, in chunks. The first byte chooses whether a well-formed handshake
// (up to the PLAY reply) comes first, so that the frame reader is reached too.
namespace {

const std::string kSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
                         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                         "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e\r\na=control:stream=0\r\n"
                         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=control:stream=1\r\n";

const std::string kHandshake = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, "
                               "GET_PARAMETER, SET_PARAMETER\r\n\r\n"
                               "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1/cam/\r\n"
                               "Content-Length: " +
                               std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp +
                               "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1;timeout=60\r\n"
                               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=01020304\r\n\r\n"
                               "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1\r\n\r\n"
                               "RTSP/1.0 200 OK\r\nCSeq: 5\r\nRange: npt=0.000-\r\n\r\n";

// Stands for the transport: takes the requests, reads every frame passed on.
class Peer : public CommunicatorBase {
public:
    Peer() : CommunicatorBase(0) {}
    size_t bytes = 0;

protected:
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) override {
        bytes += message.data.size();
    }
    void onInterleavedMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) override {
        const auto& m = *container.message;
        if (m.GetSize() < 4 || m.GetData()[0] != '$')
            abort();
        for (const auto& unit : m.GetNalUnits())
            if (unit.offset > m.GetSize() || unit.length > m.GetSize() - unit.offset)
                abort();
    }
};

class Listener : public EventListener {
public:
    int events = 0;
    void onEvent(const Id&, const unsigned&, const std::string&, const std::shared_ptr<EventMetadata>&) override {
        ++events;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static event_base* base = [] {
        ServerLogger::setLevel(0);
        event_base* made = event_base_new();
        ServerContext::instance().eventBase = made;
        return made;
    }();
    if (size == 0)
        return 0;

    auto session = std::make_shared<RtspSessionInfo>();
    auto client = std::make_shared<RtspClient>("rtsp://user:pass@127.0.0.1:554/cam", 0, 0, "user", "pass",
                                               (data[0] & 2) ? "video" : "av", false, session);
    auto peer = std::make_shared<Peer>();
    auto listener = std::make_shared<Listener>();
    client->setDefaultLink(peer, nullptr, true, true);
    client->addLink(peer, nullptr, true, true);
    client->addListener(listener);
    client->play();
    if (data[0] & 1)
        client->receiveMessage(MessageContainer(kHandshake), nullptr);

    // Chunks end after every byte 0xFF, as reads of any size would.
    std::string chunk;
    for (size_t i = 1; i < size; ++i) {
        chunk += static_cast<char>(data[i]);
        if (data[i] == 0xFF || i + 1 == size) {
            client->receiveMessage(MessageContainer(chunk), nullptr);
            chunk.clear();
        }
        if (i == size / 2)
            client->renewStream();
    }
    event_base_loop(base, EVLOOP_NONBLOCK);
    return 0;
}
