// The asynchronous runtime: a few worker threads that run tasks, and timers that run a
// task later without holding a worker while they wait. Tasks may block for a short
// while (an HTTP request); long waits are timers.
//
//   platform::runtime::Runtime runtime(4);
//   runtime.spawn([] { check_account(); });
//   runtime.after(std::chrono::minutes(2), [] { look_for_updates(); });
//
// Code whose rules are about time takes the `Timers` it runs on: the runtime in the
// program, a hand-moved clock in its tests (ManualClock in the test support).
#pragma once

#include <platform/clock.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace platform::runtime {

// Where a task runs later, and the clock its delays count on.
class Timers {
public:
    virtual ~Timers() = default;
    virtual time::Instant now() const = 0;
    // Runs `task` once `delay` has passed, never before `after` has returned.
    virtual void after(time::Duration delay, std::function<void()> task) = 0;
};

class Runtime final : public Timers {
public:
    explicit Runtime(std::size_t workers = 4);
    // Stops the workers: tasks not yet started and pending timers are dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);
    // The steady clock; timers run their task on a worker.
    time::Instant now() const override;
    void after(time::Duration delay, std::function<void()> task) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::runtime
