#include "kv_player/camera/hub.h"

namespace kv_player::camera {

// Body of "kv-faces": waits for the hub to stop until face presence runs here.
void faces(HubRef hub) {
    hub->frame.with_unique([&](std::unique_lock<std::mutex>& lock, auto&) {
        hub->frame_ready.wait(lock, [&] { return hub->stopping(); });
    });
}

}  // namespace kv_player::camera
