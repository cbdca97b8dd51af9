#include "kv_player/hands/geom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using namespace kv_player::hands;
using namespace kv_player::hands::geom;

constexpr float pi = std::numbers::pi_v<float>;

// A w × h RGB picture whose pixel (x, y) is given by `colour`.
template <class Colour>
std::vector<std::uint8_t> picture(std::size_t w, std::size_t h, Colour colour) {
    std::vector<std::uint8_t> px(w * h * 3);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::array<std::uint8_t, 3> c = colour(x, y);
            std::copy(c.begin(), c.end(), px.begin() + static_cast<std::ptrdiff_t>((y * w + x) * 3));
        }
    }
    return px;
}

Palm box(float cx, float cy, float w, float h, float score) {
    Palm p;
    p.cx = cx;
    p.cy = cy;
    p.w = w;
    p.h = h;
    p.score = score;
    return p;
}

TEST(Geom, SampleBilinearBlendsNeighboursAndRepeatsEdges) {
    // Red grows by 10 per column, green by 100 per row.
    const auto px = picture(4, 3, [](std::size_t x, std::size_t y) {
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(10 * x), static_cast<std::uint8_t>(100 * y), 7};
    });
    struct Case {
        float x, y;
        float red, green;  // in bytes
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : {
             Case{1, 1, 10, 100},      // a pixel centre
             Case{1.5f, 0.25f, 15, 25},
             Case{3, 2, 30, 200},      // the last pixel
             Case{-5, -5, 0, 0},       // beyond the top left corner
             Case{9, 0.5f, 30, 50},    // beyond the right edge
             Case{2, 7, 20, 200},      // below the bottom edge
             Case{nan, nan, 0, 0},     // not a number counts as the first pixel
         }) {
        const auto [r, g, b] = sample_bilinear(px, 4, 3, c.x, c.y);
        EXPECT_FLOAT_EQ(r, c.red / 255) << c.x << "," << c.y;
        EXPECT_FLOAT_EQ(g, c.green / 255) << c.x << "," << c.y;
        EXPECT_FLOAT_EQ(b, 7.0f / 255);
    }
}

TEST(Geom, PalmInputLetterboxesWidePictures) {
    const auto grey = picture(640, 480, [](std::size_t, std::size_t) { return std::array<std::uint8_t, 3>{51, 102, 255}; });
    std::vector<float> out(palm_input_len, -1.0f);
    palm_input(grey, 640, 480, std::span<float, palm_input_len>(out));
    for (std::size_t row = 0; row < palm_side; ++row) {
        const bool band = row < 24 || row >= 168;
        for (std::size_t col = 0; col < palm_side; ++col) {
            const float* p = &out[(row * palm_side + col) * 3];
            if (band) {
                ASSERT_EQ(p[0] + p[1] + p[2], 0.0f) << row << "," << col;
            } else {
                ASSERT_FLOAT_EQ(p[0], 0.2f) << row << "," << col;
                ASSERT_FLOAT_EQ(p[1], 0.4f);
                ASSERT_FLOAT_EQ(p[2], 1.0f);
            }
        }
    }
}

TEST(Geom, PalmInputOfSquareAndTallPictures) {
    std::vector<float> out(palm_input_len);
    const auto white = [](std::size_t, std::size_t) { return std::array<std::uint8_t, 3>{255, 255, 255}; };

    // A square picture fills the whole input.
    palm_input(picture(96, 96, white), 96, 96, std::span<float, palm_input_len>(out));
    for (float v : out) ASSERT_FLOAT_EQ(v, 1.0f);

    // A tall one gets black bands left and right: 48 × 96 puts columns 48 to 143 on it.
    palm_input(picture(48, 96, white), 48, 96, std::span<float, palm_input_len>(out));
    for (std::size_t col : {0u, 47u, 48u, 143u, 144u, 191u}) {
        const bool on_picture = col >= 48 && col < 144;
        EXPECT_NEAR(out[(100 * palm_side + col) * 3], on_picture ? 1.0f : 0.0f, 1e-6f) << col;
    }
}

