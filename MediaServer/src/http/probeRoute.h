#pragma once

#include "communication/streamProtocolOptions.h"

#include <memory>
#include <string>

class ConnectionAPI;
class HttpApi;
struct evhttp_request;

// Builds a probe of the RTSP source: a ConnectionAPI named
// "rtsp_stream_info_" plus 10 random characters, its transport (as for a
// live stream) and an RtspClient for both media, wired and registered in
// ServerContext::apiConnections but not started (its client's play() does
// that). Null, with `error` set, when the URL or the proxy cannot be used.
std::shared_ptr<ConnectionAPI> makeStreamProbe(const std::string& rtspUrl, const StreamProtocolOptions& options,
                                               std::string& error);

// "/api/rtsp_stream/info": {"rtsp_url", transport options}. The request stays
// open until the probe reports: 200 {"stream_list":[...],"sdp":"..."}, or the
// failure's code with its text.
void rtspStreamInfo(evhttp_request* request, HttpApi& api);
