// The system's cameras as plain entries.
#pragma once

#include <platform/camera.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kv_player::camera {

struct CameraEntry {
    std::uint32_t index = 0;  // the capture facility's number, used to open it
    std::string id;           // unique identifier
    std::string name;         // human-readable name
};

// The facility's cameras, in its order.
std::vector<CameraEntry> list_cameras(const std::vector<platform::camera::Device>& cameras);

}  // namespace kv_player::camera
