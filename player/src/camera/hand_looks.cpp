/*
 * Hand tracking runs on the calling thread through one Looker. Under the frame lock, next_picture
 * weighs each new picture with weigh, publishes the face gate and takes the picture only when the
 * verdict allows. look then picks a use with use_of: release the tracker, drop the picture, probe
 * or look. For a probe or a look it loads the tracker for the options' mode, runs one step, sends
 * the hands and sets the next earliest instant with pace. LookMemory carries the seq, the gate
 * start, the last hand, the failed load and not_before between these calls.
 */
#include "kv_player/camera/hand_looks.h"

#include <platform/log.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kv_player::camera {
namespace {

using namespace std::chrono_literals;
using platform::time::Duration;

constexpr std::string_view target = "kv_player::camera";
constexpr std::uint64_t recent_hand_ms = 2000;  // a hand seen this recently is followed
constexpr std::uint64_t first_probe_ms = 3000;  // the closed face gate waits this long
constexpr std::uint64_t slow_probe_ms = 30000;  // without a hand this long, probes slow down
constexpr auto retry_after = 30s;               // a failed load keeps its mode from loading this long
constexpr double lite_above_ms = 40.0;          // a slower full landmark model gives way to the lite pair
constexpr auto wait_slice = 50ms;               // a left picture is weighed again at least this often

// Values of HubOptions::sensing; any other value is treated like plain by weigh, use_of, pace and
// look.
enum Sensing : std::uint8_t { plain = 0, face_gated = 1, standby = 2 };

// Differences clamp at zero, so a `then_ms` later than `now_ms` counts as no time passed.
std::uint64_t since(std::uint64_t now_ms, std::uint64_t then_ms) { return now_ms > then_ms ? now_ms - then_ms : 0; }

// Whole milliseconds since `start`, truncated; zero when `now` is not after `start`.
std::uint64_t whole_ms(Instant start, Instant now) {
    return now <= start ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

double ms_of(Duration d) { return d <= Duration::zero() ? 0.0 : std::chrono::duration<double, std::milli>(d).count(); }

// The state published after a successful load; a non-finite load time is sent as null.
nlohmann::json on_state(const hands::Models& models) {
    const double load_ms = std::round(models.load_ms);
    return {
        {"status", "on"},
        {"mode", models.lite ? "lite" : "full"},
        {"delegate", "cpu"},
        {"load_ms", std::isfinite(load_ms) ? nlohmann::json(load_ms) : nlohmann::json()},
    };
}

// A picture taken from the slot.
struct Taken {
    SharedBytes pixels;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    Instant time;
};

// Loads the pair that the environment or the mode asks for, timing the full one where
// that decides.
std::expected<hands::Tracker, std::string> load_tracker(const HandLooksSetup& setup, std::string_view mode) {
    // A KV_HANDS_MODEL of lite or full overrides the mode and skips timing, as pair_choice
    // decides.
    const char* forced = std::getenv("KV_HANDS_MODEL");
    const PairChoice choice = pair_choice(forced ? forced : "", mode);
    auto models = setup.load(choice.lite);
    if (!models) return std::unexpected(std::move(models.error()));
    hands::Tracker tracker(std::move(*models), 1, 1);
    if (!choice.timed) return tracker;

    // Only the full pair is ever timed here. A median over 40 ms loads and returns the lite pair
    // instead, and a failed timing or a failed second load fails the whole call.
    const auto median = setup.time_landmarks(tracker);
    if (!median) return std::unexpected(median.error());
    if (!lite_instead(*median)) return tracker;
    platform::log::info(target, "hands: the full landmark model takes {:.0f} ms here; running the lite pair", *median);
    auto lite_models = setup.load(true);
    if (!lite_models) return std::unexpected(std::move(lite_models.error()));
    return hands::Tracker(std::move(*lite_models), 1, 1);
}

class Looker {
public:
    // clock_ binds to the hub's clock, which needs hub_ set first; hub_ is declared before clock_,
    // so it is.
    Looker(HubRef hub, HandLooksSetup setup) : hub_(std::move(hub)), clock_(hub_->clock), setup_(std::move(setup)) {}

    // Returns only when next_picture gives none, that is once the hub stops.
    void run() {
        while (auto picture = next_picture()) look(std::move(*picture));
    }

private:
    // Waits for a picture this thread may look at and takes it; none once the hub stops.
    // A picture left in the slot is weighed again when a newer one comes, when its
    // verdict's instant comes, and at least every wait slice.
    std::optional<Taken> next_picture() {
        return hub_->frame.with_unique([&](std::unique_lock<std::mutex>& lock, std::optional<Frame>& slot) {
            while (!hub_->stopping()) {
                const Instant now = clock_.now();
                Instant wake = now + wait_slice;
                if (slot && slot->seq != memory_.last_seq) {
                    // Options are read under the frame lock for each new picture, and the gate is
                    // published even when the picture is left in the slot.
                    const Verdict verdict = weigh(hub_->options.get(), loaded_.has_value(), memory_, hub_->start_time, now);
                    memory_.gate_since = verdict.gate_since;
                    hub_->gate.set(verdict.gate);
                    if (verdict.take) {
                        // Recording the seq on taking means a taken picture is never weighed
                        // again, even if look then drops it.
                        memory_.last_seq = slot->seq;
                        return std::optional<Taken>(Taken{slot->pixels, slot->width, slot->height, slot->time});
                    }
                    // A verdict with no `until` waits only for a new picture or the slice.
                    wake = std::min(wake, verdict.until.value_or(wake));
                }
                hub_->frame_ready.wait_until(lock, wake);
            }
            return std::optional<Taken>();
        });
    }

    void look(Taken picture) {
        const HubOptions options = hub_->options.get();
        // The use is decided again from fresh options and the current time, so it can differ from
        // what weigh saw.
        const Use use = use_of(options.sensing, hub_->now_ms(), memory_);
        // Leaving face-gated sensing forgets the gate start, so returning to it starts a fresh
        // closed period.
        if (options.sensing != face_gated) memory_.gate_since.reset();
        if (use == Use::release) {
            // weigh takes a standby picture only while a tracker is loaded, so this release
            // happens once per standby.
            loaded_.reset();
            hub_->state.set(nullptr);
        }
        if (use == Use::release || use == Use::drop) return;
        hands::Tracker* tracker = tracker_for(options);
        if (tracker == nullptr) return;

        const Instant began = clock_.now();
        auto result = setup_.step(*tracker, picture.pixels ? hands::geom::Picture(*picture.pixels) : hands::geom::Picture(),
                                  picture.width, picture.height);
        // The pixels are released right after the step, before the event is sent.
        picture.pixels.reset();
        const Duration step = clock_.now() - began;
        // A failed step sends nothing and leaves not_before and the gate start as they were.
        if (!result) {
            platform::log::warn(target, "hands: a look failed: {}", result.error());
            return;
        }
        send(std::move(result->hands), picture, step, options, use);
        // Paced after send, so a hand just found counts as recent and no probe delay applies.
        const Pace next = pace(options, hub_->slow_device, step, memory_, hub_->start_time, clock_.now());
        memory_.not_before = next.not_before;
        memory_.gate_since = next.gate_since;
    }

    // The tracker for the options' mode, loaded when there is none; none after a failed load.
    hands::Tracker* tracker_for(const HubOptions& options) {
        // A change of mode drops the loaded tracker so one for the new mode is loaded.
        if (loaded_ && loaded_->mode != options.mode) loaded_.reset();
        // On a failed load, weigh then holds pictures in that mode until retry_at allows another
        // load.
        if (!loaded_ && !load(options.mode)) return nullptr;
        hands::Tracker& tracker = loaded_->tracker;
        // These are set on every look, so changes to max_hands and the device flag apply without a
        // reload.
        tracker.max_hands = std::clamp<std::uint64_t>(options.max_hands, 1, 2);
        tracker.palm_every = tracker.models.lite || hub_->slow_device ? 4 : 1;
        return &tracker;
    }

    // Loads a tracker for `mode`; false after a failure, which is logged and published.
    bool load(const std::string& mode) {
        hub_->state.set({{"status", "loading"}, {"delegate", "cpu"}});
        auto tracker = load_tracker(setup_, mode);
        if (!tracker) {
            const std::string text = "the hand models could not be loaded: " + tracker.error();
            platform::log::warn(target, "hands: {}; again in {} s", text, retry_after.count());
            hub_->state.set({{"status", "error"}, {"detail", text}});
            // The failure is kept with its mode and instant; only that mode is held back, so
            // switching mode can load at once.
            memory_.failed = LookMemory::Failure{mode, clock_.now()};
            return false;
        }
        hub_->state.set(on_state(tracker->models));
        loaded_.emplace(Loaded{std::move(*tracker), mode});
        memory_.failed.reset();
        return true;
    }

    // Counts the look and sends its event.
    void send(std::vector<hands::Hand> hands, const Taken& picture, Duration step, const HubOptions& options, Use use) {
        hub_->hand_runs.fetch_add(1);
        hub_->hand_us.store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(step).count()));
        if (!hands.empty()) {
            if (use == Use::probe) {
                platform::log::info(target, "hands: a hand found with the face gate closed; following it at full rate");
            }
            // This time keeps the face gate fully open (3) for recent_hand_ms.
            memory_.last_hand_ms = hub_->now_ms();
        }
        // Event times strictly increase even when picture times repeat or go back.
        memory_.last_time_ms = look_time_ms(hub_->start_time, picture.time, memory_.last_time_ms);
        hub_->callback(Event{Event::Hands{
            .hands = std::move(hands),
            .time_ms = memory_.last_time_ms,
            .step_ms = ms_of(step),
            .aspect = static_cast<double>(picture.width) / static_cast<double>(picture.height),
            .gated = options.sensing == face_gated,
        }});
    }

