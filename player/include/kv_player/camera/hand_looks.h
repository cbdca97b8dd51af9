// The hand-tracking thread "kv-hands": looks at the hub's newest picture, loads the hand
// models on the first look, runs one tracking step per look and sends every result as
// Event::Hands. It paces itself under a picture rate and a share of one processor, and
// carries out the face gate (reduced-rate probes until a hand shows) and standby (no
// models at all). Every instant it reads or waits for is the hub's clock's.
//
// The loop only waits and takes pictures; what it decides is in the small functions
// below, which take values and return values.
#pragma once

#include "kv_player/camera/hub.h"
#include "kv_player/hands/tracker.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv_player::camera {

using platform::time::Instant;

// What the thread is given besides its hub: where its models, their timing and its
// tracking steps come from. The defaults are the real tracker's.
struct HandLooksSetup {
    // Loads the lite or the full model pair.
    std::function<std::expected<hands::Models, std::string>(bool lite)> load = [](bool lite) {
        return hands::Models::load(lite);
    };
    // The landmark model's median time per picture in ms, on this machine.
    std::function<std::expected<double, std::string>(hands::Tracker&)> time_landmarks = [](hands::Tracker& tracker) {
        return tracker.time_landmarks(3);
    };
    // One tracking step on a w × h picture.
    std::function<std::expected<hands::FrameResult, std::string>(hands::Tracker&, hands::geom::Picture,
                                                                 std::uint64_t w, std::uint64_t h)>
        step = [](hands::Tracker& tracker, hands::geom::Picture picture, std::uint64_t w, std::uint64_t h) {
            return tracker.frame(picture, w, h);
        };
};

// The body of "kv-hands" with its own setup; hand_looks(hub) uses the default one.
void hand_looks(HubRef hub, HandLooksSetup setup);

// What the thread remembers from one look to the next, besides its tracker.
struct LookMemory {
    struct Failure {
        std::string mode;  // the options' mode the failed load was for
        Instant at;
    };
    std::optional<Failure> failed;              // the last failed load
    std::optional<Instant> not_before;          // the pacing rest: no picture is taken earlier
    std::uint64_t last_seq = 0;                 // the picture taken last
    double last_time_ms = 0;                    // time_ms of the last event sent
    std::optional<std::uint64_t> last_hand_ms;  // when a look last found a hand, in ms since the hub's start
    std::optional<std::uint64_t> gate_since;    // when the face gate was first applied, likewise
};

// What becomes of a new picture in the slot.
struct Verdict {
    std::uint8_t gate = 0;                    // for the hub's `gate`
    std::optional<std::uint64_t> gate_since;  // the memory's next gate_since
    bool take = false;
    // A picture left in the slot may be taken from this instant on. None: only a newer
    // picture or other options change the verdict.
    std::optional<Instant> until;
};

// The verdict at `now` on a new picture, the hub having started at `start`; `loaded`:
// a tracker is loaded.
Verdict weigh(const HubOptions& options, bool loaded, const LookMemory& memory, Instant start, Instant now);

// What a taken picture is for, by the options read again after taking it.
enum class Use {
    release,  // standby: the models go
    drop,     // the closed face gate is not yet probing
    look,
    probe,    // a look with the face gate closed
};
Use use_of(std::uint8_t sensing, std::uint64_t now_ms, const LookMemory& memory);

// The pacing after a look whose step took `step`, at `now` once its event went out: no
// picture is taken before `not_before`; `gate_since` is the memory's next one.
struct Pace {
    Instant not_before;
    std::optional<std::uint64_t> gate_since;
};
Pace pace(const HubOptions& options, bool slow_device, platform::time::Duration step, const LookMemory& memory,
          Instant start, Instant now);

// The instant from which a load for `mode` may be tried again after `failed`; none when
// it may be tried now (no failure, another mode, or 30 s passed).
std::optional<Instant> retry_at(const std::optional<LookMemory::Failure>& failed, std::string_view mode,
                                Instant now);

// Which pair a load asks for, by KV_HANDS_MODEL (`forced`, empty when unset) and the
// options' mode, and whether the full pair's landmark timing decides after all.
struct PairChoice {
    bool lite = false;
    bool timed = false;
};
PairChoice pair_choice(std::string_view forced, std::string_view mode);

// Whether a full landmark model whose median is `median_ms` gives way to the lite pair.
bool lite_instead(double median_ms);

// The event's time: ms from the hub's start to the picture's time (0 for a picture from
// before it), made later than `last_time_ms` by 0.001 when it is not already later.
double look_time_ms(Instant start, Instant picture_time, double last_time_ms);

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
