/*
 * Turns each frame's hands into at most one switcher action, one tap action and one pointer move.
 * push measures the hands first and runs the switcher state machine. While the switcher is not
 * idle, push clears all pointing and tap state and returns early. Otherwise it updates the
 * pointing pose with its hold, gap and loss timers, feeds the tap detector, and moves the pointer
 * relative to an anchor through two One Euro filters. reset returns everything to its start
 * values.
 */
#include "gesture/engine.h"

#include <algorithm>
#include <cmath>

namespace varnello::gesture {

namespace {

// Used by smoothing to turn a cut-off in Hz into the time constant 1/(2π·cutoff).
constexpr double two_pi = 6.283185307179586;

// Switcher timing (ms) and the sideways distance of one step, in palms at the opening.
constexpr double open_hold = 450;
// A hand that is missing this long cancels an open switcher, and a fist held for fist_pick picks.
// Either one starts a cooldown before the switcher may open again.
constexpr double lost_cancel = 600;
constexpr double fist_pick = 150;
constexpr double cooldown = 800;
constexpr double step_interval = 150;
constexpr double step_palms = -0.7;  // the picture is not mirrored: moving to smaller x steps forward
constexpr double step_threshold = 1.25;

// Pointing poses.
constexpr double entry_thumb_gap = 0.5;
// This is hysteresis: entering pointing needs a thumb-to-index gap above 0.5 palms, and staying
// needs only 0.33.
constexpr double stay_thumb_gap = 0.33;

// Pointer mapping: palms of hand movement across the display width, and how fast the
// anchor's palm size follows the hand.
constexpr double palms_per_width = 3;
// On each frame the anchor's palm size moves 10% of the way toward the current palm.
constexpr double size_smoothing = 0.1;

// Gives the filter weight alpha = 1 / (1 + tau/dt). For example, cutoff 1 Hz and dt 0.033 s give
// tau ≈ 0.159 and alpha ≈ 0.17.
double smoothing(double cutoff, double dt) { return 1.0 / (1.0 + (1.0 / (two_pi * cutoff)) / dt); }

}  // namespace

double OneEuro::apply(double v, double t) {
    // After clear, the first sample is passed through as it is, and the derivative restarts at
    // zero.
    if (!prev) {
        prev = v;
        dx = 0;
        t_prev = t;
        return v;
    }
    // dt is in seconds and floored at 1 ms, so a repeated or backward time never divides by zero.
    const double dt = std::max((t - t_prev) / 1000.0, 0.001);
    t_prev = t;
    dx = dx + smoothing(d_cutoff, dt) * ((v - *prev) / dt - dx);
    // The cut-off rises with speed: fast motion is followed with less lag, and slow motion is
    // smoothed more.
    const double cutoff = min_cutoff + beta * std::abs(dx);
    const double out = *prev + smoothing(cutoff, dt) * (v - *prev);
    prev = out;
    return out;
}

// shapes_ holds only the hands that geometry accepts. s0 is the first of them, and all of them go
// to the tap detector.
Actions Engine::push(std::span<const Hand> hands, bool slideshow, double aspect, double now, Point pointer) {
    shapes_.clear();
    for (const Hand& hand : hands) {
        if (auto shape = geometry(hand, aspect)) shapes_.push_back(*shape);
    }
    const Shape* s0 = shapes_.empty() ? nullptr : &shapes_.front();
    Actions actions;

    // During a slideshow an idle switcher is not run, so it cannot open. A switcher that is
    // already open keeps running.
    if (!(slideshow && std::holds_alternative<Idle>(switcher))) {
        if (auto action = update_switcher(s0, now)) actions.push_back(*action);
        // While the switcher is open or closing, pointing, the anchor and all touches are dropped,
        // so pointing afterwards starts from scratch.
        if (!std::holds_alternative<Idle>(switcher)) {
            mode = HandMode::Switching;
            pose_since.reset();
            gap_since.reset();
            lost_since.reset();
            pointing = false;
            anchor.reset();
            taps.hands.clear();
            return actions;
        }
    }

    update_pointing(s0, slideshow, now);

    if (pointing && slideshow) {
        // No tap counts while pointing during a slideshow. A touch the detector saw before
        // would otherwise stay in it, uncalled, and hold the pointer for the whole spell.
        taps.hands.clear();
    } else if (auto finger = taps.push(shapes_, now)) {
        // An index tap gives Next in a slideshow and Click otherwise. A middle tap gives Prev or
        // RightClick.
        if (*finger == Finger::Index) {
            actions.push_back(slideshow ? Action{Next{}} : Action{Click{}});
        } else {
            actions.push_back(slideshow ? Action{Prev{}} : Action{RightClick{}});
        }
    }

    if (pointing) {
        mode = HandMode::Pointing;
        const bool touching =
            std::any_of(taps.hands.begin(), taps.hands.end(), [](const TapState& t) { return t.finger.has_value(); });
        // The pointer holds still while any hand position has a touch in progress.
        if (s0 && !touching) actions.push_back(move_pointer(*s0, now, pointer));
    } else {
        mode = s0 ? HandMode::Hand : HandMode::NoHand;
        // Leaving pointing drops the anchor and the filters, so the next spell anchors at the
        // pointer's position at that time.
        anchor.reset();
        filter_x.clear();
        filter_y.clear();
    }
    return actions;
}

std::optional<Action> Engine::update_switcher(const Shape* s0, double now) {
    if (auto* idle = std::get_if<Idle>(&switcher)) {
        // A frame without an open hand, or any frame in the cooldown, restarts the open_hold
        // timer.
        if (idle->cooldown_until > now || !s0 || !s0->open) {
            idle->open_since.reset();
            return std::nullopt;
        }
        const double open_since = idle->open_since.value_or(now);
        idle->open_since = open_since;
        if (now - open_since < open_hold) return std::nullopt;
        switcher = Open{};
        switch_x0 = s0->center.x;
        switch_palm0 = s0->palm;
        last_step = now;
        steps = 0;
        // The filter is seeded with the opening x, so the first filtered sample blends from there
        // instead of passing unfiltered.
        filter_switch.prev = s0->center.x;
        filter_switch.dx = 0;
        filter_switch.t_prev = now;
        return SwitchOpen{};
    }

    if (!s0) {
        // lost_since lives in whichever state is current. A Closing state keeps its fist_since
        // while the hand is gone.
        auto& lost = std::holds_alternative<Open>(switcher) ? std::get<Open>(switcher).lost_since
                                                            : std::get<Closing>(switcher).lost_since;
        lost = lost.value_or(now);
        if (now - *lost < lost_cancel) return std::nullopt;
        switcher = Idle{std::nullopt, now + cooldown};
        return SwitchCancel{};
    }

    if (s0->fist) {
        const auto* closing = std::get_if<Closing>(&switcher);
        // The first fist frame enters Closing with fist_since = now. A Closing state set here also
        // clears the lost timer.
        const double fist_since = closing ? closing->fist_since : now;
        if (now - fist_since >= fist_pick) {
            switcher = Idle{std::nullopt, now + cooldown};
            return SwitchPick{};
        }
        switcher = Closing{fist_since, std::nullopt};
        return std::nullopt;
    }

    const double x = filter_switch.apply(s0->center.x, now);
    // A hand that is not a fist returns the switcher to Open, which drops any fist timer and lost
    // timer.
    switcher = Open{};
    if (now - last_step < step_interval) return std::nullopt;
    // u is the hand's sideways offset since opening, in step widths, minus the steps already
    // taken. A step is therefore counted against the opening position and not the last one.
    const double u = (x - switch_x0) / switch_palm0 / step_palms - steps;
    // At most one step per frame, and at least step_interval apart.
    const std::int32_t n = u >= step_threshold ? 1 : u <= -step_threshold ? -1 : 0;
    if (n == 0) return std::nullopt;
    steps += n;
    last_step = now;
    return SwitchStep{n};
}

void Engine::update_pointing(const Shape* s0, bool slideshow, double now) {
    if (pointing) {
        // The stay pose is looser than the entry pose: only the middle finger must be curled. When
        // the pose is lost, pointing ends after lose_with_hand ms if a hand is visible, or
        // lose_without_hand ms if none is.
        const bool stay = s0 && s0->index_out && s0->middle_curled && s0->thumb_index > stay_thumb_gap;
        if (stay) {
            lost_since.reset();
            gap_since.reset();
            pose_since = pose_since.value_or(now);
            return;
        }
        pose_since.reset();
        lost_since = lost_since.value_or(now);
        const double patience = s0 ? lose_with_hand : lose_without_hand;
        if (now - *lost_since >= patience) {
            pointing = false;
            lost_since.reset();
        }
        return;
    }

    // Entry needs the rest curled and a thumb gap above 0.5. In a slideshow the thumb must also be
    // tucked.
    const bool entry = s0 && s0->index_out && s0->rest_curled && s0->thumb_index > entry_thumb_gap &&
                       (!slideshow || s0->thumb_tucked);
    if (entry) {
        lost_since.reset();
        gap_since.reset();
        pose_since = pose_since.value_or(now);
        if (now - *pose_since >= point_hold) pointing = true;
        return;
    }
    gap_since = gap_since.value_or(now);
    // pose_since survives breaks shorter than gap_tolerance. With a break starting at 200, the
    // pose start is kept at 340 and dropped at 350.
    if (now - *gap_since >= gap_tolerance) pose_since.reset();
}

MoveTo Engine::move_pointer(const Shape& s0, double now, Point pointer) {
    const auto [cx, cy] = s0.center;
    // The first pointing frame ties the current hand centre to the current pointer, so later moves
    // are relative.
    if (!anchor) anchor = Anchor{cx, cy, pointer.x, pointer.y, s0.palm};
    Anchor& a = *anchor;
    a.size = a.size + size_smoothing * (s0.palm - a.size);
    // Moving the hand by range covers the display width. The floor avoids dividing by zero.
    const double range = std::max(palms_per_width * a.size, 0.001);
    // Dividing by the display aspect makes the same hand distance move the pointer the same screen
    // distance across and down.
    const double range_y = range / screen_aspect;

    // The pointer's x moves opposite to the hand's picture x.
    double x = a.cursor_x - (cx - a.hand_x) / range;
    double y = a.cursor_y + (cy - a.hand_y) / range_y;
    // At an edge the anchor follows the hand, so that moving back leaves the edge at once.
    if (x < 0) {
        // Example: x = -0.1 shifts hand_x by 0.1·range, so the same hand position now maps exactly
        // to 0.
        a.hand_x = a.hand_x - range * x;
        x = 0;
    } else if (x > 1) {
        a.hand_x = a.hand_x - range * (x - 1);
        x = 1;
    }
    if (y < 0) {
        a.hand_y = a.hand_y + range_y * y;
        y = 0;
    } else if (y > 1) {
        a.hand_y = a.hand_y + range_y * (y - 1);
        y = 1;
    }
    // Both coordinates are filtered, and the clamp keeps the result within [0, 1].
    return MoveTo{std::clamp(filter_x.apply(x, now), 0.0, 1.0), std::clamp(filter_y.apply(y, now), 0.0, 1.0)};
}

std::optional<Action> Engine::reset() {
    const bool was_open = !std::holds_alternative<Idle>(switcher);
    // screen_aspect is written by the owner, so it is kept across the reset.
    const double aspect = screen_aspect;
    *this = Engine{};
    screen_aspect = aspect;
    // The caller performs this action to close a switcher that was open.
    if (was_open) return SwitchCancel{};
    return std::nullopt;
}

}  // namespace varnello::gesture
