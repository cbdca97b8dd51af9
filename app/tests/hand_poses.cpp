#include "hand_poses.h"

#include <array>
#include <cmath>
#include <numbers>

namespace varnello::test {

namespace {

// The hand is built in its own frame, in palms (wrist to middle knuckle), x and z
// already scaled by the picture aspect: the wrist at the origin, the fingers up the
// picture (-y), the palm towards the camera, a folding finger coming towards it (-z).
struct Vec {
    double x = 0, y = 0, z = 0;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }

struct FingerBuild {
    Vec knuckle;
    Vec up;  // direction of the stretched finger, in the picture plane
    std::array<double, 3> lengths;
};

// Index, middle, ring, little.
const std::array<FingerBuild, 4> fingers{{
    {{-0.30, -0.95, 0}, {-0.0995, -0.995, 0}, {0.45, 0.27, 0.22}},
    {{0.00, -1.00, 0}, {0.0, -1.0, 0}, {0.50, 0.30, 0.23}},
    {{0.27, -0.93, 0}, {0.0995, -0.995, 0}, {0.45, 0.28, 0.22}},
    {{0.48, -0.80, 0}, {0.196, -0.981, 0}, {0.35, 0.22, 0.20}},
}};

// Bend of each joint, degrees, towards the camera.
std::array<double, 3> bends(FingerPose pose) {
    switch (pose) {
        case FingerPose::Straight: return {5, 5, 5};
        case FingerPose::Bent: return {10, 90, 40};
        case FingerPose::Curled: return {80, 100, 70};
    }
    return {};
}

// Knuckle, first joint, second joint, tip.
std::array<Vec, 4> finger_points(const FingerBuild& f, FingerPose pose) {
    std::array<Vec, 4> points{f.knuckle};
    double angle = 0;
    const auto bend = bends(pose);
    for (std::size_t i = 0; i < 3; ++i) {
        angle += bend[i] * std::numbers::pi / 180;
        const Vec direction = std::cos(angle) * f.up + Vec{0, 0, -std::sin(angle)};
        points[i + 1] = points[i] + f.lengths[i] * direction;
    }
    return points;
}

}  // namespace

gesture::Hand make_hand(const Pose& pose, const Placement& place) {
    std::array<Vec, gesture::Hand::points> p{};
    const std::array<FingerPose, 4> finger_poses{pose.index, pose.middle, pose.ring, pose.little};
    for (std::size_t f = 0; f < 4; ++f) {
        const auto points = finger_points(fingers[f], finger_poses[f]);
        for (std::size_t j = 0; j < 4; ++j) p[5 + 4 * f + j] = points[j];
    }

    p[1] = {-0.25, -0.20, 0};
    switch (pose.thumb) {
        case ThumbPose::Spread:
            p[2] = {-0.55, -0.40, 0};
            p[3] = {-0.78, -0.55, 0};
            p[4] = {-0.95, -0.70, 0};
            break;
        case ThumbPose::Tucked:
            p[2] = {-0.45, -0.45, -0.05};
            p[3] = {-0.30, -0.65, -0.10};
            p[4] = {-0.10, -0.75, -0.10};
            break;
        case ThumbPose::OnIndex:
        case ThumbPose::OnMiddle: {
            // The tip rests in front of the fingertip, `thumb_gap` palms nearer the camera.
            const Vec target = pose.thumb == ThumbPose::OnIndex ? p[8] : p[12];
            p[4] = target + Vec{0, 0, -pose.thumb_gap};
            p[2] = {-0.55, -0.50, -0.05};
            p[3] = 0.5 * (p[2] + p[4]);
            break;
        }
    }

    // Centre on the midpoint of wrist and middle knuckle, scale, turn, place.
    const Vec centre = 0.5 * (p[0] + p[9]);
    const double c = std::cos(place.angle), s = std::sin(place.angle);
    gesture::Hand hand;
    for (std::size_t i = 0; i < gesture::Hand::points; ++i) {
        const Vec q = place.palm * (p[i] + -1.0 * centre);
        const double qx = c * q.x + s * q.y;
        const double qy = -s * q.x + c * q.y;
        hand.xyz[i * 3] = static_cast<float>(place.x + qx / place.aspect);
        hand.xyz[i * 3 + 1] = static_cast<float>(place.y + qy);
        hand.xyz[i * 3 + 2] = static_cast<float>(q.z / place.aspect);
    }
    return hand;
}

}  // namespace varnello::test

namespace varnello::gesture {

void PrintTo(const Action& action, std::ostream* out) { *out << to_string(action); }

void PrintTo(const Actions& actions, std::ostream* out) {
    *out << '[';
    for (std::size_t i = 0; i < actions.size(); ++i) *out << (i ? ", " : "") << to_string(actions[i]);
    *out << ']';
}

}  // namespace varnello::gesture
