#include "platform/clock.h"

#include <thread>

namespace platform::time {
namespace {

class Steady final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }

    void sleep_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }

    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline) override {
        if (deadline == Instant::max()) {
            cv.wait(lock);
            return true;
        }
        return cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    }

    void notify_all(std::condition_variable& cv) override { cv.notify_all(); }
};

}  // namespace

Clock& steady() {
    // Never destroyed: detached threads (the camera hub's, hand control, the slideshow
    // watcher) still read and wait on it while the process ends.
    static Steady* const clock = new Steady;
    return *clock;
}

}  // namespace platform::time