TEST(Geom, PalmAnchorsCoverBothGrids) {
    const auto anchors = palm_anchors();
    ASSERT_EQ(anchors.size(), anchor_count);
    struct Case {
        std::size_t index;
        float x, y;
    };
    for (const Case& c : {
             Case{0, 0.5f / 24, 0.5f / 24},
             Case{1, 0.5f / 24, 0.5f / 24},      // two anchors per stride-8 cell
             Case{2, 1.5f / 24, 0.5f / 24},
             Case{48, 0.5f / 24, 1.5f / 24},     // next row
             Case{1151, 23.5f / 24, 23.5f / 24},
             Case{1152, 0.5f / 12, 0.5f / 12},   // the stride-16 grid, six per cell
             Case{1157, 0.5f / 12, 0.5f / 12},
             Case{1158, 1.5f / 12, 0.5f / 12},
             Case{2015, 11.5f / 12, 11.5f / 12},
         }) {
        EXPECT_FLOAT_EQ(anchors[c.index].x, c.x) << c.index;
        EXPECT_FLOAT_EQ(anchors[c.index].y, c.y) << c.index;
    }
}

TEST(Geom, DecodePalmsClampsScoresAndDropsEmptyBoxes) {
    struct Case {
        float logit;
        float w;  // regressor 2, in model pixels
        bool kept;
        float probability;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases{
        {1000, 19.2f, true, 1.0f},  {100.5f, 19.2f, true, 1.0f}, {0, 19.2f, true, 0.5f},
        {-0.01f, 19.2f, false, 0},  {-100, 19.2f, false, 0},     {-1e30f, 19.2f, false, 0},
        {nan, 19.2f, false, 0},     {50, 0, false, 0},           {50, -3, false, 0},
    };
    const std::vector<Anchor> anchors(cases.size(), Anchor{0.25f, 0.75f});
    std::vector<float> regressors(cases.size() * palm_regressors);
    std::vector<float> logits;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        float* r = &regressors[i * palm_regressors];
        r[0] = 9.6f;    // cx offset: 0.05
        r[1] = -19.2f;  // cy offset: -0.1
        r[2] = cases[i].w;
        r[3] = 38.4f;
        for (int k = 0; k < 7; ++k) {
            r[4 + 2 * k] = static_cast<float>(k) * 1.92f;  // keypoint k: x offset k/100
            r[5 + 2 * k] = -static_cast<float>(k) * 1.92f;
        }
        logits.push_back(cases[i].logit);
    }
    const auto palms = decode_palms(regressors, logits, anchors, 0.5f);

    std::size_t next = 0;
    for (const Case& c : cases) {
        if (!c.kept) continue;
        ASSERT_LT(next, palms.size());
        const Palm& p = palms[next++];
        EXPECT_EQ(p.score, c.probability) << c.logit;
        EXPECT_FLOAT_EQ(p.cx, 0.3f);
        EXPECT_FLOAT_EQ(p.cy, 0.65f);
        EXPECT_FLOAT_EQ(p.w, 0.1f);
        EXPECT_FLOAT_EQ(p.h, 0.2f);
        EXPECT_FLOAT_EQ(p.keypoints[6], 0.28f);  // keypoint 3
        EXPECT_FLOAT_EQ(p.keypoints[7], 0.72f);
    }
    EXPECT_EQ(next, palms.size());
}

