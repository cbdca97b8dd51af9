/*
 * Runs tasks on an asio thread pool of `workers` threads: spawn queues a task, after runs one once
 * a steady-clock delay has passed, and now reads the same steady clock. The destructor stops the
 * pool and joins its threads, so tasks not yet started may never run.
 */
#include "platform/runtime.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace platform::runtime {

struct Runtime::Impl {
    explicit Impl(std::size_t workers) : pool(workers) {}
    asio::thread_pool pool;
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>(workers)) {}

Runtime::~Runtime() {
    impl_->pool.stop();
    impl_->pool.join();
}

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->pool, std::move(task)); }

time::Instant Runtime::now() const { return std::chrono::steady_clock::now(); }

void Runtime::after(time::Duration delay, std::function<void()> task) {
    // The handler holds the timer's shared pointer, which keeps the timer alive until it fires; on
    // any error, such as a cancelled wait, the task is skipped.
    auto timer = std::make_shared<asio::steady_timer>(impl_->pool, delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
        if (!error) task();
    });
}

}  // namespace platform::runtime
