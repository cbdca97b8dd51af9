// The hand-moved clock that the tests of time-driven threads run on.
#include "manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv_test::ManualClock;
using platform::time::Duration;

TEST(ManualClock, EachSleeperWakesAtTheInstantItAskedFor) {
    ManualClock clock;
    std::mutex mutex;
    std::vector<Duration> woke;
    std::thread sleeper([&] {
        for (int i = 0; i < 3; ++i) {
            clock.sleep_for(100ms);
            std::lock_guard lock(mutex);
            woke.push_back(clock.elapsed());
        }
    });
    clock.advance(99ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(woke.empty());
    }
    clock.advance(151ms);  // passes the first deadline and stops at it
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(woke, (std::vector<Duration>{100ms, 200ms}));
    }
    EXPECT_EQ(clock.elapsed(), 250ms);
    clock.set_threads(0);  // the sleeper ends after its third wake
    clock.advance(50ms);
    sleeper.join();
    EXPECT_EQ(woke, (std::vector<Duration>{100ms, 200ms, 300ms}));
}

TEST(ManualClock, ConditionWaitsEndOnANotificationOrAtTheirOwnDeadline) {
    ManualClock clock(2);
    platform::time::Condition ready(clock);
    std::mutex mutex;
    bool flag = false;
    std::vector<std::pair<int, Duration>> ended;
    auto waiter = [&](int id, Duration limit) {
        std::unique_lock lock(mutex);
        const bool got = ready.wait_for(lock, limit, [&] { return flag; });
        ended.emplace_back(got ? id : -id, clock.elapsed());
    };
    std::thread short_wait(waiter, 1, 30ms);
    std::thread long_wait(waiter, 2, 80ms);
    // Both wait on one condition: waking the first at its deadline leaves the other's.
    clock.set_threads(2);
    clock.settle();
    clock.set_threads(1);
    clock.advance(30ms);
    short_wait.join();
    {
        std::lock_guard lock(mutex);
        flag = true;
    }
    ready.notify_all();
    long_wait.join();
    EXPECT_EQ(ended, (std::vector<std::pair<int, Duration>>{{-1, 30ms}, {2, 30ms}}));
}

TEST(ManualClock, TasksRunInOrderOnTheMovingThread) {
    ManualClock clock(0);
    std::vector<std::pair<int, Duration>> ran;
    const auto mover = std::this_thread::get_id();
    clock.after(20ms, [&] { ran.emplace_back(2, clock.elapsed()); });
    clock.after(10ms, [&] {
        EXPECT_EQ(std::this_thread::get_id(), mover);
        ran.emplace_back(1, clock.elapsed());
        clock.after(5ms, [&] { ran.emplace_back(3, clock.elapsed()); });
    });
    EXPECT_EQ(clock.next() - clock.start(), 10ms);
    clock.advance(100ms);
    EXPECT_EQ(ran, (std::vector<std::pair<int, Duration>>{{1, 10ms}, {3, 15ms}, {2, 20ms}}));
}

// Detached threads (the camera hub's) may still read the steady clock while the process
// exits and its statics are destroyed.
TEST(SteadyClock, OutlivesTheStaticsOfAnExitingProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose clock is not made yet
    EXPECT_EXIT(
        {
            // Registered before the clock is made, so it runs after any destructor of the clock.
            std::atexit([] {
                (void)platform::time::steady().now();
                std::_Exit(3);
            });
            (void)platform::time::steady().now();
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(ManualClock, SettlingGivesUpOnThreadsThatNeverWait) {
    ManualClock clock(1);
    clock.limit = std::chrono::seconds(0);
    EXPECT_THROW(clock.settle(), std::runtime_error);
    clock.set_threads(0);
    EXPECT_THROW(clock.next(), std::runtime_error);  // nothing waits with a deadline
}

}  // namespace
