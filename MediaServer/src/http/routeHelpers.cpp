/*
 * Shared steps for the route handlers: sending a text reply, looking up a live stream and checking
 * where a recording path leads.
 */
#include "http/routeHelpers.h"

#include "communication/connectionLive.h"
#include "http/apiResponse.h"
#include "http/httpApi.h"
#include "recording/recordingFile.h"
#include "serverContext.h"

void reply(evhttp_request* request, int status, const std::string& message) {
    HttpApi::sendResponse(request, ApiResponse(status, message));
}

void replyInvalidBody(evhttp_request* request) {
    reply(request, 400, HttpApi::invalidBodyText);
}

std::shared_ptr<ConnectionLive> findLiveStream(const std::string& name) {
    // Taken by reference, so the lookup copies no registry; the shared pointer returned keeps the
    // stream alive even if its entry is removed meanwhile.
    const auto& registry = ServerContext::instance().liveConnections;
    auto it = registry.find(name);
    return it == registry.end() ? nullptr : it->second;
}

std::string checkRecordingPath(const std::string& pathTemplate) {
    // The prefix check needs a concrete path, so the template is expanded first and the error
    // quotes the expanded form.
    const std::string path = RecordingFile::BuildPath(pathTemplate, 0, 0).path;
    const std::string error = RecordingFile::CheckRecordingsPrefix(path);
    return error.empty() ? "" : "Invalid path: " + path + ", err: " + error;
}
