#include "gesture/shape.h"

#include <cmath>

namespace varnello::gesture {

namespace {

enum Landmark : std::size_t {
    Wrist = 0,
    ThumbTip = 4,
    IndexKnuckle = 5,
    IndexFirst = 6,
    IndexTip = 8,
    MiddleKnuckle = 9,
    MiddleFirst = 10,
    MiddleTip = 12,
    RingKnuckle = 13,
    RingFirst = 14,
    RingTip = 16,
    LittleKnuckle = 17,
    LittleFirst = 18,
    LittleTip = 20,
};

// Distance of two landmarks: the coordinate differences in 32-bit floats, everything
// after them in 64-bit; x and z scaled by the picture aspect.
struct Distance {
    const Hand& hand;
    double k;

    double operator()(std::size_t i, std::size_t j) const {
        const double dx = k * static_cast<double>(hand.x(i) - hand.x(j));
        const double dy = static_cast<double>(hand.y(i) - hand.y(j));
        const double dz = k * static_cast<double>(hand.z(i) - hand.z(j));
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }
};

}  // namespace

std::optional<Shape> geometry(const Hand& hand, double k) {
    const Distance d{hand, k};
    const double palm = d(Wrist, MiddleKnuckle);
    if (!(palm > 0.0001) || !std::isfinite(palm)) return std::nullopt;
    // The centre is where the pointer and the switcher follow the hand: a centre that is
    // not finite (a landmark of infinity, or a sum beyond the float range) is no hand.
    const Point center{k * static_cast<double>(hand.x(Wrist) + hand.x(MiddleKnuckle)) * 0.5,
                       static_cast<double>(hand.y(Wrist) + hand.y(MiddleKnuckle)) * 0.5};
    if (!std::isfinite(center.x) || !std::isfinite(center.y)) return std::nullopt;

    // Distances from the wrist, each taken once.
    const double w_index_knuckle = d(Wrist, IndexKnuckle);
    const double w_index_first = d(Wrist, IndexFirst);
    const double w_index_tip = d(Wrist, IndexTip);
    const double w_middle_first = d(Wrist, MiddleFirst);
    const double w_middle_tip = d(Wrist, MiddleTip);
    const double w_ring_first = d(Wrist, RingFirst);
    const double w_ring_tip = d(Wrist, RingTip);
    const double w_little_first = d(Wrist, LittleFirst);
    const double w_little_tip = d(Wrist, LittleTip);
    const double thumb_index_knuckle = d(ThumbTip, IndexKnuckle);

    Shape s;
    s.palm = palm;
    s.thumb_index = d(ThumbTip, IndexTip) / palm;
    s.thumb_middle = d(ThumbTip, MiddleTip) / palm;
    s.center = center;
    s.index_out = d(IndexKnuckle, IndexTip) / palm > 0.6 && w_index_first <= w_index_tip;
    s.index_folded = w_index_tip < 1.15 * w_index_knuckle;
    s.middle_folded = w_middle_tip < 1.15 * palm;
    s.middle_curled = w_middle_tip < w_middle_first;
    s.rest_curled = w_middle_tip < w_middle_first && w_ring_tip < w_ring_first && w_little_tip < w_little_first;
    // The smallest of the four distances is below the limit exactly when one of them is.
    const auto near_thumb = [&](double distance) { return distance / palm < 0.55; };
    s.thumb_tucked = near_thumb(d(ThumbTip, IndexFirst)) || near_thumb(d(ThumbTip, MiddleFirst)) ||
                     near_thumb(thumb_index_knuckle) || near_thumb(d(ThumbTip, MiddleKnuckle));
    s.open = w_index_tip > 1.1 * w_index_first && w_middle_tip > 1.1 * w_middle_first &&
             w_ring_tip > 1.1 * w_ring_first && w_little_tip > 1.1 * w_little_first &&
             thumb_index_knuckle / palm > 0.6 && s.thumb_index > 0.5;
    s.fist = s.index_folded && s.middle_folded && w_ring_tip < 1.15 * d(Wrist, RingKnuckle) &&
             w_little_tip < 1.15 * d(Wrist, LittleKnuckle);
    return s;
}

std::optional<Finger> FingerTaps::push(std::span<const Shape> shapes, double now) {
    // Entry i of the new list depends only on entry i of the old one, so the list is
    // rewritten in place: it keeps its storage from frame to frame.
    const std::size_t old_count = hands.size();
    hands.resize(shapes.size());
    std::optional<Finger> result;

    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const Shape& s = shapes[i];
        TapState& entry = hands[i];
        const bool has_old = i < old_count;

        if (s.index_folded || s.middle_folded) {
            entry = {now, std::nullopt, false};
            continue;
        }

        // Hysteresis: a touch goes on until its ratio reaches 0.5; it starts below 0.33.
        const bool was_index = has_old && entry.finger == Finger::Index;
        const bool was_middle = has_old && entry.finger == Finger::Middle;
        const double index_limit = was_index ? 0.5 : 0.33;
        const double middle_limit = was_middle ? 0.5 : 0.33;

        Finger candidate;
        if (s.thumb_index < index_limit && s.thumb_middle > 0.33 && s.thumb_middle > 1.5 * s.thumb_index) {
            candidate = Finger::Index;
        } else if (s.thumb_middle < middle_limit && s.thumb_index > 0.33 && s.thumb_index > 1.5 * s.thumb_middle) {
            candidate = Finger::Middle;
        } else {
            entry = {now, std::nullopt, false};
            continue;
        }

        double since = now;
        if (candidate == Finger::Index ? was_index : was_middle) {
            if (entry.fired) continue;  // the same touch goes on and has fired already
            since = entry.since;
        }
        const bool fires = now - since >= min_contact && now >= ready_at && !result;
        if (fires) {
            ready_at = now + refractory;
            result = candidate;
        }
        entry = {since, candidate, fires};
    }
    return result;
}

}  // namespace varnello::gesture
