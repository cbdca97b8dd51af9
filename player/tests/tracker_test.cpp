/*
 * Tests of hands::Tracker and read_hand on photos of the shared data and on hand-made model
 * outputs. pair loads each model pair once; step runs one picture through Tracker::frame,
 * recording a failure and giving an empty result when the run fails. A tracker is built from a
 * pair, a hand count and a palm-detection period, and keeps its rectangles in tracks between
 * pictures: the first picture runs palm detection, later ones follow the tracks with the landmark
 * model alone, and palm detection comes back only while there is room for another hand. Tests that
 * need photos are skipped when the shared data is absent.
 */
#include "kv_player/hands/tracker.h"

#include "shared_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>

namespace {

using namespace kv_player::hands;

// The models load once per pair for the whole program.
const Models& pair(bool lite) {
    // Function-local statics: each pair loads on the first call and is then shared by every test;
    // a pair that did not load adds a failure at each call.
    static const auto full = Models::load(false);
    static const auto lite_pair = Models::load(true);
    const auto& models = lite ? lite_pair : full;
    if (!models) ADD_FAILURE() << models.error();
    return *models;
}

// A photo of the shared data ("photos/hand.jpg"); one that cannot be read fails the test.
kv_tools::Photo photo(const std::string& name) {
    auto read = kv_test::shared_data::photo(name);
    EXPECT_TRUE(read) << read.error();
    // An unreadable photo gives an empty Photo, so the test goes on with the failure already
    // recorded.
    return read ? std::move(*read) : kv_tools::Photo{};
}

FrameResult step(Tracker& tracker, const kv_tools::Photo& p) {
    auto result = tracker.frame(p.rgb, p.width, p.height);
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(*result) : FrameResult{};
}

TEST(Models, LoadBothPairs) {
    for (bool lite : {false, true}) {
        const Models& models = pair(lite);
        EXPECT_EQ(models.lite, lite);
        // A loaded pair carries one anchor for each of the palm detector's geom::anchor_count
        // anchors.
        EXPECT_EQ(models.anchors.size(), geom::anchor_count);
        ASSERT_TRUE(models.palm && models.landmarks);
        EXPECT_EQ(models.palm->input().shape, (std::vector<std::int64_t>{1, 192, 192, 3}));
        EXPECT_EQ(models.landmarks->input().shape, (std::vector<std::int64_t>{1, 224, 224, 3}));
        EXPECT_GT(models.load_ms, 0);
    }
    // Junk bytes must be refused both by load_model and by from_bytes, here with no palm bytes at
    // all.
    const std::vector<std::uint8_t> junk{8, 1, 2, 3};
    EXPECT_FALSE(load_model(junk));
    EXPECT_FALSE(Models::from_bytes({}, junk, false));
}

// Mean distance between found and annotated points, in shares of the hand's size.
double landmark_error(const Hand& hand, const nlohmann::json& annotated, double w, double h) {
    // Bounds start far outside any picture so that the first annotated point sets them.
    double sum = 0, lo_x = 1e9, hi_x = -1e9, lo_y = 1e9, hi_y = -1e9;
    int count = 0;
    for (std::size_t k = 0; k < 21; ++k) {
        const auto& p = annotated["points"][k];
        if (p.is_null()) continue;
        const double ax = p[0].get<double>(), ay = p[1].get<double>();
        lo_x = std::min(lo_x, ax), hi_x = std::max(hi_x, ax), lo_y = std::min(lo_y, ay), hi_y = std::max(hi_y, ay);
        // Landmarks hold three values per point, and the first two are scaled by the photo's width
        // and height to pixels: x 0.5 on a 640-wide photo lands at 320 px.
        sum += std::hypot(hand.landmarks[3 * k] * w - ax, hand.landmarks[3 * k + 1] * h - ay);
        ++count;
    }
    // The summed distance, averaged over the annotated points, is divided by the longer side of
    // their box: a mean of 12 px on a 200 by 150 px box gives 0.06.
    return sum / count / std::max(hi_x - lo_x, hi_y - lo_y);
}

TEST(Tracker, FindsTheAnnotatedHandsOnPhotos) {
    KV_SKIP_WITHOUT_SHARED_DATA();
    const auto annotations =
        nlohmann::json::parse(std::ifstream(kv_test::shared_data::file("eval/hands/annotations.json")));
    for (bool lite : {false, true}) {
        int images = 0, found = 0, close = 0;
        for (const auto& image : annotations["images"]) {
            // Only photos flagged as showing one clearly visible hand are counted.
            if (!image["single_hand_clearly_visible"].get<bool>()) continue;
            const auto p = photo("eval/hands/images/" + image["file"].get<std::string>());
            Tracker tracker(pair(lite), 1, 1);
            FrameResult result;
            // A fresh tracker per photo, and the third picture's result is scored: the first makes
            // the track by palm detection and the next two follow it.
            for (int i = 0; i < 3; ++i) result = step(tracker, p);
            ++images;
            if (result.hands.empty()) continue;
            ++found;
            const Hand& hand = result.hands[0];
            EXPECT_GE(hand.presence, 0.5f);
            EXPECT_LE(hand.presence, 1.0f);
            EXPECT_GE(hand.score, 0.5f);
            EXPECT_LE(hand.score, 1.0f);
            const auto& annotated = image["hands"][0];
            if (annotated["handedness"].is_string()) {
                // The annotation's "right" must come out as the label "Right"; any other
                // handedness string as "Left".
                EXPECT_EQ(hand.label, annotated["handedness"] == "right" ? std::string("Right") : "Left") << image["file"];
            }
            // Some sources put the knuckles elsewhere than this model does: up to 0.14.
            if (landmark_error(hand, annotated, double(p.width), double(p.height)) < 0.15) ++close;
        }
        // The palm detector misses a few of the tightly cropped close-ups.
        EXPECT_GE(found, images * 2 / 3) << (lite ? "lite" : "full");
        // Integer division: with 10 hands found, at least 7 must lie within 0.15 of their
        // annotation.
        EXPECT_GE(close, found * 3 / 4) << (lite ? "lite" : "full");
    }
}

TEST(Tracker, FollowsAHandWithoutPalmDetection) {
    KV_SKIP_WITHOUT_SHARED_DATA();
    const auto p = photo("photos/hand.jpg");
    // One hand at most and a palm period of 4, so a followed hand leaves no room for palm
    // detection.
    Tracker tracker(pair(false), 1, 4);

    auto first = step(tracker, p);
    EXPECT_TRUE(first.palm_ran);
    EXPECT_GT(first.palm_ms, 0);
    ASSERT_EQ(first.hands.size(), 1u);
    EXPECT_STREQ(first.hands[0].label, "Right");
    EXPECT_EQ(tracker.tracks.size(), 1u);
    // frame_count counts pictures from 1, so it equals the step's number.
    EXPECT_EQ(tracker.frame_count, 1u);

    // K = 1 and the hand followed: landmark runs only, whatever the period.
    for (std::uint64_t n = 2; n <= 5; ++n) {
        const auto next = step(tracker, p);
        EXPECT_FALSE(next.palm_ran) << n;
        EXPECT_EQ(next.palm_ms, 0);
        EXPECT_GT(next.landmark_ms, 0);
        EXPECT_GE(next.total_ms, next.landmark_ms);
        ASSERT_EQ(next.hands.size(), 1u);
        EXPECT_EQ(tracker.frame_count, n);
    }

    // Upside down, the hand is still found: the crop turns with it.
    auto turned = p;
    // Pixel i goes to pixel N - 1 - i, three bytes at a time: the reversed order is the picture
    // turned by a half turn.
    for (std::size_t i = 0; i < p.width * p.height; ++i) {
        std::copy_n(&p.rgb[i * 3], 3, &turned.rgb[(p.width * p.height - 1 - i) * 3]);
    }
    Tracker fresh(pair(false), 1, 1);
    // The first step finds the palm and makes the track; the second follows it with the turned
    // crop.
    step(fresh, turned);
    const auto found = step(fresh, turned);
    ASSERT_EQ(found.hands.size(), 1u);
    ASSERT_EQ(fresh.tracks.size(), 1u);
    // The followed rectangle's rotation is well away from upright, above 2 either way, as for a
    // hand turned a half turn.
    EXPECT_GT(std::abs(fresh.tracks[0].rotation), 2.0f);
}

TEST(Tracker, PalmDetectionPeriodWithRoomForAnotherHand) {
    KV_SKIP_WITHOUT_SHARED_DATA();
    const auto p = photo("photos/hand.jpg");
    // Room for two hands with a period of 4, so palm detection keeps looking for the second hand.
    Tracker tracker(pair(false), 2, 4);
    // No track: palm detection on every picture, whatever the period.
    EXPECT_TRUE(step(tracker, p).palm_ran);
    ASSERT_EQ(tracker.tracks.size(), 1u);
    // One hand followed, room for two: every fourth counted picture. The palm found
    // again overlaps the followed hand and adds nothing.
    for (std::uint64_t n = 2; n <= 8; ++n) {
        const auto result = step(tracker, p);
        // Palm detection runs on pictures 4 and 8, those whose count is a multiple of the period.
        EXPECT_EQ(result.palm_ran, n % 4 == 0) << n;
        EXPECT_EQ(result.hands.size(), 1u) << n;
        EXPECT_EQ(tracker.tracks.size(), 1u) << n;
    }
}

TEST(Tracker, HandCountIsClampedToOneOrTwo) {
    KV_SKIP_WITHOUT_SHARED_DATA();
    const auto p = photo("photos/front-back.jpg");
    struct Case {
        std::uint64_t max_hands;
        std::size_t hands;
    };
    // A count of 0 becomes 1 and 5 becomes 2; with room for two, both hands of this photo are
    // followed.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{5, 2}}) {
        Tracker tracker(pair(false), c.max_hands, 1);
        step(tracker, p);
        // The first step detects; the second, which follows the tracks, is checked.
        const auto result = step(tracker, p);
        EXPECT_EQ(result.hands.size(), c.hands) << c.max_hands;
        EXPECT_EQ(tracker.tracks.size(), c.hands) << c.max_hands;
    }

