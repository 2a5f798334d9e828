// The cameras' HTTP interface: the media URL the media server pulls for a
// configured stream, and PTZ preset requests.
#include "output/cameraControl.h"

#include "output/ptzQueue.h"
#include "runtime/http.h"
#include "runtime/logger.h"

#include <cstdint>

namespace {

// Prints the bits as an unsigned number, so no minus sign can get into a URL: 554 gives "554", -1
// gives "4294967295".
std::string unsignedDecimal(int32_t value) {
    return std::to_string(static_cast<uint32_t>(value));
}

// "user:password" with each part percent-encoded, so that no character of
// the credentials can end the user-info and change the host.
std::string encodedCredentials(const std::string& auth) {
    // Only the first colon separates, so a password may hold more of them: "user:a:b" splits into
    // "user" and "a:b". Without a colon the whole text is escaped as one part.
    const std::size_t colon = auth.find(':');
    if (colon == std::string::npos)
        return Http::urlEscape(auth);
    return Http::urlEscape(auth.substr(0, colon)) + ":" + Http::urlEscape(auth.substr(colon + 1));
}

} // namespace

CameraControl::CameraControl(AddressLookup lookup) : lookup(std::move(lookup)) {}

CameraControl::~CameraControl() = default;

std::string CameraControl::lookupAddress(const std::string& mdnsName) const {
    return lookup ? lookup(mdnsName) : std::string();
}

std::string CameraControl::rtspUrl(const OutputConfiguration::GlobalSettings& settings,
                                   const OutputConfiguration::LiveStream& stream, const std::string& address) {
    const std::string& host = address.empty() ? stream.ip : address;
    std::string url = "rtsp://" + encodedCredentials(stream.auth) + "@" + host + ":" + unsignedDecimal(stream.port) +
                      "/axis-media/media.amp?";
    std::string parameters;
    // The encoder settings go out only for channels with video. A channel other than "av", "video"
    // or "audio" adds nothing, which leaves just the stream's own query.
    if (stream.channel == "av" || stream.channel == "video") {
        parameters = "resolution=" + settings.resolution + "&h264profile=" + settings.h264Profile +
                     "&fps=" + unsignedDecimal(settings.fps) + "&compression=" + unsignedDecimal(settings.compression) +
                     "&videokeyframeinterval=" + unsignedDecimal(settings.govLength);
        // Ready-made bitrate parameters win over the numeric limit. Without them, a limit of 0
        // sends no bitrate parameter.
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
    // The "&" goes in only when something precedes the query: channel "audio" with query
    // "camera=2" ends in "?audio=1&camera=2".
    if (!stream.query.empty()) {
        if (!parameters.empty())
            parameters += "&";
        parameters += stream.query;
    }
    return url + parameters;
}

std::optional<std::string> CameraControl::cameraParameter(const std::string& query) {
    static const std::string key = "camera=";
    const std::size_t start = query.find(key);
    if (start == std::string::npos)
        return std::nullopt;
    // In "fps=5&camera=2&x=1" the key starts at 6, the value at 13 and the next "&" is at 14,
    // which gives "2". A key with nothing after it gives an empty string, not nullopt.
    const std::size_t valueStart = start + key.size();
    const std::size_t end = query.find('&', valueStart);
    return query.substr(valueStart, end == std::string::npos ? std::string::npos : end - valueStart);
}

void CameraControl::control(const OutputConfiguration::Streams* streams, const std::string& streamName,
                            const std::string& parameter) {
    if (!streams)
        return;
    const auto found = streams->find(streamName);
    if (found == streams->end())
        return;
    const OutputConfiguration::LiveStream& stream = found->second;
    std::string address = stream.ip;
    // A configured mDNS name takes precedence over the ip. If the lookup finds no address, the
    // request is dropped with a warning instead of falling back to the ip.
    if (!stream.mdnsName.empty()) {
        address = lookupAddress(stream.mdnsName);
        if (address.empty()) {
            Logger::log("PTZ control: cannot find IP for " + stream.mdnsName, Logger::Warning);
            return;
        }
    }
    std::string target = address + ":" + unsignedDecimal(stream.port) + "/axis-cgi/com/ptz.cgi?" + parameter;
    // The camera chosen in the stream's query is repeated here, so that the preset request names
    // the same one as the media URL.
    if (const auto camera = cameraParameter(stream.query))
        target += "&camera=" + *camera;
    // The client hands the credentials to libcurl as options, not as URL text.
    const std::string credentials = stream.auth.empty() ? "" : encodedCredentials(stream.auth) + "@";
    // Sent by the PTZ thread: a camera that does not answer must hold up
    // neither this caller nor a lock it holds.
    queue()->push({streamName, "http://" + credentials + target, "http://" + target});
}

std::shared_ptr<PtzQueue> CameraControl::queue() {
    // The lock keeps two simultaneous first requests from each making a queue. The returned shared
    // pointer lets the caller push after the lock is released.
    std::lock_guard lock(mutex);
    if (!ptzQueue)
        ptzQueue = std::make_shared<PtzQueue>();
    return ptzQueue;
}

bool CameraControl::waitUntilIdle(std::chrono::milliseconds limit) {
    std::shared_ptr<PtzQueue> sending;
    {
        // Only the copy needs the lock: waiting outside it lets other threads queue requests
        // meanwhile.
        std::lock_guard lock(mutex);
        sending = ptzQueue;
    }
    return !sending || sending->waitUntilIdle(limit);
}

void CameraControl::gotoPresetNo(const OutputConfiguration::Streams* streams, const std::string& streamName,
                                 int presetNo) {
    control(streams, streamName, "gotoserverpresetno=" + std::to_string(presetNo));
}

void CameraControl::gotoPresetName(const OutputConfiguration::Streams* streams, const std::string& streamName,
                                   const std::string& presetName) {
    // Escaped because an "&" or a space in the name would otherwise break the query.
    control(streams, streamName, "gotoserverpresetname=" + Http::urlEscape(presetName));
}
