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
// too late to take any item, the caller runs calls alone: waking workers that do not get
// a processor only costs the caller. It does kSoloCalls of them (some ten runs of a model)
// and then tries the workers again; when it has to go alone again before the workers
// have shared kSoloCalls calls, twice as many as the time before, up to kMostSoloCalls
// (some seconds): on a machine that stays busy the caller soon runs nearly every call
// alone, as fast as one thread.
constexpr unsigned kUnhelpedCalls = 64;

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

// A thread's range is claimed in about this many chunks: few enough that claims cost
// little, enough that the threads done first can take over the rest.
constexpr std::uint32_t kChunksPerThread = 16;

constexpr std::uint64_t pack(std::uint32_t epoch, std::uint32_t front, std::uint32_t back) {
    return std::uint64_t(epoch) << 32 | std::uint64_t(front) << 16 | back;
}

// The items [begin, end) that are thread t's share of a call of `count` items.
struct Span {
    std::uint32_t begin, end;
};

Span share_of(std::uint32_t count, unsigned threads, unsigned t) {
    return {std::uint32_t(std::uint64_t(count) * t / threads), std::uint32_t(std::uint64_t(count) * (t + 1) / threads)};
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) : ranges_(std::make_unique<Range[]>(std::max(threads, 1u))) {
    const unsigned n = std::max(threads, 1u) - 1;
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this, i] { work(i + 1); });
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

void WorkerPool::go_solo() {
    solo_calls_ = std::min(kSoloCalls << doublings_, kMostSoloCalls);
    if (solo_calls_ < kMostSoloCalls) ++doublings_;
    unhelped_ = helped_ = 0;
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
    const unsigned threads = this->threads();
    const auto share = std::uint32_t((std::uint64_t(count) + threads - 1) / threads);
    const std::uint32_t chunk = std::max({1u, (share + kChunksPerThread - 1) / kChunksPerThread, (share + 0xfffe) / 0xffff});
    job_.store(&job, std::memory_order_relaxed);
    count_.store(count, std::memory_order_relaxed);
    chunk_.store(chunk, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    const std::uint32_t e = epoch_.load(std::memory_order_relaxed) + 1;
    for (unsigned t = 0; t < threads; ++t) {
        const Span own = share_of(count, threads, t);
        ranges_[t].word.store(pack(e, 0, (own.end - own.begin + chunk - 1) / chunk), std::memory_order_relaxed);
    }
    epoch_.store(e, std::memory_order_seq_cst);  // publishes the call
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        wake_.fetch_add(1, std::memory_order_seq_cst);
        wake_.notify_all();
    }
    bool then_sleep = false;
    if (take_part(e, 0, then_sleep) == count) {
        if (++unhelped_ >= kUnhelpedCalls) go_solo();
    } else {
        unhelped_ = 0;
        if (++helped_ >= kSoloCalls) doublings_ = 0;
    }
    // What is left are items that workers claimed and are running.
    for (int k = 0; k < kCallerSpins; ++k) {
        if (done_.load(std::memory_order_acquire) == count) return;
        relax();
    }
    // A worker holding items is not running: the machine has more work than processors.
    go_solo();
    caller_waiting_.store(true, std::memory_order_seq_cst);
    for (std::uint32_t d; (d = done_.load(std::memory_order_seq_cst)) != count;) done_.wait(d, std::memory_order_seq_cst);
    caller_waiting_.store(false, std::memory_order_relaxed);
}

std::uint32_t WorkerPool::take_part(std::uint32_t e, unsigned self, bool& then_sleep) {
    // Read before any claim: a claim for epoch e succeeds only while call e is in
    // progress, and so before the caller can begin another call, so these were its own.
    const Job* job = job_.load(std::memory_order_relaxed);
    const std::uint32_t count = count_.load(std::memory_order_relaxed);
    const std::uint32_t chunk = chunk_.load(std::memory_order_relaxed);
    const unsigned threads = this->threads();
    // Chunk `at` of thread t's range, from the front or the back.
    auto claim = [&](unsigned t, bool front, std::uint32_t& at) {
        std::atomic<std::uint64_t>& word = ranges_[t].word;
        std::uint64_t s = word.load(std::memory_order_acquire);
        for (;;) {
            const auto first = std::uint32_t(s >> 16 & 0xffff), end = std::uint32_t(s & 0xffff);
            if (std::uint32_t(s >> 32) != e || first >= end) return false;
            const std::uint64_t claimed = front ? pack(e, first + 1, end) : pack(e, first, end - 1);
            if (word.compare_exchange_weak(s, claimed, std::memory_order_acq_rel, std::memory_order_acquire)) {
                at = front ? first : end - 1;
                return true;
            }
        }
    };
    std::uint32_t ran = 0;
    for (;;) {
        unsigned owner = self;
        std::uint32_t at = 0;
        bool claimed = claim(self, true, at);
        for (unsigned k = 1; !claimed && k < threads; ++k) claimed = claim(owner = (self + k) % threads, false, at);
        if (!claimed) return ran;
        then_sleep = job->then_sleep;
        const Span own = share_of(count, threads, owner);
        const std::uint32_t first = own.begin + at * chunk, last = std::min(first + chunk, own.end);
        {
            DenormalsAsZero flush(job->flush_denormals);
            for (std::uint32_t k = first; k < last; ++k) job->item(*job, k);
        }
        ran += last - first;
        // After the last item is counted the caller may return: the job is not read again.
        if (done_.fetch_add(last - first, std::memory_order_seq_cst) + (last - first) == count &&
            caller_waiting_.load(std::memory_order_seq_cst))
            done_.notify_all();
    }
}

void WorkerPool::work(unsigned self) {
    std::uint32_t seen = 0;
    bool sleep_now = false;
    for (;;) {
        // Wait for a call other than the last one seen: spin a little, then sleep.
        auto called = [&] {
            return stop_.load(std::memory_order_seq_cst) || epoch_.load(std::memory_order_seq_cst) != seen;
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
        seen = epoch_.load(std::memory_order_acquire);
        take_part(seen, self, sleep_now);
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
