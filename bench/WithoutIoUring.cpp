// Starts a program with io_uring refused, as a container's default seccomp profile refuses it: usage
// `without_io_uring [--enter-only] PROGRAM [ARGUMENT ...]`. Tests and the benchmark run the programs through it.
// With --enter-only, only io_uring_enter is refused: a ring can be set up and registered, but takes no request.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// io_uring_setup, io_uring_enter and io_uring_register on x86-64.
constexpr unsigned FirstRingCall = 425;
constexpr unsigned EnterCall = 426;
constexpr unsigned LastRingCall = 427;

}  // namespace

int main(int argc, char** argv)
{
    const bool enterOnly = argc > 1 && std::strcmp(argv[1], "--enter-only") == 0;
    const int programArgument = enterOnly ? 2 : 1;
    if (argc <= programArgument) {
        std::fprintf(stderr, "usage: without_io_uring [--enter-only] PROGRAM [ARGUMENT ...]\n");
        return 2;
    }
    const unsigned firstRefused = enterOnly ? EnterCall : FirstRingCall;
    const unsigned lastRefused = enterOnly ? EnterCall : LastRingCall;
    sock_filter program[] = {
        // Another architecture's calls have other numbers: let them through untouched.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, firstRefused, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, lastRefused, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::fprintf(stderr, "without_io_uring: cannot install the filter: %s\n", std::strerror(errno));
        return 2;
    }
    execvp(argv[programArgument], argv + programArgument);
    std::fprintf(stderr, "without_io_uring: cannot start %s: %s\n", argv[programArgument], std::strerror(errno));
    return 127;
}
