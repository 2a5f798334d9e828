#pragma once

#include <memory>
#include <string>

class ClientConnectionBase;
class Url;

// The transport that carries RTSP to the source named by `url`: an
// HttpClient for "http", a WsClient (sub-protocol "rtsp") for "ws", else a
// TcpClient. A non-empty protocol stands for the URL's scheme when the
// default port is chosen; a proxy address replaces the host and its port
// the URL's port, while the tunnels keep naming the URL's own host. Not
// connected yet: it connects when the first request is sent. Null, with
// `error` set, when the URL names no usable host or the proxy port is not
// a port.
std::shared_ptr<ClientConnectionBase> makeStreamTransport(const Url& url, const std::string& protocol,
                                                          const std::string& proxyAddress, int proxyPort,
                                                          std::string& error);
