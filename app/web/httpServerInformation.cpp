// Liveness, event token, camera list, sensor frame rate and the diagnostic
// report.
#include "packageFolder.h"
#include "output/networkScanner.h"
#include "runtime/utils.h"
#include "web/httpServer.h"
#include "web/wsServer.h"

#include <cstdlib>

namespace {

// Builds the same localdata path that configurationRequest uses, so the report reads the very
// files that the set requests write.
std::string localDataFile(const std::string& name) {
    return PackageFolder::path("localdata/" + name);
}

} // namespace

// Touches no service, so it answers 200 even while the output, the event server or the scanner is
// absent.
MHD_Result HttpServer::onApiCheckRequest(MHD_Connection* connection, RequestData*) {
    return sendResponse(connection, 200, "OK", "{}");
}

MHD_Result HttpServer::onWsAuthorizationRequest(MHD_Connection* connection, RequestData*) {
    // A missing event server becomes a failed Result, so one test below covers both that and a
    // token that could not be made. The client gets the same general 500 for either; the reason in
    // the Result is not passed on.
    const Result<std::string> token = services.events ? services.events->generateToken() : fail("no event server");
    if (!token)
        return sendError(connection, 500, "Http API: cannot make an event token");
    return sendResponse(connection, 200, "OK", "\"" + *token + "\"");
}

MHD_Result HttpServer::onNetworkCameraListRequest(MHD_Connection* connection, RequestData*) {
    // Stays empty without a scanner, so the reply is then "[]" with status 200, not an error.
    std::vector<NetworkScanner::DeviceInfo> devices;
    if (services.networkScanner)
        devices = services.networkScanner->getDeviceList();
    // Names and addresses come from the discovery tool, which keeps only
    // host names and IPv4 addresses; they are escaped all the same so that
    // no name can break the reply.
    std::string data = "[";
    for (size_t i = 0; i < devices.size(); ++i) {
        if (i > 0)
            data += ",";
        data += "{\"name\":\"" + Utils::jsonEscape(devices[i].name) + "\",\"ip\":\"" +
                Utils::jsonEscape(devices[i].ip) + "\"}";
    }
    data += "]";
    return sendResponse(connection, 200, "OK", data);
}

MHD_Result HttpServer::onGetMaxFramerateRequest(MHD_Connection* connection, RequestData* request) {
    const std::string source = getArgument(request, "video_source");
    // Checked before the program is started: an empty source would leave an empty element in the
    // object path, which D-Bus does not allow.
    if (source.empty())
        return sendError(connection, 400, "Http API: no 'video_source' specified.");
    // No shell: the source can only ever be part of the object path.
    const ExecResult reply =
        execProgram({services.dbusSendProgram, "--system", "--dest=com.axis.ImageControl", "--print-reply",
                     "/com/axis/ImageControl/" + source + "/0", "org.freedesktop.DBus.Properties.Get",
                     "string:com.axis.ImageControl", "string:SensorMaxFramerate"});
    // The exit state is not looked at; a reply without the type word "int32" is what counts as
    // failure.
    const size_t at = reply.output.find("int32");
    if (at == std::string::npos)
        return sendError(connection, 500, "Http API: get framerate error.");
    // Skips the five characters of "int32" so that strtoll starts at the number; left in place,
    // the word would make it return 0.
    std::string rest = reply.output.substr(at + 5);
    Utils::trim(rest);
    const long long value = std::strtoll(rest.c_str(), nullptr, 10);
    // The division drops the remainder: "int32 30000" is answered as 30, and 29970 as 29. Text
    // that is no number gives 0.
    return sendResponse(connection, 200, "OK", std::to_string(static_cast<int>(value / 1000)));
}

MHD_Result HttpServer::onReportRequest(MHD_Connection* connection, RequestData*) {
    // The report shows the files as stored, not the state of the output, so it also contains a
    // file that the output refused at start-up and that a get answers with an error. The texts go
    // in unescaped because the report is plain text.
    const Utils::SystemInfo info = Utils::getSystemInfo();
    std::string report = "uptime: " + info.uptime + "\n";
    report += "RAM - available: " + std::to_string(info.availableRamMb) + " MB\n";
    report += "Internal memory - available: " + std::to_string(info.availableInternalMb) + " MB\n";
    report += "Stream list: " + Utils::readFile(localDataFile("streams.txt")) + "\n";
    report += "Clip list: " + Utils::readFile(localDataFile("clips.txt")) + "\n";
    report += "Playlist list: " + Utils::readFile(localDataFile("playlists.txt")) + "\n";
    report += "Trackers list: " + Utils::readFile(localDataFile("trackers.txt")) + "\n";
    return sendBuffer(connection, "text/plain", report);
}
