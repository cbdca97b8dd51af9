#include "kv_player/camera/faces.h"

#include <platform/log.h>

namespace kv_player::camera {

namespace {

constexpr std::string_view kTarget = "kv_player::camera";
constexpr auto kBoothPoll = std::chrono::seconds(1);

using presence::detect::FaceDetect;

// Takes the booth copy out of its slot, waiting for one; none once the hub stops.
std::optional<BoothFrame> next_booth_copy(Hub& hub) {
    return hub.booth_frame.with_unique([&](std::unique_lock<std::mutex>& lock, std::optional<BoothFrame>& slot) {
        while (true) {
            if (hub.stopping()) return std::optional<BoothFrame>{};
            if (slot) return std::exchange(slot, std::nullopt);
            hub.still_ready.wait_for(lock, kBoothPoll);
        }
    });
}

}  // namespace

void booth_faces(HubRef hub) { booth_faces(std::move(hub), FaceDetect::load); }

void booth_faces(HubRef hub, const DetectorLoader& load) {
    std::optional<FaceDetect> detect;
    while (auto copy = next_booth_copy(*hub)) {
        if (!hub->booth.load()) continue;  // taken and dropped: only the newest copy counts
        if (!detect) {
            auto loaded = load();
            if (!loaded) {
                platform::log::warn(kTarget, "[booth] face model: {}", loaded.error());
                return;
            }
            detect = std::move(*loaded);
        }
        // A failed run is an empty list, and the event still goes out.
        const auto found = detect->faces(copy->pixels, copy->width, copy->height);
        auto list = found ? faces_json(*found) : nlohmann::json::array();
        hub->callback(Event{Event::BoothFaces{std::move(list), copy->width, copy->height}});
    }
}

}  // namespace kv_player::camera
