// The face detector: a single-shot network that scores 896 fixed anchors on a 128 × 128
// letterboxed copy of the picture and regresses a box around each. Confident boxes are
// mapped back onto the picture and thinned out by non-maximum suppression.
//
// Two questions: every face with its box (`faces`) and the width share of the largest
// face (`largest_face_share`, which needs no boxes and skips the anchors and suppression).
// A `FaceDetect` belongs to one thread; the anchors are shared read-only by all.
#pragma once

#include <platform/inference.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv_player::presence::detect {

inline constexpr std::uint32_t kSide = 128;  // the network sees kSide × kSide pixels
inline constexpr std::size_t kInputValues = std::size_t{kSide} * kSide * 3;
inline constexpr std::size_t kAnchors = 896;
inline constexpr float kMinScore = 0.6f;     // weaker anchors are not faces
inline constexpr double kOverlapLimit = 0.3; // IoU above which the weaker of two faces goes

// One face in fractions of the picture: top-left corner (x, y) and size (w, h), each
// within 0…1, and the detection confidence in 0.6…1.
struct Face {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    double score = 0;

    bool operator==(const Face&) const = default;
};

// An anchor centre in fractions of the input square.
struct Anchor {
    float x = 0;
    float y = 0;
};

// The 896 anchors in the order of the model's outputs: a 16 × 16 grid with two anchors
// per cell, then an 8 × 8 grid with six, rows outer. Built on first use, once per process.
std::span<const Anchor, kAnchors> face_anchors();

// Where the picture lies inside the input square: scale s = 128 / max(width, height),
// size nw × nh (rounded, 1…128) and offsets ox, oy.
struct Letterbox {
    float scale = 0;
    std::uint32_t nw = 0;
    std::uint32_t nh = 0;
    std::uint32_t ox = 0;
    std::uint32_t oy = 0;
};

// The letterbox of a picture; both sides must be at least 1.
Letterbox letterbox(std::uint64_t width, std::uint64_t height);

// Whether `rgb` holds a whole width × height RGB24 picture with no zero side.
bool is_picture(std::size_t bytes, std::uint64_t width, std::uint64_t height);

struct InputTensor {
    std::vector<float> values;  // kInputValues floats in −1…1, 0 outside the picture
    std::uint32_t width = 0;    // nw: the picture's width inside the square
};

// The picture sampled (nearest pixel) into the 128 × 128 square, channel-first (three
// planes) or channel-last (RGB per pixel). Not a picture (see `is_picture`): all zeros, width 0.
InputTensor input_tensor(std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height,
                         bool channels_first);

// The confidence of a raw score (a logit): raised to −100 if below, 1 above 100.
float face_score(float raw);

// Sorts by score, highest first (stable), and drops each face whose IoU with a face kept
// before it exceeds `threshold`.
std::vector<Face> suppress(std::vector<Face> faces, double threshold);

// The faces in the model's outputs (regressors [1, n, 16] and scores [1, n, 1], in either
// order) for a picture placed by `box`, before suppression, in anchor order.
std::expected<std::vector<Face>, std::string> decode_faces(std::span<const platform::inference::Tensor> outputs,
                                                           const Letterbox& box);

// The largest confident box width over nw, at most 1; none without a positive one.
std::expected<std::optional<double>, std::string> decode_share(std::span<const platform::inference::Tensor> outputs,
                                                               const Letterbox& box);

class FaceDetect {
public:
    // The embedded face model, made runnable for its declared input shape.
    static std::expected<FaceDetect, std::string> load();
    // A model from the bytes of an ONNX file.
    static std::expected<FaceDetect, std::string> from_bytes(std::span<const std::uint8_t> onnx);

    // The faces of an RGB24 picture (rows top to bottom) after suppression, highest score
    // first. Not a picture: no faces. A failed model run is the engine's error.
    std::expected<std::vector<Face>, std::string> faces(std::span<const std::uint8_t> rgb, std::uint64_t width,
                                                        std::uint64_t height) const;
    // The largest face's width as a share of the picture's width, at most 1; none when no
    // face scores 0.6 or more or when `rgb` is not a picture.
    std::expected<std::optional<double>, std::string> largest_face_share(std::span<const std::uint8_t> rgb,
                                                                         std::uint64_t width,
                                                                         std::uint64_t height) const;

    std::shared_ptr<const platform::inference::Model> model;
    bool channels_first = true;  // input 1 × 3 × 128 × 128, else 1 × 128 × 128 × 3

private:
    std::expected<std::vector<platform::inference::Tensor>, std::string> run(std::span<const std::uint8_t> rgb,
                                                                             std::uint64_t width,
                                                                             std::uint64_t height) const;
};

}  // namespace kv_player::presence::detect
