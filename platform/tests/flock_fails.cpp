// Runs a program on a file system without locks, as far as it can tell, for the tests:
//   flock_fails ERRNO PROGRAM ARGS...
// every flock call of PROGRAM, and of whatever it starts, fails with ERRNO (a number), as
// on an NFS mount without a lock daemon (ENOLCK). A seccomp filter does it, so the program
// runs unchanged: nothing is preloaded ahead of its sanitizers. 2: the arguments, 3: the
// filter, 4: PROGRAM could not be started.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
constexpr unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned native_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned native_arch = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr unsigned native_arch = AUDIT_ARCH_ARM;
#else
#error "flock_fails: the seccomp architecture of this machine is not known here"
#endif

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    char* end = nullptr;
    const long error = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || error <= 0 || error > SECCOMP_RET_DATA) return 2;

    // flock fails with `error`; every other call, and every call made by another
    // architecture's numbers, goes through.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{sizeof filter / sizeof filter[0], filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("flock_fails: seccomp");
        return 3;
    }
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "flock_fails: %s: %s\n", argv[2], std::strerror(errno));
    return 4;
}
