// A clock that moves only when the test moves it.
//
// The threads under test sleep and wait on it; the test says how many of them there
// are, and `advance` first waits (in real time, with a generous limit) until that many
// threads wait on the clock, then moves time to the earliest deadline on the way, wakes
// whoever asked for it, lets them run until they wait again, and so on to the target.
// Each thread thus wakes exactly at the instant it asked for, and a test's verdict does
// not depend on how fast the machine or its scheduler is. It is also `Timers`: code that
// runs its tasks later on the runtime's timers runs them on the moving thread here.
//
//   ManualClock clock;                      // one thread under test
//   std::thread worker([&] { clock.sleep_for(100ms); done = true; });
//   clock.advance(99ms);                    // done is still false
//   clock.advance(1ms);                     // done is true
#pragma once

#include <platform/clock.h>
#include <platform/runtime.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>

namespace kv_test {

using platform::time::Duration;
using platform::time::Instant;

class ManualClock final : public platform::time::Clock, public platform::runtime::Timers {
public:
    // `threads`: how many threads run on this clock (see settle).
    explicit ManualClock(std::size_t threads = 1);
    // A thread still waiting on the clock here is a fault of the test: it aborts.
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    Instant now() const override;
    void sleep_until(Instant deadline) override;
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline) override;
    void notify_all(std::condition_variable& cv) override;

    // The instant the clock read when it was made, and the time moved since.
    Instant start() const { return start_; }
    Duration elapsed() const { return now() - start_; }

    // How many threads the test runs on this clock from now on.
    void set_threads(std::size_t threads);
    // Waits until at least that many threads wait on the clock, each woken thread having
    // gone back to a wait. Throws after `limit` of real time.
    void settle();
    // Moves time forward by `duration` or to `target`, stopping at every deadline on the
    // way (see above). Ends settled, with the clock at the target.
    void advance(Duration duration);
    void advance_to(Instant target);
    // Moves time to the earliest deadline (of a waiting thread or a task) and gives it.
    // Throws when nothing waits with a deadline.
    Instant next();
    // The earliest deadline of a waiting thread or a task, as things stand (no settling);
    // none when nothing waits with a deadline. A test waits for it to know that a thread
    // has come to wait for a given time.
    std::optional<Instant> deadline() const;
    // Runs `task` on the thread that moves the clock, once the clock reads now + delay.
    void after(Duration delay, std::function<void()> task) override;

    // How long settle waits for the threads, in real time.
    std::chrono::seconds limit{120};

private:
    struct Waiter {
        std::condition_variable* cv;
        std::mutex* mutex;
        Instant deadline;
        enum State { waiting, waking, woken } state;
    };

    std::size_t waiting_locked() const;
    Instant earliest_locked() const;
    void settle_locked(std::unique_lock<std::mutex>& lock);

    const Instant start_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a waiter came, went or changed state
    Instant now_;
    std::size_t threads_;
    std::list<Waiter> waiters_;  // stable addresses: each waiter keeps its own entry
    std::multimap<Instant, std::function<void()>> tasks_;
};

}  // namespace kv_test
