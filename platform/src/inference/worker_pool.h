// The threads that share one run of a model.
//
// XNNPACK hands every operator to a thread pool through the pthreadpool interface, one
// parallel call per operator. The engine brings its own pool behind that interface
// (worker_pool.cpp defines the pthreadpool functions that XNNPACK calls), built for a
// machine that is busy with other work:
//
//   - the calling thread takes part and claims items from one shared counter, as do the
//     workers; a worker that has not yet been scheduled when a call starts holds nothing,
//     so the call never waits for it: at worst the caller does every item itself, which
//     is one thread's speed, never slower;
//   - a call returns once every item is done; it waits only for items that a worker has
//     claimed and is running. When that wait outlasts what any running thread needs, the
//     worker was taken off its processor (the machine is oversubscribed): the caller then
//     runs the next calls alone, and tries the workers again after a while (counted in
//     calls, not in time). So it does when the woken workers keep coming too late to
//     take anything;
//   - workers spin briefly between the calls of one run and then sleep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

    // Calls that `run` will still make alone after a wait for a descheduled worker.
    unsigned solo_calls() const { return solo_calls_; }
    // Whether the caller sleeps until workers finish their items.
    bool caller_waiting() const { return caller_waiting_.load(std::memory_order_seq_cst); }

private:
    void work();
    // Claims and runs items of the call of `epoch` until none is left; returns how many
    // it ran. `then_sleep` is set when workers should sleep right away afterwards.
    std::uint32_t take_part(std::uint32_t epoch, bool& then_sleep);
    std::uint32_t epoch() const { return std::uint32_t(next_.load(std::memory_order_acquire) >> 32); }

    // The call in progress: its epoch (high 32 bits) and how many of its items are not
    // yet claimed (low 32); items are claimed from the first on.
    std::atomic<std::uint64_t> next_{0};
    // What a worker reads before it claims; a claim succeeds only while the call of the
    // epoch it saw still has items left, so it never acts on another call's values.
    std::atomic<const Job*> job_{nullptr};
    std::atomic<std::uint32_t> count_{0};
    std::atomic<std::uint32_t> chunk_{1};
    // Items finished in the call in progress; the caller sleeps on it once it has spun.
    std::atomic<std::uint32_t> done_{0};
    std::atomic<bool> caller_waiting_{false};
    // Workers asleep, and the word they sleep on.
    std::atomic<unsigned> sleepers_{0};
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<bool> stop_{false};
    unsigned solo_calls_ = 0;  // the caller's alone
    unsigned unhelped_ = 0;    // calls in a row that the caller did alone after waking workers
    std::vector<std::thread> workers_;
};

}  // namespace platform::inference