    // Following two hands with room for one keeps the first.
    Tracker tracker(pair(false), 2, 1);
    step(tracker, p);
    ASSERT_EQ(tracker.tracks.size(), 2u);
    const Roi first = tracker.tracks[0];
    // Lowering the hand count between steps, with two tracks already held.
    tracker.max_hands = 1;
    const auto result = step(tracker, p);
    // The tracks fill the room for hands, so no palm detection runs.
    EXPECT_FALSE(result.palm_ran);
    ASSERT_EQ(tracker.tracks.size(), 1u);
    // The track kept overlaps the first track by more than half.
    EXPECT_GT(geom::roi_iou(tracker.tracks[0], first), 0.5f);
}

TEST(ReadHand, OnlyPresentHandsOfFiniteNumbersAreDeliveredAndFollowed) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // The crop rectangle: centre x and y, width, height and rotation, the same fields checked on
    // next below.
    const Roi roi{0.5f, 0.5f, 0.3f, 0.4f, 0};
    // A hand spread over the crop, in model-input pixels.
    std::vector<float> sound(geom::landmark_values);
    for (std::size_t k = 0; k < 21; ++k) {
        sound[3 * k] = 60.0f + 5.0f * static_cast<float>(k);
        sound[3 * k + 1] = 180.0f - 6.0f * static_cast<float>(k);
        sound[3 * k + 2] = -1.0f;
    }
    struct Case {
        const char* name;
        float presence, handedness;
        // The default index is one past the last value, so the replacement below is skipped and
        // the landmarks stay sound.
        std::size_t spoilt = geom::landmark_values;  // the landmark value replaced, if any
        float value = 0;
        const char* label = nullptr;  // none: no hand
        float score = 0;
    };
    constexpr std::size_t none = geom::landmark_values;
    // Presence below 0.5 gives no hand; a handedness above 0.5 gives "Right" with itself as score,
    // otherwise "Left" with 1 minus it, so 0.5 gives "Left" at 0.5 and 0.1 gives "Left" at 0.9.
    const Case cases[] = {
        {"right hand", 0.9f, 0.8f, none, 0, "Right", 0.8f},
        {"presence exactly 0.5", 0.5f, 0.5f, none, 0, "Left", 0.5f},
        {"left hand", 0.7f, 0.1f, none, 0, "Left", 0.9f},
        {"presence 0.49", 0.49f, 0.8f},
        {"presence not a number", nan, 0.8f},
        {"presence infinite", inf, 0.8f},
        {"handedness not a number", 0.9f, nan},
        {"handedness infinite", 0.9f, inf},
        {"landmark not a number", 0.9f, 0.8f, 7, nan},
        {"landmark infinite", 0.9f, 0.8f, 30, -inf},
        {"depth infinite", 0.9f, 0.8f, 62, inf},
        // Finite landmarks, but too far off for a rectangle to follow them.
        {"landmark far off", 0.9f, 0.8f, 0, std::numeric_limits<float>::max()},
    };
    for (const Case& c : cases) {
        auto raw = sound;
        if (c.spoilt < raw.size()) raw[c.spoilt] = c.value;
        const float presence[] = {c.presence};
        const float handedness[] = {c.handedness};
        // The crop is read against a 640 by 480 picture.
        const auto found = read_hand(raw, presence, handedness, roi, 640, 480);
        ASSERT_EQ(found.has_value(), c.label != nullptr) << c.name;
        if (!found) continue;
        EXPECT_STREQ(found->hand.label, c.label) << c.name;
        EXPECT_EQ(found->hand.score, c.score) << c.name;
        EXPECT_EQ(found->hand.presence, c.presence) << c.name;
        for (float v : found->hand.landmarks) EXPECT_TRUE(std::isfinite(v)) << c.name;
        for (float v : {found->next.cx, found->next.cy, found->next.w, found->next.h, found->next.rotation}) {
            EXPECT_TRUE(std::isfinite(v)) << c.name;
        }
    }
    // Missing outputs: no presence is none; no handedness counts as 0.5.
    EXPECT_FALSE(read_hand(sound, {}, std::array{0.8f}, roi, 640, 480));
    // A missing handedness counts as 0.5, which falls on the "Left" side.
    EXPECT_STREQ(read_hand(sound, std::array{0.9f}, {}, roi, 640, 480)->hand.label, "Left");
    // 62 values, one short of the 21 points of three values each, give no hand.
    EXPECT_FALSE(read_hand(std::span(sound).first(62), std::array{0.9f}, std::array{0.8f}, roi, 640, 480));
}