TEST(Geom, DecodePalmsDropsBoxesThatAreNotFiniteNumbers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::size_t regressor;  // the one value spoilt
        float value;
    };
    const std::vector<Case> cases{{0, nan}, {1, inf}, {2, nan}, {2, inf}, {3, nan}, {3, inf}, {4, -inf}, {17, nan}};
    // A sound palm first and last: only the spoilt ones go.
    const std::vector<Anchor> anchors(cases.size() + 2, Anchor{0.5f, 0.5f});
    std::vector<float> regressors(anchors.size() * palm_regressors, 19.2f);
    for (std::size_t i = 0; i < cases.size(); ++i) regressors[(i + 1) * palm_regressors + cases[i].regressor] = cases[i].value;
    const std::vector<float> logits(anchors.size(), 5.0f);

    const auto palms = decode_palms(regressors, logits, anchors, 0.5f);
    ASSERT_EQ(palms.size(), 2u);
    for (const Palm& p : palms) EXPECT_FLOAT_EQ(p.cx, 0.6f);
}

TEST(Geom, DecodePalmsStopsAtTheShortestOutput) {
    const auto anchors = palm_anchors();
    std::vector<float> regressors(3 * palm_regressors + 5, 10.0f);
    const std::vector<float> logits(anchor_count, 10.0f);
    EXPECT_EQ(decode_palms(regressors, logits, anchors, 0.5f).size(), 3u);
    EXPECT_EQ(decode_palms(regressors, std::span(logits).first(2), anchors, 0.5f).size(), 2u);
}

TEST(Geom, WeightedNmsKeepsSeparateMergesOverlappingPalms) {
    // [0, 6.5] and [3.5, 10]: intersection 3, union 10, IoU exactly 0.3.
    const Palm a = box(3.25f, 0.5f, 6.5f, 1, 0.9f);
    const Palm b = box(6.75f, 0.5f, 6.5f, 1, 0.8f);
    auto kept = weighted_nms({b, a}, 5, 0.3f);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].cx, a.cx);  // best first, each unchanged
    EXPECT_EQ(kept[1].cx, b.cx);

    // Just above the threshold they merge, weighted by score, keeping the top score.
    kept = weighted_nms({a, b}, 5, 0.29f);
    ASSERT_EQ(kept.size(), 1u);
    const float wa = 0.9f / 1.7f, wb = 0.8f / 1.7f;
    EXPECT_FLOAT_EQ(kept[0].cx - kept[0].w / 2, wa * 0 + wb * 3.5f);
    EXPECT_FLOAT_EQ(kept[0].cx + kept[0].w / 2, wa * 6.5f + wb * 10);
    EXPECT_FLOAT_EQ(kept[0].h, 1);
    EXPECT_EQ(kept[0].score, 0.9f);

    // Two identical palms give the same box and the higher score; keypoints average.
    Palm c = box(0.5f, 0.5f, 0.2f, 0.2f, 0.6f);
    Palm d = c;
    d.score = 0.7f;
    c.keypoints[0] = 0.4f;
    d.keypoints[0] = 0.5f;
    kept = weighted_nms({c, d}, 2, 0.3f);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FLOAT_EQ(kept[0].cx, 0.5f);
    EXPECT_FLOAT_EQ(kept[0].w, 0.2f);
    EXPECT_EQ(kept[0].score, 0.7f);
    EXPECT_FLOAT_EQ(kept[0].keypoints[0], (0.6f * 0.4f + 0.7f * 0.5f) / 1.3f);

    // A lone palm passes unchanged.
    kept = weighted_nms({c}, 2, 0.3f);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].keypoints, c.keypoints);
    EXPECT_EQ(kept[0].score, c.score);
}

TEST(Geom, WeightedNmsLimitsTheCount) {
    const Palm left = box(0.2f, 0.5f, 0.1f, 0.1f, 0.7f);
    const Palm right = box(0.8f, 0.5f, 0.1f, 0.1f, 0.9f);
    auto kept = weighted_nms({left, right}, 1, 0.3f);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].cx, right.cx);
    EXPECT_TRUE(weighted_nms({left, right}, 0, 0.3f).empty());
}

