/*
 * Prepares RGB pictures for a palm detector and a hand-landmark model, and maps their outputs back
 * to the frame. palm_input letterboxes the whole frame into a square input. decode_palms reads
 * detector rows against the anchors from palm_anchors, weighted_nms merges overlapping boxes, and
 * palms_to_frame undoes the letterbox before palm_to_roi turns a palm into a rotated square crop.
 * landmark_input samples that crop, landmarks_to_frame maps the model's points back, and
 * landmarks_to_rect derives the crop for the next frame, which roi_iou compares with others.
 * Positions are fractions of frame width and height; rotations are radians wrapped to [-π, π).
 */
#include "kv_player/hands/geom.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kv_player::hands::geom {
namespace {

// Single-precision π/2, π and 2π.
constexpr float half_pi = 1.5707964f;
constexpr float pi = 3.1415927f;
constexpr float two_pi = 6.2831855f;

// Like std::fmax and std::fmin, these ignore a NaN operand, as the geometry wants
// throughout (a coordinate that is not a number never wins a comparison), but compile
// to a compare and a select instead of a library call.
inline float max_of(float a, float b) { return b > a || a != a ? b : a; }
inline float min_of(float a, float b) { return b < a || a != a ? b : a; }

// Where one coordinate samples the picture: the two neighbouring pixel indices and
// the weight of the second.
struct Tap {
    std::size_t i0;
    std::size_t i1;
    float f;
};

// One side of the picture, with its last pixel index also as a float.
struct Axis {
    // size must be at least 1: size - 1 is taken unsigned.
    explicit Axis(std::uint64_t size)
        : last(static_cast<std::int64_t>(size - 1)), last_f(static_cast<float>(size - 1)) {}
    std::int64_t last;
    float last_f;
};

// Clamps to [0, last] before truncating, so the cast never sees a negative or too-large value, and
// NaN lands on 0 because max_of returns the 0. Example: 3.25 on an axis whose last index is 9
// gives 3, 4 and 0.25; 9.7 clamps to 9 and gives 9, 9 and 0, so the last pixel is read twice
// rather than past the edge.
Tap tap(float coordinate, const Axis& axis) {
    const float clamped = min_of(max_of(coordinate, 0.0f), axis.last_f);
    const auto i0 = static_cast<std::int64_t>(clamped);
    return {static_cast<std::size_t>(i0), static_cast<std::size_t>(std::min(i0 + 1, axis.last)),
            clamped - static_cast<float>(i0)};
}

// The bilinear blend of one pixel in byte units (0 to 255), written into out[0..2].
void blend(Picture picture, std::uint64_t w, const Tap& x, const Tap& y, float* out) {
    // The picture is row-major, w pixels to a row and 3 bytes to a pixel; p10 is the right
    // neighbour and p01 the one below.
    const std::uint8_t* p00 = picture.data() + (y.i0 * w + x.i0) * 3;
    const std::uint8_t* p10 = picture.data() + (y.i0 * w + x.i1) * 3;
    const std::uint8_t* p01 = picture.data() + (y.i1 * w + x.i0) * 3;
    const std::uint8_t* p11 = picture.data() + (y.i1 * w + x.i1) * 3;
    const float gx = 1.0f - x.f;
    const float gy = 1.0f - y.f;
    // Blends horizontally first, then vertically. Example: x.f = 0.25 and y.f = 0 give 0.75 of p00
    // plus 0.25 of p10.
    for (int c = 0; c < 3; ++c) {
        const float top = static_cast<float>(p00[c]) * gx + static_cast<float>(p10[c]) * x.f;
        const float bottom = static_cast<float>(p01[c]) * gx + static_cast<float>(p11[c]) * x.f;
        out[c] = top * gy + bottom * y.f;
    }
}

// From byte units to [0, 1]. A pass of its own over a whole row, so that the divisions
// run several at a time.
void to_unit(std::span<float> values) {
    for (float& v : values) v /= 255.0f;
}

// A key whose integer order is the IEEE 754 total order of the float.
std::int32_t total_order_key(float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    // For a non-negative float the shift gives 0 and the bits stay. For a negative one it gives
    // all ones, shifted down to 0x7FFFFFFF, which flips every bit but the sign, so a more negative
    // float gets a smaller key. A NaN with its sign bit clear sorts above +infinity.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Boxes are given by centre and size; a negative overlap on either axis counts as zero, and a
// union of zero or less gives 0 instead of dividing.
float palm_iou(const Palm& a, const Palm& b) {
    const float overlap_x = min_of(a.cx + a.w / 2, b.cx + b.w / 2) - max_of(a.cx - a.w / 2, b.cx - b.w / 2);
    const float overlap_y = min_of(a.cy + a.h / 2, b.cy + b.h / 2) - max_of(a.cy - a.h / 2, b.cy - b.h / 2);
    const float intersection = max_of(0.0f, overlap_x) * max_of(0.0f, overlap_y);
    const float uni = a.w * a.h + b.w * b.h - intersection;
    return uni <= 0 ? 0.0f : intersection / uni;
}

// The score-weighted average box and keypoints of a group; the score is the first's.
Palm merge(std::span<const Palm> group, float total) {
    // Edges, not centres, are averaged, with weights p.score / total that add to 1. Example:
    // scores 0.9 and 0.6 weigh 0.6 and 0.4.
    Palm merged = group.front();
    float left = 0, right = 0, upper = 0, lower = 0;
    // Zeroed because the loop accumulates into the keypoints.
    merged.keypoints.fill(0);
    for (const Palm& p : group) {
        const float a = p.score / total;
        left += a * (p.cx - p.w / 2);
        right += a * (p.cx + p.w / 2);
        upper += a * (p.cy - p.h / 2);
        lower += a * (p.cy + p.h / 2);
        for (std::size_t k = 0; k < p.keypoints.size(); ++k) merged.keypoints[k] += a * p.keypoints[k];
    }
    merged.cx = (left + right) / 2;
    merged.cy = (upper + lower) / 2;
    merged.w = right - left;
    merged.h = lower - upper;
    return merged;
}

// The 12 landmarks that outline the palm and the finger bases.
constexpr std::array<std::size_t, 12> rect_points{0, 1, 2, 3, 5, 6, 9, 10, 13, 14, 17, 18};

}  // namespace

// Subtracts whole turns to land in [-π, π). Example: 4 gives floor((4 + π) / 2π) = 1, so the
// result is 4 − 2π ≈ −2.283.
float wrap(float angle) { return angle - two_pi * std::floor((angle + pi) / two_pi); }

// Returns the colour at a pixel-index coordinate, each channel in [0, 1], with coordinates outside
// the picture clamped to its edge.
std::array<float, 3> sample_bilinear(Picture picture, std::uint64_t w, std::uint64_t h, float x, float y) {
    std::array<float, 3> rgb{};
    blend(picture, w, tap(x, Axis(w)), tap(y, Axis(h)), rgb.data());
    to_unit(rgb);
    return rgb;
}

void palm_input(Picture picture, std::uint64_t w, std::uint64_t h, std::span<float, palm_input_len> out) {
    const auto W = static_cast<float>(w);
    const auto H = static_cast<float>(h);
    // The longer side m fills palm_side input pixels; s is source pixels per input pixel, and
    // padx, pady centre the shorter side, in input pixels. Example: 640 × 480 gives s = 640 /
    // palm_side, padx = 0 and pady = 0.125 · palm_side.
    const float m = max_of(W, H);
    const float s = m / static_cast<float>(palm_side);
    const float padx = (1.0f - W / m) * 0.5f * static_cast<float>(palm_side);
    const float pady = (1.0f - H / m) * 0.5f * static_cast<float>(palm_side);

    const Axis across(w);
    const Axis down(h);
    // Every row samples the same columns: find them once.
    std::array<Tap, palm_side> columns{};
    std::array<bool, palm_side> inside{};
    for (std::size_t j = 0; j < palm_side; ++j) {
        // Input pixel centre j + 0.5 maps to source position (j + 0.5 − padx) · s; the − 0.5 turns
        // that into index coordinates, where pixel k's centre sits at k.
        const float sx = (static_cast<float>(j) + 0.5f - padx) * s - 0.5f;
        // Samples more than half a pixel outside the picture fall in the padding and stay 0
        // (black).
        inside[j] = !(sx > W - 0.5f || sx < -0.5f);
        if (inside[j]) columns[j] = tap(sx, across);
    }
    for (std::size_t i = 0; i < palm_side; ++i) {
        // Output is row-major with 3 interleaved channels per pixel.
        float* row = out.data() + i * palm_side * 3;
        const float sy = (static_cast<float>(i) + 0.5f - pady) * s - 0.5f;
        if (sy > H - 0.5f || sy < -0.5f) {
            std::fill_n(row, palm_side * 3, 0.0f);
            continue;
        }
        const Tap y = tap(sy, down);
        for (std::size_t j = 0; j < palm_side; ++j) {
            if (inside[j]) {
                blend(picture, w, columns[j], y, row + j * 3);
            } else {
                std::fill_n(row + j * 3, 3, 0.0f);
            }
        }
        to_unit({row, palm_side * 3});
    }
}

// Anchor centres as fractions of the input side, in the order decode_palms reads them: all
// stride-8 cells first, each grid row by row, every cell repeated per_cell times.
std::vector<Anchor> palm_anchors() {
    struct Run {
        std::size_t stride;
        std::size_t per_cell;
    };
    // Strides 8, 16, 16, 16; the three stride-16 layers merge into one run.
    constexpr std::array<Run, 2> runs{{{8, 2}, {16, 6}}};
    std::vector<Anchor> anchors;
    anchors.reserve(anchor_count);
    for (const Run& run : runs) {
        // g = ceil(palm_side / stride) cells per side.
        const std::size_t g = (palm_side + run.stride - 1) / run.stride;
        const auto gf = static_cast<float>(g);
        for (std::size_t y = 0; y < g; ++y) {
            for (std::size_t x = 0; x < g; ++x) {
                const Anchor a{(static_cast<float>(x) + 0.5f) / gf, (static_cast<float>(y) + 0.5f) / gf};
                anchors.insert(anchors.end(), run.per_cell, a);
            }
        }
    }
    return anchors;
}

// Each regressor row holds a centre offset (values 0, 1), a size (2, 3) and seven keypoint pairs
// (4 to 17), all in input pixels. Dividing by side and adding the anchor gives positions in the
// letterboxed input's unit square, which palms_to_frame converts later.
std::vector<Palm> decode_palms(std::span<const float> regressors, std::span<const float> scores,
                               std::span<const Anchor> anchors, float threshold) {
    constexpr float side = static_cast<float>(palm_side);
    // Only anchors present in all three inputs are read.
    const std::size_t count =
        std::min({scores.size(), anchors.size(), regressors.size() / palm_regressors});
    std::vector<Palm> palms;
    for (std::size_t i = 0; i < count; ++i) {
        // Scores are logits. The clamp keeps exp from overflowing, and a NaN score becomes −100
        // because max_of returns the bound, so its probability is near 0.
        const float s = max_of(scores[i], -100.0f);
        const float p = s > 100.0f ? 1.0f : 1.0f / (1.0f + std::exp(-s));
        if (p < threshold) continue;
        const float* r = regressors.data() + i * palm_regressors;
        // A box or keypoint that is not a finite number would follow no hand.
        if (!std::all_of(r, r + palm_regressors, [](float v) { return std::isfinite(v); })) continue;
        const float w = r[2] / side;
        const float h = r[3] / side;
        if (w <= 0 || h <= 0) continue;
        const Anchor& a = anchors[i];
        Palm palm;
        for (std::size_t k = 0; k < 7; ++k) {
            palm.keypoints[2 * k] = r[4 + 2 * k] / side + a.x;
            palm.keypoints[2 * k + 1] = r[5 + 2 * k] / side + a.y;
        }
        palm.cx = r[0] / side + a.x;
        palm.cy = r[1] / side + a.y;
        palm.w = w;
        palm.h = h;
        palm.score = p;
        palms.push_back(palm);
    }
    return palms;
}

std::vector<Palm> weighted_nms(std::vector<Palm> palms, std::size_t max_count, float iou_threshold) {
    // Highest score first; the total-order key gives NaN scores a fixed place, and stable_sort
    // keeps equal scores in input order.
    std::ranges::stable_sort(palms, [](const Palm& a, const Palm& b) {
        return total_order_key(a.score) > total_order_key(b.score);
    });
    std::vector<Palm> result;
    std::vector<Palm> group;
    std::vector<Palm> rest;
    // Each pass takes the best remaining box, gathers every other box overlapping it by more than
    // iou_threshold, and removes them all; the remaining boxes are compared again next pass.
    // Example: scores 0.9, 0.8 and 0.6 where only the first two overlap give one merged box, then
    // the 0.6 box alone.
    while (!palms.empty() && result.size() < max_count) {
        const Palm top = palms.front();
        group.clear();
        rest.clear();
        // The top always belongs to its own group, even when a degenerate box (zero
        // area, not a number) gives it no overlap with itself: it leaves the list
        // either way, so the loop always ends.
        group.push_back(top);
        for (std::size_t i = 1; i < palms.size(); ++i) {
            (palm_iou(top, palms[i]) > iou_threshold ? group : rest).push_back(palms[i]);
        }
        std::swap(palms, rest);
        float total = 0;
        for (const Palm& p : group) total += p.score;
        // A lone box, or a group with no positive score to weigh by, keeps the top box unchanged.
        result.push_back(group.size() < 2 || total <= 0 ? top : merge(group, total));
    }
    return result;
}

void palms_to_frame(std::span<Palm> palms, float W, float H) {
    const float m = max_of(W, H);
    const float sx = W / m;
    const float sy = H / m;
    const float px = (1.0f - sx) / 2;
    const float py = (1.0f - sy) / 2;
    for (Palm& p : palms) {
        for (std::size_t k = 0; k < 7; ++k) {
            p.keypoints[2 * k] = (p.keypoints[2 * k] - px) / sx;
            p.keypoints[2 * k + 1] = (p.keypoints[2 * k + 1] - py) / sy;
        }
        p.cx = (p.cx - px) / sx;
        p.cy = (p.cy - py) / sy;
        p.w = p.w / sx;
        p.h = p.h / sy;
    }
}

Roi palm_to_roi(const Palm& palm, float W, float H) {
    // dx and dy run in pixels from keypoint 0 to keypoint 2; indices 4 and 5 are keypoint 2's x
    // and y.
    const float dx = (palm.keypoints[4] - palm.keypoints[0]) * W;
    const float dy = (palm.keypoints[5] - palm.keypoints[1]) * H;
    // Angle 0 when keypoint 2 lies straight above keypoint 0 in the image, π/2 when it lies to the
    // right; image y grows downward, hence −dy.
    const float theta = wrap(half_pi - std::atan2(-dy, dx));
    const float hp = palm.h * H;
    const float sin_t = std::sin(theta);
    const float cos_t = std::cos(theta);
    const float L = max_of(palm.w * W, hp);
    // The centre moves half the palm height in pixels along (sin θ, −cos θ), upward at θ = 0. The
    // side is 2.6 times the larger palm dimension in pixels, divided by W and by H separately so
    // the crop is square in pixels.
    return {
        .cx = palm.cx + 0.5f * hp * sin_t / W,
        .cy = palm.cy - 0.5f * hp * cos_t / H,
        .w = 2.6f * L / W,
        .h = 2.6f * L / H,
        .rotation = theta,
    };
}

// Fills a landmark_side square input from a crop rotated by roi.rotation about its centre: an
// input pixel at offsets u across and v down reads centre + u·(cos, sin) + v·(−sin, cos) in
// pixels. Unlike palm_input there is no black padding; samples off the picture repeat its edge
// pixels.
void landmark_input(Picture picture, std::uint64_t w, std::uint64_t h, const Roi& roi,
                    std::span<float, landmark_input_len> out) {
    const auto W = static_cast<float>(w);
    const auto H = static_cast<float>(h);
    const float c = std::cos(roi.rotation);
    const float s = std::sin(roi.rotation);
    const float cw = roi.w * W;
    const float ch = roi.h * H;
    const float centre_x = roi.cx * W;
    const float centre_y = roi.cy * H;
    constexpr float side = static_cast<float>(landmark_side);

    const Axis across(w);
    const Axis down(h);
    // The column terms of the sample point, shared by every row.
    std::array<float, landmark_side> column_x{};
    std::array<float, landmark_side> column_y{};
    for (std::size_t j = 0; j < landmark_side; ++j) {
        const float u = ((static_cast<float>(j) + 0.5f) / side - 0.5f) * cw;
        column_x[j] = centre_x + u * c;
        column_y[j] = centre_y + u * s;
    }
    float* dst = out.data();
    for (std::size_t i = 0; i < landmark_side; ++i) {
        const float v = ((static_cast<float>(i) + 0.5f) / side - 0.5f) * ch;
        const float vs = v * s;
        const float vc = v * c;
        float* row = dst;
        for (std::size_t j = 0; j < landmark_side; ++j, dst += 3) {
            // The − 0.5 moves from pixel-centre to index coordinates, as in palm_input.
            blend(picture, w, tap(column_x[j] - vs - 0.5f, across), tap(column_y[j] + vc - 0.5f, down), dst);
        }
        to_unit({row, landmark_side * 3});
    }
}

// Inverse of landmark_input's mapping for 21 points of x, y, z in input pixels; raw needs at least
// 63 values. x and y become crop offsets in [−0.5, 0.5], are rotated, scaled by the crop's
// normalised size and added to its centre; z is scaled by roi.w alone.
Landmarks landmarks_to_frame(std::span<const float> raw, const Roi& roi) {
    constexpr float side = static_cast<float>(landmark_side);
    const float c = std::cos(roi.rotation);
    const float s = std::sin(roi.rotation);
    Landmarks out{};
    for (std::size_t k = 0; k < 21; ++k) {
        const float u = raw[3 * k] / side - 0.5f;
        const float v = raw[3 * k + 1] / side - 0.5f;
        out[3 * k] = roi.cx + (u * c - v * s) * roi.w;
        out[3 * k + 1] = roi.cy + (u * s + v * c) * roi.h;
        out[3 * k + 2] = raw[3 * k + 2] / side / 0.4f * roi.w;
    }
    return out;
}

// The angle follows palm_to_roi's convention, from landmark 0 to a point halfway between landmark
// 9 and the midpoint of landmarks 5 and 13.
Roi landmarks_to_rect(const Landmarks& lm, float W, float H) {
    const auto x = [&](std::size_t k) { return lm[3 * k]; };
    const auto y = [&](std::size_t k) { return lm[3 * k + 1]; };

    const float mx = ((x(5) + x(13)) / 2 + x(9)) / 2;
    const float my = ((y(5) + y(13)) / 2 + y(9)) / 2;
    const float theta = wrap(half_pi - std::atan2(-((my - y(0)) * H), (mx - x(0)) * W));

    constexpr float inf = INFINITY;
    // Starting at ±infinity, min_of and max_of skip NaN coordinates.
    float lo_x = inf, hi_x = -inf, lo_y = inf, hi_y = -inf;
    for (std::size_t k : rect_points) {
        lo_x = min_of(lo_x, x(k));
        hi_x = max_of(hi_x, x(k));
        lo_y = min_of(lo_y, y(k));
        hi_y = max_of(hi_y, y(k));
    }
    const float cx = (hi_x + lo_x) / 2;
    const float cy = (hi_y + lo_y) / 2;

    // The first pass only finds a pivot; this one measures the points in the frame turned by −θ,
    // where the box lies along the hand.
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    float lo_u = inf, hi_u = -inf, lo_v = inf, hi_v = -inf;
    for (std::size_t k : rect_points) {
        const float px = (x(k) - cx) * W;
        const float py = (y(k) - cy) * H;
        const float u = px * c + py * s;
        const float v = -px * s + py * c;
        lo_u = min_of(lo_u, u);
        hi_u = max_of(hi_u, u);
        lo_v = min_of(lo_v, v);
        hi_v = max_of(hi_v, v);
    }
    const float wp = hi_u - lo_u;
    const float hp = hi_v - lo_v;
    const float mu = (hi_u + lo_u) / 2;
    const float mv = (hi_v + lo_v) / 2;
    // The box centre (mu, mv) is turned back into pixels, then pushed a tenth of the box height
    // along (sin θ, −cos θ).
    float X = cx * W + mu * c - mv * s;
    float Y = cy * H + mu * s + mv * c;
    X = X + 0.1f * hp * s;
    Y = Y - 0.1f * hp * c;
    const float L = max_of(wp, hp);
    // Side 2L in pixels, normalised by W and H separately as in palm_to_roi.
    return {X / W, Y / H, 2 * L / W, 2 * L / H, theta};
}

// The IoU is taken between the axis-aligned boxes enclosing each rotated crop. Example: at
// rotation π/2 the half extents become h/2 and w/2; at π/4 both are about 0.354 (w + h).
float roi_iou(const Roi& a, const Roi& b) {
    // The axis-aligned bounding box: centre and half extents.
    struct Box {
        float cx, cy, ex, ey;
        float area() const { return 2 * ex * (2 * ey); }
    };
    const auto box = [](const Roi& r) {
        const float c = std::fabs(std::cos(r.rotation));
        const float s = std::fabs(std::sin(r.rotation));
        return Box{r.cx, r.cy, c * r.w / 2 + s * r.h / 2, s * r.w / 2 + c * r.h / 2};
    };
    const Box p = box(a);
    const Box q = box(b);
    const float overlap_x = min_of(p.cx + p.ex, q.cx + q.ex) - max_of(p.cx - p.ex, q.cx - q.ex);
    const float overlap_y = min_of(p.cy + p.ey, q.cy + q.ey) - max_of(p.cy - p.ey, q.cy - q.ey);
    const float intersection = max_of(0.0f, overlap_x) * max_of(0.0f, overlap_y);
    const float uni = p.area() + q.area() - intersection;
    return uni <= 0 ? 0.0f : intersection / uni;
}

}  // namespace kv_player::hands::geom
