// Time as the time-driven threads see it: what time it is, sleeping, and condition waits
// with a deadline. The program passes the steady clock; a test passes a clock that it
// moves by hand (ManualClock in the test support), so that a rule about time is checked
// exactly at its boundary, however busy the machine is.
//
//   platform::time::Condition ready{clock};
//   std::unique_lock lock(mutex);
//   ready.wait_until(lock, clock.now() + 50ms, [&] { return !queue.empty(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::time {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    // Returns once the clock reads `deadline` or later.
    virtual void sleep_until(Instant deadline) = 0;
    void sleep_for(Duration duration) { sleep_until(now() + duration); }

    // Blocks on `cv`, whose mutex `lock` holds, until a notify_all through this clock
    // (or a spurious wake-up) or until the clock reads `deadline`. False at the deadline.
    // Use Condition rather than calling this directly.
    virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline) = 0;
    // Wakes every waiter on `cv`.
    virtual void notify_all(std::condition_variable& cv) = 0;
};

// The process's steady clock; it lasts until the process ends.
Clock& steady();

// A condition variable whose waits run on a clock. Every wake-up goes through the clock,
// so a hand-moved clock knows at each moment which threads wait and which are running.
class Condition {
public:
    explicit Condition(Clock& clock = steady()) : clock_(&clock) {}
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    Clock& clock() const { return *clock_; }
    void notify_all() { clock_->notify_all(cv_); }

    // False at the deadline; true after a wake-up, which may be spurious.
    bool wait_until(std::unique_lock<std::mutex>& lock, Instant deadline) {
        return clock_->wait_until(cv_, lock, deadline);
    }
    bool wait_for(std::unique_lock<std::mutex>& lock, Duration limit) {
        return wait_until(lock, clock_->now() + limit);
    }
    // Waits until `ready()` holds or the deadline passes; gives `ready()`.
    template <class Ready>
    bool wait_until(std::unique_lock<std::mutex>& lock, Instant deadline, Ready ready) {
        while (!ready()) {
            if (!wait_until(lock, deadline)) return ready();
        }
        return true;
    }
    template <class Ready>
    bool wait_for(std::unique_lock<std::mutex>& lock, Duration limit, Ready ready) {
        return wait_until(lock, clock_->now() + limit, std::move(ready));
    }
    // Waits with no deadline until `ready()` holds.
    template <class Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
        while (!ready()) wait_until(lock, Instant::max());
    }

private:
    Clock* clock_;
    std::condition_variable cv_;
};

}  // namespace platform::time
