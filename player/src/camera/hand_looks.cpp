#include "kv_player/camera/hand_looks.h"

#include <platform/log.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kv_player::camera {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view target = "kv_player::camera";
constexpr std::uint64_t recent_hand_ms = 2000;  // a hand seen this recently is followed
constexpr std::uint64_t first_probe_ms = 3000;  // the closed face gate waits this long
constexpr std::uint64_t slow_probe_ms = 30000;  // without a hand this long, probes slow down
constexpr auto wait_slice = 50ms;               // a left picture is weighed again at least this often

enum Sensing : std::uint8_t { plain = 0, face_gated = 1, standby = 2 };

std::uint64_t since(std::uint64_t now_ms, std::uint64_t then_ms) { return now_ms > then_ms ? now_ms - then_ms : 0; }

bool recent(std::uint64_t now_ms, std::optional<std::uint64_t> last_hand_ms) {
    return last_hand_ms && since(now_ms, *last_hand_ms) < recent_hand_ms;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return to <= from ? 0.0 : std::chrono::duration<double, std::milli>(to - from).count();
}

// Which pair KV_HANDS_MODEL forces, if it names one exactly.
std::optional<bool> forced_lite() {
    const char* choice = std::getenv("KV_HANDS_MODEL");
    if (choice == nullptr) return std::nullopt;
    if (std::string_view(choice) == "lite") return true;
    if (std::string_view(choice) == "full") return false;
    return std::nullopt;
}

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
    Clock::time_point time;
};

class Looker {
public:
    Looker(HubRef hub, HandLooksSetup setup) : hub_(std::move(hub)), setup_(std::move(setup)) {}

    void run() {
        while (auto picture = next_picture()) look(std::move(*picture));
    }

private:
    // Steps 1 and 2 of a turn: waits for a picture this thread may look at and takes
    // it; none once the hub stops.
    std::optional<Taken> next_picture() {
        return hub_->frame.with_unique([&](std::unique_lock<std::mutex>& lock, std::optional<Frame>& slot) {
            std::optional<Taken> taken;
            while (!hub_->stopping()) {
                auto wait = std::chrono::duration_cast<Clock::duration>(wait_slice);
                if (slot && slot->seq != last_seq_) {
                    if (may_take()) {
                        last_seq_ = slot->seq;
                        taken = Taken{slot->pixels, slot->width, slot->height, slot->time};
                        break;
                    }
                    // A pacing rest that ends sooner than the slice: weigh the picture again then.
                    const auto rest = not_before_ ? *not_before_ - Clock::now() : Clock::duration::zero();
                    if (rest > Clock::duration::zero()) wait = std::min(wait, rest);
                }
                hub_->frame_ready.wait_for(lock, wait);
            }
            return taken;
        });
    }

    // Step 2, under the frame lock: whether the new picture in the slot is taken.
    bool may_take() {
        const HubOptions options = hub_->options.get();
        if (options.sensing == standby) {
            hub_->gate.set(4);
            return loaded_.has_value();
        }
        const std::uint64_t now_ms = hub_->now_ms();
        std::uint8_t gate = 0;
        if (options.sensing == face_gated) {
            gate = face_gate(now_ms, last_hand_ms_, gate_since_);
            gate_since_ = gate_since_.value_or(now_ms);
        } else {
            gate_since_.reset();
        }
        hub_->gate.set(gate);
        if (gate == 1) return false;
        if (failed_ && failed_->mode == options.mode && Clock::now() - failed_->at < setup_.retry_after) return false;
        return !(not_before_ && Clock::now() < *not_before_);
    }