// A photo of one right hand, and trackers that follow it from its first picture.
class OneHand : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here skips the test's body too; the photo is then never read.
        KV_SKIP_WITHOUT_SHARED_DATA();
        p = photo("photos/hand.jpg");
    }

    Tracker following(bool lite, std::uint64_t max_hands) {
        Tracker tracker(pair(lite), max_hands, 1);
        step(tracker, p);
        // After the first picture the one hand of the photo is followed.
        EXPECT_EQ(tracker.tracks.size(), 1u);
        return tracker;
    }

    kv_tools::Photo p;
};

TEST_F(OneHand, ConvergedAndLostTracks) {
    Tracker tracker = following(false, 2);
    ASSERT_EQ(tracker.tracks.size(), 1u);

    // Two rectangles on one hand: only the first one's hand is delivered and followed.
    Roi shifted = tracker.tracks[0];
    shifted.cx += 0.02f;
    // A second rectangle beside the first, shifted by 0.02 of the picture's width, covers the same
    // hand.
    tracker.tracks.push_back(shifted);
    auto result = step(tracker, p);
    EXPECT_FALSE(result.palm_ran);
    EXPECT_EQ(result.hands.size(), 1u);
    EXPECT_EQ(tracker.tracks.size(), 1u);

    // A rectangle on no hand ends its track; with K = 1 no palm detection runs.
    tracker.max_hands = 1;
    // A small rectangle in the top left corner, where the photo shows no hand.
    tracker.tracks = {Roi{0.05f, 0.05f, 0.05f, 0.075f, 0}};
    result = step(tracker, p);
    EXPECT_FALSE(result.palm_ran);
    EXPECT_TRUE(result.hands.empty());
    EXPECT_TRUE(tracker.tracks.empty());
}

