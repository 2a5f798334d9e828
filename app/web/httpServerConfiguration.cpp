// The configuration files of the web interface: get and set.
#include "packageFolder.h"
#include "output/configurationFile.h"
#include "output/output.h"
#include "runtime/logger.h"
#include "runtime/utils.h"
#include "web/httpServer.h"

#include <functional>
#include <mutex>

namespace {

// Reads and checks a file's text; the change is taken once the file is stored.
using Checker = std::function<Result<Output::FileChange>(const std::string&)>;

// One of the output's files: the checks of a set, and those the file met (or
// did not) when the output read it at start-up.
struct OutputFile {
    Checker set;
    Checker stored;
};

// Get answers the file's text ({} when there is none; an error when one of
// the output's files cannot be read, holds no JSON or is one the output
// refused at start-up, which it runs without). Set refuses an empty body
// (but for the clip list), checks the text through `check` (none for the
// clip list), writes the file and only then takes the change into the
// output, all under `files` so that file and state never disagree: a write
// that fails (a full or read-only flash) answers an error and leaves the
// output, and so the media server, as they were.
MHD_Result configurationRequest(MHD_Connection* connection, RequestData* request, std::mutex& files,
                                const std::string& fileName, const std::string& label, const OutputFile& checks) {
    const Checker& check = checks.set;
    const std::string action = HttpServer::getArgument(request, "action");
    const std::string path = PackageFolder::path("localdata/" + fileName);
    if (action == "get") {
        std::lock_guard<std::mutex> lock(files);
        // The clip list is whatever text the web interface stored; the
        // output's files are answered only as the JSON they must hold.
        Result<std::string> text = check ? ConfigurationFile::read(path) : Result<std::string>(Utils::readFile(path));
        // A file the output refused is not what runs: it is answered as one
        // that cannot be read, which only a set replaces. A set stores only
        // what its check took, so this finds only a file that was there at
        // start-up (or written behind the output's back).
        if (text && !text->empty() && checks.stored)
            if (const Result<Output::FileChange> taken = checks.stored(*text); !taken)
                text = fail(fileName + " is refused: " + taken.error());
        if (!text)
            return HttpServer::sendError(connection, 500,
                                         "HttpServer: Internal Server Error - " + text.error() + "; set the " + label +
                                             " to replace it");
        return HttpServer::sendResponse(connection, 200, "OK", text->empty() ? "{}" : *text);
    }
    if (action == "set") {
        const std::string& body = request->getBody();
        // A set replaces the whole file: no body (a prefetch, a mistyped
        // command) is no configuration, and must not wipe the one in use.
        // The clip list is the web interface's own text, taken as it comes.
        if (check && body.empty())
            return HttpServer::sendError(connection, 400,
                                         "HttpServer: Bad Request - " + label +
                                             " configuration: the request has no body; send the whole file, "
                                             "{} for an empty one");
        std::lock_guard<std::mutex> lock(files);
        Output::FileChange change;
        if (check) {
            Result<Output::FileChange> checked = check(body);
            if (!checked)
                return HttpServer::sendError(
                    connection, 400, "HttpServer: Bad Request - " + label + " configuration: " + checked.error());
            change = std::move(checked).value();
        }
        if (!Utils::writeFile(path, body))
            return HttpServer::sendError(connection, 500,
                                         "HttpServer: Internal Server Error - cannot write " + fileName);
        change.take();
        return HttpServer::sendResponse(connection, 200, "OK", "{}");
    }
    return HttpServer::sendError(connection, 400, "HttpServer: Bad Request - no action specified");
}

Checker outputCheck(const std::shared_ptr<Output>& output,
                    Result<Output::FileChange> (Output::*check)(const std::string&)) {
    return [output, check](const std::string& text) -> Result<Output::FileChange> {
        if (!output)
            return fail("the output is not running");
        return ((*output).*check)(text);
    };
}

// `set`: the checks of an operator's set; `stored`: those of the file read
// at start-up. Without an output, a stored file is answered as it is.
OutputFile outputFile(const std::shared_ptr<Output>& output,
                      Result<Output::FileChange> (Output::*set)(const std::string&),
                      Result<Output::FileChange> (Output::*stored)(const std::string&)) {
    OutputFile file{outputCheck(output, set), nullptr};
    if (output)
        file.stored = outputCheck(output, stored);
    return file;
}

} // namespace

MHD_Result HttpServer::onClipsRequest(MHD_Connection* connection, RequestData* request) {
    Logger::log("Clips request", Logger::Debug);
    return configurationRequest(connection, request, configurationFiles, "clips.txt", "clips", OutputFile{});
}

MHD_Result HttpServer::onStreamsRequest(MHD_Connection* connection, RequestData* request) {
    Logger::log("Streams request", Logger::Debug);
    return configurationRequest(connection, request, configurationFiles, "streams.txt", "streams",
                                outputFile(services.output, &Output::checkStreams, &Output::checkStreams));
}

MHD_Result HttpServer::onPlaylistsRequest(MHD_Connection* connection, RequestData* request) {
    // An operator's file must leave the default playlist something to play.
    return configurationRequest(
        connection, request, configurationFiles, "playlists.txt", "playlists",
        outputFile(services.output, &Output::checkReplacedPlaylists, &Output::checkStoredPlaylists));
}

MHD_Result HttpServer::onTrackersRequest(MHD_Connection* connection, RequestData* request) {
    return configurationRequest(connection, request, configurationFiles, "trackers.txt", "trackers",
                                outputFile(services.output, &Output::checkTrackers, &Output::checkTrackers));
}
