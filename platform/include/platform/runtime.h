// The asynchronous runtime: a few worker threads that run tasks, and timers that run a
// task later without holding a worker while they wait. Tasks may block for a short
// while (an HTTP request); long waits are timers.
//
//   platform::runtime::Runtime runtime(4);
//   runtime.spawn([] { check_account(); });
//   runtime.after(std::chrono::minutes(2), [] { look_for_updates(); });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace platform::runtime {

class Runtime {
public:
    explicit Runtime(std::size_t workers = 4);
    // Stops the workers: tasks not yet started and pending timers are dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);
    void after(std::chrono::steady_clock::duration delay, std::function<void()> task);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::runtime
