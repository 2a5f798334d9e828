// The configuration files of the web interface: get and set.
#include "packageFolder.h"
#include "output/output.h"
#include "runtime/logger.h"
#include "runtime/utils.h"
#include "web/httpServer.h"

#include <functional>
#include <mutex>

namespace {

using Setter = std::function<Result<void>(const std::string&)>;

// Get answers the file's text (or {} when empty). Set validates and installs
// the text through `setter` (none for the clip list) and writes the file, both
// under `files` so that file and state never disagree; a write that fails
// puts back, through `restore` (by default `setter`), the state that the file
// on disk gives (what a restart would read) and answers an error.
MHD_Result configurationRequest(MHD_Connection* connection, RequestData* request, std::mutex& files,
                                const std::string& fileName, const std::string& label, const Setter& setter,
                                Setter restore = nullptr) {
    if (!restore)
        restore = setter;
    const std::string action = HttpServer::getArgument(request, "action");
    const std::string path = PackageFolder::path("localdata/" + fileName);
    if (action == "get") {
        std::lock_guard<std::mutex> lock(files);
        const std::string text = Utils::readFile(path);
        return HttpServer::sendResponse(connection, 200, "OK", text.empty() ? "{}" : text);
    }
    if (action == "set") {
        std::lock_guard<std::mutex> lock(files);
        const std::string& body = request->getBody();
        std::string previous;
        if (setter && !Utils::readBinaryFileToString(path, previous))
            previous.clear();
        if (setter) {
            const Result<void> installed = setter(body);
            if (!installed)
                return HttpServer::sendError(
                    connection, 400, "HttpServer: Bad Request - " + label + " configuration: " + installed.error());
        }
        if (!Utils::writeFile(path, body)) {
            // No file, an empty one or one that start-up refused all leave
            // the configuration empty.
            if (restore && (!restore(previous) || previous.empty()))
                (void)restore("{}");
            return HttpServer::sendError(connection, 500,
                                         "HttpServer: Internal Server Error - cannot write " + fileName);
        }
        return HttpServer::sendResponse(connection, 200, "OK", "{}");
    }
    return HttpServer::sendError(connection, 400, "HttpServer: Bad Request - no action specified");
}

Setter outputSetter(const std::shared_ptr<Output>& output, Result<void> (Output::*setter)(const std::string&)) {
    return [output, setter](const std::string& text) -> Result<void> {
        if (!output)
            return fail("the output is not running");
        return ((*output).*setter)(text);
    };
}

} // namespace

MHD_Result HttpServer::onClipsRequest(MHD_Connection* connection, RequestData* request) {
    Logger::log("Clips request", Logger::Debug);
    return configurationRequest(connection, request, configurationFiles, "clips.txt", "clips", nullptr);
}

MHD_Result HttpServer::onStreamsRequest(MHD_Connection* connection, RequestData* request) {
    Logger::log("Streams request", Logger::Debug);
    return configurationRequest(connection, request, configurationFiles, "streams.txt", "streams",
                                outputSetter(services.output, &Output::setStreams));
}

MHD_Result HttpServer::onPlaylistsRequest(MHD_Connection* connection, RequestData* request) {
    // An operator's file must leave the default playlist something to play;
    // the file on disk is put back as start-up would read it.
    return configurationRequest(connection, request, configurationFiles, "playlists.txt", "playlists",
                                outputSetter(services.output, &Output::replacePlaylists),
                                outputSetter(services.output, &Output::setPlaylists));
}

MHD_Result HttpServer::onTrackersRequest(MHD_Connection* connection, RequestData* request) {
    return configurationRequest(connection, request, configurationFiles, "trackers.txt", "trackers",
                                outputSetter(services.output, &Output::setTrackers));
}
