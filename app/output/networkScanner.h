#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstddef>
#include <functional>
#include <glib.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Bounds of one run of the discovery tool: it is killed after `timeout`, or
// when it has printed more than `maximumOutput` bytes.
struct DiscoveryToolLimits {
    std::chrono::milliseconds timeout{20000};
    std::size_t maximumOutput = 1024 * 1024;
};

// The Axis cameras that announce themselves over multicast DNS
// ("_axis-video._tcp.local"), found by the package's discovery tool at start
// and every 60 seconds. A camera not seen for more than 300 seconds is
// forgotten.
//
// The tool runs on a thread of the scanner's own, never on the caller's: it
// may take up to its time limit, and neither the GLib main loop (watchdog,
// parameter changes) nor a web request may wait for it. Lookups answer from
// the list of the last scan; the lock is held only to merge or read it.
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

    using ToolLimits = DiscoveryToolLimits;

    // Starts the scanning thread: a scan at once, then every 60 seconds.
    NetworkScanner();
    explicit NetworkScanner(Clock clock, ToolLimits limits = {});
    // Stops a running tool and joins the thread.
    ~NetworkScanner();
    NetworkScanner(const NetworkScanner&) = delete;
    NetworkScanner& operator=(const NetworkScanner&) = delete;

    // IPv4 address of the camera whose name contains `mdnsName` (any case),
    // the most recently seen one winning, the first in name order among
    // equals; "" when none matches or the name is empty.
    std::string getIp(const std::string& mdnsName);
    // Every known camera in name order, from the last scan; when none is
    // known, the scanning thread is asked for a scan (not waited for).
    std::vector<DeviceInfo> getDeviceList();

    // Scans, merges and expires on the calling thread (user data: the
    // scanner). Always TRUE.
    static gboolean update(gpointer scanner);
    // Waits until the scanning thread has finished its first scan; false
    // when that did not happen within `limit`.
    bool waitUntilScanned(std::chrono::milliseconds limit);

    // Runs the discovery tool within `limits` and parses what it printed.
    static std::vector<DeviceInfo> scanNetwork(const ToolLimits& limits = {});
    // The tool's "name;address;port" lines; link-local and IPv6 addresses
    // and lines of fewer than three fields are left out.
    static std::vector<DeviceInfo> parseToolOutput(const std::string& output);


private:
    void refresh();
    void run();

    std::map<std::string, DeviceInfoInternal> devices;
    std::mutex mutex;
    Clock clock;
    // The tool and the bounds of its runs, fixed when the scanner is made.
    const std::string toolPath;
    const ToolLimits toolLimits;
    // Guarded by `mutex`; `stopping` is also read by a running tool's wait.
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    bool scanRequested = false;
    std::size_t scans = 0;
    std::thread thread;
};
