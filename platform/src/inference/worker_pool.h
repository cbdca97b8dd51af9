// The threads that share one run of a model.
//
// XNNPACK hands every operator to a thread pool through the pthreadpool interface, one
// parallel call per operator. The engine brings its own pool behind that interface
// (worker_pool.cpp defines the pthreadpool functions that XNNPACK calls), built for a
// machine that is busy with other work:
//
//   - each thread (the caller is one) has its share of the items, a contiguous range,
//     the same part of every call: an operator's items follow the pixels, so a thread
//     reads what it wrote in the operator before, from its own cache. It claims chunks
//     of its range from the front; a thread done with its own takes chunks of the others'
//     from the back. A worker that has not yet been scheduled when a call starts holds
//     nothing, so the call never waits for it: at worst the caller does every item
//     itself, which is one thread's speed, never slower;
//   - a call returns once every item is done; it waits only for items that a worker has
//     claimed and is running. When that wait outlasts what any running thread needs, the
//     worker was taken off its processor (the machine is oversubscribed): the caller then
//     runs the next calls alone, and tries the workers again after a while (counted in
//     calls, not in time), a while that doubles each time the machine is found busy
//     again. So it does when the woken workers keep coming too late to take anything;
//   - workers spin briefly between the calls of one run and then sleep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace platform::inference {

class WorkerPool {
public:
    // One parallel call: `count` items, item k run as `item(*this, k)`.
    struct Job {
        void (*item)(const Job&, std::size_t) = nullptr;
        std::size_t count = 0;
        bool flush_denormals = false;  // items run with denormal inputs and results as zero
        bool then_sleep = false;       // the last call of a run: workers sleep right after
        // What `item` reads; the pthreadpool adapters keep the task and its ranges here.
        void* task = nullptr;
        void* context = nullptr;
        std::size_t range[6] = {};
        std::size_t tile[6] = {};
        std::size_t tiles[6] = {};
    };

    // `threads` threads share each call: the caller and threads − 1 workers.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned threads() const { return unsigned(workers_.size()) + 1; }

    // Runs every item of `job` and returns when all are done. One call at a time.
    void run(const Job& job);

    // Runs items of `job` on the calling thread only, with its denormal setting.
    static void run_inline(const Job& job);

    // Calls that `run` will still make alone after a wait for a descheduled worker: at
    // first kSoloCalls, at most kMostSoloCalls (see worker_pool.cpp).
    unsigned solo_calls() const { return solo_calls_; }
    static constexpr unsigned kSoloCalls = 1000;
    static constexpr unsigned kMostSoloCalls = 32 * kSoloCalls;
    // Whether the caller sleeps until workers finish their items.
    bool caller_waiting() const { return caller_waiting_.load(std::memory_order_seq_cst); }

private:
    // A thread's range of the call in progress, in chunks: the epoch of the call (high 32
    // bits), the first chunk not yet claimed (16 bits) and the end of those (low 16).
    // A claim succeeds only while the call of the epoch its thread saw still has chunks
    // left, so it never acts on another call's values.
    struct alignas(64) Range {
        std::atomic<std::uint64_t> word{0};
    };

    void work(unsigned self);
    // Claims and runs chunks of the call of `epoch` until none is left, its own range
    // first; returns how many items it ran. `then_sleep` is set when workers should sleep
    // right away afterwards.
    std::uint32_t take_part(std::uint32_t epoch, unsigned self, bool& then_sleep);
    // Has the caller run the next calls alone (see worker_pool.cpp).
    void go_solo();

    // What a thread reads before it claims.
    std::atomic<const Job*> job_{nullptr};
    std::atomic<std::uint32_t> count_{0};
    std::atomic<std::uint32_t> chunk_{1};
    std::unique_ptr<Range[]> ranges_;
    // The epoch of the call in progress, published after its ranges.
    std::atomic<std::uint32_t> epoch_{0};
    // Items finished in the call in progress; the caller sleeps on it once it has spun.
    std::atomic<std::uint32_t> done_{0};
    std::atomic<bool> caller_waiting_{false};
    // Workers asleep, and the word they sleep on.
    std::atomic<unsigned> sleepers_{0};
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<bool> stop_{false};
    unsigned solo_calls_ = 0;  // the caller's alone
    unsigned unhelped_ = 0;    // calls in a row that the caller did alone after waking workers
    unsigned helped_ = 0;      // calls that the workers shared since the caller last went alone
    unsigned doublings_ = 0;   // of kSoloCalls, the next time the caller goes alone
    std::vector<std::thread> workers_;
};

}  // namespace platform::inference
