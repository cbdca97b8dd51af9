// The hand tracker: a palm detector and a hand-landmark model (a full or a lite pair)
// and the hands followed from one picture to the next. Each step runs the landmark
// model once per followed hand, and palm detection only while fewer hands than wanted
// are followed. A Tracker belongs to one thread; nothing here locks or blocks.
#pragma once

#include "kv_player/hands/geom.h"
#include "kv_player/hands/hand.h"

#include <platform/inference.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv_player::hands {

using ModelRef = std::shared_ptr<const platform::inference::Model>;

// Loads one ONNX model from its bytes; `threads` share each run (1: the caller alone).
std::expected<ModelRef, std::string> load_model(std::span<const std::uint8_t> bytes, unsigned threads = 1);

// One loaded pair of models.
struct Models {
    std::vector<geom::Anchor> anchors;  // of the palm model
    ModelRef palm;
    ModelRef landmarks;
    double load_ms = 0;  // loading both models and building the anchors
    bool lite = false;

    // The embedded lite or full pair.
    static std::expected<Models, std::string> load(bool lite, unsigned threads = 1);
    // A pair from the bytes of two ONNX files.
    static std::expected<Models, std::string> from_bytes(std::span<const std::uint8_t> palm,
                                                         std::span<const std::uint8_t> landmarks, bool lite,
                                                         unsigned threads = 1);
};

// What one step found and what it cost.
struct FrameResult {
    std::vector<Hand> hands;  // at most 2, in the order of the rectangles that found them
    double total_ms = 0;
    double palm_ms = 0;  // 0 when palm detection did not run
    double landmark_ms = 0;
    bool palm_ran = false;
};

// A hand that one landmark run found, and the rectangle that follows it on the next picture.
struct FoundHand {
    Hand hand;
    Roi next;
};

// Reads the landmark model's outputs for the rectangle `roi` of a W × H picture: the
// landmarks, the hand presence (0 when missing) and the handedness (0.5 when missing).
// None when the presence is below 0.5, fewer than 63 landmark values came, or the
// presence, the handedness, a landmark or the next rectangle is not a finite number:
// that rectangle is not followed any further.
std::optional<FoundHand> read_hand(std::span<const float> raw, std::span<const float> presence,
                                   std::span<const float> handedness, const Roi& roi, float W, float H);

class Tracker {
public:
    // Takes the models; `max_hands` is clamped to 1..2 when used, `palm_every` is the
    // palm detection period in pictures while some hand is followed.
    Tracker(Models models, std::uint64_t max_hands, std::uint32_t palm_every);

    // One tracking step on an RGB24 picture. A picture with a zero side or fewer than
    // w·h·3 bytes gives no hands and changes nothing. A failing model run is returned
    // as the engine's error; the tracks then stay for the next step.
    std::expected<FrameResult, std::string> frame(geom::Picture picture, std::uint64_t w, std::uint64_t h);

    // The median time in ms of max(n, 1) landmark runs on a flat grey input.
    std::expected<double, std::string> time_landmarks(std::uint64_t n);

    Models models;
    std::vector<Roi> tracks;  // the hands followed from the last picture, at most 2
    std::uint64_t max_hands;
    std::uint32_t palm_every;
    std::uint64_t frame_count = 0;  // pictures accepted so far

private:
    // Adds new palms' rectangles to `rois` up to `k`.
    std::expected<void, std::string> detect_palms(geom::Picture picture, std::uint64_t w, std::uint64_t h,
                                                  std::size_t k, std::vector<Roi>& rois);

    std::vector<float> palm_buffer_;
    std::vector<float> landmark_buffer_;
};

}  // namespace kv_player::hands
