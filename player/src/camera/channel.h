// A channel between threads: bounded (a send waits while it is full) or unbounded.
// It closes for the receiver once every sender is gone, and for the senders once the
// receiver is gone. Receiving waits on a clock, so that its time-outs follow the clock
// of the thread that receives.
#pragma once

#include <platform/clock.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace kv_player::camera::channel {

template <class T>
struct State {
    explicit State(platform::time::Clock& clock) : readable(clock) {}

    std::mutex mutex;
    platform::time::Condition readable;  // the receiver's waits, with their time-outs
    std::condition_variable writable;    // a sender's wait while a bounded channel is full
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver = true;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->readable.notify_all();
    }

    // False when the receiver is gone.
    bool send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(lock, [&] {
            return !state_->receiver || state_->capacity == 0 || state_->queue.size() < state_->capacity;
        });
        if (!state_->receiver) return false;
        state_->queue.push_back(std::move(value));
        lock.unlock();
        state_->readable.notify_all();
        return true;
    }

private:
    std::shared_ptr<State<T>> state_;
};

struct Timeout {};
struct Closed {};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // A value, or Timeout, or Closed once every sender is gone and the queue is empty.
    // `limit` is measured on the channel's clock.
    std::variant<T, Timeout, Closed> recv_for(std::chrono::nanoseconds limit) {
        std::unique_lock lock(state_->mutex);
        const bool ready = state_->readable.wait_for(lock, limit, [&] {
            return !state_->queue.empty() || state_->senders == 0;
        });
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            lock.unlock();
            state_->writable.notify_one();
            return value;
        }
        if (ready) return Closed{};
        return Timeout{};
    }

    // Drops what is queued and makes every send fail from now on.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver = false;
            dropped.swap(state_->queue);
        }
        state_->writable.notify_all();
    }

private:
    std::shared_ptr<State<T>> state_;
};

// A channel holding at most `capacity` values (0: unbounded) whose receive time-outs run on `clock`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity, platform::time::Clock& clock) {
    auto state = std::make_shared<State<T>>(clock);
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kv_player::camera::channel
