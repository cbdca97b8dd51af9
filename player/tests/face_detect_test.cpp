// The face detector: anchors, the letterboxed input, scores, box decoding, suppression,
// and the embedded model on photos with annotated faces.
#include "shared_data.h"

#include "kv_player/models.h"
#include "kv_player/presence/detect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

namespace {

using namespace kv_player::presence::detect;
using platform::inference::Tensor;

// Anchor centres are fractions of the 128-pixel input, in output order: the 16 × 16 grid first
// with two anchors per cell (indices 0 to 511), then the 8 × 8 grid with six per cell (512 to
// 895). A row of the fine grid is 16 × 2 = 32 anchors and a row of the coarse grid is 8 × 6 = 48,
// which is why 32 and 512 + 48 step down one row.
TEST(FaceAnchors, TwoGridsInOutputOrderBuiltOnce) {
    const auto a = face_anchors();
    struct Case {
        std::size_t i;
        float x, y;
    };
    for (const Case& c : {
             Case{0, 0.5f / 16, 0.5f / 16},   // 16 × 16, two per cell
             Case{1, 0.5f / 16, 0.5f / 16},
             Case{2, 1.5f / 16, 0.5f / 16},   // columns inner
             Case{32, 0.5f / 16, 1.5f / 16},  // then the next row
             Case{511, 15.5f / 16, 15.5f / 16},
             Case{512, 0.5f / 8, 0.5f / 8},   // 8 × 8, six per cell
             Case{517, 0.5f / 8, 0.5f / 8},
             Case{518, 1.5f / 8, 0.5f / 8},
             Case{512 + 48, 0.5f / 8, 1.5f / 8},
             Case{895, 7.5f / 8, 7.5f / 8},
         }) {
        EXPECT_EQ(a[c.i].x, c.x) << c.i;
        EXPECT_EQ(a[c.i].y, c.y) << c.i;
    }
    const Anchor* other = nullptr;
    // A call from a second thread must see the same storage, so the table is built once and shared
    // rather than rebuilt per call or per thread.
    std::thread([&] { other = face_anchors().data(); }).join();
    EXPECT_EQ(other, a.data());
}

// A picture whose pixel (x, y) is (x mod 256, y mod 256, 7).
std::vector<std::uint8_t> ramp(std::uint64_t w, std::uint64_t h) {
    // The red value wraps every 256 columns, so wide pictures repeat the pattern; the blue 7 marks
    // which channel is which.
    std::vector<std::uint8_t> rgb(w * h * 3);
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            auto* p = &rgb[(y * w + x) * 3];
            p[0] = std::uint8_t(x % 256);
            p[1] = std::uint8_t(y % 256);
            p[2] = 7;
        }
    return rgb;
}

// Maps a byte to the model's range: 0 gives -1, 255 gives 1, and only the unreachable 127.5 gives
// 0.
float level(int v) { return float(v) / 127.5f - 1.0f; }

// Channel value k at input row r, column c, in either layout.
float at(const InputTensor& t, bool channels_first, int r, int c, int k) {
    // Planes layout stores three 128 × 128 planes one after another; pixels layout interleaves the
    // three channels of each pixel.
    return channels_first ? t.values[std::size_t((k * 128 + r) * 128 + c)] : t.values[std::size_t((r * 128 + c) * 3 + k)];
}

