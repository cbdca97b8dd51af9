// Test helper: waiting, with a deadline, for what another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace kv_test {

// Polls `ready` every 10 ms until it holds (true) or `limit` has passed (false).
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; !ready();) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kv_test
