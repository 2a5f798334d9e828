// The cameras' HTTP interface: the media URL the media server pulls for a
// configured stream, and PTZ preset requests.
#include "output/output.h"

#include "output/ptzQueue.h"
#include "runtime/http.h"
#include "runtime/logger.h"

#include <cstdint>

namespace {

std::string unsignedDecimal(int32_t value) {
    return std::to_string(static_cast<uint32_t>(value));
}

// "user:password" with each part percent-encoded, so that no character of
// the credentials can end the user-info and change the host.
std::string encodedCredentials(const std::string& auth) {
    const std::size_t colon = auth.find(':');
    if (colon == std::string::npos)
        return Http::urlEscape(auth);
    return Http::urlEscape(auth.substr(0, colon)) + ":" + Http::urlEscape(auth.substr(colon + 1));
}

} // namespace

std::string Output::cameraRtspUrl(const GlobalSettings& settings, const LiveStream& stream,
                                  const std::string& address) {
    const std::string& host = address.empty() ? stream.ip : address;
    std::string url = "rtsp://" + encodedCredentials(stream.auth) + "@" + host + ":" + unsignedDecimal(stream.port) +
                      "/axis-media/media.amp?";
    std::string parameters;
    if (stream.channel == "av" || stream.channel == "video") {
        parameters = "resolution=" + settings.resolution + "&h264profile=" + settings.h264Profile +
                     "&fps=" + unsignedDecimal(settings.fps) + "&compression=" + unsignedDecimal(settings.compression) +
                     "&videokeyframeinterval=" + unsignedDecimal(settings.govLength);
        if (!settings.bitrateVapixParams.empty())
            parameters += "&" + settings.bitrateVapixParams;
        else if (settings.bitRateLimit != 0)
            parameters += "&videomaxbitrate=" + unsignedDecimal(settings.bitRateLimit) +
                          "&videobitratemode=mbr&videobitratepriority=framerate";
        if (stream.channel == "av")
            parameters += "&audio=1";
    } else if (stream.channel == "audio") {
        parameters = "audio=1";
    }
    if (!stream.query.empty()) {
        if (!parameters.empty())
            parameters += "&";
        parameters += stream.query;
    }
    return url + parameters;
}

std::string Output::getCameraRtspUrl(const LiveStream& stream, const std::string& address) const {
    // Streams are added only once settings exist; the fallback keeps a
    // premature call harmless.
    return cameraRtspUrl(settings ? *settings : GlobalSettings(), stream, address);
}

std::optional<std::string> Output::getCameraParameter(const std::string& query) {
    static const std::string key = "camera=";
    const std::size_t start = query.find(key);
    if (start == std::string::npos)
        return std::nullopt;
    const std::size_t valueStart = start + key.size();
    const std::size_t end = query.find('&', valueStart);
    return query.substr(valueStart, end == std::string::npos ? std::string::npos : end - valueStart);
}

void Output::ptzControl(const std::string& streamName, const std::string& parameter) {
    if (!streams)
        return;
    const auto found = streams->find(streamName);
    if (found == streams->end())
        return;
    const LiveStream& stream = found->second;
    std::string address = stream.ip;
    if (!stream.mdnsName.empty()) {
        address = lookupAddress(stream.mdnsName);
        if (address.empty()) {
            Logger::log("PTZ control: cannot find IP for " + stream.mdnsName, Logger::Warning);
            return;
        }
    }
    std::string target = address + ":" + unsignedDecimal(stream.port) + "/axis-cgi/com/ptz.cgi?" + parameter;
    if (const auto camera = getCameraParameter(stream.query))
        target += "&camera=" + *camera;
    // The client hands the credentials to libcurl as options, not as URL text.
    const std::string credentials = stream.auth.empty() ? "" : encodedCredentials(stream.auth) + "@";
    // Sent by the PTZ thread: a camera that does not answer must hold up
    // neither this caller nor `mutex`.
    if (!ptzQueue)
        ptzQueue = std::make_shared<PtzQueue>();
    ptzQueue->push({streamName, "http://" + credentials + target, "http://" + target});
}

void Output::ptzGotoPresetNo(const std::string& streamName, int presetNo) {
    ptzControl(streamName, "gotoserverpresetno=" + std::to_string(presetNo));
}

void Output::ptzGotoPresetName(const std::string& streamName, const std::string& presetName) {
    ptzControl(streamName, "gotoserverpresetname=" + Http::urlEscape(presetName));
}
