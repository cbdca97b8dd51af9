// The engine's thread pool through the pthreadpool functions that XNNPACK calls.
#include <pthreadpool.h>

#include "inference/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

struct PoolDeleter {
    void operator()(pthreadpool_t p) const { pthreadpool_destroy(p); }
};
using Pool = std::unique_ptr<pthreadpool, PoolDeleter>;

// Counts how often each element of a 6-D box is covered by the tiles a call hands out.
struct Coverage {
    std::array<std::size_t, 6> range;
    std::vector<std::atomic<int>> hits;
    std::atomic<int> bad_tiles{0};

    explicit Coverage(std::array<std::size_t, 6> r) : range(r), hits(r[0] * r[1] * r[2] * r[3] * r[4] * r[5]) {}

    void cover(std::array<std::size_t, 6> at, std::array<std::size_t, 6> size) {
        for (std::size_t d = 0; d < 6; ++d)
            if (size[d] == 0 || at[d] + size[d] > range[d]) bad_tiles++;
        for (std::size_t a = at[0]; a < at[0] + size[0] && a < range[0]; ++a)
            for (std::size_t b = at[1]; b < at[1] + size[1] && b < range[1]; ++b)
                for (std::size_t c = at[2]; c < at[2] + size[2] && c < range[2]; ++c)
                    for (std::size_t d = at[3]; d < at[3] + size[3] && d < range[3]; ++d)
                        for (std::size_t e = at[4]; e < at[4] + size[4] && e < range[4]; ++e)
                            for (std::size_t f = at[5]; f < at[5] + size[5] && f < range[5]; ++f)
                                hits[((((a * range[1] + b) * range[2] + c) * range[3] + d) * range[4] + e) * range[5] + f]++;
    }
    int covered_once() const {
        int n = 0;
        for (const auto& h : hits) n += h.load() == 1;
        return n;
    }
};

Coverage& of(void* c) { return *static_cast<Coverage*>(c); }

// Each call shape XNNPACK uses, over ranges that its tiles do not divide.
struct Shape {
    std::string name;
    std::array<std::size_t, 6> range;
    void (*call)(pthreadpool_t, Coverage&);
};

const Shape kShapes[] = {
    {"1d", {37, 1, 1, 1, 1, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_1d(p, [](void* x, size_t i) { of(x).cover({i, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}); },
                                    &c, 37, 0);
     }},
    {"1d, more items than a thread claims in 16 bits", {200003, 1, 1, 1, 1, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_1d(p, [](void* x, size_t i) { of(x).cover({i, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}); },
                                    &c, 200003, 0);
     }},
    {"1d_tile_1d", {37, 1, 1, 1, 1, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_1d_tile_1d(
             p, [](void* x, size_t i, size_t n) { of(x).cover({i, 0, 0, 0, 0, 0}, {n, 1, 1, 1, 1, 1}); }, &c, 37, 8, 0);
     }},
    {"2d", {5, 7, 1, 1, 1, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_2d(
             p, [](void* x, size_t i, size_t j) { of(x).cover({i, j, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}); }, &c, 5, 7, 0);
     }},
    {"2d_tile_1d", {5, 23, 1, 1, 1, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_2d_tile_1d(
             p, [](void* x, size_t i, size_t j, size_t tj) { of(x).cover({i, j, 0, 0, 0, 0}, {1, tj, 1, 1, 1, 1}); },
             &c, 5, 23, 4, 0);
     }},
    {"2d_tile_2d", {17, 23, 1, 1, 1, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_2d_tile_2d(
             p,
             [](void* x, size_t i, size_t j, size_t ti, size_t tj) {
                 of(x).cover({i, j, 0, 0, 0, 0}, {ti, tj, 1, 1, 1, 1});
             },
             &c, 17, 23, 4, 5, 0);
     }},
    {"3d", {3, 4, 5, 1, 1, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_3d(
             p, [](void* x, size_t i, size_t j, size_t k) { of(x).cover({i, j, k, 0, 0, 0}, {1, 1, 1, 1, 1, 1}); }, &c,
             3, 4, 5, 0);
     }},
    {"3d_tile_2d", {3, 10, 11, 1, 1, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_3d_tile_2d(
             p,
             [](void* x, size_t i, size_t j, size_t k, size_t tj, size_t tk) {
                 of(x).cover({i, j, k, 0, 0, 0}, {1, tj, tk, 1, 1, 1});
             },
             &c, 3, 10, 11, 3, 4, 0);
     }},
    {"4d", {2, 3, 4, 5, 1, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_4d(
             p,
             [](void* x, size_t i, size_t j, size_t k, size_t l) {
                 of(x).cover({i, j, k, l, 0, 0}, {1, 1, 1, 1, 1, 1});
             },
             &c, 2, 3, 4, 5, 0);
     }},
    {"4d_tile_2d", {2, 3, 10, 11, 1, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_4d_tile_2d(
             p,
             [](void* x, size_t i, size_t j, size_t k, size_t l, size_t tk, size_t tl) {
                 of(x).cover({i, j, k, l, 0, 0}, {1, 1, tk, tl, 1, 1});
             },
             &c, 2, 3, 10, 11, 3, 4, 0);
     }},
    {"5d", {2, 3, 2, 3, 4, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_5d(
             p,
             [](void* x, size_t i, size_t j, size_t k, size_t l, size_t m) {
                 of(x).cover({i, j, k, l, m, 0}, {1, 1, 1, 1, 1, 1});
             },
             &c, 2, 3, 2, 3, 4, 0);
     }},
    {"5d_tile_2d", {2, 3, 2, 7, 9, 1},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_5d_tile_2d(
             p,
             [](void* x, size_t i, size_t j, size_t k, size_t l, size_t m, size_t tl, size_t tm) {
                 of(x).cover({i, j, k, l, m, 0}, {1, 1, 1, tl, tm, 1});
             },
             &c, 2, 3, 2, 7, 9, 2, 4, 0);
     }},
    {"6d_tile_2d", {2, 2, 3, 2, 7, 9},
     [](pthreadpool_t p, Coverage& c) {
         pthreadpool_parallelize_6d_tile_2d(
             p,
             [](void* x, size_t i, size_t j, size_t k, size_t l, size_t m, size_t n, size_t tm, size_t tn) {
                 of(x).cover({i, j, k, l, m, n}, {1, 1, 1, 1, tm, tn});
             },
             &c, 2, 2, 3, 2, 7, 9, 3, 2, 0);
     }},
};

