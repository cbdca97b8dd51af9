// What the gesture engine saw in the last frame; shown in the tray's hands line.
#pragma once

#include <string_view>

namespace varnello {

enum class HandMode { NoHand, Hand, Pointing, Switching };

constexpr std::string_view to_string(HandMode mode) {
    switch (mode) {
        case HandMode::NoHand: return "NoHand";
        case HandMode::Hand: return "Hand";
        case HandMode::Pointing: return "Pointing";
        case HandMode::Switching: return "Switching";
    }
    return "?";
}

}  // namespace varnello
