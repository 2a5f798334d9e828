#include "output/networkScanner.h"

#include "packageFolder.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/privateMounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <csignal>
#include <sys/stat.h>

// Cameras announced by avahi in a network namespace of the test's own
// (loopback only, with its own system bus and avahi daemon), found through
// the package's mDNS tool.

namespace {

constexpr const char* kSkipMark = "SKIP: ";

const char* const kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

const char* const kAvahiConfig = R"([server]
host-name=kestrova-discovery
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
)";

// Programs started in the namespace, killed on every way out.
class Processes {
public:
    ~Processes() {
        for (pid_t pid : pids)
            killAndReap(pid);
    }
    pid_t start(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
        const pid_t pid = spawnProgram(argv, output);
        pids.push_back(pid);
        return pid;
    }
    void stop(pid_t pid) {
        killAndReap(pid);
        pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
    }

private:
    std::vector<pid_t> pids;
};

std::string listText(const std::vector<NetworkScanner::DeviceInfo>& devices) {
    std::string text;
    for (const auto& device : devices)
        text += device.name + "|" + device.ip + "|" + device.port + "\n";
    return text;
}

bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Runs in a child with private mounts; "" on success, else what went wrong.
std::string discoverInNamespace(const KestrovaSetup& setup) {
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string(kSkipMark) + "no network namespace: " + std::strerror(errno);
    // The system bus and avahi keep their sockets and pid file under /run.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0)
        return std::string("cannot mount /run: ") + std::strerror(errno);
    ::mkdir("/run/dbus", 0755);
    ::mkdir("/run/avahi-daemon", 0755);
    if (runProgram({"/usr/sbin/ip", "link", "set", "lo", "multicast", "on", "up"}) != 0)
        return "cannot bring up loopback with multicast";

    const std::string folder = setup.folder();
    writeTextFile(folder + "/bus.conf", kBusConfig);
    writeTextFile(folder + "/avahi.conf", kAvahiConfig);
    Processes processes;
    processes.start({"/usr/bin/dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork", "--nopidfile"},
                    folder + "/bus.log");
    if (!waitFor([] { return ::access("/run/dbus/system_bus_socket", F_OK) == 0; }, std::chrono::seconds(60)))
        return "the system bus did not start: " + readTextFile(folder + "/bus.log");
    processes.start({"/usr/sbin/avahi-daemon", "-f", folder + "/avahi.conf", "--no-chroot", "--no-drop-root", "--no-rlimits"},
                    folder + "/avahi.log");
    if (!waitFor([&] { return readTextFile(folder + "/avahi.log").find("Server startup complete") != std::string::npos; },
                 std::chrono::seconds(60)))
        return "avahi did not start: " + readTextFile(folder + "/avahi.log");

    // Address records of the camera hosts, then one service on each.
    const std::vector<std::vector<std::string>> hosts = {
        {"lobby-cam.local", "192.0.2.20"},
        {"door-cam.local", "192.0.2.21"},
        {"autoip-cam.local", "169.254.10.1"},
        {"v6-cam.local", "fd00::6"},
    };
    for (const auto& host : hosts)
        processes.start({"/usr/bin/avahi-publish", "-a", "-R", host[0], host[1]});
    processes.start({"/usr/bin/avahi-publish", "-s", "-H", "lobby-cam.local", "Lobby-Cam", "_axis-video._tcp", "80"});
    const pid_t door =
        processes.start({"/usr/bin/avahi-publish", "-s", "-H", "door-cam.local", "Door Cam", "_axis-video._tcp", "8080"});
    processes.start({"/usr/bin/avahi-publish", "-s", "-H", "autoip-cam.local", "AutoIP Cam", "_axis-video._tcp", "80"});
    processes.start({"/usr/bin/avahi-publish", "-s", "-H", "v6-cam.local", "V6 Cam", "_axis-video._tcp", "80"});
    // Another service type on a camera host stays out.
    processes.start({"/usr/bin/avahi-publish", "-s", "-H", "lobby-cam.local", "Lobby Web", "_http._tcp", "80"});

    const std::string tool = PackageFolder::path("tools/mDNSClient");
    std::string printed;
    auto toolPrints = [&](const std::vector<std::string>& present, const std::vector<std::string>& absent) {
        printed.clear();
        runProgram({tool, "-t", "2", "-p", "-s", "_axis-video._tcp.local"}, &printed);
        for (const std::string& line : present)
            if (!hasLine(printed, line))
                return false;
        for (const std::string& text : absent)
            if (printed.find(text) != std::string::npos)
                return false;
        return true;
    };
    // The tool itself reports the link-local and IPv6 cameras.
    if (!waitFor([&] { return toolPrints({"Lobby-Cam;192.0.2.20;80", "Door Cam;192.0.2.21;8080",
                                           "AutoIP Cam;169.254.10.1;80", "V6 Cam;fd00::6;80"},
                                          {}); },
                 std::chrono::seconds(90)))
        return "the tool did not report every camera; it printed:\n" + printed + "avahi:\n" +
               readTextFile(folder + "/avahi.log");
    if (printed.find("Lobby Web") != std::string::npos)
        return "the tool reported another service type:\n" + printed;

    std::atomic<time_t> now{2000000};
    NetworkScanner scanner([&] { return now.load(); });
    if (!scanner.waitUntilScanned(std::chrono::seconds(90)))
        return "the scanner made no first scan";
    std::string errors;
    auto expect = [&](const std::string& what, const std::string& got, const std::string& wanted) {
        if (got != wanted)
            errors += what + ": got \"" + got + "\", wanted \"" + wanted + "\"\n";
    };
    expect("list", listText(scanner.getDeviceList()), "Door Cam|192.0.2.21|8080\nLobby-Cam|192.0.2.20|80\n");
    expect("lobby", scanner.getIp("lobby"), "192.0.2.20");
    expect("door cam", scanner.getIp("DOOR CAM"), "192.0.2.21");
    expect("link-local camera", scanner.getIp("autoip"), "");
    expect("IPv6 camera", scanner.getIp("v6"), "");

    // The door camera stops announcing itself: it stays until its record is
    // more than 300 seconds old.
    const time_t seen = now;
    processes.stop(door);
    if (!waitFor([&] { return toolPrints({"Lobby-Cam;192.0.2.20;80"}, {"Door Cam"}); }, std::chrono::seconds(90)))
        return errors + "the tool still reports the stopped service:\n" + printed;
    now = seen + 300;
    NetworkScanner::update(&scanner);
    expect("list at 300 s", listText(scanner.getDeviceList()), "Door Cam|192.0.2.21|8080\nLobby-Cam|192.0.2.20|80\n");
    now = seen + 301;
    NetworkScanner::update(&scanner);
    expect("list at 301 s", listText(scanner.getDeviceList()), "Lobby-Cam|192.0.2.20|80\n");
    expect("door cam after expiry", scanner.getIp("door"), "");
    return errors;
}

} // namespace

