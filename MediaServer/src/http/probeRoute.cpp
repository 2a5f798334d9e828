/*
 * Describes an RTSP source by connecting to it as a client and answering the HTTP request when the
 * session description arrives. makeStreamProbe builds and registers the parts, then rtspStreamInfo
 * sets both callbacks and starts the client. The handler returns before the answer exists, so the
 * callbacks carry the request pointer and one of them replies.
 */
#include "http/probeRoute.h"

#include "communication/clientConnectionBase.h"
#include "communication/connectionAPI.h"
#include "http/apiJson.h"
#include "http/httpApi.h"
#include "http/routeHelpers.h"
#include "http/streamRoutes.h"
#include "rtsp/rtspClient.h"
#include "rtsp/sdp.h"
#include "tcp/streamTransport.h"
#include "serverContext.h"
#include "utils/stringUtils.h"
#include "utils/url.h"

std::shared_ptr<ConnectionAPI> makeStreamProbe(const std::string& rtspUrl, const StreamProtocolOptions& options,
                                               std::string& error) {
    const Url url(rtspUrl);
    // Made first, so that a failure returns before anything is registered.
    auto transport = makeStreamTransport(url, options.protocol, options.proxyAddress, options.proxyPort, error);
    if (!transport)
        return nullptr;

    auto& registry = ServerContext::instance().apiConnections;
    std::string name;
    // The name is the registry key: a repeated one would overwrite another probe's entry, so names
    // are drawn until one is free.
    do {
        name = "rtsp_stream_info_" + randomString(10);
    } while (registry.count(name));

    auto probe =
        std::make_shared<ConnectionAPI>(name, rtspUrl, options.protocol, options.proxyAddress, options.proxyPort, "");
    // Both media whatever the request's channel: the probe describes the source.
    auto client = std::make_shared<RtspClient>(rtspUrl, 0, 0, url.authorization.user, url.authorization.password, "av",
                                               false, probe->getSdp());
    probe->setPipeline(transport, client);
    // Registered only after the transport and client are wired, so the registry never gets a
    // half-built probe.
    registry[name] = probe;
    return probe;
}

void rtspStreamInfo(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    if (!HttpApi::readJsonBody(request, document))
        return;
    std::string rtspUrl;
    if (!getJsonNonEmptyString(document, "rtsp_url", rtspUrl)) {
        replyInvalidBody(request);
        return;
    }

    std::string error;
    auto probe = makeStreamProbe(rtspUrl, readStreamProtocolOptions(document), error);
    if (!probe) {
        reply(request, 400, error);
        return;
    }

    // The request stays open until the probe reports, which it does once.
    probe->setReadyCallback([request](Sdp* sdp) {
        if (!sdp) {
            reply(request, 500, "connectionAPI - no session description");
            return;
        }
        // The stream list is JSON already and goes in as it is; the SDP is plain text with line
        // breaks and must be quoted.
        HttpApi::sendResponse(request, ApiResponse(200,
                                                   "{\"stream_list\":" + sdp->GetStreamListJson() +
                                                       ",\"sdp\":" + quotedJson(sdp->GetText()) + "}",
                                                   true));
    });
    probe->setErrorCallback(
        [request](unsigned int code, const std::string& message) { reply(request, static_cast<int>(code), message); });

    // Started after both callbacks are set, so that even a failure reported from within play()
    // gets its reply.
    if (auto client = std::dynamic_pointer_cast<RtspClient>(probe->getSource()))
        client->play();
}