TEST(WorkerPool, EveryCallShapeCoversItsRangesExactlyOnce) {
    for (std::size_t threads : {1, 3}) {
        Pool pool(threads > 1 ? pthreadpool_create(threads) : nullptr);
        EXPECT_EQ(pthreadpool_get_threads_count(pool.get()), threads);
        for (const Shape& s : kShapes) {
            SCOPED_TRACE(s.name + " on " + std::to_string(threads) + " threads");
            Coverage c(s.range);
            s.call(pool.get(), c);
            EXPECT_EQ(c.bad_tiles.load(), 0);
            EXPECT_EQ(c.covered_once(), int(c.hits.size()));
        }
    }
}

// Runs `body` on a thread of its own; fails the test (and ends the program, since the
// thread cannot be stopped) when it has not returned within two minutes.
template <class F>
void within_two_minutes(F body) {
    std::packaged_task<void()> task(body);
    auto done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the calls did not finish within two minutes";
        std::abort();
    }
    done.get();
}

// Calls back to back, as a run's operators are, and calls that find the workers asleep
// (the last call of a run lets them sleep at once): none is lost and none waits forever.
TEST(WorkerPool, BackToBackCallsAndCallsThatWakeSleepingWorkersAllFinish) {
    within_two_minutes([] {
        Pool pool(pthreadpool_create(4));
        std::atomic<std::size_t> total{0};
        std::size_t expected = 0;
        for (int call = 0; call < 20000; ++call) {
            const std::size_t items = 1 + call % 13;
            const std::uint32_t flags = call % 50 == 49 ? PTHREADPOOL_FLAG_YIELD_WORKERS : 0;
            pthreadpool_parallelize_1d(
                pool.get(), [](void* t, size_t) { static_cast<std::atomic<std::size_t>*>(t)->fetch_add(1); }, &total,
                items, flags);
            expected += items;
            ASSERT_EQ(total.load(), expected) << "call " << call;
            if (call % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

// A worker that holds items past what any running thread needs (here: until the caller
// has given up spinning and sleeps) stands for one the system took off its processor.
// The caller then runs the next calls alone, every item on its own thread, and tries
// the workers again after them; found busy again, it goes alone for twice as long.
TEST(WorkerPool, AfterWaitingForADescheduledWorkerTheCallerRunsAlone) {
    using platform::inference::WorkerPool;
    within_two_minutes([] {
        WorkerPool pool(2);
        struct Seen {
            WorkerPool* pool;
            std::thread::id caller;
            std::atomic<int> on_workers{0};
        } seen{&pool, std::this_thread::get_id()};
        auto call = [&](std::size_t items) {
            WorkerPool::Job job;
            job.count = items;
            job.context = &seen;
            job.item = [](const WorkerPool::Job& j, std::size_t) {
                auto& s = *static_cast<Seen*>(j.context);
                if (std::this_thread::get_id() == s.caller) return;
                s.on_workers++;
                while (!s.pool->caller_waiting()) std::this_thread::yield();
            };
            pool.run(job);
        };
        // Until a worker takes an item (it may be slow to start), the caller does them all.
        auto until_a_worker_helps = [&] {
            seen.on_workers = 0;
            for (int k = 0; k < 10'000'000 && seen.on_workers.load() == 0; ++k) call(64);
            ASSERT_GT(seen.on_workers.load(), 0);
        };
        until_a_worker_helps();
        const unsigned solo = pool.solo_calls();
        ASSERT_GT(solo, 0u);
        seen.on_workers = 0;
        for (unsigned k = 0; k < solo; ++k) call(64);
        EXPECT_EQ(seen.on_workers.load(), 0);
        EXPECT_EQ(pool.solo_calls(), 0u);
        until_a_worker_helps();
        EXPECT_GE(pool.solo_calls(), std::min(2 * solo, WorkerPool::kMostSoloCalls));
    });
}

#if defined(__x86_64__) || defined(__i386__)
// XNNPACK asks for denormals as zero on every call: each item runs so, on whichever
// thread, and the caller's own setting is back afterwards.
TEST(WorkerPool, DenormalsAreZeroInsideACallOnly) {
    for (std::size_t threads : {1, 3}) {
        Pool pool(threads > 1 ? pthreadpool_create(threads) : nullptr);
        const unsigned before = _mm_getcsr();
        std::atomic<int> flushed{0};
        pthreadpool_parallelize_1d(
            pool.get(),
            [](void* f, size_t) { static_cast<std::atomic<int>*>(f)->fetch_add((_mm_getcsr() & 0x8040) == 0x8040); },
            &flushed, 64, PTHREADPOOL_FLAG_DISABLE_DENORMALS);
        EXPECT_EQ(flushed.load(), 64);
        EXPECT_EQ(_mm_getcsr(), before);
    }
}
#endif

}  // namespace
