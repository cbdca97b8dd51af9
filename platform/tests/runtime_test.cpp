/*
 * Tests the runtime: spawned tasks run on several workers at once, timers fire in order of their
 * delay without taking up a worker, and destroying the runtime drops timers still pending. Each
 * test records marks through Marks and waits up to 10 s for them.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Collects task marks; waits for a count with a deadline.
struct Marks {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> seen;

    void add(int mark) {
        const std::lock_guard lock(mutex);
        seen.push_back(mark);
        changed.notify_all();
    }
    bool wait_for_count(std::size_t count) {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups; false after 10 s lets the test fail rather than
        // hang.
        return changed.wait_for(lock, 10s, [&] { return seen.size() >= count; });
    }
};

TEST(Runtime, RunsTasksOnSeveralWorkers) {
    platform::runtime::Runtime runtime(3);
    Marks marks;
    // Three tasks that each wait until all three have started: needs three workers.
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        // i is captured by value because the loop moves on before the task runs.
        runtime.spawn([&, i] {
            ++started;
            // With fewer than three workers, each task gives up after 10 s instead of spinning
            // forever, so wait_for_count times out.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (started < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            marks.add(i);
        });
    }
    ASSERT_TRUE(marks.wait_for_count(3));
    EXPECT_EQ(started.load(), 3);
}

TEST(Runtime, TimersRunInOrderOfTheirDelayWithoutHoldingAWorker) {
    // With one worker, a timer that held it while waiting would put mark 0 after 1 or 2.
    platform::runtime::Runtime runtime(1);
    Marks marks;
    runtime.after(60ms, [&] { marks.add(2); });
    runtime.after(20ms, [&] { marks.add(1); });
    runtime.spawn([&] { marks.add(0); });  // runs while both timers wait
    ASSERT_TRUE(marks.wait_for_count(3));
    EXPECT_EQ(marks.seen, (std::vector<int>{0, 1, 2}));
}

TEST(Runtime, DroppingTheRuntimeDropsPendingTimers) {
    std::atomic<bool> ran{false};
    {
        platform::runtime::Runtime runtime(1);
        // The runtime is destroyed at the brace with this timer pending, so ran stays false only
        // if it is dropped, not run.
        runtime.after(1h, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

}  // namespace
