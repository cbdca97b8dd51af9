// One output of the gesture engine.
#pragma once

#include <cstdint>
#include <variant>

namespace varnello::gesture {

// Put the pointer at this place of the main display (fractions, 0 at the left and top).
struct MoveTo {
    double x = 0;
    double y = 0;
    bool operator==(const MoveTo&) const = default;
};
struct Click {
    bool operator==(const Click&) const = default;
};
struct RightClick {
    bool operator==(const RightClick&) const = default;
};
struct SwitchOpen {
    bool operator==(const SwitchOpen&) const = default;
};
// Moves the switcher's choice one place forward (+1) or back (-1).
struct SwitchStep {
    std::int32_t n = 0;
    bool operator==(const SwitchStep&) const = default;
};
struct SwitchPick {
    bool operator==(const SwitchPick&) const = default;
};
struct SwitchCancel {
    bool operator==(const SwitchCancel&) const = default;
};
struct Next {
    bool operator==(const Next&) const = default;
};
struct Prev {
    bool operator==(const Prev&) const = default;
};
using Action = std::variant<MoveTo, Click, RightClick, SwitchOpen, SwitchStep, SwitchPick, SwitchCancel, Next, Prev>;

}  // namespace varnello::gesture