// Each source pixel is found by flooring (position − offset) / scale. For 640 × 480 the scale is
// 0.2 and oy is 16, so input (17, 1) shows source ((1 − 0) / 0.2, (17 − 16) / 0.2) = (5, 5). For 1
// × 1000, row 127 shows floor(127 / 0.128) = 992, and the single column sits at ox 63. For 2 × 2
// at scale 64, column 64 is source 1 and row 63 is source 0.
TEST(FaceInput, LetterboxesWithNearestSamplesInEitherLayout) {
    struct Sample {
        int r, c;               // input position
        int x, y;               // the source pixel it shows; x < 0: outside the picture (0)
    };
    struct Case {
        std::uint64_t w, h;
        Letterbox box;
        std::vector<Sample> samples;
    };
    const std::vector<Case> cases = {
        {640, 480, {0.2f, 128, 96, 0, 16},
         {{0, 0, -1, 0}, {15, 64, -1, 0}, {16, 0, 0, 0}, {17, 1, 5, 5}, {111, 127, 635, 475}, {112, 5, -1, 0},
          {127, 127, -1, 0}}},
        {1, 1000, {0.128f, 1, 128, 63, 0},  // 0.128 wide rounds to 0: one column
         {{0, 63, 0, 0}, {127, 63, 0, 992}, {64, 62, -1, 0}, {64, 64, -1, 0}}},
        {480, 640, {0.2f, 96, 128, 16, 0}, {{0, 15, -1, 0}, {0, 16, 0, 0}, {127, 111, 475, 635}, {5, 112, -1, 0}}},
        {2, 2, {64.0f, 128, 128, 0, 0}, {{0, 0, 0, 0}, {63, 64, 1, 0}, {64, 63, 0, 1}, {127, 127, 1, 1}}},
        {256, 256, {0.5f, 128, 128, 0, 0}, {{0, 0, 0, 0}, {127, 127, 254, 254}, {10, 3, 6, 20}}},
    };
    for (const Case& c : cases) {
        const auto rgb = ramp(c.w, c.h);
        const Letterbox box = letterbox(c.w, c.h);
        EXPECT_EQ(box.scale, c.box.scale) << c.w << "x" << c.h;
        EXPECT_EQ(box.nw, c.box.nw) << c.w << "x" << c.h;
        EXPECT_EQ(box.nh, c.box.nh) << c.w << "x" << c.h;
        EXPECT_EQ(box.ox, c.box.ox) << c.w << "x" << c.h;
        EXPECT_EQ(box.oy, c.box.oy) << c.w << "x" << c.h;
        // Both layouts must hold the same values and differ only in their order.
        for (const bool first : {true, false}) {
            const InputTensor t = input_tensor(rgb, c.w, c.h, first);
            // The tensor is always the full 128 × 128 × 3 size, whatever the picture; t.width
            // reports the scaled picture width nw.
            ASSERT_EQ(t.values.size(), kInputValues);
            EXPECT_EQ(t.width, c.box.nw);
            for (const Sample& s : c.samples) {
                const bool inside = s.x >= 0;
                // Outside the picture the value is 0, which is the middle of the range, not
                // level(0) = −1.
                const float want[3] = {inside ? level(s.x % 256) : 0, inside ? level(s.y % 256) : 0,
                                       inside ? level(7) : 0};
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(at(t, first, s.r, s.c, k), want[k])
                        << c.w << "x" << c.h << (first ? " planes" : " pixels") << " at " << s.r << "," << s.c
                        << " channel " << k;
                }
            }
        }
    }
}

// A 640 × 480 picture fills rows 16 to 111. Its first pixel's red 0 lands at row 16, column 0,
// channel 0 as −1, and every other 255 becomes exactly 1.
TEST(FaceInput, BandsAreZeroAndLevelsSpanMinusOneToOne) {
    std::vector<std::uint8_t> rgb(640 * 480 * 3, 255);
    rgb[0] = 0;
    const InputTensor t = input_tensor(rgb, 640, 480, true);
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 128; ++r)
            for (int c = 0; c < 128; ++c) {
                const float v = at(t, true, r, c, k);
                if (r < 16 || r >= 112) ASSERT_EQ(v, 0.0f) << r;
                else if (r == 16 && c == 0 && k == 0) ASSERT_EQ(v, -1.0f);
                else ASSERT_EQ(v, 1.0f) << r << "," << c;
            }
}

