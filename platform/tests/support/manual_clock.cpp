/*
 * Implements the manual clock: time moves only in advance_to, and the threads waiting on it are
 * kept as Waiters under mutex_. A waiting thread registers its entry and blocks on its own
 * condition. advance_to first settles until enough threads wait. It then moves now_ to the
 * earliest due deadline or task, marks due waiters waking and wakes them through their own mutex.
 * Last, it marks them woken and runs due tasks, repeating until the target. changed_ carries every
 * change of waiters or thread count, and settle and returning waiters block on it.
 */
#include "manual_clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace kv_test {

using namespace std::chrono_literals;

ManualClock::ManualClock(std::size_t threads) : start_(Instant(1000h)), now_(start_), threads_(threads) {}

ManualClock::~ManualClock() {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
        std::fprintf(stderr, "ManualClock: destroyed while %zu thread(s) wait on it\n", waiters_.size());
        std::abort();
    }
}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// A private mutex and condition that no one else notifies: the loop goes on while wait_until
// reports a wake before the deadline, so only the deadline ends it.
void ManualClock::sleep_until(Instant deadline) {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    while (wait_until(cv, lock, deadline)) {
    }
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline) {
    std::list<Waiter>::iterator self;
    {
        std::lock_guard guard(mutex_);
        // A deadline already reached returns at once, without registering or releasing the
        // caller's lock.
        if (now_ >= deadline) return false;
        self = waiters_.insert(waiters_.end(), Waiter{&cv, lock.mutex(), deadline, Waiter::waiting});
    }
    // Lets settle see one more waiting thread.
    changed_.notify_all();
    cv.wait(lock);
    // The mover takes the caller's mutex to wake us: never hold it while waiting for the
    // mover to be done with our entry.
    lock.unlock();
    bool before_deadline = false;
    {
        std::unique_lock guard(mutex_);
        // Waits while advance_to still notifies through this entry, so the entry is not erased
        // under it.
        changed_.wait(guard, [&] { return self->state != Waiter::waking; });
        waiters_.erase(self);
        // True when woken by notify_all, or with a waiter on the same condition that was due,
        // before this deadline.
        before_deadline = now_ < deadline;
    }
    changed_.notify_all();
    lock.lock();
    return before_deadline;
}

void ManualClock::notify_all(std::condition_variable& cv) {
    {
        std::lock_guard guard(mutex_);
        for (auto& w : waiters_) {
            // Woken entries drop out of the waiting count, so settle waits until these threads
            // wait again.
            if (w.cv == &cv && w.state == Waiter::waiting) w.state = Waiter::woken;
        }
    }
    cv.notify_all();
}

void ManualClock::set_threads(std::size_t threads) {
    {
        std::lock_guard guard(mutex_);
        threads_ = threads;
    }
    changed_.notify_all();
}

std::size_t ManualClock::waiting_locked() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(waiters_, [](const Waiter& w) { return w.state == Waiter::waiting; }));
}

void ManualClock::settle_locked(std::unique_lock<std::mutex>& lock) {
    // With threads_ at 2 and one thread waiting, this blocks until a second one waits, or throws
    // after limit of real time.
    if (!changed_.wait_for(lock, limit, [&] { return waiting_locked() >= threads_; })) {
        throw std::runtime_error(fmt::format("ManualClock: {} of {} thread(s) came to wait within {} s",
                                             waiting_locked(), threads_, limit.count()));
    }
}

void ManualClock::settle() {
    std::unique_lock lock(mutex_);
    settle_locked(lock);
}

void ManualClock::advance(Duration duration) { advance_to(now() + duration); }

void ManualClock::advance_to(Instant target) {
    for (;;) {
        std::vector<Waiter*> due;
        std::vector<std::function<void()>> tasks;
        {
            std::unique_lock lock(mutex_);
            settle_locked(lock);
            // Stops at each deadline on the way: with now_ at 0, a deadline at 5 and a target of
            // 10, time moves to 5 first; max keeps time from going back.
            now_ = std::max(now_, std::min(target, earliest_locked()));
            // Everyone on the condition of a due waiter wakes with it.
            for (auto& w : waiters_) {
                if (w.state == Waiter::waiting && w.deadline <= now_) {
                    for (auto& other : waiters_) {
                        if (other.cv == w.cv && other.state == Waiter::waiting) other.state = Waiter::woken;
                    }
                    w.state = Waiter::waking;
                    due.push_back(&w);
                }
            }
            while (!tasks_.empty() && tasks_.begin()->first <= now_) {
                tasks.push_back(std::move(tasks_.begin()->second));
                tasks_.erase(tasks_.begin());
            }
            // Ends only when nothing was due and the target is reached; otherwise it loops and
            // settles again, so woken threads wait again before time moves on.
            if (due.empty() && tasks.empty() && now_ >= target) return;
        }
        for (Waiter* w : due) {
            // The waiter holds its mutex from its registration until it is inside the
            // wait: once we have held it, the notification cannot be lost.
            { std::lock_guard held(*w->mutex); }
            w->cv->notify_all();
        }
        {
            std::lock_guard lock(mutex_);
            for (Waiter* w : due) w->state = Waiter::woken;
        }
        changed_.notify_all();
        // Tasks run outside mutex_, so a task may call after or notify_all on this clock.
        for (auto& task : tasks) task();
    }
}

Instant ManualClock::earliest_locked() const {
    Instant earliest = Instant::max();
    for (const auto& w : waiters_) {
        if (w.state == Waiter::waiting) earliest = std::min(earliest, w.deadline);
    }
    if (!tasks_.empty()) earliest = std::min(earliest, tasks_.begin()->first);
    return earliest;
}

Instant ManualClock::next() {
    Instant next;
    {
        std::unique_lock lock(mutex_);
        settle_locked(lock);
        next = earliest_locked();
    }
    if (next == Instant::max()) throw std::runtime_error("ManualClock: nothing waits with a deadline");
    advance_to(next);
    return next;
}

std::optional<Instant> ManualClock::deadline() const {
    std::lock_guard lock(mutex_);
    const Instant earliest = earliest_locked();
    if (earliest == Instant::max()) return std::nullopt;
    return earliest;
}

void ManualClock::after(Duration delay, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.emplace(now_ + delay, std::move(task));
    }
    changed_.notify_all();
}

}  // namespace kv_test
