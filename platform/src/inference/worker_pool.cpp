// The engine's thread pool, and the pthreadpool functions through which XNNPACK uses it.
// See worker_pool.h.
#include "inference/worker_pool.h"

#include <pthreadpool.h>

#include <algorithm>
#include <array>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform::inference {
namespace {

// A worker looks this many times for the next call of a run before it sleeps: about
// 50 µs, longer than the gaps between the operators of one run.
constexpr int kSpins = 2000;
// The caller looks this many times for the workers' last items before it sleeps: about
// 1 ms, more than any share of one operator takes a running thread. A caller that
// still has to sleep waits for a worker that the system took off its processor.
constexpr int kCallerSpins = 40000;
// After such a wait, or after this many calls in a row in which the woken workers came
// too late to take any item, the caller runs kSoloCalls calls alone (some ten runs of a
// model): waking workers that do not get a processor only costs the caller. The next
// call after them tries the workers again.
constexpr unsigned kUnhelpedCalls = 64;
constexpr unsigned kSoloCalls = 1000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Denormal inputs and results read as zero while an item runs with `flush_denormals`, as
// XNNPACK asks of every call: they are slow and no model needs them.
class DenormalsAsZero {
public:
    explicit DenormalsAsZero(bool on) : on_(on) {
#if defined(__x86_64__) || defined(__i386__)
        if (on_) {
            saved_ = _mm_getcsr();
            _mm_setcsr(saved_ | 0x8040);  // flush to zero, denormals are zero
        }
#endif
    }
    ~DenormalsAsZero() {
#if defined(__x86_64__) || defined(__i386__)
        if (on_) _mm_setcsr(saved_);
#endif
    }
    DenormalsAsZero(const DenormalsAsZero&) = delete;
    DenormalsAsZero& operator=(const DenormalsAsZero&) = delete;

private:
    bool on_;
    unsigned saved_ = 0;
};

constexpr std::uint64_t pack(std::uint32_t epoch, std::uint32_t left) { return std::uint64_t(epoch) << 32 | left; }

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
    const unsigned n = std::max(threads, 1u) - 1;
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    stop_.store(true, std::memory_order_seq_cst);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void WorkerPool::run_inline(const Job& job) {
    DenormalsAsZero flush(job.flush_denormals);
    for (std::size_t k = 0; k < job.count; ++k) job.item(job, k);
}

void WorkerPool::run(const Job& job) {
    if (workers_.empty() || job.count <= 1 || job.count > UINT32_MAX) {
        run_inline(job);
        return;
    }
    if (solo_calls_ > 0) {
        --solo_calls_;
        run_inline(job);
        return;
    }
    const auto count = std::uint32_t(job.count);
    job_.store(&job, std::memory_order_relaxed);
    count_.store(count, std::memory_order_relaxed);
    chunk_.store(std::max<std::uint32_t>(1, count / (threads() * 8)), std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    const std::uint32_t e = epoch() + 1;
    next_.store(pack(e, count), std::memory_order_seq_cst);  // publishes the call
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        wake_.fetch_add(1, std::memory_order_seq_cst);
        wake_.notify_all();
    }
    bool then_sleep = false;
    if (take_part(e, then_sleep) == count) {
        if (++unhelped_ >= kUnhelpedCalls) {
            unhelped_ = 0;
            solo_calls_ = kSoloCalls;
        }
    } else {
        unhelped_ = 0;
    }
    // What is left are items that workers claimed and are running.
    for (int k = 0; k < kCallerSpins; ++k) {
        if (done_.load(std::memory_order_acquire) == count) return;
        relax();
    }
    // A worker holding items is not running: the machine has more work than processors.
    solo_calls_ = kSoloCalls;
    caller_waiting_.store(true, std::memory_order_seq_cst);
    for (std::uint32_t d; (d = done_.load(std::memory_order_seq_cst)) != count;) done_.wait(d, std::memory_order_seq_cst);
    caller_waiting_.store(false, std::memory_order_relaxed);
}

std::uint32_t WorkerPool::take_part(std::uint32_t e, bool& then_sleep) {
    std::uint32_t ran = 0;
    std::uint64_t s = next_.load(std::memory_order_acquire);
    for (;;) {
        const Job* job = job_.load(std::memory_order_relaxed);
        const std::uint32_t count = count_.load(std::memory_order_relaxed);
        const std::uint32_t chunk = chunk_.load(std::memory_order_relaxed);
        const auto left = std::uint32_t(s);
        if (std::uint32_t(s >> 32) != e || left == 0) return ran;
        const std::uint32_t take = std::min(left, chunk);
        // Succeeds only while the call of epoch e still has items left, so before the
        // caller can begin another call: `job`, `count` and `chunk` were its own.
        if (!next_.compare_exchange_weak(s, pack(e, left - take), std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        then_sleep = job->then_sleep;
        const std::uint32_t first = count - left;
        {
            DenormalsAsZero flush(job->flush_denormals);
            for (std::uint32_t k = first; k < first + take; ++k) job->item(*job, k);
        }
        ran += take;
        // After the last item is counted the caller may return: the job is not read again.
        if (done_.fetch_add(take, std::memory_order_seq_cst) + take == count &&
            caller_waiting_.load(std::memory_order_seq_cst))
            done_.notify_all();
        s = next_.load(std::memory_order_acquire);
    }
}

void WorkerPool::work() {
    std::uint32_t seen = 0;
    bool sleep_now = false;
    for (;;) {
        // Wait for a call other than the last one seen: spin a little, then sleep.
        auto called = [&] {
            return stop_.load(std::memory_order_seq_cst) || std::uint32_t(next_.load(std::memory_order_seq_cst) >> 32) != seen;
        };
        bool ready = false;
        for (int k = 0; !sleep_now && k < kSpins && !(ready = called()); ++k) relax();
        while (!ready) {
            const std::uint32_t w = wake_.load(std::memory_order_seq_cst);
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            if (!(ready = called())) wake_.wait(w, std::memory_order_seq_cst);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            ready = ready || called();
        }
        if (stop_.load(std::memory_order_acquire)) return;
        seen = epoch();
        take_part(seen, sleep_now);
    }
}

}  // namespace platform::inference

// ------------------------------------------------------------------ pthreadpool
//
// XNNPACK's entry points into a thread pool. A pthreadpool_t here is a WorkerPool; a
// null one runs on the calling thread. Each call becomes one Job whose items are the
// tiles of its ranges in row-major order.

using platform::inference::WorkerPool;

namespace {

using Job = WorkerPool::Job;

// Item k of a call over N ranges whose last T are tiled: the task gets the start of each
// range and then the size of each tiled range's tile.
template <std::size_t N, std::size_t T, class Task>
void call_item(const Job& job, std::size_t k) {
    std::size_t at[N];
    for (std::size_t d = N; d-- > 0;) {
        at[d] = k % job.tiles[d] * job.tile[d];
        k /= job.tiles[d];
    }
    auto sizes = [&]<std::size_t... t>(std::index_sequence<t...>) {
        return std::array<std::size_t, T>{std::min(job.tile[N - T + t], job.range[N - T + t] - at[N - T + t])...};
    }(std::make_index_sequence<T>{});
    [&]<std::size_t... d, std::size_t... t>(std::index_sequence<d...>, std::index_sequence<t...>) {
        reinterpret_cast<Task>(job.task)(job.context, at[d]..., sizes[t]...);
    }(std::make_index_sequence<N>{}, std::make_index_sequence<T>{});
}

// Runs `task` over `range` (N values) with the last T ranges cut into tiles of `tile`.
template <std::size_t N, std::size_t T, class Task>
void parallelize(pthreadpool_t pool, Task task, void* context, const std::array<std::size_t, N>& range,
                 const std::array<std::size_t, T>& tile, std::uint32_t flags) {
    Job job;
    job.item = call_item<N, T, Task>;
    job.task = reinterpret_cast<void*>(task);
    job.context = context;
    job.flush_denormals = flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS;
    job.then_sleep = flags & PTHREADPOOL_FLAG_YIELD_WORKERS;
    job.count = 1;
    for (std::size_t d = 0; d < N; ++d) {
        job.range[d] = range[d];
        job.tile[d] = d + T >= N ? std::max<std::size_t>(tile[d + T - N], 1) : 1;
        job.tiles[d] = (range[d] + job.tile[d] - 1) / job.tile[d];
        job.count *= job.tiles[d];
    }
    if (job.count == 0) return;
    if (pool) reinterpret_cast<WorkerPool*>(pool)->run(job);
    else WorkerPool::run_inline(job);
}

}  // namespace

extern "C" {

pthreadpool_t pthreadpool_create(size_t threads_count) {
    const auto threads = threads_count ? threads_count : std::max(std::thread::hardware_concurrency(), 1u);
    return reinterpret_cast<pthreadpool_t>(new WorkerPool(unsigned(std::min<std::size_t>(threads, 1024))));
}

void pthreadpool_destroy(pthreadpool_t pool) { delete reinterpret_cast<WorkerPool*>(pool); }

size_t pthreadpool_get_threads_count(pthreadpool_t pool) {
    return pool ? reinterpret_cast<WorkerPool*>(pool)->threads() : 1;
}

void pthreadpool_parallelize_1d(pthreadpool_t pool, pthreadpool_task_1d_t task, void* context, size_t range,
                                uint32_t flags) {
    parallelize<1, 0>(pool, task, context, {range}, {}, flags);
}

void pthreadpool_parallelize_1d_tile_1d(pthreadpool_t pool, pthreadpool_task_1d_tile_1d_t task, void* context,
                                        size_t range, size_t tile, uint32_t flags) {
    parallelize<1, 1>(pool, task, context, {range}, {tile}, flags);
}

void pthreadpool_parallelize_2d(pthreadpool_t pool, pthreadpool_task_2d_t task, void* context, size_t range_i,
                                size_t range_j, uint32_t flags) {
    parallelize<2, 0>(pool, task, context, {range_i, range_j}, {}, flags);
}

void pthreadpool_parallelize_2d_tile_1d(pthreadpool_t pool, pthreadpool_task_2d_tile_1d_t task, void* context,
                                        size_t range_i, size_t range_j, size_t tile_j, uint32_t flags) {
    parallelize<2, 1>(pool, task, context, {range_i, range_j}, {tile_j}, flags);
}

void pthreadpool_parallelize_2d_tile_2d(pthreadpool_t pool, pthreadpool_task_2d_tile_2d_t task, void* context,
                                        size_t range_i, size_t range_j, size_t tile_i, size_t tile_j,
                                        uint32_t flags) {
    parallelize<2, 2>(pool, task, context, {range_i, range_j}, {tile_i, tile_j}, flags);
}

void pthreadpool_parallelize_3d(pthreadpool_t pool, pthreadpool_task_3d_t task, void* context, size_t range_i,
                                size_t range_j, size_t range_k, uint32_t flags) {
    parallelize<3, 0>(pool, task, context, {range_i, range_j, range_k}, {}, flags);
}

void pthreadpool_parallelize_3d_tile_2d(pthreadpool_t pool, pthreadpool_task_3d_tile_2d_t task, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t tile_j,
                                        size_t tile_k, uint32_t flags) {
    parallelize<3, 2>(pool, task, context, {range_i, range_j, range_k}, {tile_j, tile_k}, flags);
}

void pthreadpool_parallelize_4d(pthreadpool_t pool, pthreadpool_task_4d_t task, void* context, size_t range_i,
                                size_t range_j, size_t range_k, size_t range_l, uint32_t flags) {
    parallelize<4, 0>(pool, task, context, {range_i, range_j, range_k, range_l}, {}, flags);
}

void pthreadpool_parallelize_4d_tile_2d(pthreadpool_t pool, pthreadpool_task_4d_tile_2d_t task, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t range_l,
                                        size_t tile_k, size_t tile_l, uint32_t flags) {
    parallelize<4, 2>(pool, task, context, {range_i, range_j, range_k, range_l}, {tile_k, tile_l}, flags);
}

void pthreadpool_parallelize_5d(pthreadpool_t pool, pthreadpool_task_5d_t task, void* context, size_t range_i,
                                size_t range_j, size_t range_k, size_t range_l, size_t range_m, uint32_t flags) {
    parallelize<5, 0>(pool, task, context, {range_i, range_j, range_k, range_l, range_m}, {}, flags);
}

void pthreadpool_parallelize_5d_tile_2d(pthreadpool_t pool, pthreadpool_task_5d_tile_2d_t task, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t range_l,
                                        size_t range_m, size_t tile_l, size_t tile_m, uint32_t flags) {
    parallelize<5, 2>(pool, task, context, {range_i, range_j, range_k, range_l, range_m}, {tile_l, tile_m}, flags);
}

void pthreadpool_parallelize_6d_tile_2d(pthreadpool_t pool, pthreadpool_task_6d_tile_2d_t task, void* context,
                                        size_t range_i, size_t range_j, size_t range_k, size_t range_l,
                                        size_t range_m, size_t range_n, size_t tile_m, size_t tile_n,
                                        uint32_t flags) {
    parallelize<6, 2>(pool, task, context, {range_i, range_j, range_k, range_l, range_m, range_n}, {tile_m, tile_n},
                      flags);
}

}  // extern "C"