// 4 × 3 needs 36 bytes but only 30 are given. With 2^62 × 2^62 a plain 64-bit product w × h × 3
// wraps to 0, so it is refused only if the size check catches overflow. Zero width or height is
// refused too. A refused picture yields an all-zero tensor with width 0, not an error.
TEST(FaceInput, NotAPictureGivesZeros) {
    const std::vector<std::uint8_t> rgb(30, 200);
    struct Case {
        std::uint64_t w, h;
    };
    for (const Case c : {Case{0, 10}, Case{10, 0}, Case{4, 3}, Case{1ull << 62, 1ull << 62}}) {
        EXPECT_FALSE(is_picture(rgb.size(), c.w, c.h)) << c.w << "x" << c.h;
        const InputTensor t = input_tensor(rgb, c.w, c.h, true);
        EXPECT_EQ(t.width, 0u);
        EXPECT_TRUE(std::ranges::all_of(t.values, [](float v) { return v == 0; }));
    }
    // 5 × 2 × 3 is exactly the 30 bytes given.
    EXPECT_TRUE(is_picture(rgb.size(), 5, 2));
}

// At 0 the score is one half. Below −100 every logit, −∞ included, scores the same as −100, which
// is still under 1e-40. At the top, 101 and +∞ both give exactly 1, so infinities never produce
// NaN.
TEST(FaceScore, ClampsTheLogit) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(face_score(101.0f), 1.0f);
    EXPECT_EQ(face_score(inf), 1.0f);
    EXPECT_EQ(face_score(0.0f), 0.5f);
    EXPECT_EQ(face_score(-1000.0f), face_score(-100.0f));
    EXPECT_EQ(face_score(-inf), face_score(-100.0f));
    EXPECT_LT(face_score(-100.0f), 1e-40f);
}

// Outputs of a model for `n` anchors, all with a raw score far below the threshold.
struct Outputs {
    std::vector<float> regs;
    std::vector<float> scores;
    std::size_t n;

    explicit Outputs(std::size_t anchors = kAnchors) : regs(anchors * 16, 0.0f), scores(anchors, -50.0f), n(anchors) {}

    // Only the first four of the sixteen regression values are set (centre offsets, then width and
    // height, in input pixels); the rest stay 0. Returns itself so that calls chain.
    Outputs& face(std::size_t i, float raw, float dx, float dy, float w, float h) {
        scores[i] = raw;
        regs[i * 16 + 0] = dx;
        regs[i * 16 + 1] = dy;
        regs[i * 16 + 2] = w;
        regs[i * 16 + 3] = h;
        return *this;
    }

    // The order flag lets tests check that decoding gives the same result whichever of the two
    // outputs comes first.
    std::vector<Tensor> tensors(bool regs_first = true) const {
        const auto n64 = std::int64_t(n);
        auto r = Tensor::from({1, n64, 16}, regs);
        auto s = Tensor::from({1, n64, 1}, scores);
        return regs_first ? std::vector{*r, *s} : std::vector{*s, *r};
    }
};

// The anchor of the 8 × 8 grid cell (x, y), centred at ((x + 0.5) × 16, (y + 0.5) × 16).
constexpr std::size_t coarse(std::size_t x, std::size_t y) { return 512 + (y * 8 + x) * 6; }

// The raw score closest to 0.6 that still scores 0.6 or more.
float threshold_logit() {
    // Steps up one float at a time from 0.4 until the score reaches kMinScore, so the next float
    // below the result scores under it. The result is only that boundary if face_score(0.4) is
    // itself below kMinScore.
    float raw = 0.4f;
    while (face_score(raw) < kMinScore) raw = std::nextafter(raw, 1.0f);
    return raw;
}

