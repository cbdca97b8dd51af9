// The geometry of the hand tracker: the two model inputs (the whole picture letterboxed
// into the palm detector's square, a rotated crop around one hand for the landmark
// model), palm decoding and merging, and the mapping of palms and landmarks back to
// the picture. Stateless arithmetic on 32-bit floats.
//
// Pictures are RGB24, row-major, 3 bytes per pixel; the span holds at least w·h·3
// bytes. Normalised coordinates run from 0 to 1 across the width (x, from the left)
// and down the height (y, from the top).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv_player::hands {

// One palm detection. Positions and sizes are normalised to the palm model's square
// when decoded and to the picture after geom::palms_to_frame.
struct Palm {
    std::array<float, 14> keypoints{};  // 7 points, x then y; 0 is the wrist, 2 the middle-finger knuckle
    float cx = 0;
    float cy = 0;
    float w = 0;
    float h = 0;
    float score = 0;  // detection probability
};

// A rotated hand rectangle in normalised picture coordinates: `w` is a fraction of the
// picture width, `h` of its height; `rotation` in radians, in [-π, π), 0 upright,
// positive turning clockwise on the picture (y grows downward).
struct Roi {
    float cx = 0;
    float cy = 0;
    float w = 0;
    float h = 0;
    float rotation = 0;
};

}  // namespace kv_player::hands

namespace kv_player::hands::geom {

inline constexpr std::size_t palm_side = 192;
inline constexpr std::size_t landmark_side = 224;
inline constexpr std::size_t palm_input_len = palm_side * palm_side * 3;
inline constexpr std::size_t landmark_input_len = landmark_side * landmark_side * 3;
inline constexpr std::size_t anchor_count = 2016;
inline constexpr std::size_t palm_regressors = 18;  // floats per anchor
inline constexpr std::size_t landmark_values = 63;  // 21 points × (x, y, z)

// The centre of one cell of the palm model's square, normalised.
struct Anchor {
    float x = 0;
    float y = 0;
};

using Landmarks = std::array<float, landmark_values>;
using Picture = std::span<const std::uint8_t>;

// Wraps an angle into [-π, π).
float wrap(float angle);

// The picture's colour at (x, y) in pixels (pixel centres at integer coordinates),
// each channel in [0, 1]; points outside take the nearest edge pixels.
std::array<float, 3> sample_bilinear(Picture picture, std::uint64_t w, std::uint64_t h, float x, float y);

// The palm model input: the picture scaled into the 192-square with its aspect kept,
// centred, black bands beside it. Every value of `out` is written.
void palm_input(Picture picture, std::uint64_t w, std::uint64_t h, std::span<float, palm_input_len> out);

// The 2016 anchors of the palm model, in output order.
std::vector<Anchor> palm_anchors();

// Palms whose probability reaches `threshold`, in anchor order, in 192-square units.
// Reads 18 regressors and one raw logit per anchor, for as many anchors as all three
// lists cover.
std::vector<Palm> decode_palms(std::span<const float> regressors, std::span<const float> scores,
                               std::span<const Anchor> anchors, float threshold);

// Weighted non-maximum suppression: at most `max_count` palms, best first; palms that
// overlap the best one by more than `iou_threshold` are averaged into it by score.
std::vector<Palm> weighted_nms(std::vector<Palm> palms, std::size_t max_count, float iou_threshold);

// Undoes the letterbox of palm_input: from 192-square to picture coordinates.
void palms_to_frame(std::span<Palm> palms, float W, float H);

// The square (in pixels) hand rectangle around a palm in picture coordinates.
Roi palm_to_roi(const Palm& palm, float W, float H);

// The landmark model input: the rotated crop of `roi`, upright, edge pixels repeated
// beyond the picture. Every value of `out` is written.
void landmark_input(Picture picture, std::uint64_t w, std::uint64_t h, const Roi& roi,
                    std::span<float, landmark_input_len> out);

// Raw landmarks (at least 63 values, in pixels of the model input) to picture
// landmarks: x, y normalised, z in picture widths.
Landmarks landmarks_to_frame(std::span<const float> raw, const Roi& roi);

// The rectangle to crop on the next picture for a hand with these landmarks.
Roi landmarks_to_rect(const Landmarks& landmarks, float W, float H);

// Overlap in [0, 1] of the axis-aligned bounding boxes of two rectangles.
float roi_iou(const Roi& a, const Roi& b);

}  // namespace kv_player::hands::geom
