/*
 * Handles the control API requests that add, remove, inspect and list live streams. A handler
 * parses the JSON body, replies with an error and stops if a required key is missing, and
 * otherwise acts on the stream and sends one reply. Removing and inspecting share findNamedStream,
 * which sends the error reply itself, so a null result means that the request is already answered.
 * Adding goes through addLiveStream, while lookups and the list read the registry in
 * ServerContext.
 */
#include "http/streamRoutes.h"

#include "communication/clientConnectionBase.h"
#include "communication/connectionLive.h"
#include "http/apiJson.h"
#include "http/httpApi.h"
#include "http/routeHelpers.h"
#include "rtsp/rtspClient.h"
#include "rtsp/rtspServerConnection.h"
#include "rtsp/streamStatistics.h"
#include "streams/liveStreams.h"
#include "serverContext.h"

StreamProtocolOptions readStreamProtocolOptions(const rapidjson::Value& object) {
    StreamProtocolOptions options;
    getJsonString(object, "protocol", options.protocol);
    getJsonString(object, "proxy_address", options.proxyAddress);
    getJsonInt(object, "proxy_port", options.proxyPort);
    getJsonString(object, "channel", options.channel);
    return options;
}

std::string readUserId(const rapidjson::Value& object) {
    std::string userId;
    getJsonString(object, "user_id", userId);
    return userId;
}

void streamAdd(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    // On failure the reply has already been sent, so the handler must return without sending a
    // second one.
    if (!HttpApi::readJsonBody(request, document))
        return;
    std::string rtspUrl;
    std::string streamName;
    if (!getJsonNonEmptyString(document, "rtsp_url", rtspUrl) ||
        !getJsonNonEmptyString(document, "stream_name", streamName)) {
        replyInvalidBody(request);
        return;
    }
    // Optional: stays false unless the body supplies a value.
    bool keepAlive = false;
    getJsonBool(document, "keep_alive", keepAlive);
    const StreamProtocolOptions options = readStreamProtocolOptions(document);
    // The result of addLiveStream is sent unchanged, so the status and text the client sees are
    // decided there.
    HttpApi::sendResponse(request,
                          addLiveStream(rtspUrl, streamName, options.protocol, options.proxyAddress, options.proxyPort,
                                        keepAlive, true, options.channel, readUserId(document)));
}

namespace {

// The stream named by the body's "stream_name"; null when it has replied.
std::shared_ptr<ConnectionLive> findNamedStream(evhttp_request* request) {
    rapidjson::Document document;
    if (!HttpApi::readJsonBody(request, document))
        return nullptr;
    std::string streamName;
    // An empty name passes this test, unlike in streamAdd, and goes on to the lookup; only a
    // missing or non-string name gets the 400.
    if (!getJsonString(document, "stream_name", streamName)) {
        replyInvalidBody(request);
        return nullptr;
    }
    auto stream = findLiveStream(streamName);
    if (!stream)
        reply(request, 404, "Stream not found");
    return stream;
}

} // namespace

void streamRemove(evhttp_request* request, HttpApi&) {
    // Held here: the stream leaves the registry while it takes the event.
    std::shared_ptr<ConnectionLive> connection = findNamedStream(request);
    if (!connection)
        return;
    // Removal is requested by a Stopped event rather than by erasing the registry entry here. The
    // 200 that follows confirms that the event was sent.
    connection->sendEvent(HttpApi::eventSource(), Stopped, "", nullptr);
    reply(request, 200, "OK");
}

void streamInfo(evhttp_request* request, HttpApi&) {
    std::shared_ptr<ConnectionLive> connection = findNamedStream(request);
    if (!connection)
        return;
    // Both counts stay 0 when the connection has no transport, so the reply has the same keys in
    // either case.
    uint64_t received = 0;
    uint64_t sent = 0;
    if (const auto& transport = connection->getTransport()) {
        received = transport->getBytesReceived();
        sent = transport->getBytesSent();
    }
    // The counters come from whichever RTSP class feeds the stream: a client that pulls it or a
    // server connection that receives it. With a source of another type, or none, the
    // default-constructed statistics are reported.
    StreamStatistics statistics;
    if (auto client = std::dynamic_pointer_cast<RtspClient>(connection->getSource()))
        statistics = client->getStatistics();
    else if (auto pusher = std::dynamic_pointer_cast<RtspServerConnection>(connection->getSource()))
        statistics = pusher->getStatistics();

    // Each value is a number, so the object can be joined by hand without escaping.
    const std::string text = "{\"received_bytes\":" + std::to_string(received) +
                             ",\"sent_bytes\":" + std::to_string(sent) +
                             ",\"keyframe_count\":" + std::to_string(statistics.keyframeCount) +
                             ",\"video_frame_count\":" + std::to_string(statistics.videoPacketCount) +
                             ",\"audio_frame_count\":" + std::to_string(statistics.audioPacketCount) +
                             ",\"video_rtcp_count\":" + std::to_string(statistics.videoRtcpCount) +
                             ",\"audio_rtcp_count\":" + std::to_string(statistics.audioRtcpCount) +
                             ",\"restart_count\":" + std::to_string(statistics.restartCount) +
                             ",\"last_restart_time\":" + std::to_string(statistics.lastRestartTime) + "}";
    HttpApi::sendResponse(request, ApiResponse(200, text, true));
}

void streamList(evhttp_request* request, HttpApi&) {
    // A copy of the registry: its shared pointers keep the connections alive while the text is
    // built, and changes to the registry itself do not disturb the loop.
    const auto registry = ServerContext::instance().liveConnections;
    std::string text = "[";
    bool first = true;
    for (const auto& [name, connection] : registry) {
        // Null entries and streams not marked as listed are left out.
        if (!connection || !connection->isListed())
            continue;
        // The comma depends on what has been written, not on the position in the registry, so
        // skipped entries leave no stray separators.
        if (!first)
            text += ",";
        first = false;
        // Strings go through quotedJson, which supplies the quotes as well; the port and the flag
        // are written bare as a JSON number and boolean.
        text += "{\"rtsp_url\":" + quotedJson(connection->getRtspUrl()) + ",\"stream_name\":" + quotedJson(name) +
                ",\"protocol\":" + quotedJson(connection->getProtocol()) +
                ",\"proxy_address\":" + quotedJson(connection->getProxyAddress()) +
                ",\"proxy_port\":" + std::to_string(static_cast<unsigned>(connection->getProxyPort())) +
                ",\"keep_alive\":" + (connection->getKeepAlive() ? "true" : "false") + "}";
    }
    text += "]";
    HttpApi::sendResponse(request, ApiResponse(200, text, true));
}
