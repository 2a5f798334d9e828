/*
 * Works on a copy of the URL to settle the address to connect to, then builds the matching client.
 * The original URL still supplies the credentials and the host name that the tunnels are given, so
 * a proxy changes neither.
 */
#include "tcp/streamTransport.h"

#include "http/httpClient.h"
#include "tcp/tcpClient.h"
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
    // Read after the overrides: with proxy port 8080 it gives 8080, otherwise the scheme set above
    // decides the default.
    const unsigned port = target.getPort();
    if (port == 0) {
        error = "Invalid rtsp_url";
        return nullptr;
    }

    const std::string& user = url.authorization.user;
    const std::string& password = url.authorization.password;
    // The protocol argument decides, not the URL's scheme: with an empty protocol even an http URL
    // gets a TcpClient.
    if (protocol == "http")
        return std::make_shared<HttpClient>(target.host, port, target.path, user, password, url.host);
    if (protocol == "ws")
        return std::make_shared<WsClient>(target.host, port, target.path, user, password, url.host, "rtsp");
    return std::make_shared<TcpClient>(target.host, port);
}
