/*
 * Checks how hand landmarks become a Shape, how FingerTaps turns Shapes into taps, and how actions
 * print as text. gesture::geometry takes a Hand's flat landmark coordinates and an aspect ratio.
 * It returns no Shape when the hand is too small or not finite. Otherwise it returns finger flags,
 * the palm size and a centre whose x is scaled by the aspect. FingerTaps::push takes one Shape per
 * hand position for each frame, with a time in ms. It keeps a TapState per position in hands and
 * returns a finger only when a touch has lasted 70 ms and the shared ready_at pause has passed.
 */
#include "gesture/action.h"
#include "gesture/hand_mode.h"
#include "gesture/shape.h"
#include "hand_poses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace varnello;
using gesture::Finger;
using gesture::FingerTaps;
using gesture::Hand;
using gesture::Shape;

// Landmark i lives at xyz[3i], xyz[3i+1] and xyz[3i+2]. Tests place single joints this way and
// leave the rest as the Hand already had them.
void set(Hand& hand, std::size_t i, float x, float y, float z = 0) {
    hand.xyz[i * 3] = x;
    hand.xyz[i * 3 + 1] = y;
    hand.xyz[i * 3 + 2] = z;
}

// ---- Shape -------------------------------------------------------------------------

struct Features {
    // Collects the eight flags so that a whole pose compares in one EXPECT_EQ through the
    // defaulted ==.
    bool index_out, index_folded, middle_folded, middle_curled, rest_curled, thumb_tucked, open, fist;
    bool operator==(const Features&) const = default;
};

Features features(const Shape& s) {
    return {s.index_out,   s.index_folded, s.middle_folded, s.middle_curled,
            s.rest_curled, s.thumb_tucked, s.open,          s.fist};
}

// The same pose must give the same flags whether it lies at the default placement or is moved,
// resized, rotated and seen through another aspect ratio. The placement itself may change only
// palm and centre.
TEST(Shape, PosesShowTheirFeaturesWhereverTheHandLies) {
    struct Case {
        const char* name;
        test::Pose pose;
        Features expected;
    };
    using namespace test::poses;
    const std::vector<Case> cases{
        //                          out    ifold  mfold  mcurl  rest   tuck   open   fist
        {"pointing", pointing, {true, false, true, true, true, false, false, false}},
        {"pointing_tucked", pointing_tucked, {true, false, true, true, true, true, false, false}},
        {"pointing_bent", pointing_bent, {true, false, false, true, true, false, false, false}},
        {"open_hand", open_hand, {true, false, false, false, false, false, true, false}},
        {"fist", fist, {false, true, true, true, true, true, false, true}},
        {"tap_middle", tap_middle, {true, false, false, false, false, false, false, false}},
        {"middle_folded", tap_index_middle_folded, {true, false, true, true, false, true, false, false}},
        {"index_folded", tap_index_index_folded, {false, true, false, false, false, true, false, false}},
    };
    // The empty placement uses Placement's defaults. The other two vary position, palm size (0.08
    // to 0.35), rotation in both directions, and aspect.
    const std::vector<test::Placement> places{
        {},
        {.x = 0.2, .y = 0.8, .palm = 0.08, .angle = 0.6, .aspect = 16.0 / 9.0},
        {.x = 0.7, .y = 0.3, .palm = 0.35, .angle = -1.2, .aspect = 1.0},
    };
    for (const auto& place : places) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " at aspect " << place.aspect << ", angle " << place.angle);
            const auto shape = gesture::geometry(test::make_hand(c.pose, place), place.aspect);
            ASSERT_TRUE(shape);
            EXPECT_EQ(features(*shape), c.expected);
            EXPECT_NEAR(shape->palm, place.palm, 1e-6);
            // Only x is scaled. With x = 0.2 and aspect 16/9 the centre's x is about 0.356, while
            // y stays 0.8.
            EXPECT_NEAR(shape->center.x, place.aspect * place.x, 1e-6);
            EXPECT_NEAR(shape->center.y, place.y, 1e-6);
        }
    }
}

