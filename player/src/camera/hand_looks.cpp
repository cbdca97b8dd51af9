#include "kv_player/camera/hub.h"

namespace kv_player::camera {

// Body of "kv-hands": waits for the hub to stop until the hand tracker runs here.
void hand_looks(HubRef hub) {
    hub->frame.with_unique([&](std::unique_lock<std::mutex>& lock, auto&) {
        hub->frame_ready.wait(lock, [&] { return hub->stopping(); });
    });
}

}  // namespace kv_player::camera