    struct Loaded {
        hands::Tracker tracker;
        std::string mode;  // the options' mode it was loaded for
    };

    HubRef hub_;
    platform::time::Clock& clock_;
    HandLooksSetup setup_;
    std::optional<Loaded> loaded_;
    LookMemory memory_;
};

}  // namespace

Verdict weigh(const HubOptions& options, bool loaded, const LookMemory& memory, Instant start, Instant now) {
    // Standby reports gate 4 and takes a picture only while a tracker is loaded, so that look can
    // release it; retries and pacing do not apply.
    if (options.sensing == standby) return {.gate = 4, .gate_since = memory.gate_since, .take = loaded};
    Verdict verdict;
    const std::uint64_t now_ms = whole_ms(start, now);
    if (options.sensing == face_gated) {
        // The first face-gated verdict starts the gate at now; later ones keep the stored start.
        verdict.gate_since = memory.gate_since.value_or(now_ms);
        verdict.gate = face_gate(now_ms, memory.last_hand_ms, verdict.gate_since);
    }
    if (verdict.gate == 1) {
        // Example: gate_since 1000 ms gives until = start + 4000 ms, the instant face_gate turns
        // to 2.
        verdict.until = start + std::chrono::milliseconds(*verdict.gate_since + first_probe_ms);
    } else if (auto retry = retry_at(memory.failed, options.mode, now)) {
        verdict.until = retry;
    } else if (memory.not_before && now < *memory.not_before) {
        verdict.until = memory.not_before;
    } else {
        verdict.take = true;
    }
    return verdict;
}