// Worked case "inside": cell (4, 3) centres at (72, 56). A 32 × 24 box spans x 56–88 and y 44–68.
// Removing oy 16 gives y 28–52. Dividing by nw 128 and nh 96 gives x 0.4375, y 28/96, and w and h
// both 0.25. Over the left edge, dx −66 moves the centre to 6, so x runs −10 to 22 and is clamped
// to 0–22 (22/128 wide). Boxes left with no area after clamping, such as those in the band or
// right of the picture, are dropped. So are sizes that are zero, negative or NaN.
TEST(FaceBoxes, DecodeUnLetterboxAndClamp) {
    const Letterbox box = letterbox(640, 480);  // nw 128, nh 96, oy 16
    const std::size_t cell = coarse(4, 3);      // centre (72, 56) in input pixels
    const float sure = 20.0f;
    const float edge = threshold_logit();
    struct Case {
        const char* what;
        float raw, dx, dy, w, h;
        std::optional<Face> face;
    };
    const std::vector<Case> cases = {
        {"inside", sure, 0, 0, 32, 24, Face{0.4375, 28.0 / 96, 0.25, 0.25, 1.0}},
        {"moved by its offsets", sure, 8, -8, 32, 24, Face{0.5, 20.0 / 96, 0.25, 0.25, 1.0}},
        {"over the left edge", sure, -66, 0, 32, 24, Face{0, 28.0 / 96, 22.0 / 128, 0.25, 1.0}},
        {"over the bottom edge", sure, 0, 60, 32, 24, Face{0.4375, 88.0 / 96, 0.25, 8.0 / 96, 1.0}},
        {"in the band above the picture", sure, 0, -48, 32, 8, std::nullopt},
        {"right of the picture", sure, 80, 0, 16, 24, std::nullopt},
        {"no width", sure, 0, 0, 0, 24, std::nullopt},
        {"negative height", sure, 0, 0, 32, -24, std::nullopt},
        {"not a number", sure, std::nanf(""), 0, 32, 24, std::nullopt},
        {"a score of 0.6", edge, 0, 0, 32, 24, Face{0.4375, 28.0 / 96, 0.25, 0.25, 0.6}},
        {"just below 0.6", std::nextafter(edge, 0.0f), 0, 0, 32, 24, std::nullopt},
    };
    // Confirms the edge logit scores exactly kMinScore, so the 0.6 case shows that the threshold
    // is inclusive.
    ASSERT_EQ(face_score(edge), kMinScore);
    for (const Case& c : cases) {
        for (const bool regs_first : {true, false}) {
            const auto found = decode_faces(Outputs().face(cell, c.raw, c.dx, c.dy, c.w, c.h).tensors(regs_first), box);
            ASSERT_TRUE(found.has_value()) << found.error();
            ASSERT_EQ(found->size(), c.face ? 1u : 0u) << c.what;
            if (!c.face) continue;
            const Face& f = found->front();
            EXPECT_NEAR(f.x, c.face->x, 1e-6) << c.what;
            EXPECT_NEAR(f.y, c.face->y, 1e-6) << c.what;
            EXPECT_NEAR(f.w, c.face->w, 1e-6) << c.what;
            EXPECT_NEAR(f.h, c.face->h, 1e-6) << c.what;
            EXPECT_NEAR(f.score, c.face->score, 1e-6) << c.what;
        }
    }
}

// With letterbox(128, 128) the scale is 1 and there are no offsets. Anchor 0 centres at (4, 4), so
// an 8-wide box starts at 0. Anchor 511 centres at (124, 124), giving x 120. Anchor 895 centres at
// (120, 120), giving y 116. Anchor 896 is beyond the 896 known anchors and is ignored even though
// the tensor holds 1000. The indices checked show that equal-scored faces come back in anchor
// order.
TEST(FaceBoxes, UsesEachAnchorAndOnlyTheFirst896) {
    Outputs out(1000);
    out.face(0, 20, 0, 0, 8, 8).face(511, 20, 0, 0, 8, 8).face(895, 20, 0, 0, 8, 8).face(896, 20, 0, 0, 8, 8);
    const auto found = decode_faces(out.tensors(), letterbox(128, 128));
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 3u);
    EXPECT_NEAR((*found)[0].x, 0, 1e-6);   // centre (4, 4), 8 wide
    EXPECT_NEAR((*found)[1].x, 120.0 / 128, 1e-6);
    EXPECT_NEAR((*found)[2].y, 116.0 / 128, 1e-6);
    // The share is the width in input pixels over nw: 8 / 128.
    EXPECT_EQ(*decode_share(out.tensors(), letterbox(128, 128)), 8.0 / 128);
}

