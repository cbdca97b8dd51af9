/*
 * Restarts a camera that has stopped giving pictures. Once a second, while the camera is open and
 * no reopen is pending, the watch thread asks stalled_for whether the last picture is too old. If
 * it is, the thread sets the hub's reopen flag, kills any external camera program and restarts the
 * picture timer.
 */
#include "kv_player/camera/watch.h"

#include <platform/log.h>

namespace kv_player::camera {

std::optional<std::uint64_t> stalled_for(const StallCheck& check) {
    // A last picture stamped after now counts as age 0 rather than wrapping.
    const std::uint64_t age = check.now_ms > check.last_frame_ms ? check.now_ms - check.last_frame_ms : 0;
    bool stalled;
    if (check.network) {
        stalled = age > 10000;
    } else if (check.frames_since_open == 0) {
        // Before the first picture of an opening, a 20 s grace runs from the open; e.g. opened at
        // 4000 ms and checked at 25000 ms with no picture, 21000 > 20000 stalls, while the age
        // returned is still measured from the last picture.
        stalled = check.now_ms > check.opened_ms && check.now_ms - check.opened_ms > 20000;
    } else {
        stalled = age > 3000;
    }
    return stalled ? std::optional(age) : std::nullopt;
}

void watch(HubRef hub) {
    while (!hub->stopping()) {
        hub->clock.sleep_for(std::chrono::seconds(1));  // a plain sleep: stop does not cut it short
        if (!hub->camera_open.load() || hub->reopen.load()) continue;
        const bool network = hub->options.with([](const HubOptions& o) { return o.network.has_value(); });
        const std::uint64_t now = hub->now_ms();
        const auto age = stalled_for({.now_ms = now,
                                      .last_frame_ms = hub->last_frame_ms.load(),
                                      .opened_ms = hub->opened_ms.load(),
                                      .frames_since_open = hub->frames_since_open.load(),
                                      .network = network});
        if (!age) continue;
        platform::log::warn("kv_player::camera", "camera: no picture for {} s; opening the camera again", *age / 1000);
        // While this flag is set, the loop skips its checks until capture has opened the camera
        // again.
        hub->reopen.exchange(true);
        // Only killed: capture takes the program out of the slot and reaps it.
        hub->child.with([](std::optional<platform::process::Child>& slot) {
            if (slot) slot->kill();
        });
        // Restarts the timer so the next check does not fire again on the same old picture.
        hub->last_frame_ms.store(now);
    }
}

}  // namespace kv_player::camera
