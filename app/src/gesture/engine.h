// The gesture engine: turns the hands of one camera frame into at most three actions
// (a switcher action, a tap, a pointer move). It keeps its state between frames and
// knows time only through the frame times it is given.
#pragma once

#include "gesture/action.h"
#include "gesture/hand_mode.h"
#include "gesture/shape.h"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace varnello::gesture {

// One Euro low-pass filter for one value; times in milliseconds, cut-offs in Hz.
struct OneEuro {
    std::optional<double> prev;  // last output; none: the next sample passes unfiltered
    double dx = 0;               // smoothed rate of change, per second
    double t_prev = 0;
    double min_cutoff = 1.2;
    double beta = 0.02;
    double d_cutoff = 1.0;

    double apply(double v, double t);
    void clear() { prev.reset(); }
};

// The application switcher's state.
struct Open {
    std::optional<double> lost_since;  // the hand went out of view
    bool operator==(const Open&) const = default;
};
struct Closing {
    double fist_since = 0;
    std::optional<double> lost_since;
    bool operator==(const Closing&) const = default;
};
struct Idle {
    std::optional<double> open_since;  // the open hand began
    double cooldown_until = 0;         // the switcher may not open before this time
    bool operator==(const Idle&) const = default;
};
using Switcher = std::variant<Open, Closing, Idle>;

// Where the pointer was anchored to the hand.
struct Anchor {
    double hand_x = 0;  // hand centre at the anchor
    double hand_y = 0;
    double cursor_x = 0;  // pointer position at the anchor
    double cursor_y = 0;
    double size = 0;  // smoothed palm size
};

// Times are frame times in milliseconds; pointer positions fractions of the main
// display (0 at the left and top edge, 1 at the right and bottom edge).
class Engine {
public:
    // Takes the hands of one frame in the tracker's order, whether a slideshow plays,
    // the picture aspect (width / height), the frame time (increasing) and the pointer's
    // position; gives this frame's actions in the order switcher, tap, move, and
    // updates `mode`.
    Actions push(std::span<const Hand> hands, bool slideshow, double aspect, double now, Point pointer);

    // Back to the start values, `screen_aspect` kept; a `SwitchCancel` when the switcher
    // was open.
    std::optional<Action> reset();

    std::optional<double> pose_since;  // first frame of the current pointing pose
    std::optional<double> gap_since;   // first frame of the current interruption of the entry pose
    std::optional<double> lost_since;  // first frame since the pose was lost while pointing
    double point_hold = 400;
    double lose_with_hand = 500;
    double lose_without_hand = 2000;
    double gap_tolerance = 150;
    bool pointing = false;
    std::optional<Anchor> anchor;
    OneEuro filter_x;
    OneEuro filter_y;
    OneEuro filter_switch;  // hand centre x while the switcher is open
    Switcher switcher = Idle{};
    // Set when the switcher opens, read only while it is open.
    double switch_x0 = 0;     // hand centre x at the opening
    double switch_palm0 = 0;  // palm at the opening
    double last_step = 0;     // time of the last step, or of the opening
    std::int32_t steps = 0;   // sum of the steps since the opening
    FingerTaps taps;
    double screen_aspect = 16.0 / 9.0;  // main display width / height, written by the owner
    HandMode mode = HandMode::NoHand;   // what the last frame showed, read by the owner

private:
    // Returns the switcher's action of this frame, if any.
    std::optional<Action> update_switcher(const Shape* s0, double now);
    void update_pointing(const Shape* s0, bool slideshow, double now);
    MoveTo move_pointer(const Shape& s0, double now, Point pointer);

    std::vector<Shape> shapes_;  // this frame's shapes; kept to reuse its storage
};

}  // namespace varnello::gesture
