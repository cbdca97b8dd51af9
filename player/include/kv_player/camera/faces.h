// The hub's two face threads. "kv-faces" reports face presence: the width share of the
// largest face (times the picture's coverage) at most every `face_every_ms` − 30 ms and
// only on a picture it has not used yet. "kv-booth-faces" finds every face on the newest
// booth copy while the booth features are on. Each loads its own detector before its
// first detection and ends when the hub stops or when the model cannot be loaded. Their
// time is the hub's clock's.
#pragma once

#include "kv_player/camera/hub.h"
#include "kv_player/presence/detect.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kv_player::camera {

// Where a face thread gets its detector (the embedded model unless a test says otherwise).
using DetectorLoader = std::function<std::expected<presence::detect::FaceDetect, std::string>()>;

void faces(HubRef hub, const DetectorLoader& load);
void booth_faces(HubRef hub, const DetectorLoader& load);

// The instant from which face presence may run again after a detection that started at
// `last_run` (none: never ran, so at once): `every_ms` − 30 ms later.
platform::time::Instant presence_due_at(std::optional<platform::time::Instant> last_run, std::uint64_t every_ms);

// A face list as a JSON array of {"h", "score", "w", "x", "y"} objects in the list's
// order; a value that is not finite is null.
nlohmann::json faces_json(std::span<const presence::detect::Face> faces);

}  // namespace kv_player::camera
