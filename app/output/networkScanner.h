#pragma once

#include <chrono>
#include <ctime>
#include <cstddef>
#include <functional>
#include <glib.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The Axis cameras that announce themselves over multicast DNS
// ("_axis-video._tcp.local"), found by the package's discovery tool at start
// and every 60 seconds. A camera not seen for more than 300 seconds is
// forgotten.
class NetworkScanner {
public:
    struct DeviceInfo {
        std::string name;
        std::string ip;
        std::string port;
    };

    struct DeviceInfoInternal {
        std::string name;
        std::string ip;
        std::string port;
        time_t lastSeen = 0;
    };

    // Seconds since the epoch; tests replace it to step over the expiry.
    using Clock = std::function<time_t()>;

    // Scans once before returning, then every 60 seconds on the GLib main
    // loop of the default context.
    NetworkScanner();
    explicit NetworkScanner(Clock clock);
    ~NetworkScanner();
    NetworkScanner(const NetworkScanner&) = delete;
    NetworkScanner& operator=(const NetworkScanner&) = delete;

    // IPv4 address of the camera whose name contains `mdnsName` (any case),
    // the most recently seen one winning, the first in name order among
    // equals; "" when none matches or the name is empty.
    std::string getIp(const std::string& mdnsName);
    // Every known camera in name order; scans first when none is known.
    std::vector<DeviceInfo> getDeviceList();

    // Timer callback (user data: the scanner): scans, merges, expires.
    // Always TRUE.
    static gboolean update(gpointer scanner);

    // Runs the discovery tool and parses what it printed.
    static std::vector<DeviceInfo> scanNetwork();
    // The tool's "name;address;port" lines; link-local and IPv6 addresses
    // and lines of fewer than three fields are left out.
    static std::vector<DeviceInfo> parseToolOutput(const std::string& output);

    // Bounds of one run of the tool: it is killed after `timeout`, or when
    // it has printed more than `maximumOutput` bytes.
    struct ToolLimits {
        std::chrono::milliseconds timeout{20000};
        std::size_t maximumOutput = 1024 * 1024;
    };
    static ToolLimits toolLimits();
    static void setToolLimits(const ToolLimits& limits);

private:
    void refresh();

    guint timerId = 0;
    std::map<std::string, DeviceInfoInternal> devices;
    std::mutex mutex;
    Clock clock;
};