// Rejected shapes are a lone scores tensor, regressions without the batch dimension, and
// regressions with 2 values per anchor instead of 16. Both decoders return an error rather than
// reading past the data.
TEST(FaceBoxes, RefuseOutputsOfTheWrongShape) {
    auto flat = Tensor::from({896, 16}, std::vector<float>(896 * 16));
    auto scores = Tensor::from({1, 896, 1}, std::vector<float>(896));
    auto thin = Tensor::from({1, 896, 2}, std::vector<float>(896 * 2));
    const Letterbox box = letterbox(640, 480);
    for (const auto& outputs : {std::vector{*scores}, std::vector{*flat, *scores}, std::vector{*scores, *thin}}) {
        EXPECT_FALSE(decode_faces(outputs, box).has_value());
        EXPECT_FALSE(decode_share(outputs, box).has_value());
    }
}

// Only faces scoring at least kMinScore count; among them the widest wins regardless of score.
// Width is taken over nw and capped at 1. For example, 48 over a portrait's nw of 96 gives 0.5,
// and 120 / 96 becomes 1. Raw 1 still passes the threshold, so its 48 loses only to the 64. When
// no face qualifies the result is nullopt rather than 0. Boxes are not clamped or dropped for
// lying off the picture here.
TEST(FaceShare, LargestConfidentWidthCappedAtOne) {
    struct Case {
        const char* what;
        std::uint64_t w, h;  // nw: 128 for landscape, 96 for portrait
        Outputs out;
        std::optional<double> share;
    };
    const float edge = threshold_logit();
    const std::vector<Case> cases = {
        {"none", 640, 480, Outputs(), std::nullopt},
        {"only weak faces: none, not 0", 640, 480, Outputs().face(3, std::nextafter(edge, 0.0f), 0, 0, 64, 64),
         std::nullopt},
        {"the widest", 640, 480, Outputs().face(3, 20, 0, 0, 32, 1).face(700, 20, 0, 0, 64, 1).face(9, 1, 0, 0, 48, 1),
         0.5},
        {"a stronger but narrower face does not win", 640, 480,
         Outputs().face(3, 90, 0, 0, 16, 1).face(4, edge, 0, 0, 40, 1), 40.0 / 128},
        {"over the portrait's width inside the square", 480, 640, Outputs().face(3, 20, 0, 0, 48, 1), 0.5},
        {"wider than the picture", 480, 640, Outputs().face(3, 20, 0, 0, 120, 1), 1.0},
        {"no positive width", 640, 480, Outputs().face(3, 20, 0, 0, -4, 1).face(4, 20, 0, 0, 0, 1), std::nullopt},
        {"boxes off the picture still count", 640, 480, Outputs().face(3, 20, -500, -500, 16, 16), 16.0 / 128},
    };
    for (const Case& c : cases) {
        const auto share = decode_share(c.out.tensors(), letterbox(c.w, c.h));
        ASSERT_TRUE(share.has_value()) << share.error();
        EXPECT_EQ(*share, c.share) << c.what;
    }
}

