// One tracked hand, as the hand tracker makes it.
#pragma once

#include <array>

namespace kv_player::hands {

struct Hand {
    const char* label = "Right";       // "Left" or "Right" (static text)
    std::array<float, 63> landmarks{};  // 21 × (x, y, z): x, y normalised to the picture, z in picture widths
    float score = 0.0f;                 // confidence of the label, in [0.5, 1]
    float presence = 0.0f;              // the landmark model's hand-presence probability
};

}  // namespace kv_player::hands