TEST(Discovery, AvahiCamerasInNetworkNamespace) {
    for (const char* program : {"/usr/sbin/ip", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish", "/usr/bin/avahi-browse",
                                "/usr/bin/dbus-daemon"})
        ASSERT_EQ(::access(program, X_OK), 0) << program << " is missing: run scripts/setup.sh";
    KestrovaSetup setup;
    PackageFolder::setRoot(setup.packageRoot());
    const auto result = runWithPrivateMounts([&] { return discoverInNamespace(setup); });
    PackageFolder::setRoot("");
    if (!result)
        GTEST_SKIP() << "this machine gives no private mount namespace (needs root and the capability)";
    if (result->rfind(kSkipMark, 0) == 0)
        GTEST_SKIP() << result->substr(std::strlen(kSkipMark));
    EXPECT_EQ(*result, "");
}

// The application scans once at start-up, on the scanner's thread, and ends
// cleanly with its scanner.
TEST(Discovery, ApplicationScansAtStartUp) {
    KestrovaSetup setup;
    const std::string tool = setup.packageRoot() + "/tools/mDNSClient";
    writeTextFile(tool, "#!/bin/sh\nprintf '%s ' \"$@\" >> \"$0.runs\"\necho >> \"$0.runs\"\n"
                        "echo 'Lobby-Cam;192.0.2.20;80'\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    ASSERT_TRUE(setup.startKestrova());
    ASSERT_TRUE(waitFor([&] { return setup.log().find("Application successfully started") != std::string::npos; },
                        std::chrono::seconds(60)))
        << setup.log();
    EXPECT_TRUE(waitFor([&] { return !readTextFile(tool + ".runs").empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(readTextFile(tool + ".runs"), "-t 2 -p -s _axis-video._tcp.local \n");
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
}
