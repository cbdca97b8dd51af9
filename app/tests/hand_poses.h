// Synthetic 21-point hands for tests: a few hand poses, placed, scaled and turned on the
// picture the way the hand tracker would report them.
#pragma once

#include "gesture/action.h"
#include "gesture/shape.h"

#include <ostream>

namespace varnello::test {

enum class FingerPose {
    Straight,  // stretched out
    Bent,      // tip nearer the wrist than the first joint, but not folded into the palm
    Curled,    // folded into the palm
};

enum class ThumbPose {
    Spread,    // out to the side, away from the other fingers
    Tucked,    // tip against the index finger's base
    OnIndex,   // tip `thumb_gap` palms from the index tip
    OnMiddle,  // tip `thumb_gap` palms from the middle tip
};

struct Pose {
    FingerPose index = FingerPose::Straight;
    FingerPose middle = FingerPose::Straight;
    FingerPose ring = FingerPose::Straight;
    FingerPose little = FingerPose::Straight;
    ThumbPose thumb = ThumbPose::Spread;
    double thumb_gap = 0.1;
};

namespace poses {
using enum FingerPose;
using enum ThumbPose;
inline constexpr Pose pointing{Straight, Curled, Curled, Curled, Spread};
inline constexpr Pose pointing_tucked{Straight, Curled, Curled, Curled, Tucked};
// Pointing with the middle finger only bent: the thumb can still tap.
inline constexpr Pose pointing_bent{Straight, Bent, Curled, Curled, Spread};
inline constexpr Pose pointing_tap_index{Straight, Bent, Curled, Curled, OnIndex};
inline constexpr Pose pointing_tap_middle{Straight, Bent, Curled, Curled, OnMiddle};
inline constexpr Pose open_hand{Straight, Straight, Straight, Straight, Spread};
inline constexpr Pose fist{Curled, Curled, Curled, Curled, Tucked};
inline constexpr Pose tap_index{Straight, Straight, Straight, Straight, OnIndex};
inline constexpr Pose tap_middle{Straight, Straight, Straight, Straight, OnMiddle};
inline constexpr Pose tap_index_middle_folded{Straight, Curled, Straight, Straight, OnIndex};
inline constexpr Pose tap_index_index_folded{Curled, Straight, Straight, Straight, OnIndex};
}  // namespace poses

// Where the hand lies on the picture.
struct Placement {
    double x = 0.5;  // midpoint of wrist and middle knuckle, fractions of the picture
    double y = 0.5;
    double palm = 0.2;    // wrist to middle knuckle, in picture heights
    double angle = 0;     // turn on the picture, radians, counter-clockwise as seen
    double aspect = 4.0 / 3.0;  // picture width / height
};

gesture::Hand make_hand(const Pose& pose, const Placement& place = {});

}  // namespace varnello::test

namespace varnello::gesture {
// Readable failure messages.
void PrintTo(const Action& action, std::ostream* out);
void PrintTo(const Actions& actions, std::ostream* out);
}  // namespace varnello::gesture
