#pragma once

#include "communication/streamProtocolOptions.h"

#include <string>

#include <rapidjson/document.h>

class HttpApi;
struct evhttp_request;

// The transport options of a request: "protocol", "proxy_address",
// "proxy_port" (an integer) and "channel"; a key that is absent or of
// another JSON type keeps its default.
StreamProtocolOptions readStreamProtocolOptions(const rapidjson::Value& object);

// "user_id" when it is a string, else "".
std::string readUserId(const rapidjson::Value& object);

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
