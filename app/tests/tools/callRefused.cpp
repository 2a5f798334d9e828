// Runs a program where a system call is refused, as kernels, file systems
// or container profiles may refuse it: a seccomp filter, kept across exec
// and fork, makes every such call of the program and of all it starts
// return the result named without running.
//   callRefused close_range ENOSYS|EPERM <program> [<argument>...]
//     (kernels before 5.9, container profiles)
//   callRefused flock ENOLCK|EOPNOTSUPP <program> [<argument>...]
//     (file systems without locks)
//   callRefused kill-SIGKILL 0 <program> [<argument>...]
//     (SIGKILL "sent" without effect: each process it is sent to lives on,
//     as one in uninterruptible sleep)
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define NATIVE_ARCH AUDIT_ARCH_I386
#elif defined(__arm__)
#define NATIVE_ARCH AUDIT_ARCH_ARM
#else
#error "no seccomp architecture for this machine"
#endif

namespace {

struct Call {
    const char* name;
    long number;
    int signalArgument; // the second argument that is refused; 0: any
};

const Call kCalls[] = {{"close_range", __NR_close_range, 0}, {"flock", __NR_flock, 0}, {"kill-SIGKILL", __NR_kill, SIGKILL}};

struct Result {
    const char* name;
    unsigned value;
};

const Result kResults[] = {{"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"ENOLCK", ENOLCK}, {"EOPNOTSUPP", EOPNOTSUPP}, {"0", 0}};

} // namespace

int main(int argc, char** argv) {
    const Call* call = nullptr;
    const Result* result = nullptr;
    for (const Call& c : kCalls)
        if (argc >= 4 && std::strcmp(argv[1], c.name) == 0)
            call = &c;
    for (const Result& r : kResults)
        if (argc >= 4 && std::strcmp(argv[2], r.name) == 0)
            result = &r;
    if (!call || !result) {
        std::fprintf(stderr, "usage: %s close_range|flock|kill-SIGKILL ENOSYS|EPERM|ENOLCK|EOPNOTSUPP|0 <program> "
                             "[<argument>...]\n",
                     argv[0]);
        return 2;
    }
    // The low word of the second argument (little-endian), for kill's signal.
    const unsigned secondArgument = offsetof(seccomp_data, args) + sizeof(__u64);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call->number), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, secondArgument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call->signalArgument), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (result->value & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    if (call->signalArgument == 0) {
        // Any argument: the argument test always passes on to the refusal.
        program[5] = BPF_STMT(BPF_JMP | BPF_JA | BPF_K, 0);
    }
    sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::perror("callRefused: seccomp");
        return 1;
    }
    ::execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    return 127;
}
