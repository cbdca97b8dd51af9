/*
 * Face presence runs in a loop that waits under the hub's frame lock for a picture newer than the
 * last one it used. A picture is taken only while the `faces` option is on and the spacing from
 * presence_due_at has passed. The loop then runs the detector and reports the largest face's share
 * scaled by the picture's coverage. The detector loads on the first picture, and a failed load
 * publishes an error status and ends the loop.
 */
#include "kv_player/camera/faces.h"

#include <platform/log.h>

#include <cmath>

namespace kv_player::camera {

namespace {

constexpr std::string_view kTarget = "kv_player::camera";
// How long one wait on frame_ready may last before the stop flag, the seq and the options are
// checked again.
constexpr auto kPresencePoll = std::chrono::milliseconds(50);

using platform::time::Instant;
using presence::detect::FaceDetect;

// Waits for a picture that face presence should use: new since `last_seq`, with `faces`
// on and the spacing kept. None once the hub stops.
std::optional<Frame> next_presence_picture(Hub& hub, std::optional<std::uint64_t> last_seq,
                                           std::optional<Instant> last_run) {
    // Computed once per call from the caller's last run, so `due` stays fixed while this call
    // waits.
    const Instant due = presence_due_at(last_run, hub.face_every_ms);
    return hub.frame.with_unique([&](std::unique_lock<std::mutex>& lock, std::optional<Frame>& slot) {
        while (!hub.stopping()) {
            const Instant now = hub.clock.now();
            Instant wake = now + kPresencePoll;
            // A picture whose seq was already used is skipped, so each picture is detected on at
            // most once.
            if (slot && slot->seq != last_seq) {
                // Options are read per picture, under `frame` (always frame, then options).
                const bool wanted = hub.options.with([](const HubOptions& o) { return o.faces; });
                if (wanted && now >= due) return slot;
                if (wanted) wake = std::min(wake, due);  // a waiting picture is taken when it is due
            }
            // The wait releases the frame lock; on any wake (new picture, `wake` reached or
            // spurious) the loop rechecks everything.
            hub.frame_ready.wait_until(lock, wake);
        }
        return std::optional<Frame>{};
    });
}

}  // namespace

Instant presence_due_at(std::optional<Instant> last_run, std::uint64_t every_ms) {
    // With no run yet the first picture is due at once.
    if (!last_run) return Instant::min();
    // Example: every_ms 200 makes a picture due 170 ms after the last run; any every_ms of 30 or
    // less gives no spacing at all.
    return *last_run + std::chrono::milliseconds(std::max<std::uint64_t>(every_ms, 30) - 30);
}

void faces(HubRef hub) { faces(std::move(hub), FaceDetect::load); }

void faces(HubRef hub, const DetectorLoader& load) {
    std::optional<std::uint64_t> last_seq;
    std::optional<Instant> last_run;
    std::optional<FaceDetect> detect;
    while (auto picture = next_presence_picture(*hub, last_seq, last_run)) {
        // Both are set before loading and detecting, so spacing counts from the start of a run and
        // the picture is never taken again.
        last_seq = picture->seq;
        last_run = hub->clock.now();
        if (!detect) {
            auto loaded = load();
            if (!loaded) {
                hub->set_status("error", std::nullopt, fmt::format("face model: {}", loaded.error()));
                return;
            }
            detect = std::move(*loaded);
        }

        const Instant began = hub->clock.now();
        const auto found = detect->largest_face_share(*picture->pixels, picture->width, picture->height);
        const auto took = hub->clock.now() - began;
        std::optional<double> share;
        // A failed detection is logged and then reported with no share, the same as a picture with
        // no face.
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
    // Non-finite numbers become JSON null, since JSON has no NaN or infinity.
    const auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); };
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : faces) {
        list.push_back({{"x", number(f.x)}, {"y", number(f.y)}, {"w", number(f.w)}, {"h", number(f.h)},
                        {"score", number(f.score)}});
    }
    return list;
}

}  // namespace kv_player::camera