    // Steps 3 to 12 on a taken picture.
    void look(Taken picture) {
        const HubOptions options = hub_->options.get();
        if (options.sensing == standby) {
            loaded_.reset();
            hub_->state.set(nullptr);
            return;
        }
        bool probe = false;
        if (options.sensing == face_gated) {
            const std::uint64_t now_ms = hub_->now_ms();
            if (!recent(now_ms, last_hand_ms_)) {
                if (!gate_since_ || since(now_ms, *gate_since_) < first_probe_ms) return;
                probe = true;
            }
        } else {
            gate_since_.reset();
        }

        if (loaded_ && loaded_->mode != options.mode) loaded_.reset();
        if (!loaded_ && !load(options.mode)) return;

        hands::Tracker& tracker = loaded_->tracker;
        tracker.max_hands = std::clamp<std::uint64_t>(options.max_hands, 1, 2);
        tracker.palm_every = tracker.models.lite || hub_->slow_device ? 4 : 1;

        const auto t0 = Clock::now();
        const auto pixels = picture.pixels ? hands::geom::Picture(*picture.pixels) : hands::geom::Picture();
        auto result = tracker.frame(pixels, picture.width, picture.height);
        picture.pixels.reset();
        const auto step = Clock::now() - t0;
        if (!result) {
            platform::log::warn(target, "hands: a look failed: {}", result.error());
            return;
        }

        hub_->hand_runs.fetch_add(1);
        hub_->hand_us.store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(step).count()));
        if (!result->hands.empty()) {
            if (probe) {
                platform::log::info(target, "hands: a hand found with the face gate closed; following it at full rate");
            }
            last_hand_ms_ = hub_->now_ms();
        }
        double time_ms = ms_between(hub_->start_time, picture.time);
        if (time_ms <= last_time_ms_) time_ms = last_time_ms_ + 0.001;
        last_time_ms_ = time_ms;
        const double step_ms = std::chrono::duration<double, std::milli>(step).count();
        hub_->callback(Event{Event::Hands{
            .hands = std::move(result->hands),
            .time_ms = time_ms,
            .step_ms = step_ms,
            .aspect = static_cast<double>(picture.width) / static_cast<double>(picture.height),
            .gated = options.sensing == face_gated,
        }});

        double delay_ms = 0;
        if (options.sensing == face_gated) {
            const std::uint64_t now_ms = hub_->now_ms();
            delay_ms = probe_delay_ms(step_ms, now_ms, last_hand_ms_, gate_since_);
            gate_since_ = gate_since_.value_or(now_ms);
        }
        const double rest = rest_after(options.mode, hub_->slow_device, step_ms / 1000, delay_ms / 1000);
        not_before_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(rest));
    }

    // Step 7: loads the pair the environment or the mode asks for; false after a
    // failure, which is logged and published.
    bool load(const std::string& mode) {
        hub_->state.set({{"status", "loading"}, {"delegate", "cpu"}});
        auto tracker = load_tracker(mode);
        if (!tracker) {
            const std::string text = "hand model: " + tracker.error();
            platform::log::warn(target, "hands: {}; again in {} s", text,
                                std::chrono::duration_cast<std::chrono::seconds>(setup_.retry_after).count());
            hub_->state.set({{"status", "error"}, {"detail", text}});
            failed_ = Failure{mode, Clock::now()};
            return false;
        }
        hub_->state.set(on_state(tracker->models));
        loaded_.emplace(Loaded{std::move(*tracker), mode});
        failed_.reset();
        return true;
    }

    std::expected<hands::Tracker, std::string> load_tracker(const std::string& mode) {
        const std::optional<bool> forced = forced_lite();
        const bool lite = forced.value_or(mode == "low");
        auto models = setup_.load(lite);
        if (!models) return std::unexpected(std::move(models.error()));
        hands::Tracker tracker(std::move(*models), 1, 1);
        if (lite || forced) return tracker;

        const auto median = tracker.time_landmarks(3);
        if (!median) return std::unexpected(median.error());
        if (*median <= setup_.lite_above_ms) return tracker;
        platform::log::info(target, "hands: the full landmark model takes {:.0f} ms here; running the lite pair", *median);
        auto lite_models = setup_.load(true);
        if (!lite_models) return std::unexpected(std::move(lite_models.error()));
        return hands::Tracker(std::move(*lite_models), 1, 1);
    }

    struct Loaded {
        hands::Tracker tracker;
        std::string mode;
    };
    struct Failure {
        std::string mode;
        Clock::time_point at;
    };

    HubRef hub_;
    HandLooksSetup setup_;
    std::optional<Loaded> loaded_;
    std::optional<Failure> failed_;
    std::optional<Clock::time_point> not_before_;
    std::uint64_t last_seq_ = 0;
    double last_time_ms_ = 0;
    std::optional<std::uint64_t> last_hand_ms_;
    std::optional<std::uint64_t> gate_since_;
};

}  // namespace

std::uint8_t face_gate(std::uint64_t now_ms, std::optional<std::uint64_t> last_hand_ms,
                       std::optional<std::uint64_t> gate_since) {
    if (recent(now_ms, last_hand_ms)) return 3;
    if (gate_since && since(now_ms, *gate_since) >= first_probe_ms) return 2;
    return 1;
}

double probe_delay_ms(double step_ms, std::uint64_t now_ms, std::optional<std::uint64_t> last_hand_ms,
                      std::optional<std::uint64_t> gate_since) {
    if (face_gate(now_ms, last_hand_ms, gate_since) != 2) return 0;
    const std::uint64_t reference = std::max(last_hand_ms.value_or(0), *gate_since);
    const double least = since(now_ms, reference) >= slow_probe_ms ? 250.0 : 125.0;
    return std::max(3 * step_ms, least);
}

double rest_after(std::string_view mode, bool slow_device, double step_s, double delay_s) {
    const double rate = mode == "low" ? (slow_device ? 10 : 15) : (slow_device ? 15 : 30);
    const double duty = mode == "high" ? 0.9 : mode == "low" ? 0.35 : 0.6;
    return std::max(std::max({1 / rate, step_s / duty, delay_s}) - step_s, 0.0);
}

void hand_looks(HubRef hub, HandLooksSetup setup) { Looker(std::move(hub), std::move(setup)).run(); }

void hand_looks(HubRef hub) { hand_looks(std::move(hub), HandLooksSetup{}); }

}  // namespace kv_player::camera