TEST(Geom, WeightedNmsEndsOnDegenerateBoxes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto kept = weighted_nms({box(nan, 0.5f, nan, 0.1f, 0.9f), box(0.5f, 0.5f, 0, 0, 0.8f),
                                    box(0.5f, 0.5f, 0.1f, 0.1f, 0.7f)},
                                   5, 0.3f);
    EXPECT_EQ(kept.size(), 3u);
}

TEST(Geom, WeightedNmsOrdersByTotalOrderStably) {
    Palm first = box(0.1f, 0.1f, 0.05f, 0.05f, 0.5f);
    Palm second = box(0.9f, 0.9f, 0.05f, 0.05f, 0.5f);
    Palm negative_zero = box(0.5f, 0.1f, 0.05f, 0.05f, -0.0f);
    Palm zero = box(0.5f, 0.9f, 0.05f, 0.05f, 0.0f);
    const auto kept = weighted_nms({negative_zero, first, zero, second}, 4, 0.3f);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].cx, first.cx);
    EXPECT_EQ(kept[1].cx, second.cx);
    EXPECT_EQ(kept[2].cy, zero.cy);
    EXPECT_EQ(kept[3].cy, negative_zero.cy);
}

TEST(Geom, PalmsToFrameUndoesTheLetterbox) {
    Palm p = box(0.5f, 0.125f, 0.25f, 0.375f, 0.8f);
    p.keypoints[1] = 0.875f;
    p.keypoints[2] = 0.3f;
    std::vector<Palm> palms{p};
    palms_to_frame(palms, 640, 480);
    EXPECT_FLOAT_EQ(palms[0].cy, 0.0f);
    EXPECT_FLOAT_EQ(palms[0].keypoints[1], 1.0f);
    EXPECT_FLOAT_EQ(palms[0].cx, 0.5f);
    EXPECT_FLOAT_EQ(palms[0].keypoints[2], 0.3f);
    EXPECT_FLOAT_EQ(palms[0].w, 0.25f);
    EXPECT_FLOAT_EQ(palms[0].h, 0.5f);
    EXPECT_EQ(palms[0].score, 0.8f);

    // A tall picture has its bands left and right.
    palms = {p};
    palms_to_frame(palms, 480, 640);
    EXPECT_FLOAT_EQ(palms[0].keypoints[2], (0.3f - 0.125f) / 0.75f);
    EXPECT_FLOAT_EQ(palms[0].cy, 0.125f);
}

// A palm on a 640 × 480 picture with the middle-finger knuckle (keypoint 2) 60 pixels
// from the wrist (keypoint 0) in the direction `angle` (0 up, π/2 right).
Palm palm_pointing(float angle) {
    Palm p = box(0.5f, 0.5f, 0.1f, 0.2f, 0.9f);
    p.keypoints[0] = 0.5f;
    p.keypoints[1] = 0.6f;
    p.keypoints[4] = 0.5f + 60 * std::sin(angle) / 640;
    p.keypoints[5] = 0.6f - 60 * std::cos(angle) / 480;
    return p;
}

TEST(Geom, PalmToRoiTurnsWithTheHand) {
    struct Case {
        float angle;
        float rotation;
        float dx, dy;  // centre shift in pixels
    };
    // Half the box height is 0.2 · 480 / 2 = 48 pixels.
    for (const Case& c : {
             Case{0, 0, 0, -48},                 // upright: moves up
             Case{pi / 2, pi / 2, 48, 0},        // turned clockwise: moves right
             Case{-pi / 2, -pi / 2, -48, 0},
             Case{pi, -pi, 0, 48},               // upside down wraps to -π
         }) {
        const Roi r = palm_to_roi(palm_pointing(c.angle), 640, 480);
        EXPECT_NEAR(r.rotation, c.rotation, 1e-6f) << c.angle;
        EXPECT_NEAR((r.cx - 0.5f) * 640, c.dx, 1e-3f) << c.angle;
        EXPECT_NEAR((r.cy - 0.5f) * 480, c.dy, 1e-3f) << c.angle;
        // Square in pixels, 2.6 times the longer side (the 96-pixel height).
        EXPECT_FLOAT_EQ(r.w * 640, 2.6f * 96);
        EXPECT_FLOAT_EQ(r.h * 480, 2.6f * 96);
    }
}

