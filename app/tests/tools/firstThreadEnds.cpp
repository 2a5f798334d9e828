// A process whose first thread ends (pthread_exit) while another thread
// runs on with its standard output open: /proc shows it as a zombie though
// it lives. Says its pid on standard output, then waits far longer than any
// test.
//   firstThreadEnds
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace {

void* holdOutput(void*) {
    for (;;)
        ::pause();
    return nullptr;
}

} // namespace

int main() {
    std::printf("%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, holdOutput, nullptr) != 0)
        return 1;
    ::pthread_exit(nullptr);
}
