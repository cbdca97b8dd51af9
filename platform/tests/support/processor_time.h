// Test helper: the processor time that the whole test process has taken so far. A thread
// that should rest and spins instead shows in it, whatever else the machine runs.
#pragma once

#include <time.h>

#include <chrono>

namespace kv_test {

inline std::chrono::nanoseconds processor_time() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace kv_test
