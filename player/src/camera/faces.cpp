#include "kv_player/camera/faces.h"

#include <platform/log.h>

#include <cmath>

namespace kv_player::camera {

namespace {

constexpr std::string_view kTarget = "kv_player::camera";
constexpr auto kPresencePoll = std::chrono::milliseconds(50);

using presence::detect::FaceDetect;

// Waits for a picture that face presence should use: new since `last_seq`, with `faces`
// on and the spacing kept. None once the hub stops.
std::optional<Frame> next_presence_picture(Hub& hub, std::optional<std::uint64_t> last_seq,
                                           std::optional<Clock::time_point> last_run) {
    return hub.frame.with_unique([&](std::unique_lock<std::mutex>& lock, std::optional<Frame>& slot) {
        while (true) {
            if (hub.stopping()) return std::optional<Frame>{};
            if (slot && slot->seq != last_seq) {
                // Options are read per picture, under `frame` (always frame, then options).
                const bool wanted = hub.options.with([](const HubOptions& o) { return o.faces; });
                const auto since = last_run ? std::optional(Clock::now() - *last_run) : std::nullopt;
                if (wanted && presence_due(since, hub.face_every_ms)) return slot;
            }
            hub.frame_ready.wait_for(lock, kPresencePoll);
        }
    });
}

}  // namespace

bool presence_due(std::optional<std::chrono::nanoseconds> since_last_run, std::uint64_t every_ms) {
    using namespace std::chrono;
    return !since_last_run || std::max(*since_last_run, nanoseconds::zero()) + milliseconds(30) >=
                                  milliseconds(every_ms);
}

void faces(HubRef hub) { faces(std::move(hub), FaceDetect::load); }

void faces(HubRef hub, const DetectorLoader& load) {
    std::optional<std::uint64_t> last_seq;
    std::optional<Clock::time_point> last_run;
    std::optional<FaceDetect> detect;
    while (auto picture = next_presence_picture(*hub, last_seq, last_run)) {
        last_seq = picture->seq;
        last_run = Clock::now();
        if (!detect) {
            auto loaded = load();
            if (!loaded) {
                hub->set_status("error", std::nullopt, fmt::format("face model: {}", loaded.error()));
                return;
            }
            detect = std::move(*loaded);
        }

        const auto began = Clock::now();
        const auto found = detect->largest_face_share(*picture->pixels, picture->width, picture->height);
        const auto took = Clock::now() - began;
        std::optional<double> share;
        if (!found) {
            platform::log::warn(kTarget, "presence: detection failed: {}", found.error());
        } else if (*found) {
            share = **found * picture->coverage;
        }
        picture.reset();  // the pixels go back to capture before the sink runs

        hub->face_runs.fetch_add(1);
        hub->face_us.store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        hub->callback(Event{Event::Presence{share, std::chrono::duration<double, std::milli>(took).count()}});
    }
}

nlohmann::json faces_json(std::span<const presence::detect::Face> faces) {
    const auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); };
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : faces) {
        list.push_back({{"x", number(f.x)}, {"y", number(f.y)}, {"w", number(f.w)}, {"h", number(f.h)},
                        {"score", number(f.score)}});
    }
    return list;
}

}  // namespace kv_player::camera
