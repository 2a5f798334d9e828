/*
 * Maps a test parameter to a client object, a log prefix and a test name. Each switch lists the
 * enumerators without a default and lets WebSocket break out to the return below it, so every path
 * returns a value.
 */
#include "testSupport/clientKind.h"

#include "http/httpClient.h"
#include "tcp/tcpClient.h"
#include "websocket/wsClient.h"

std::shared_ptr<ClientConnectionBase> makeClientOf(ClientKind kind, const std::string& host, int port,
                                                   const std::string& hostHeader) {
    switch (kind) {
    case ClientKind::Tcp:
        return std::make_shared<TcpClient>(host, unsigned(port));
    case ClientKind::Http:
        return std::make_shared<HttpClient>(host, unsigned(port), "/cam", "", "", hostHeader);
    case ClientKind::Ws:
        break;
    }
    // A kind added to the enum without a case of its own would also land here and be built as a
    // WebSocket client.
    return std::make_shared<WsClient>(host, unsigned(port), "/cam", "", "", hostHeader, "rtsp");
}

std::string logNameOf(ClientKind kind) {
    switch (kind) {
    case ClientKind::Tcp:
        return "tcpClient";
    case ClientKind::Http:
        return "httpClient";
    case ClientKind::Ws:
        break;
    }
    return "wsClient";
}

std::string clientKindName(const ::testing::TestParamInfo<ClientKind>& info) {
    switch (info.param) {
    case ClientKind::Tcp:
        return "Tcp";
    case ClientKind::Http:
        return "HttpTunnel";
    case ClientKind::Ws:
        break;
    }
    return "WebSocket";
}
