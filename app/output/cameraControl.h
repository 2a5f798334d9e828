#pragma once

#include "output/outputConfiguration.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class PtzQueue;

// The cameras' HTTP interface as the output uses it: the media URL the
// media server pulls for a configured stream, the address of a stream
// configured by mDNS name, and PTZ preset requests, which PtzQueue threads
// send so that no caller waits for a camera. Safe from any thread.
class CameraControl {
public:
    // The address camera discovery found for an mDNS name; "" when none.
    using AddressLookup = std::function<std::string(const std::string& mdnsName)>;

    // Without a lookup, no mDNS name is found.
    explicit CameraControl(AddressLookup lookup = nullptr);
    // Drops waiting PTZ requests and joins the PTZ threads.
    ~CameraControl();
    CameraControl(const CameraControl&) = delete;
    CameraControl& operator=(const CameraControl&) = delete;

    std::string lookupAddress(const std::string& mdnsName) const;

    // The camera's media URL for a configured stream under `settings`; an
    // empty address means the stream's ip.
    static std::string rtspUrl(const OutputConfiguration::GlobalSettings& settings,
                               const OutputConfiguration::LiveStream& stream, const std::string& address);
    // The value of the first "camera=" in a query.
    static std::optional<std::string> cameraParameter(const std::string& query);

    // PTZ requests to the camera of a stream of `streams` (nothing for a
    // stream it lacks); queued, they never wait for the camera.
    void gotoPresetNo(const OutputConfiguration::Streams* streams, const std::string& streamName, int presetNo);
    void gotoPresetName(const OutputConfiguration::Streams* streams, const std::string& streamName,
                        const std::string& presetName);
    // Waits until the PTZ threads have sent every queued request; true at once
    // when none was ever queued.
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    void control(const OutputConfiguration::Streams* streams, const std::string& streamName,
                 const std::string& parameter);
    // Made at the first PTZ request.
    std::shared_ptr<PtzQueue> queue();

    const AddressLookup lookup;
    std::mutex mutex;
    std::shared_ptr<PtzQueue> ptzQueue;
};
