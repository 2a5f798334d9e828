#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// A test's kill() of a process it could not start (id -1 or 0) reaches no
// process: signal 0 only asks whether the call would be allowed, which it
// is for every process when the tests run as root.
TEST(TestSignalGuard, AnIdOfNoProcessSignalsNone) {
    for (const pid_t unstarted : {-1, 0}) {
        SCOPED_TRACE(unstarted);
        errno = 0;
        EXPECT_EQ(::kill(unstarted, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
    EXPECT_EQ(::kill(::getpid(), 0), 0);
}

} // namespace
