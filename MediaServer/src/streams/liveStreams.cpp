/*
 * Creates a pulled live stream in one pass: refuse a taken name, build the transport, wire
 * connection, client and buffer together, register, then start. Both refusals return before the
 * registry is touched, so a failed call leaves no entry behind.
 */
#include "streams/liveStreams.h"

#include "communication/connectionLive.h"
#include "rtp/rtpBuffer.h"
#include "rtsp/rtspClient.h"
#include "serverContext.h"
#include "tcp/streamTransport.h"
#include "utils/url.h"

StreamResult addLiveStream(const std::string& rtspUrl, const std::string& streamName, const std::string& protocol,
                           const std::string& proxyAddress, int proxyPort, bool keepAlive, bool listed,
                           const std::string& channel, const std::string& userId) {
    auto& registry = ServerContext::instance().liveConnections;
    // Needed because the assignment below would silently replace a stream already registered under
    // this name.
    if (registry.count(streamName))
        return StreamResult(409, "Stream name already exists");

    const Url url(rtspUrl);
    std::string error;
    auto transport = makeStreamTransport(url, protocol, proxyAddress, proxyPort, error);
    if (!transport)
        return StreamResult(400, error);

    auto connection = std::make_shared<ConnectionLive>(streamName, keepAlive, listed, rtspUrl, protocol, proxyAddress,
                                                       proxyPort, userId);
    // The client is given the connection's own session description, so the connection has to be
    // built first.
    auto client = std::make_shared<RtspClient>(rtspUrl, 0, 0, url.authorization.user, url.authorization.password,
                                               channel, true, connection->getSdp());
    connection->setPipeline(transport, client, std::make_shared<RtpBuffer>());
    registry[streamName] = connection;
    client->play();
    return StreamResult(200, "OK");
}