// a spans [0, 1] and b spans [0.625, 1.25], so overlap 0.375 over union 1.25 gives IoU 0.3. c
// spans [0.62, 1.24], giving 0.38 / 1.24 ≈ 0.306. A face is removed only when its IoU with a kept,
// stronger face is strictly above the threshold.
TEST(FaceSuppression, KeepsTheStrongerOfOverlappingFaces) {
    // a and b overlap with IoU exactly 0.3 (0.375 / 1.25); c overlaps a with IoU ≈ 0.31.
    const Face a{0, 0, 1, 1, 0.9};
    const Face b{0.625, 0, 0.625, 1, 0.8};
    const Face c{0.62, 0, 0.62, 1, 0.7};
    const Face far{5, 5, 1, 1, 0.95};
    const Face dot{0.5, 0.5, 0, 0, 0.99};  // no area: IoU 0
    struct Case {
        const char* what;
        std::vector<Face> in;
        double threshold;
        std::vector<Face> out;
    };
    // Output comes sorted by descending score. Zero-area boxes have IoU 0 even against each other,
    // where the union is 0, so duplicate dots both survive. Among equal scores the sort is stable,
    // so earlier entries win.
    const std::vector<Case> cases = {
        {"IoU 0.3 at 0.3: both stay", {b, a}, 0.3, {a, b}},
        {"IoU 0.31 at 0.3: the weaker goes", {c, a}, 0.3, {a}},
        {"the stronger stays whatever the order", {a, c}, 0.3, {a}},
        {"compared with every kept face", {c, far, b, a}, 0.3, {far, a, b}},
        {"no area: IoU 0, also with no union", {dot, a, dot}, 0.3, {dot, dot, a}},
        {"nothing", {}, 0.3, {}},
        {"equal scores keep their order", {Face{0, 0, 1, 1, 0.5}, Face{3, 3, 1, 1, 0.5}, Face{0, 0, 1, 1, 0.5}}, 0.3,
         {Face{0, 0, 1, 1, 0.5}, Face{3, 3, 1, 1, 0.5}}},
    };
    // The loop variable is k so that it does not hide the face c.
    for (const Case& k : cases) EXPECT_EQ(suppress(k.in, k.threshold), k.out) << k.what;
    // Equal scores, different boxes: the first one in the list is the one kept.
    const Face first{0, 0, 1, 1, 0.5};
    const Face second{0.1, 0, 1, 1, 0.5};
    EXPECT_EQ(suppress({second, first}, 0.3), std::vector{second});
}

// The embedded model on photos with annotated faces.
class FacePhotos : public ::testing::Test {
protected:
    // Tests in this fixture are skipped when the shared data is absent; otherwise the embedded
    // model must load.
    void SetUp() override {
        KV_SKIP_WITHOUT_SHARED_DATA();
        auto loaded = FaceDetect::load();
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        detect_ = std::move(*loaded);
    }

    std::optional<FaceDetect> detect_;
};

TEST_F(FacePhotos, EmbeddedModelIsChannelFirst) {
    EXPECT_TRUE(detect_->channels_first);
    // A planes-first model takes batch, channel, row, column, which matches channels_first.
    EXPECT_EQ(detect_->model->input().shape, (std::vector<std::int64_t>{1, 3, 128, 128}));
}

