// Loaded into the media server (LD_PRELOAD) by tests that need its orderly
// exit held at its last step: the event base's release, after the signal
// events are gone. With KESTROVA_TEST_EXIT_HOLD naming a FIFO, the release
// prints "EXIT-HELD" and waits for end-of-file on the FIFO (the test closes
// its write end), then goes on.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

struct event_base;

extern "C" void event_base_free(event_base* base) {
    using Free = void (*)(event_base*);
    static const Free real = reinterpret_cast<Free>(::dlsym(RTLD_NEXT, "event_base_free"));
    if (const char* hold = std::getenv("KESTROVA_TEST_EXIT_HOLD")) {
        // Opened before the word: a test that closes its end once it reads
        // the word must not leave the open waiting for a writer.
        const int fd = ::open(hold, O_RDONLY | O_CLOEXEC);
        static const char said[] = "EXIT-HELD\n";
        (void)!::write(STDOUT_FILENO, said, sizeof said - 1);
        for (char byte; fd >= 0;) {
            const ssize_t got = ::read(fd, &byte, 1);
            if (got == 0 || (got < 0 && errno != EINTR))
                break;
        }
        if (fd >= 0)
            ::close(fd);
    }
    if (real)
        real(base);
}
