/*
 * Gives the calling thread its own view of three files in /etc, so that its name lookups reach a
 * private TestNameServer. The constructor starts the server, writes the replacement files, then
 * leaves the shared mount namespace and binds them over the system's; a step that fails stores its
 * reason and leaves `bound` false. Because the namespace belongs to the thread, the object must be
 * destroyed on the thread that made it, or the unmounts would act on another view.
 */
#include "testSupport/testResolver.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const char* const kBound[] = {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/hosts"};

} // namespace

TestResolver::TestResolver(const std::string& options, const std::string& hostsSources) {
    if (!server.startOnPort53()) {
        reason = "port 53 on a loopback address cannot be bound here (not root)";
        return;
    }
    resolvConfPath = writeResolvConf(folder.path(), server.nameserverEntry(), options);
    const std::string nsswitch = folder.path() + "/nsswitch.conf";
    std::ofstream(nsswitch, std::ios::trunc) << "passwd: files\ngroup: files\nhosts: " << hostsSources << "\n";
    hostsPath = folder.path() + "/hosts";
    std::ofstream(hostsPath, std::ios::trunc) << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
    for (const char* file : kBound)
        if (::access(file, F_OK) != 0) {
            reason = std::string(file) + " is missing here";
            return;
        }
    // This thread only (a mount namespace goes with the thread, not the
    // process); the threads it starts from now on take it too.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason = std::string("no private mount namespace here: ") + std::strerror(errno);
        return;
    }
    // Paired with kBound by index, so both arrays must keep the same order.
    const std::string sources[] = {resolvConfPath, nsswitch, hostsPath};
    for (size_t i = 0; i < std::size(kBound); ++i)
        if (::mount(sources[i].c_str(), kBound[i], nullptr, MS_BIND, nullptr) != 0) {
            reason = std::string("cannot bind ") + kBound[i] + ": " + std::strerror(errno);
            for (size_t j = 0; j < i; ++j)
                ::umount2(kBound[j], MNT_DETACH);
            return;
        }
    bound = true;
}

TestResolver::~TestResolver() {
    // The thread stays in its namespace, which is again the system's view.
    if (bound)
        for (const char* file : kBound)
            ::umount2(file, MNT_DETACH);
}

void TestResolver::addHostsEntry(const std::string& address, const std::string& name) {
    // Appending keeps the inode, so the bound /etc/hosts shows the new line too.
    std::ofstream(hostsPath, std::ios::app) << address << " " << name << "\n";
}
