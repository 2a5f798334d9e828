#include "testSupport/freePort.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Two test processes at once never get the same port: a port claimed by
// one is refused to the other while the first lives, and free again once it
// has ended. A port is not handed out twice to one process either.
TEST(FreePort, APortClaimedByOneTestProcessIsNotHandedToAnother) {
    const int port = findFreeTcpPort();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(claimTcpPort(port)) << "handed out twice to one process";

    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Claims a port of its own, says which and whether the parent's was
        // refused, then holds its claim until told to end.
        int other = 0;
        do
            other = findFreeTcpPort();
        while (other == port);
        const int answer[2] = {other, claimTcpPort(port) ? 1 : 0};
        char go = 0;
        const bool ok = ::write(toParent[1], answer, sizeof answer) == sizeof answer && ::read(toChild[0], &go, 1) == 1;
        ::_exit(ok ? 0 : 1);
    }
    int answer[2] = {0, 1};
    ASSERT_EQ(::read(toParent[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    EXPECT_EQ(answer[1], 0) << "the parent's port was handed to the child";
    EXPECT_FALSE(claimTcpPort(answer[0])) << "the child's port was handed to the parent";
    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(claimTcpPort(answer[0])) << "the claim outlived its process";
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        ::close(fd);
}

} // namespace