TEST(Shape, DistancesScaleXAndZByTheAspect) {
    // Wrist at (0.5, 0.5, 0); the middle knuckle 0.03 away along one axis. With k = 4/3
    // a difference in x or z counts as 0.04, one in y as 0.03.
    struct Case {
        float dx, dy, dz;
        double palm;
    };
    for (const auto& c : {Case{0.03F, 0, 0, 0.04}, Case{0, 0.03F, 0, 0.03}, Case{0, 0, 0.03F, 0.04}}) {
        Hand hand;
        set(hand, 0, 0.5F, 0.5F);
        set(hand, 9, 0.5F + c.dx, 0.5F + c.dy, c.dz);
        // Only the wrist (0) and middle knuckle (9) are placed. The palm is their distance, and
        // the centre is their midpoint, so these two points decide both.
        const auto shape = gesture::geometry(hand, 4.0 / 3.0);
        ASSERT_TRUE(shape);
        EXPECT_NEAR(shape->palm, c.palm, 1e-7);
        // The centre's sums are taken in 32-bit floats, then scaled.
        EXPECT_DOUBLE_EQ(shape->center.x, 4.0 / 3.0 * static_cast<double>(0.5F + (0.5F + c.dx)) * 0.5);
    }
}

// The palm must exceed a small minimum, which lies between 0.00009 and 0.00011 at k = 1. A NaN or
// infinite coordinate also gives no Shape, and so does a centre that overflows.
TEST(Shape, HandTooSmallOrNotAFiniteNumberHasNoShape) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    // The wrist at (x0, 0.5); the middle knuckle at (x9, y9).
    struct Case {
        float x0, x9, y9;
        double k;
        bool measured;
    };
    const std::vector<Case> cases{
        {0.5F, 0.5F, 0.5F, 1.0, false},
        {0.5F, 0.5F, 0.50009F, 1.0, false},
        {0.5F, 0.5F, 0.50011F, 1.0, true},
        {0.5F, 0.50009F, 0.5F, 1.0, false},
        {0.5F, 0.50009F, 0.5F, 4.0 / 3.0, true},  // x counts k times
        {0.5F, 0.5F, nan, 1.0, false},
        {nan, 0.5F, 0.7F, 1.0, false},
        {inf, 0.5F, 0.5F, 1.0, false},
        {0.5F, -inf, 0.5F, 1.0, false},
        {0.5F, 0.5F, inf, 1.0, false},
        // A finite palm whose centre overflows: the sum of the two x is infinite.
        {big, big * 0.75F, 0.5F, 1.0, false},
    };
    for (const auto& c : cases) {
        // The open hand supplies sensible finger joints, so only the palm measure decides whether
        // a Shape comes back.
        Hand hand = test::make_hand(test::poses::open_hand);
        set(hand, 0, c.x0, 0.5F);
        set(hand, 9, c.x9, c.y9);
        EXPECT_EQ(gesture::geometry(hand, c.k).has_value(), c.measured) << c.x0 << " " << c.x9 << " " << c.y9;
    }
}

// Equal distances count as index_out, but not as middle_curled. The tip must be strictly nearer
// the wrist than the first joint to count as curled.
TEST(Shape, EqualWristDistancesDecideIndexOutAndMiddleCurled) {
    // Exactly representable coordinates: the first joint and the tip lie the same
    // distance from the wrist, mirrored about the diagonal.
    Hand hand;
    set(hand, 0, 0.5F, 0.75F);
    set(hand, 9, 0.5F, 0.5F);         // palm 0.25
    set(hand, 5, 0.5F, 0.625F);       // index knuckle, 0.25 from the tip: more than 0.6 palms
    set(hand, 6, 0.625F, 0.5F);       // first joint (0.125, -0.25) from the wrist
    set(hand, 8, 0.75F, 0.625F);      // tip (0.25, -0.125) from the wrist
    set(hand, 10, 0.625F, 0.5F);      // middle first joint
    set(hand, 12, 0.75F, 0.625F);     // middle tip, equally far
    auto shape = gesture::geometry(hand, 1.0);
    ASSERT_TRUE(shape);
    EXPECT_TRUE(shape->index_out);
    EXPECT_FALSE(shape->middle_curled);

    set(hand, 8, 0.75F, 0.62890625F);   // tip a little nearer the wrist
    set(hand, 12, 0.75F, 0.62890625F);
    // Both tips moved 1/256 toward the wrist in y are now strictly nearer than their first joints,
    // so both flags flip.
    shape = gesture::geometry(hand, 1.0);
    ASSERT_TRUE(shape);
    EXPECT_FALSE(shape->index_out);
    EXPECT_TRUE(shape->middle_curled);
}

