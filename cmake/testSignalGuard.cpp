// Every test program's calls of kill() come here (each is linked with
// --wrap=kill). A test that signals a process it could not start passes its
// id, -1, or 0: run as root, kill(-1, SIGSTOP) would stop every process of
// the machine and kill(0, ...) would signal the test's own group. Such a
// call is refused and said; the test then fails on its own check.
#include <sys/types.h>

#include <cerrno>
#include <cstdio>

extern "C" int __real_kill(pid_t pid, int sig);

extern "C" int __wrap_kill(pid_t pid, int sig) {
    if (pid == -1 || pid == 0) {
        std::fprintf(stderr, "test: kill(%d, %d) refused: it names no process of the test's own\n",
                     static_cast<int>(pid), sig);
        errno = ESRCH;
        return -1;
    }
    return __real_kill(pid, sig);
}
