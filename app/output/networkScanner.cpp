#include "output/networkScanner.h"

#include "packageFolder.h"
#include "runtime/groupedChild.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr time_t kExpirySeconds = 300;
constexpr auto kUpdateInterval = std::chrono::seconds(60);
// How often a running tool's wait looks whether the scanner is going away.
constexpr int kCancelCheckMs = 100;

std::string errorText(int error) {
    char buffer[256];
    // The GNU form returns the text, which need not be in the buffer.
    return strerror_r(error, buffer, sizeof(buffer));
}

void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Ends the tool and everything it started, and reaps it (a watcher that
// waits on a process that does not die is left to a later reap).
void killTool(pid_t pid) {
    GroupedChild::end(pid);
    GroupedChild::reap(pid, GroupedChild::kEndLimit);
}

// Reaps the tool once it has closed its output (what it left ends as it
// ends), ending it with all it started when it does not end before
// `deadline`.
void reapTool(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        const int seen = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((seen == 0 && info.si_pid == pid) || (seen < 0 && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            killTool(pid);
            return;
        }
        ::usleep(10000);
    }
}

// Runs the program without a shell (the package root may hold any
// character) and returns what it printed on its standard output, within the
// tool limits. A cut-short run keeps only complete lines. A set `cancel`
// stops the tool within kCancelCheckMs.
std::string runTool(const std::vector<std::string>& arguments, const NetworkScanner::ToolLimits& limits,
                    const std::atomic<bool>* cancel = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        Logger::log("Exec popen error: " + errorText(errno), Logger::Error);
        return {};
    }
    int readFd = fds[0];
    int writeFd = fds[1];

    // Its own process group, so a time-out also ends what the tool started,
    // and which ends with this process however it ends.
    int spawnError = 0;
    const pid_t pid = GroupedChild::spawn(arguments, writeFd, spawnError);
    closeFd(writeFd);
    if (pid < 0) {
        closeFd(readFd);
        Logger::log("Exec popen error: " + errorText(spawnError), Logger::Error);
        return {};
    }

    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    std::string output;
    bool cutShort = false;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            Logger::log("Exec time-out: " + arguments[0] + " did not end within " +
                            std::to_string(limits.timeout.count()) + " ms and was stopped",
                        Logger::Error);
            cutShort = true;
            break;
        }
        if (cancel && cancel->load()) {
            cutShort = true;
            break;
        }
        pollfd entry{readFd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), kCancelCheckMs)));
        if (ready < 0 && errno != EINTR) {
            Logger::log("Exec read error: " + errorText(errno), Logger::Error);
            cutShort = true;
            break;
        }
        if (ready <= 0)
            continue;
        const ssize_t count = ::read(readFd, buffer, sizeof(buffer));
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            Logger::log("Exec read error: " + errorText(errno), Logger::Error);
            cutShort = true;
            break;
        }
        if (output.size() + static_cast<std::size_t>(count) > limits.maximumOutput) {
            output.append(buffer, limits.maximumOutput - output.size());
            Logger::log("Exec read error: " + arguments[0] + " printed more than " +
                            std::to_string(limits.maximumOutput) + " bytes and was stopped",
                        Logger::Error);
            cutShort = true;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(count));
    }
    closeFd(readFd);
    if (cutShort) {
        killTool(pid);
        // A line the tool did not finish may hold a truncated address.
        const std::size_t lastNewline = output.rfind('\n');
        output.erase(lastNewline == std::string::npos ? 0 : lastNewline + 1);
    } else {
        reapTool(pid, deadline);
    }
    return output;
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
