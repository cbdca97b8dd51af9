/*
 * Turns the gesture engine's actions into calls on one platform input device, which Input owns.
 * act picks the device calls for each action kind, and the switcher actions keep switcher_held_ in
 * step with the Command key. release, run by the destructor and by move assignment, uses that flag
 * to know whether the switcher must be let go. to_pixel turns the fractions of a pointer move into
 * screen pixels.
 */
#include "input/input.h"

#include <cmath>
#include <limits>
#include <utility>

namespace varnello::input {
namespace {

using platform::input::Button;
using platform::input::Key;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::int32_t to_pixel(double fraction, std::size_t pixels) {
    // last is the highest pixel index: 1920 pixels give 1919, and 0 pixels give -1.
    const auto last = static_cast<std::int64_t>(static_cast<std::int32_t>(pixels)) - 1;
    // A half rounds away from zero: 0.5 of 1920 pixels is 959.5, which gives 960.
    const double at = std::round(fraction * static_cast<double>(last));
    if (std::isnan(at)) return 0;
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // Products outside the int32 range saturate, so a fraction of 1e12 gives the int32 maximum.
    if (at <= lo) return lo;
    if (at >= hi) return hi;
    return static_cast<std::int32_t>(at);
}

std::expected<Input, std::string> Input::create() {
    auto device = platform::input::open();
    if (!device) return std::unexpected(std::move(device.error()));
    return Input(std::move(*device));
}

Input::Input(std::unique_ptr<platform::input::Device> device) : device_(std::move(device)) {}

Input& Input::operator=(Input&& other) noexcept {
    if (this != &other) {
        // Keys this Input still holds go up before its device is replaced; the other side keeps no
        // device and a clear flag, so its destructor releases nothing.
        if (device_) release();
        device_ = std::move(other.device_);
        switcher_held_ = std::exchange(other.switcher_held_, false);
    }
    return *this;
}

Input::~Input() {
    if (device_) release();
}

std::expected<void, std::string> Input::act(const gesture::Action& action) {
    auto& device = *device_;
    return std::visit(
        Overloaded{
            [&](const gesture::MoveTo& to) -> platform::input::Done {
                const auto size = device.screen_size();
                return device.move_to({to_pixel(to.x, size.width), to_pixel(to.y, size.height)});
            },
            [&](const gesture::Click&) { return device.click(Button::Left); },
            [&](const gesture::RightClick&) { return device.click(Button::Right); },
            [&](const gesture::SwitchOpen&) -> platform::input::Done {
                // Set before Command goes down, so a failed press still makes release send Escape
                // and a Command release.
                switcher_held_ = true;
                if (auto down = device.key_down(Key::Command); !down) return down;
                return device.key_click(Key::Tab);
            },
            [&](const gesture::SwitchStep& step) -> platform::input::Done {
                // Any positive n is one Tab forward; zero or negative goes back with Shift-Tab,
                // and a Shift left down by a failed Tab is let go by release.
                if (step.n > 0) return device.key_click(Key::Tab);
                if (auto down = device.key_down(Key::Shift); !down) return down;
                if (auto tab = device.key_click(Key::Tab); !tab) return tab;
                return device.key_up(Key::Shift);
            },
            [&](const gesture::SwitchPick&) {
                switcher_held_ = false;
                return device.key_up(Key::Command);
            },
            [&](const gesture::SwitchCancel&) {
                auto escape = device.key_click(Key::Escape);
                switcher_held_ = false;
                auto command = device.key_up(Key::Command);
                // Command goes up even when Escape failed; Escape's error is returned first, else
                // Command's result.
                return escape ? command : escape;
            },
            [](const gesture::Next&) { return platform::input::Done{}; },
            [](const gesture::Prev&) { return platform::input::Done{}; },
        },
        action);
}

void Input::release() {
    if (switcher_held_) {
        (void)device_->key_click(Key::Escape);
        (void)device_->key_up(Key::Command);
        switcher_held_ = false;
    }
    (void)device_->key_up(Key::Shift);
}

}  // namespace varnello::input
