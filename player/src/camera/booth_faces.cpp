#include "kv_player/camera/hub.h"

namespace kv_player::camera {

// Body of "kv-booth-faces": waits for the hub to stop until booth face detection runs here.
void booth_faces(HubRef hub) {
    hub->booth_frame.with_unique([&](std::unique_lock<std::mutex>& lock, auto&) {
        hub->still_ready.wait(lock, [&] { return hub->stopping(); });
    });
}

}  // namespace kv_player::camera
