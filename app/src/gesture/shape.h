// One hand's shape (distances and yes/no features from its 21 landmarks) and the
// detector of short thumb taps against the index or middle fingertip. Pure values:
// the caller passes the picture aspect and the frame time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace varnello::gesture {

// 21 landmarks in the hand-landmark model's order, x y z after each other: 0 wrist;
// 1-4 thumb; 5-8 index; 9-12 middle; 13-16 ring; 17-20 little finger (each knuckle,
// first joint, second joint, tip). x and y are fractions of the picture's width and
// height, z a depth in picture widths.
struct Hand {
    static constexpr std::size_t points = 21;

    std::array<float, points * 3> xyz{};

    float x(std::size_t i) const { return xyz[i * 3]; }
    float y(std::size_t i) const { return xyz[i * 3 + 1]; }
    float z(std::size_t i) const { return xyz[i * 3 + 2]; }
};

struct Point {
    double x = 0;
    double y = 0;

    bool operator==(const Point&) const = default;
};

// Distances are k-scaled in x and z (k: picture width / height) and, except `palm`,
// measured in palms (wrist to middle knuckle).
struct Shape {
    double thumb_index = 0;   // thumb tip to index tip
    double thumb_middle = 0;  // thumb tip to middle tip
    Point center;             // midpoint of wrist and middle knuckle, x k-scaled
    double palm = 0;          // wrist to middle knuckle: the hand's size
    bool index_out = false;
    bool index_folded = false;
    bool middle_folded = false;
    bool middle_curled = false;
    bool rest_curled = false;   // middle, ring and little finger curled
    bool thumb_tucked = false;  // thumb tip against the index or middle finger's base
    bool open = false;          // four fingers stretched, thumb spread
    bool fist = false;          // four fingers folded

    bool operator==(const Shape&) const = default;
};

// The shape of `hand` seen in a picture of aspect `k`; none when the hand is too small
// to measure (wrist and middle knuckle 0.0001 apart or closer, or not numbers) or its
// palm or centre is not a finite number.
std::optional<Shape> geometry(const Hand& hand, double k);

enum class Finger { Index, Middle };

// The touch state of one hand position.
struct TapState {
    double since = 0;              // frame time at which the current touch state began
    std::optional<Finger> finger;  // the finger touched, none when no touch
    bool fired = false;            // this touch has produced its tap

    bool operator==(const TapState&) const = default;
};

// A tap is a thumb touch held for `min_contact`; it fires once, and after any tap no
// other fires for `refractory`. Hand positions are matched by their index in the list
// of shapes.
struct FingerTaps {
    std::vector<TapState> hands;  // entry i: the i-th shape of the previous call
    double ready_at = 0;          // no tap fires before this frame time
    double min_contact = 70;
    double refractory = 600;

    // Takes the shapes of one frame, in the engine's hand order, and the frame time in
    // milliseconds; gives the finger of the tap that fired in this call.
    std::optional<Finger> push(std::span<const Shape> shapes, double now);
};

}  // namespace varnello::gesture
