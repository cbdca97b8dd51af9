// Performs the gesture engine's actions as system input: absolute pointer moves on the
// main screen, left and right clicks, and the application switcher driven by keys
// (hold Command, tap Tab; Shift-Tab steps back; Escape cancels). It remembers whether it
// holds Command for the switcher, so that every way out can let the key go.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "gesture/action.h"
#include "platform/input.h"

namespace varnello::input {

class Input {
public:
    // On the system's input device; the device's error text when input cannot be
    // simulated ("the application does not have the permission to simulate input").
    static std::expected<Input, std::string> create();
    // On a given device (tests use a fake).
    explicit Input(std::unique_ptr<platform::input::Device> device);

    Input(Input&& other) noexcept = default;
    Input& operator=(Input&& other) noexcept;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    // Lets go of the switcher keys first.
    ~Input();

    // Performs one action; the error text of the first device call that failed. `Next`
    // and `Prev` do nothing here.
    std::expected<void, std::string> act(const gesture::Action& action);

    // Lets go of the switcher keys: Escape and a Command release when the switcher is
    // held, then always a Shift release. Failures are ignored.
    void release();

    bool switcher_held() const { return switcher_held_; }
    platform::input::Device& device() { return *device_; }

private:
    std::unique_ptr<platform::input::Device> device_;
    bool switcher_held_ = false;
};

// The pixel nearest to `fraction` of a screen side of `pixels`, on the scale 0 to
// pixels - 1; a half goes away from zero, the result saturates, not-a-number gives 0.
std::int32_t to_pixel(double fraction, std::size_t pixels);

}  // namespace varnello::input
