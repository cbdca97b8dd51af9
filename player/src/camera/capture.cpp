#include "kv_player/camera/hub.h"

namespace kv_player::camera {

void capture(HubRef hub) {
    hub->set_status("starting", std::nullopt, std::nullopt);
    while (!hub->stopping()) hub->wait_stop(1, 0);
}

}  // namespace kv_player::camera