TEST_F(OneHand, EmptyAndShortPicturesChangeNothing) {
    Tracker tracker = following(true, 1);
    ASSERT_EQ(tracker.tracks.size(), 1u);
    const Roi kept = tracker.tracks[0];
    struct Case {
        std::size_t bytes;
        std::uint64_t w, h;
    };
    for (const Case& c : {Case{p.rgb.size(), 0, p.height}, Case{p.rgb.size(), p.width, 0},
                          Case{p.rgb.size() - 1, p.width, p.height}, Case{p.rgb.size(), ~0ull, ~0ull}}) {
        const auto result = tracker.frame(std::span(p.rgb).first(c.bytes), c.w, c.h);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->hands.empty());
        // All timings stay at zero and frame_count stays at 1: a refused picture is not counted.
        EXPECT_EQ(result->total_ms + result->palm_ms + result->landmark_ms, 0);
        EXPECT_FALSE(result->palm_ran);
        EXPECT_EQ(tracker.frame_count, 1u);
        ASSERT_EQ(tracker.tracks.size(), 1u);
        EXPECT_EQ(tracker.tracks[0].cx, kept.cx);
    }
}

TEST_F(OneHand, FailingRunKeepsTheTracks) {
    Tracker tracker = following(false, 1);
    ASSERT_EQ(tracker.tracks.size(), 1u);
    const Roi kept = tracker.tracks[0];

    // A landmark model that takes another input shape fails every run.
    const ModelRef landmarks = tracker.models.landmarks;
    // The palm model takes a 192-pixel input, not the landmark model's 224, so each landmark run
    // fails.
    tracker.models.landmarks = tracker.models.palm;
    EXPECT_FALSE(tracker.frame(p.rgb, p.width, p.height));
    EXPECT_FALSE(tracker.time_landmarks(3));
    // The failed picture is still counted, unlike the refused ones above, while its track is kept
    // as it was.
    EXPECT_EQ(tracker.frame_count, 2u);
    ASSERT_EQ(tracker.tracks.size(), 1u);
    EXPECT_EQ(tracker.tracks[0].cx, kept.cx);

    // The next step starts from the same track.
    tracker.models.landmarks = landmarks;
    const auto result = step(tracker, p);
    EXPECT_FALSE(result.palm_ran);
    EXPECT_EQ(result.hands.size(), 1u);
    // With the landmark model back, timing its runs gives a positive time.
    EXPECT_GT(*tracker.time_landmarks(0), 0);
}

}  // namespace
