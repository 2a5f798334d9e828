// The output operations that the web interface drives.
#include "output/output.h"
#include "web/httpServer.h"

namespace {

// Shared by both helpers below, so each operation reports an absent output with the same status
// and text.
MHD_Result outputMissing(MHD_Connection* connection) {
    return HttpServer::sendError(connection, 500, "Http API: output is not running");
}

// Switch and queue push: the playlist id is required.
MHD_Result playlistRequest(MHD_Connection* connection, RequestData* request, Output* output,
                           Result<std::string> (Output::*operation)(const std::string&)) {
    // The name is tested before the output, so a request without one gets 400 even when no output
    // is running.
    const std::string name = HttpServer::getArgument(request, "playlist_name");
    if (name.empty())
        return HttpServer::sendError(connection, 400, "Http API: parameter playlist_name is not specified");
    if (!output)
        return outputMissing(connection);
    // `operation` is a pointer to a member of Output, so calling it needs a real object: the null
    // test above must stay ahead of this line. The operation's Result goes to sendOutputResult as
    // it is, together with "{}" as the success data.
    return HttpServer::sendOutputResult(connection, ((*output).*operation)(name), "{}");
}

// Runs the operations that take no argument. The pointer is borrowed from `services` for the
// length of the call and is null when there is no output. Callers that ask for information leave
// `successData` null, while those that change the queue pass "{}".
MHD_Result outputRequest(MHD_Connection* connection, Output* output,
                         Result<std::string> (Output::*operation)(),
                         const char* successData = nullptr) {
    if (!output)
        return outputMissing(connection);
    return HttpServer::sendOutputResult(connection, ((*output).*operation)(), successData);
}

} // namespace

MHD_Result HttpServer::onOutputInfoRequest(MHD_Connection* connection, RequestData*) {
    return outputRequest(connection, services.output.get(), &Output::getOutputInfo);
}

MHD_Result HttpServer::onAudioPushInfoRequest(MHD_Connection* connection, RequestData*) {
    return outputRequest(connection, services.output.get(), &Output::getAudioPushInfo);
}

MHD_Result HttpServer::onPlaylistSwitchRequest(MHD_Connection* connection, RequestData* request) {
    return playlistRequest(connection, request, services.output.get(), &Output::playlistSwitch);
}

// Differs from the switch only in the operation handed over; the checks and the form of the reply
// are common to both.
MHD_Result HttpServer::onPlaylistQueuePushRequest(MHD_Connection* connection, RequestData* request) {
    return playlistRequest(connection, request, services.output.get(), &Output::playlistQueuePush);
}

MHD_Result HttpServer::onPlaylistQueueClearRequest(MHD_Connection* connection, RequestData*) {
    return outputRequest(connection, services.output.get(), &Output::playlistQueueClear, "{}");
}

MHD_Result HttpServer::onPlaylistQueueListRequest(MHD_Connection* connection, RequestData*) {
    return outputRequest(connection, services.output.get(), &Output::playlistQueueList);
}

// Takes no playlist name, unlike the push, so it goes through outputRequest and can fail early
// only for want of an output.
MHD_Result HttpServer::onPlaylistQueuePlayNextRequest(MHD_Connection* connection, RequestData*) {
    return outputRequest(connection, services.output.get(), &Output::playlistQueuePlayNext, "{}");
}
