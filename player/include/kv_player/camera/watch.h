// The watchdog of "kv-camera-watch": once a second it checks that the open source still
// delivers pictures and, when it does not, makes capture close and reopen it.
#pragma once

#include "kv_player/camera/hub.h"

#include <cstdint>
#include <optional>

namespace kv_player::camera {

struct StallCheck {
    std::uint64_t now_ms = 0;  // ms since the hub's start
    std::uint64_t last_frame_ms = 0;
    std::uint64_t opened_ms = 0;
    std::uint64_t frames_since_open = 0;
    bool network = false;
};

// The silence in ms when the source counts as stalled: a network source after 10 s
// without a picture, a source that never delivered 20 s after it opened, any other
// after 3 s without a picture.
std::optional<std::uint64_t> stalled_for(const StallCheck& check);

}  // namespace kv_player::camera