// The tip moves only in z, so its distance to the joint is exactly palms × 0.2: 0.108 or 0.112.
// The 0.55-palm limit of 0.11 falls between them.
TEST(Shape, ThumbTuckedAgainstAnyOfTheFourBaseJoints) {
    // The thumb tip in front of one joint of the open hand (nearer the camera), 0.54 or
    // 0.56 palms from it; every other joint is farther away.
    const test::Placement place{.palm = 0.2, .aspect = 1.0};
    const Hand open = test::make_hand(test::poses::open_hand, place);
    for (const std::size_t joint : {5U, 6U, 9U, 10U}) {
        for (const double palms : {0.54, 0.56}) {
            Hand hand = open;
            set(hand, 4, hand.x(joint), hand.y(joint), hand.z(joint) - static_cast<float>(palms * place.palm));
            const auto shape = gesture::geometry(hand, 1.0);
            ASSERT_TRUE(shape);
            EXPECT_EQ(shape->thumb_tucked, palms < 0.55) << "joint " << joint << " at " << palms;
        }
    }
}

// ---- FingerTaps --------------------------------------------------------------------

Shape touch(double thumb_index, double thumb_middle) {
    // Only palm and the two thumb values are set. All other fields, including the folded flags,
    // keep Shape's defaults.
    Shape s;
    s.palm = 0.2;
    s.thumb_index = thumb_index;
    s.thumb_middle = thumb_middle;
    return s;
}

// A value pair that starts no touch: both thumb values are 0.9.
const Shape none = touch(0.9, 0.9);
const Shape index_touch = touch(0.2, 0.8);
const Shape middle_touch = touch(0.8, 0.2);

// Frames 33 ms apart: 0, 33 and 66 are under 70 ms of touch, and 100 fires. ready_at becomes 100 +
// 600 = 700. A touch held on after that never fires again, so the state still shows the touch
// begun at 0.
TEST(FingerTaps, TouchFiresOnceAfter70MsThenPauses600Ms) {
    FingerTaps taps;
    const std::vector<Shape> frame{index_touch};
    EXPECT_EQ(taps.push(frame, 0), std::nullopt);
    EXPECT_EQ(taps.push(frame, 33), std::nullopt);
    EXPECT_EQ(taps.push(frame, 66), std::nullopt);
    EXPECT_EQ(taps.push(frame, 100), Finger::Index);
    EXPECT_EQ(taps.ready_at, 700);
    for (double t = 133; t < 1500; t += 33) ASSERT_EQ(taps.push(frame, t), std::nullopt) << t;
    EXPECT_EQ(taps.hands, (std::vector<gesture::TapState>{{0, Finger::Index, true}}));
}

TEST(FingerTaps, TouchStartsBelow033AndLastsUntil05) {
    // Each case: a sequence of (thumb_index, thumb_middle) frames 10 ms apart, and the
    // finger touched after the last.
    struct Case {
        const char* name;
        std::vector<Shape> frames;
        std::optional<Finger> finger;
    };
    const std::vector<Case> cases{
        {"0.4 starts nothing", {touch(0.4, 0.9)}, std::nullopt},
        {"0.4 keeps an index touch", {touch(0.2, 0.9), touch(0.4, 0.9), touch(0.49, 0.9)}, Finger::Index},
        {"0.5 ends an index touch", {touch(0.2, 0.9), touch(0.5, 0.9)}, std::nullopt},
        {"0.4 keeps a middle touch", {touch(0.9, 0.2), touch(0.9, 0.4)}, Finger::Middle},
        {"0.5 ends a middle touch", {touch(0.9, 0.2), touch(0.9, 0.5)}, std::nullopt},
        {"other ratio must exceed 0.33", {touch(0.2, 0.33)}, std::nullopt},
        {"other ratio must exceed 1.5 times", {touch(0.3, 0.44)}, std::nullopt},
        {"other ratio over 1.5 times", {touch(0.3, 0.46)}, Finger::Index},
        {"middle: other ratio must exceed 1.5 times", {touch(0.44, 0.3)}, std::nullopt},
        {"an index touch cannot go on as a middle one", {touch(0.2, 0.9), touch(0.9, 0.4)}, std::nullopt},
        {"near both tips is no touch", {touch(0.1, 0.1)}, std::nullopt},
    };
    for (const auto& c : cases) {
        FingerTaps taps;
        double t = 0;
        // Frames come at 10, 20, ..., so none of these sequences lasts 70 ms. The test reads the
        // touch state in hands, not a fired tap.
        for (const Shape& s : c.frames) taps.push(std::vector{s}, t += 10);
        ASSERT_EQ(taps.hands.size(), 1U);
        EXPECT_EQ(taps.hands[0].finger, c.finger) << c.name;
    }
}

