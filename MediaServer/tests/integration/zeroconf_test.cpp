#include "zeroconf/zeroconf.h"

#include "testSupport/mdnsResponder.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// The resolver with its real defaults (the mDNS group and port) inside a
// network namespace of its own, where only loopback exists: the query and
// the multicast answer never leave the test.
namespace {

constexpr int kSkip = 77;

// Runs in the forked child: returns what goes back through the pipe.
int resolveInPrivateNetwork(int out) {
    if (unshare(CLONE_NEWNET) != 0)
        return kSkip;
    if (access("/usr/sbin/ip", X_OK) != 0 ||
        std::system("/usr/sbin/ip link set lo up multicast on && /usr/sbin/ip route add 224.0.0.0/4 dev lo") != 0)
        return kSkip;
    const std::string name = "kestrova-cam.local";
    MdnsResponder responder;
    if (!responder.startMulticast(name, {MdnsResponder::aRecordResponse("Kestrova-Cam.local", "192.168.7.7")}))
        return 2;
    Zeroconf resolver;
    std::vector<Zeroconf::Answer> results;
    resolver.resolve(name, std::chrono::seconds(15), results, 1);
    responder.stop();
    std::string text;
    for (const auto& answer : results)
        text += answer.name + " " + answer.address + "\n";
    if (write(out, text.data(), text.size()) != ssize_t(text.size()))
        return 3;
    return 0;
}

TEST(ZeroconfNamespaceTest, ResolvesANamePublishedOnTheMulticastGroup) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        _exit(resolveInPrivateNetwork(fds[1]));
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip)
        GTEST_SKIP() << "cannot create a network namespace here (needs CAP_SYS_ADMIN and ip)";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, "Kestrova-Cam.local 192.168.7.7\n");
}

} // namespace