// Every result must be in descending score order, score at least 0.6, and lie inside the unit
// square with positive size. Annotations are in source pixels and are converted to fractions of
// the photo before matching.
TEST_F(FacePhotos, FindsTheAnnotatedFaces) {
    std::ifstream file(kv_test::shared_data::file("eval/faces/annotations.json"));
    const auto notes = nlohmann::json::parse(file);
    int checked = 0;
    for (const auto& image : notes.at("images")) {
        const std::string name = image.at("file");
        SCOPED_TRACE(name);
        const auto photo = kv_test::shared_data::photo("eval/faces/images/" + name);
        ASSERT_TRUE(photo) << photo.error();
        const auto found = detect_->faces(photo->rgb, photo->width, photo->height);
        ASSERT_TRUE(found.has_value()) << found.error();
        for (std::size_t i = 1; i < found->size(); ++i) EXPECT_GE((*found)[i - 1].score, (*found)[i].score);
        for (const Face& f : *found) {
            EXPECT_GE(f.score, 0.6);
            EXPECT_TRUE(f.x >= 0 && f.y >= 0 && f.w > 0 && f.h > 0 && f.x + f.w <= 1 && f.y + f.h <= 1);
        }
        for (const auto& face : image.at("faces")) {
            const auto b = face.at("bbox_xywh");
            const double x = b[0].get<double>() / double(photo->width), y = b[1].get<double>() / double(photo->height);
            const double w = b[2].get<double>() / double(photo->width), h = b[3].get<double>() / double(photo->height);
            // This model is made for faces near the camera; small faces in crowds are not its job.
            if (w < 0.15) continue;
            ++checked;
            // Annotated boxes differ in tightness: a match has its centre inside and an IoU above 0.4.
            const bool seen = std::ranges::any_of(*found, [&](const Face& f) {
                const double cx = f.x + f.w / 2, cy = f.y + f.h / 2;
                const double iw = std::max(0.0, std::min(x + w, f.x + f.w) - std::max(x, f.x));
                const double ih = std::max(0.0, std::min(y + h, f.y + f.h) - std::max(y, f.y));
                // The union is both areas minus the overlap; annotated widths are at least 0.15
                // here.
                const double iou = iw * ih / (w * h + f.w * f.h - iw * ih);
                return cx >= x && cx <= x + w && cy >= y && cy <= y + h && iou > 0.4;
            });
            EXPECT_TRUE(seen) << "no face found around " << b.dump();
        }
        // The share is compared with the widest clamped box, since shares are taken before
        // clamping and so can only be at least as wide.
        const auto share = detect_->largest_face_share(photo->rgb, photo->width, photo->height);
        ASSERT_TRUE(share.has_value()) << share.error();
        if (found->empty()) {
            EXPECT_FALSE(*share);
        } else {
            ASSERT_TRUE(*share);
            const double widest = std::ranges::max(*found, {}, &Face::w).w;
            EXPECT_GE(**share, widest - 1e-6);  // boxes are clamped to the picture; shares are not
        }
    }
    // Exactly ten annotated faces in the data set pass the width filter, so changing the data or
    // the filter changes this count.
    EXPECT_EQ(checked, 10);
}

// 640 × 481 asks for more bytes than the buffer holds, and width 0 is no picture. Both still
// succeed, with no faces and no share, the same as for a blank grey picture.
TEST_F(FacePhotos, BlankAndTooShortPicturesHaveNoFaces) {
    const std::vector<std::uint8_t> grey(640 * 480 * 3, 128);
    struct Case {
        std::uint64_t w, h;
    };
    for (const Case c : {Case{640, 480}, Case{640, 481}, Case{0, 480}}) {
        const auto found = detect_->faces(grey, c.w, c.h);
        const auto share = detect_->largest_face_share(grey, c.w, c.h);
        ASSERT_TRUE(found.has_value() && share.has_value()) << c.w << "x" << c.h;
        EXPECT_TRUE(found->empty()) << c.w << "x" << c.h;
        EXPECT_FALSE(share->has_value()) << c.w << "x" << c.h;
    }
}

TEST_F(FacePhotos, TwoPeopleAreTwoFaces) {
    const auto photo = kv_test::shared_data::photo("photos/face_two_people.jpg");
    ASSERT_TRUE(photo) << photo.error();
    const auto found = detect_->faces(photo->rgb, photo->width, photo->height);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 2u);
    // Orders the two faces by their left edge; the check then requires a horizontal gap between
    // them.
    const auto [left, right] = std::minmax((*found)[0], (*found)[1], [](const Face& a, const Face& b) { return a.x < b.x; });
    EXPECT_LT(left.x + left.w, right.x);
}

// Unreadable bytes fail to load. The palm model loads, but its channels_first is false, unlike the
// embedded face model.
TEST(FaceDetectModel, EngineErrorsAreValues) {
    const std::vector<std::uint8_t> junk(64, 0x5a);
    EXPECT_FALSE(FaceDetect::from_bytes(junk).has_value());
    // A model with another input: the run fails, it does not read out of bounds.
    auto palm = FaceDetect::from_bytes(kv_player::models::palm_detection_lite());
    ASSERT_TRUE(palm.has_value()) << palm.error();
    EXPECT_FALSE(palm->channels_first);
    const std::vector<std::uint8_t> grey(64 * 48 * 3, 128);
    EXPECT_FALSE(palm->faces(grey, 64, 48).has_value());
    EXPECT_FALSE(palm->largest_face_share(grey, 64, 48).has_value());
}

}  // namespace
