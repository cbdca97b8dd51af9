/*
 * Copies each listed platform camera device's index, id and name into a CameraEntry, keeping the
 * devices' order.
 */
#include "kv_player/camera/camera_list.h"

namespace kv_player::camera {

std::vector<CameraEntry> list_cameras(const std::vector<platform::camera::Device>& cameras) {
    std::vector<CameraEntry> entries;
    entries.reserve(cameras.size());
    for (const auto& camera : cameras) entries.push_back({camera.index, camera.id, camera.name});
    return entries;
}

}  // namespace kv_player::camera