TEST(Geom, WrapStaysInHalfOpenRange) {
    // The angles that π/2 − atan2 can give: [-π/2, 3π/2].
    for (float a : {-pi / 2, 0.0f, 2.0f, pi, 4.0f, 3 * pi / 2}) {
        const float w = wrap(a);
        EXPECT_GE(w, -pi) << a;
        EXPECT_LT(w, pi) << a;
        EXPECT_NEAR(std::cos(w), std::cos(a), 1e-5f);
    }
    EXPECT_EQ(wrap(pi), -pi);
}

// The 21 raw landmarks (model input pixels) of an upright hand: the wrist low in the
// crop, the fingers above it.
std::vector<float> upright_raw() {
    std::vector<float> raw(63);
    const auto put = [&](std::size_t k, float x, float y) {
        raw[3 * k] = x;
        raw[3 * k + 1] = y;
        raw[3 * k + 2] = static_cast<float>(k);
    };
    put(0, 106, 180);
    for (std::size_t k = 1; k <= 4; ++k) put(k, 80 - 5.0f * static_cast<float>(k), 170 - 15.0f * static_cast<float>(k));
    for (std::size_t f = 0; f < 4; ++f) {
        const float x = 92 + 14 * static_cast<float>(f);
        for (std::size_t j = 0; j < 4; ++j) put(5 + 4 * f + j, x, 120 - 20 * static_cast<float>(j));
    }
    return raw;
}

TEST(Geom, LandmarksToFrameMapsThroughTheRoi) {
    std::vector<float> raw(63, 112.0f);  // every point at the crop's centre...
    raw[0] = 224;                        // ...but the wrist at its right edge
    raw[2] = 224;
    const Roi roi{0.4f, 0.6f, 0.5f, 0.25f, pi / 2};
    const Landmarks lm = landmarks_to_frame(raw, roi);
    EXPECT_FLOAT_EQ(lm[3], 0.4f);
    EXPECT_FLOAT_EQ(lm[4], 0.6f);
    EXPECT_FLOAT_EQ(lm[5], 112.0f / 224 / 0.4f * 0.5f);
    // Turned a quarter clockwise, the crop's right edge lies below the centre.
    EXPECT_NEAR(lm[0], 0.4f, 1e-6f);
    EXPECT_NEAR(lm[1], 0.6f + 0.5f * 0.25f, 1e-6f);
    EXPECT_FLOAT_EQ(lm[2], 1.0f / 0.4f * 0.5f);
}

TEST(Geom, LandmarksToRectFollowsTheHandsTurn) {
    // An upright crop around the picture centre, turned by each angle: the next
    // rectangle has the same rotation, and upright it sits a tenth of the hand's height
    // above the middle of its points.
    for (float angle : {0.0f, pi / 2, -pi / 2, 0.7f, -2.5f}) {
        const Roi crop{0.5f, 0.5f, 0.5f, 0.5f * 640 / 480, angle};
        const Roi next = landmarks_to_rect(landmarks_to_frame(upright_raw(), crop), 640, 480);
        EXPECT_NEAR(next.rotation, angle, 1e-5f) << angle;
        EXPECT_NEAR(next.w * 640, next.h * 480, 1e-3f) << angle;
    }
    const Roi upright{0.5f, 0.5f, 0.5f, 0.5f * 640 / 480, 0};
    const Landmarks lm = landmarks_to_frame(upright_raw(), upright);
    const Roi next = landmarks_to_rect(lm, 640, 480);
    // The outline's points span x 65 to 134 and y 100 to 180 of the 224 input, which
    // covers 320 pixels; the centre moves up by a tenth of the 80-unit height.
    const float scale = 320.0f / 224;
    EXPECT_NEAR(next.cx * 640, 320 + ((65 + 134) / 2.0f - 112) * scale, 1e-2f);
    EXPECT_NEAR(next.cy * 480, 240 + ((100 + 180) / 2.0f - 112) * scale - 0.1f * 80 * scale, 1e-2f);
    EXPECT_NEAR(next.h * 480, 2 * 80 * scale, 1e-2f);
}

