#pragma once

#include "http/apiResponse.h"

#include <memory>
#include <string>

class ClientConnectionBase;
class Url;

// The operations that make live streams, shared by the control API and the
// protocol handlers that make a stream for their first player.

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

// Builds, registers and starts one pulled live stream: its transport (as
// makeStreamTransport), an RtspClient for the media of `channel` and an
// RtpBuffer, wired and listened to by the new ConnectionLive, which is put
// into ServerContext::liveConnections before the handshake starts. 200 "OK"
// means started, not that the source answered; 409 "Stream name already
// exists"; 400 when the URL or the proxy port cannot be used.
ApiResponse addLiveStream(const std::string& rtspUrl, const std::string& streamName, const std::string& protocol,
                          const std::string& proxyAddress, int proxyPort, bool keepAlive, bool listed,
                          const std::string& channel, const std::string& userId);
