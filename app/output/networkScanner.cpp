#include "output/networkScanner.h"

#include "packageFolder.h"
#include "runtime/groupedChild.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"
#include "runtime/utilsSystem.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr time_t kExpirySeconds = 300;
constexpr auto kUpdateInterval = std::chrono::seconds(60);

std::string errorText(int error) {
    char buffer[256];
    // The GNU form returns the text, which need not be in the buffer.
    return strerror_r(error, buffer, sizeof(buffer));
}

// Runs the program without a shell (the package root may hold any
// character) and returns what it printed on its standard output, within the
// tool limits. A cut-short run keeps only complete lines. A set `cancel`
// stops the tool within a fraction of a second. It is read as any program
// this process runs: its end is the run's, and it is ended with all it
// started only while it runs.
std::string runTool(const std::vector<std::string>& arguments, const NetworkScanner::ToolLimits& limits,
                    const std::atomic<bool>* cancel = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        Logger::log("Exec popen error: " + errorText(errno), Logger::Error);
        return {};
    }
    // Its own process group, so a time-out also ends what the tool started,
    // and which ends with this process however it ends.
    int spawnError = 0;
    const pid_t pid = GroupedChild::spawn(arguments, fds[1], spawnError);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        Logger::log("Exec popen error: " + errorText(spawnError), Logger::Error);
        return {};
    }
    ExecBounds bounds;
    bounds.timeLimit = limits.timeout;
    bounds.maximumOutput = limits.maximumOutput;
    if (cancel)
        bounds.cancelled = [cancel] { return cancel->load(); };
    ExecResult result = awaitProgram(pid, fds[0], bounds);
    if (result.outputCut)
        Logger::log("Exec read error: " + arguments[0] + " printed more than " + std::to_string(limits.maximumOutput) +
                        " bytes and was stopped",
                    Logger::Error);
    else if (result.ended && !(cancel && cancel->load()))
        Logger::log("Exec time-out: " + arguments[0] + " did not end within " + std::to_string(limits.timeout.count()) +
                        " ms and was stopped",
                    Logger::Error);
    if (result.ended || result.outputCut) {
        // A line the tool did not finish may hold a truncated address.
        const std::size_t lastNewline = result.output.rfind('\n');
        result.output.erase(lastNewline == std::string::npos ? 0 : lastNewline + 1);
    }
    return result.output;
}

} // namespace

NetworkScanner::NetworkScanner() : NetworkScanner([] { return ::time(nullptr); }) {}

NetworkScanner::NetworkScanner(Clock clock, ToolLimits limits)
    : clock(std::move(clock)), toolPath(PackageFolder::path("tools/mDNSClient")), toolLimits(limits),
      thread([this] { run(); }) {}

NetworkScanner::~NetworkScanner() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void NetworkScanner::run() {
    for (;;) {
        // The thread's boundary: a failed scan is logged, the next one runs.
        try {
            refresh();
        } catch (const std::exception& error) {
            Logger::log(std::string("NetworkScanner - scan failed: ") + error.what(), Logger::Error);
        } catch (...) {
            Logger::log("NetworkScanner - scan failed", Logger::Error);
        }
        std::unique_lock lock(mutex);
        ++scans;
        wake.notify_all();
        wake.wait_for(lock, kUpdateInterval, [this] { return stopping.load() || scanRequested; });
        if (stopping)
            return;
        scanRequested = false;
    }
}

bool NetworkScanner::waitUntilScanned(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, limit, [this] { return scans > 0; });
}

std::vector<NetworkScanner::DeviceInfo> NetworkScanner::scanNetwork(const ToolLimits& limits) {
    const std::string output =
        runTool({PackageFolder::path("tools/mDNSClient"), "-t", "2", "-p", "-s", "_axis-video._tcp.local"}, limits);
    return parseToolOutput(output);
}

std::vector<NetworkScanner::DeviceInfo> NetworkScanner::parseToolOutput(const std::string& output) {
    std::vector<DeviceInfo> found;
    std::vector<std::string> lines;
    Utils::split(output, '\n', lines);
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        Utils::split(line, ';', fields, 3);
        if (fields.size() < 3)
            continue;
        const std::string& ip = fields[1];
        if (ip.rfind("169.254.", 0) == 0 || ip.find(':') != std::string::npos)
            continue;
        found.push_back({fields[0], ip, fields[2]});
    }
    return found;
}

gboolean NetworkScanner::update(gpointer scanner) {
    static_cast<NetworkScanner*>(scanner)->refresh();
    return TRUE;
}

void NetworkScanner::refresh() {
    Logger::log("NetworkScanner - device list update", Logger::Debug);
    const std::vector<DeviceInfo> found =
        parseToolOutput(runTool({toolPath, "-t", "2", "-p", "-s", "_axis-video._tcp.local"}, toolLimits, &stopping));
    if (stopping)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    const time_t now = clock();
    for (const DeviceInfo& device : found)
        devices[device.name] = {device.name, device.ip, device.port, now};
    for (auto it = devices.begin(); it != devices.end();) {
        if (now - it->second.lastSeen > kExpirySeconds) {
            Logger::log("NetworkScanner - device list record expired: " + it->first, Logger::Debug);
            it = devices.erase(it);
        } else {
            ++it;
        }
    }
}

std::string NetworkScanner::getIp(const std::string& mdnsName) {
    if (mdnsName.empty())
        return {};
    std::lock_guard<std::mutex> lock(mutex);
    const std::string needle = Utils::toLower(mdnsName);
    const DeviceInfoInternal* best = nullptr;
    for (const auto& [name, record] : devices) {
        if (best && record.lastSeen <= best->lastSeen)
            continue;
        if (Utils::toLower(name).find(needle) != std::string::npos)
            best = &record;
    }
    return best ? best->ip : std::string();
}

std::vector<NetworkScanner::DeviceInfo> NetworkScanner::getDeviceList() {
    std::vector<DeviceInfo> list;
    std::lock_guard<std::mutex> lock(mutex);
    if (devices.empty()) {
        // A request never runs the tool itself: the thread scans early.
        scanRequested = true;
        wake.notify_all();
        return list;
    }
    list.reserve(devices.size());
    for (const auto& [name, record] : devices)
        list.push_back({record.name, record.ip, record.port});
    return list;
}
