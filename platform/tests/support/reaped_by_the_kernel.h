// Test helper: while it lives, SIGCHLD is ignored, so the kernel reaps each child of the
// test process as it ends. Its owner's wait then finds it reaped by someone else, and
// how it ended is lost, as in a program started with SIGCHLD ignored.
#pragma once

#include <signal.h>

namespace kv_test {

class ReapedByTheKernel {
public:
    ReapedByTheKernel() {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGCHLD, &ignore, &saved_);
    }
    ~ReapedByTheKernel() { ::sigaction(SIGCHLD, &saved_, nullptr); }
    ReapedByTheKernel(const ReapedByTheKernel&) = delete;
    ReapedByTheKernel& operator=(const ReapedByTheKernel&) = delete;

private:
    struct sigaction saved_{};
};

}  // namespace kv_test