TEST(Geom, LandmarkInputShowsATurnedHandUpright) {
    // The right half of the picture is red, the left half blue.
    const auto px = picture(64, 48, [](std::size_t x, std::size_t) {
        return x >= 32 ? std::array<std::uint8_t, 3>{255, 0, 0} : std::array<std::uint8_t, 3>{0, 0, 255};
    });
    std::vector<float> out(landmark_input_len);
    // A hand turned a quarter clockwise points right: its top is the picture's right.
    landmark_input(px, 64, 48, Roi{0.5f, 0.5f, 0.5f, 0.5f * 64 / 48, pi / 2}, std::span<float, landmark_input_len>(out));
    const auto at = [&](std::size_t row, std::size_t col) { return &out[(row * landmark_side + col) * 3]; };
    EXPECT_FLOAT_EQ(at(10, 112)[0], 1.0f);   // top: red
    EXPECT_FLOAT_EQ(at(213, 112)[2], 1.0f);  // bottom: blue

    // Upright, left stays left.
    landmark_input(px, 64, 48, Roi{0.5f, 0.5f, 0.5f, 0.5f * 64 / 48, 0}, std::span<float, landmark_input_len>(out));
    EXPECT_FLOAT_EQ(at(112, 10)[2], 1.0f);
    EXPECT_FLOAT_EQ(at(112, 213)[0], 1.0f);
}

TEST(Geom, LandmarkInputRepeatsEdgePixelsBeyondThePicture) {
    // A grey picture with a white last column; a crop reaching far past the right edge.
    const auto px = picture(20, 20, [](std::size_t x, std::size_t) {
        const std::uint8_t v = x == 19 ? 255 : 128;
        return std::array<std::uint8_t, 3>{v, v, v};
    });
    std::vector<float> out(landmark_input_len);
    landmark_input(px, 20, 20, Roi{1.2f, 0.5f, 0.6f, 0.6f, 0}, std::span<float, landmark_input_len>(out));
    for (std::size_t col = 150; col < landmark_side; ++col) {
        ASSERT_FLOAT_EQ(out[(112 * landmark_side + col) * 3], 1.0f) << col;
    }
}

TEST(Geom, RoiIouOfBoundingBoxes) {
    const Roi a{0.5f, 0.5f, 0.2f, 0.4f, 0};
    struct Case {
        Roi b;
        float iou;
    };
    for (const Case& c : {
             Case{a, 1.0f},
             Case{Roi{0.7f, 0.5f, 0.2f, 0.4f, 0}, 0.0f},        // touching on the right
             Case{Roi{0.5f, 0.9f, 0.2f, 0.4f, 0}, 0.0f},        // touching below
             Case{Roi{0.6f, 0.5f, 0.2f, 0.4f, 0}, 1.0f / 3},    // half overlapping
             Case{Roi{0.5f, 0.5f, 0.4f, 0.2f, pi / 2}, 1.0f},   // same box, turned a quarter
             Case{Roi{0.5f, 0.5f, 0, 0, 0}, 0.0f},
         }) {
        EXPECT_NEAR(roi_iou(a, c.b), c.iou, 1e-6f) << c.b.cx << "," << c.b.cy;
    }
    EXPECT_EQ(roi_iou(Roi{}, Roi{}), 0.0f);
}

}  // namespace
