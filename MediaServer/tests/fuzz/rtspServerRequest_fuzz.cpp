#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspServerConnection.h"
#include "rtsp/sdp.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "utils/serverContext.h"

#include <event2/event.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// A client's bytes (requests and interleaved frames) into one RTSP server
// connection, without sockets. The input is cut into the chunks the
// transport would deliver at every "\0\0". The server knows a live stream
// "cam" (aliases "view", buffered, and "once", not persistent), a push alias
// "push" and an audio push alias "audio"; after the client's bytes the
// stream sends a few frames, so that a client that got as far as PLAY
// receives media. What the connection writes is counted and bounded.

namespace {

const std::string camSdp = "v=0\r\ns=cam\r\nt=0 0\r\n"
                           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
                           "a=control:trackID=1\r\n"
                           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\na=control:trackID=2\r\n";

// The transport below the connection: takes what it writes.
class Sink : public ServerConnectionBase {
public:
    Sink() : ServerConnectionBase(CommunicatorTypeTcpServerConnection, "10.0.0.7") {}
    void onEvent(const Id&, const unsigned&, const std::string&, const std::shared_ptr<EventMetadata>&) override {}
    size_t written = 0;

protected:
    void onMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) override {
        written += message.data.size();
    }
    void onInterleavedMessage(const InterleavedMessageContainer& message, const std::shared_ptr<UserData>&) override {
        written += message.message ? message.message->GetSize() : 0;
    }
};

std::string u16(uint32_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string u32(uint32_t v) {
    return u16(v >> 16) + u16(v & 0xFFFF);
}

std::string rtp(uint8_t channel, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                const std::string& payload) {
    std::string packet = std::string("\x80", 1) + static_cast<char>(0x80 | payloadType) + u16(sequence) +
                         u32(timestamp) + u32(0x11223344) + payload;
    return std::string{'$', static_cast<char>(channel)} + u16(static_cast<uint32_t>(packet.size())) + packet;
}

void feedStream(CommunicatorBase& producer) {
    std::vector<std::string> frames = {
        rtp(0, 96, 1, 1000, std::string("\x65\x88\x84\x00\x33", 5)),
        rtp(2, 97, 1, 500, u16(16) + u16(4 << 3) + "aaaa"),
        rtp(0, 96, 2, 4600, std::string("\x41\x9a\x00\x10", 4)),
    };
    uint32_t last[2] = {0, 0};
    for (auto& bytes : frames) {
        InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(), MessageInfo());
        size_t position = 0;
        if (container.message->Parse(position, bytes.data(), bytes.size(), 0, 2, last[0], last[1]) !=
            InterleavedMessage::ParseOk)
            abort();
        last[container.message->GetMediaType() - 1] = container.message->GetTimestamp();
        producer.sendInterleavedMessage(container);
    }
}

std::string& scratchFolder() {
    static std::string folder;
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Pushes are recorded into a scratch folder, emptied after every input.
    static const std::string recordings = [] {
        ServerLogger::setLevel(0);
        ServerContext::instance().eventBase = event_base_new();
        ServerContext::instance().aliasFactory = std::make_shared<AliasFactory>();
        char folder[] = "/tmp/rtspServerRequestFuzzXXXXXX";
        if (!mkdtemp(folder))
            abort();
        ServerContext::instance().config.recordings_prefix = folder;
        scratchFolder() = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return std::string(folder);
    }();
    MipLevel level;
    level.recordingFilePath = "push.rtp";
    level.segmentDuration = 60;

    ServerContext& context = ServerContext::instance();
    auto& factory = *context.aliasFactory;
    factory.addLiveAlias("view", 30, true, "cam", false, true);
    factory.addLiveAlias("once", 30, false, "cam", false, false);
    factory.addRecordingPushAlias("push", 30, true, "pushed", "rec", -1, {level}, "");
    factory.addSwitcherPushAudioAlias("audio", 30, true, "output0");

    auto producer = std::make_shared<CommunicatorBase>(CommunicatorTypeNone);
    {
        auto live = std::make_shared<ConnectionLive>("cam", false, true, "rtsp://camera/x", "rtsp", "", 80, "");
        live->setPipeline(nullptr, producer, nullptr);
        live->getSdp()->SetSdp(std::make_unique<Sdp>(camSdp));
        context.liveConnections["cam"] = live;
        producer->notifyListeners(StreamReady, "", nullptr);
    }

    auto sink = std::make_shared<Sink>();
    std::weak_ptr<RtspServerConnection> watched;
    {
        auto connection = std::make_shared<RtspServerConnection>("10.0.0.7");
        connection->attach(sink);
        connection->addLink(sink, nullptr, true, true);
        sink->addListener(connection);
        insertServerConnection(connection);
        watched = connection;
    }

    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find(std::string("\0\0", 2), start);
        if (end == std::string::npos)
            end = input.size();
        if (auto connection = watched.lock())
            connection->receiveDefaultLinkMessage(MessageContainer(input.substr(start, end - start)), nullptr);
        start = end + 2;
    }
    feedStream(*producer);

    // Requests and replies are small: far more output than input plus the
    // stream's few frames and a description each would be a runaway.
    if (sink->written > 16 * (size + 4096))
        abort();

    context.clear();
    clearServerConnections();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(recordings, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
