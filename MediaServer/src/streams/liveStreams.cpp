#include "streams/liveStreams.h"

#include "communication/connectionLive.h"
#include "http/httpClient.h"
#include "rtp/rtpBuffer.h"
#include "rtsp/rtspClient.h"
#include "tcp/tcpClient.h"
#include "serverContext.h"
#include "utils/url.h"
#include "websocket/wsClient.h"

std::shared_ptr<ClientConnectionBase> makeStreamTransport(const Url& url, const std::string& protocol,
                                                          const std::string& proxyAddress, int proxyPort,
                                                          std::string& error) {
    if (!url.isValid() || url.host.empty()) {
        error = "Invalid rtsp_url";
        return nullptr;
    }
    Url target = url;
    if (!protocol.empty())
        target.scheme = protocol;
    if (!proxyAddress.empty()) {
        if (proxyPort < 1 || proxyPort > 65535) {
            error = "Invalid proxy_port";
            return nullptr;
        }
        target.host = proxyAddress;
        target.port = std::to_string(proxyPort);
    }
    const unsigned port = target.getPort();
    if (port == 0) {
        error = "Invalid rtsp_url";
        return nullptr;
    }

    const std::string& user = url.authorization.user;
    const std::string& password = url.authorization.password;
    if (protocol == "http")
        return std::make_shared<HttpClient>(target.host, port, target.path, user, password, url.host);
    if (protocol == "ws")
        return std::make_shared<WsClient>(target.host, port, target.path, user, password, url.host, "rtsp");
    return std::make_shared<TcpClient>(target.host, port);
}

ApiResponse addLiveStream(const std::string& rtspUrl, const std::string& streamName, const std::string& protocol,
                          const std::string& proxyAddress, int proxyPort, bool keepAlive, bool listed,
                          const std::string& channel, const std::string& userId) {
    auto& registry = ServerContext::instance().liveConnections;
    if (registry.count(streamName))
        return ApiResponse(409, "Stream name already exists");

    const Url url(rtspUrl);
    std::string error;
    auto transport = makeStreamTransport(url, protocol, proxyAddress, proxyPort, error);
    if (!transport)
        return ApiResponse(400, error);

    auto connection = std::make_shared<ConnectionLive>(streamName, keepAlive, listed, rtspUrl, protocol, proxyAddress,
                                                       proxyPort, userId);
    auto client = std::make_shared<RtspClient>(rtspUrl, 0, 0, url.authorization.user, url.authorization.password,
                                               channel, true, connection->getSdp());
    connection->setPipeline(transport, client, std::make_shared<RtpBuffer>());
    registry[streamName] = connection;
    client->play();
    return ApiResponse(200, "OK");
}
