#pragma once

#include "communication/streamProtocolOptions.h"
#include "http/apiResponse.h"

#include <memory>
#include <string>

#include <rapidjson/document.h>

class ClientConnectionBase;
class HttpApi;
class Url;
struct evhttp_request;

// The transport options of a request: "protocol", "proxy_address",
// "proxy_port" (an integer) and "channel"; a key that is absent or of
// another JSON type keeps its default.
StreamProtocolOptions readStreamProtocolOptions(const rapidjson::Value& object);

// "user_id" when it is a string, else "".
std::string readUserId(const rapidjson::Value& object);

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

// "/api/stream/add": {"rtsp_url", "stream_name", ["keep_alive"], ["user_id"],
// transport options}; the stream is listed.
void streamAdd(evhttp_request* request, HttpApi& api);
// "/api/stream/remove": {"stream_name"}; ends the stream for good, also a
// keep-alive one.
void streamRemove(evhttp_request* request, HttpApi& api);
// "/api/stream/info": {"stream_name"}; the transport's byte counts and the
// source's counters.
void streamInfo(evhttp_request* request, HttpApi& api);
// "/api/stream/list": the streams added through "/api/stream/add".
void streamList(evhttp_request* request, HttpApi& api);
