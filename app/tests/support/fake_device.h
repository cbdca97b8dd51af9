// Test helper: an input device that records every event call as a word ("move 3,4",
// "click left", "down Command", "up Shift"), answers size and pointer reads from its
// log's values, and fails the calls named in `failing` with "refused: <word>". Its log
// is shared, so it can be read after the device has been handed over.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/input.h"

namespace test_support {

struct DeviceLog {
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::set<std::string> failing;
    platform::input::Size size{1920, 1080};
    std::optional<platform::input::Point> pointer = platform::input::Point{960, 540};

    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

class FakeDevice final : public platform::input::Device {
public:
    explicit FakeDevice(std::shared_ptr<DeviceLog> log) : log_(std::move(log)) {}

    platform::input::Size screen_size() override {
        std::lock_guard lock(log_->mutex);
        return log_->size;
    }
    platform::input::Done move_to(platform::input::Point at) override {
        return call("move " + std::to_string(at.x) + "," + std::to_string(at.y));
    }
    std::expected<platform::input::Point, std::string> location() override {
        std::lock_guard lock(log_->mutex);
        if (!log_->pointer) return std::unexpected("no pointer");
        return *log_->pointer;
    }
    platform::input::Done click(platform::input::Button button) override {
        return call(button == platform::input::Button::Left ? "click left" : "click right");
    }
    platform::input::Done key_down(platform::input::Key key) override { return call("down " + name(key)); }
    platform::input::Done key_up(platform::input::Key key) override { return call("up " + name(key)); }

private:
    static std::string name(platform::input::Key key) {
        switch (key) {
            case platform::input::Key::Command: return "Command";
            case platform::input::Key::Tab: return "Tab";
            case platform::input::Key::Shift: return "Shift";
            case platform::input::Key::Escape: return "Escape";
        }
        return "?";
    }
    platform::input::Done call(std::string word) {
        std::lock_guard lock(log_->mutex);
        log_->calls.push_back(word);
        if (log_->failing.contains(word)) return std::unexpected("refused: " + word);
        return {};
    }

    std::shared_ptr<DeviceLog> log_;
};

}  // namespace test_support