Use use_of(std::uint8_t sensing, std::uint64_t now_ms, const LookMemory& memory) {
    if (sensing == standby) return Use::release;
    if (sensing != face_gated) return Use::look;
    // A full gate (3) looks and a probing gate (2) probes; a closed gate drops the picture.
    switch (face_gate(now_ms, memory.last_hand_ms, memory.gate_since)) {
        case 3: return Use::look;
        case 2: return Use::probe;
        default: return Use::drop;
    }
}

std::optional<Instant> retry_at(const std::optional<LookMemory::Failure>& failed, std::string_view mode, Instant now) {
    // Only a failure in the same mode less than retry_after ago holds. Example: failed at t, now
    // t+10 s gives t+30 s, and from t+30 s on it gives none.
    if (!failed || failed->mode != mode || now - failed->at >= retry_after) return std::nullopt;
    return failed->at + retry_after;
}

Pace pace(const HubOptions& options, bool slow_device, Duration step, const LookMemory& memory, Instant start,
          Instant now) {
    const std::uint64_t now_ms = whole_ms(start, now);
    const double step_ms = ms_of(step);
    double delay_ms = 0;
    std::optional<std::uint64_t> gate_since;
    // Only face-gated sensing gets a probe delay and keeps a gate start; otherwise gate_since
    // comes back empty and look stores that.
    if (options.sensing == face_gated) {
        delay_ms = probe_delay_ms(step_ms, now_ms, memory.last_hand_ms, memory.gate_since);
        gate_since = memory.gate_since.value_or(now_ms);
    }
    const double rest = rest_after(options.mode, slow_device, step_ms / 1000, delay_ms / 1000);
    // not_before counts from the end of the look, rounded to the clock's Duration.
    return {.not_before = now + std::chrono::round<Duration>(std::chrono::duration<double>(rest)), .gate_since = gate_since};
}

