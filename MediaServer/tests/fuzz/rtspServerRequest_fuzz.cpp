#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "communication/messageContainer.h"
#include "fuzzStreamFixture.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspServerConnection.h"
#include "rtsp/sdp.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "serverContext.h"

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

using fuzzfixture::addLiveCamera;
using fuzzfixture::feedStream;
using fuzzfixture::serveOn;
using fuzzfixture::Sink;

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

    auto producer = addLiveCamera(camSdp);

    auto sink = std::make_shared<Sink>(CommunicatorTypeTcpServerConnection);
    const std::weak_ptr<RtspServerConnection> watched = serveOn(sink, std::make_shared<RtspServerConnection>("10.0.0.7"));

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