// Either folded flag blocks the touch, whichever of the two fingers is folded.
TEST(FingerTaps, FoldedIndexOrMiddleNeverTouches) {
    for (const bool index_folded : {true, false}) {
        Shape s = index_touch;
        s.index_folded = index_folded;
        s.middle_folded = !index_folded;
        FingerTaps taps;
        for (double t = 0; t < 300; t += 20) ASSERT_EQ(taps.push(std::vector{s}, t), std::nullopt);
        // With no touch, the first TapState field follows the latest frame (280) instead of
        // holding a start time.
        EXPECT_EQ(taps.hands[0], (gesture::TapState{280, std::nullopt, false}));
    }
}

TEST(FingerTaps, HeldBackTouchFiresAtFirstAllowedCall) {
    // The first touch (0 to 100 ms) taps at 70 and sets ready_at to 670. A new touch
    // fires once it has lasted 70 ms and ready_at has come.
    struct Case {
        double retouch;
        double fires_at;
    };
    // Touching again at 400 reaches 70 ms at 470, but waits for ready_at 670. Touching again at
    // 650 reaches 70 ms only at 720, after ready_at.
    for (const auto& c : {Case{400, 670}, Case{650, 720}}) {
        FingerTaps taps;
        std::optional<double> fired;
        for (double t = 0; t <= 900; t += 10) {
            const Shape& s = t <= 100 || t >= c.retouch ? index_touch : none;
            // t > 70 skips the first touch's own tap, so only the second tap is recorded.
            if (taps.push(std::vector{s}, t) && t > 70) {
                ASSERT_FALSE(fired) << "second tap at " << t;
                fired = t;
            }
        }
        EXPECT_EQ(fired, c.fires_at) << "touch again at " << c.retouch;
    }
}

// The 600 ms pause is shared by all positions. The first fires at 100, and the second, touching
// just as long, must wait until ready_at 700.
TEST(FingerTaps, TwoHandsTouchingTogetherFireOneAfterTheOther) {
    FingerTaps taps;
    const std::vector<Shape> both{index_touch, middle_touch};
    std::vector<std::pair<double, Finger>> fired;
    for (double t = 0; t <= 800; t += 50) {
        if (auto finger = taps.push(both, t)) fired.emplace_back(t, *finger);
    }
    EXPECT_EQ(fired, (std::vector<std::pair<double, Finger>>{{100, Finger::Index}, {700, Finger::Middle}}));
}

// Each position matches the TapState with the same index. A shorter frame trims hands, and an
// empty frame clears it.
TEST(FingerTaps, PositionsAreMatchedByIndexAndDroppedWhenHandsGo) {
    FingerTaps taps;
    taps.push(std::vector{index_touch, index_touch}, 0);
    taps.push(std::vector{index_touch}, 50);
    EXPECT_EQ(taps.hands.size(), 1U);
    // The second position comes back without its old touch: 0.4 does not go on.
    taps.push(std::vector{index_touch, touch(0.4, 0.9)}, 60);
    EXPECT_EQ(taps.hands[1].finger, std::nullopt);
    // The first went on all along and fires at 70 ms.
    EXPECT_EQ(taps.push(std::vector{index_touch}, 70), Finger::Index);

    EXPECT_EQ(taps.push({}, 80), std::nullopt);
    EXPECT_TRUE(taps.hands.empty());
}

// ---- Action texts ------------------------------------------------------------------

TEST(Action, DebugTexts) {
    using namespace gesture;
    // Numbers print as the shortest text that reads back to the same double, always with a decimal
    // point and never an exponent: 1.0, 0.30000000000000004, 0.0000001.
    const std::vector<std::pair<Action, std::string>> cases{
        {MoveTo{0.25, 1.0}, "MoveTo { x: 0.25, y: 1.0 }"},
        {MoveTo{0.0, 0.1 + 0.2}, "MoveTo { x: 0.0, y: 0.30000000000000004 }"},
        {MoveTo{1e-7, 0.5}, "MoveTo { x: 0.0000001, y: 0.5 }"},
        {SwitchStep{1}, "SwitchStep(1)"},
        {SwitchStep{-1}, "SwitchStep(-1)"},
        {Click{}, "Click"},
        {RightClick{}, "RightClick"},
        {SwitchOpen{}, "SwitchOpen"},
        {SwitchPick{}, "SwitchPick"},
        {SwitchCancel{}, "SwitchCancel"},
        {Next{}, "Next"},
        {Prev{}, "Prev"},
    };
    for (const auto& [action, text] : cases) {
        EXPECT_EQ(to_string(action), text);
        // to_string and the fmt formatter must give the same text.
        EXPECT_EQ(fmt::format("{}", action), text);
    }
    EXPECT_EQ(varnello::to_string(HandMode::Switching), "Switching");
}

}  // namespace