PairChoice pair_choice(std::string_view forced, std::string_view mode) {
    // An override of lite or full is used as is and never timed; otherwise low picks lite, and any
    // other mode starts with the full pair and times it.
    if (forced == "lite" || forced == "full") return {.lite = forced == "lite", .timed = false};
    return {.lite = mode == "low", .timed = mode != "low"};
}

bool lite_instead(double median_ms) { return median_ms > lite_above_ms; }

double look_time_ms(Instant start, Instant picture_time, double last_time_ms) {
    const double time_ms = ms_of(picture_time - start);
    // Example: last 100.0 ms and a picture at 99.5 ms give 100.001 ms.
    return time_ms > last_time_ms ? time_ms : last_time_ms + 0.001;
}

std::uint8_t face_gate(std::uint64_t now_ms, std::optional<std::uint64_t> last_hand_ms,
                       std::optional<std::uint64_t> gate_since) {
    // Any hand in the last 2000 ms gives 3. Otherwise a gate started 3000 ms or more ago gives 2.
    // Anything else, including no gate start, gives 1.
    if (last_hand_ms && since(now_ms, *last_hand_ms) < recent_hand_ms) return 3;
    if (gate_since && since(now_ms, *gate_since) >= first_probe_ms) return 2;
    return 1;
}

double probe_delay_ms(double step_ms, std::uint64_t now_ms, std::optional<std::uint64_t> last_hand_ms,
                      std::optional<std::uint64_t> gate_since) {
    // Only a probing gate (2) delays, and face_gate gives 2 only with gate_since set, so the
    // dereference below holds.
    if (face_gate(now_ms, last_hand_ms, gate_since) != 2) return 0;
    const std::uint64_t reference = std::max(last_hand_ms.value_or(0), *gate_since);
    // Example: a 50 ms step gives max(150, 125) = 150 ms. After 30 s with nothing since the later
    // of the last hand and the gate start, the floor rises to 250 ms.
    const double least = since(now_ms, reference) >= slow_probe_ms ? 250.0 : 125.0;
    return std::max(3 * step_ms, least);
}

double rest_after(std::string_view mode, bool slow_device, double step_s, double delay_s) {
    // The rest caps the look rate at `rate`, keeps the step to `duty` of each cycle and honors the
    // probe delay. Example: high mode on a fast device with a 0.02 s step gives max(0.0333,
    // 0.0222, 0) − 0.02 = 0.0133 s.
    const double rate = mode == "low" ? (slow_device ? 10 : 15) : (slow_device ? 15 : 30);
    const double duty = mode == "high" ? 0.9 : mode == "low" ? 0.35 : 0.6;
    return std::max(std::max({1 / rate, step_s / duty, delay_s}) - step_s, 0.0);
}

// Blocks the calling thread until the hub stops.
void hand_looks(HubRef hub, HandLooksSetup setup) { Looker(std::move(hub), std::move(setup)).run(); }

void hand_looks(HubRef hub) { hand_looks(std::move(hub), HandLooksSetup{}); }

}  // namespace kv_player::camera
