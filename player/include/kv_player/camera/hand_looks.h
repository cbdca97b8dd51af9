// The hand-tracking thread "kv-hands": looks at the hub's newest picture, loads the hand
// models on the first look, runs one tracking step per look and sends every result as
// Event::Hands. It paces itself under a picture rate and a share of one processor, and
// carries out the face gate (reduced-rate probes until a hand shows) and standby (no
// models at all).
#pragma once

#include "kv_player/camera/hub.h"
#include "kv_player/hands/tracker.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv_player::camera {

// What the thread is given besides its hub.
struct HandLooksSetup {
    // Loads the lite or the full model pair.
    std::function<std::expected<hands::Models, std::string>(bool lite)> load = [](bool lite) {
        return hands::Models::load(lite);
    };
    // How long a failed load keeps the same mode from trying again.
    std::chrono::milliseconds retry_after{30'000};
    // A full landmark model slower than this (median of three runs) gives way to the lite pair.
    double lite_above_ms = 40.0;
};

// The body of "kv-hands" with its own setup; hand_looks(hub) uses the default one.
void hand_looks(HubRef hub, HandLooksSetup setup);

// The face gate's word for the moment `now_ms` (ms since the hub's start):
// 3 following (a hand within the last 2 s), 2 probing (3 s or more since the gate was
// applied), else 1 waiting.
std::uint8_t face_gate(std::uint64_t now_ms, std::optional<std::uint64_t> last_hand_ms,
                       std::optional<std::uint64_t> gate_since);

// The least spacing between two probe looks of the closed face gate, in ms; 0 while a
// hand is followed or before the first probe is due.
double probe_delay_ms(double step_ms, std::uint64_t now_ms, std::optional<std::uint64_t> last_hand_ms,
                      std::optional<std::uint64_t> gate_since);

// How long to rest after a step of `step_s` seconds so that the thread looks at most
// rate times a second, uses at most its share of one processor, and keeps the probe
// spacing `delay_s`; never below 0.
double rest_after(std::string_view mode, bool slow_device, double step_s, double delay_s);

}  // namespace kv_player::camera
