// What the gesture engine asks for: pointer moves, clicks, application-switcher keys
// and slide steps.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

namespace varnello::gesture {

// Put the pointer at (x, y), fractions of the main display in [0, 1].
struct MoveTo {
    double x = 0;
    double y = 0;
    bool operator==(const MoveTo&) const = default;
};
struct Click { bool operator==(const Click&) const = default; };
struct RightClick { bool operator==(const RightClick&) const = default; };
struct SwitchOpen { bool operator==(const SwitchOpen&) const = default; };
// Move the switcher's choice one place forward (+1) or back (-1).
struct SwitchStep {
    std::int32_t n = 0;
    bool operator==(const SwitchStep&) const = default;
};
// Switch to the chosen application and close the switcher.
struct SwitchPick { bool operator==(const SwitchPick&) const = default; };
struct SwitchCancel { bool operator==(const SwitchCancel&) const = default; };
struct Next { bool operator==(const Next&) const = default; };
struct Prev { bool operator==(const Prev&) const = default; };

using Action = std::variant<MoveTo, Click, RightClick, SwitchOpen, SwitchStep, SwitchPick, SwitchCancel, Next, Prev>;

// The debug text of log lines: "Click", "SwitchStep(-1)", "MoveTo { x: 0.25, y: 1.0 }"
// (numbers in the shortest form that reads back the same, floats with a decimal point).
std::string to_string(const Action& action);

// The actions of one frame: at most one switcher action, one tap action and one move.
// Kept inline, so that a frame allocates nothing for them.
class Actions {
public:
    static constexpr std::size_t capacity = 3;

    Actions() = default;
    Actions(std::initializer_list<Action> actions) {
        for (const Action& action : actions) push_back(action);
    }

    void push_back(const Action& action) {
        assert(size_ < capacity);
        items_[size_++] = action;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Action& operator[](std::size_t i) const { return items_[i]; }
    const Action* begin() const { return items_.data(); }
    const Action* end() const { return items_.data() + size_; }

    friend bool operator==(const Actions& a, const Actions& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::array<Action, capacity> items_{};
    std::size_t size_ = 0;
};

}  // namespace varnello::gesture

template <>
struct fmt::formatter<varnello::gesture::Action> : fmt::formatter<std::string_view> {
    auto format(const varnello::gesture::Action& action, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(varnello::gesture::to_string(action), ctx);
    }
};
