/*
 * Tracks up to two hands over a stream of frames with two models: a palm detector that finds new
 * hands and a landmark model run on one rotated crop per hand. frame keeps the crops derived from
 * the previous frame's landmarks in tracks, runs detect_palms only when hands are missing, and
 * replaces tracks with the crops of the hands found this time. Each Tracker owns two input buffers
 * reused on every call. Model errors come back as strings; a frame whose buffer is too small
 * yields an empty result.
 */
#include "kv_player/hands/tracker.h"

#include "kv_player/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace kv_player::hands {
namespace {

using Clock = std::chrono::steady_clock;
using platform::inference::Tensor;

// palm_threshold is compared with the probability after the sigmoid in decode_palms.
constexpr float palm_threshold = 0.5f;
constexpr float palm_nms_iou = 0.3f;
// Decides when two crops count as one hand, both for new palms against tracks and for next crops
// against each other.
constexpr float same_hand_iou = 0.5f;
constexpr float min_presence = 0.5f;

double ms_since(Clock::time_point t0) {
    const auto elapsed = Clock::now() - t0;
    // A negative elapsed time reads as 0.
    return elapsed.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(elapsed).count();
}

// Whether `picture` holds w × h RGB pixels, with no side of zero.
bool holds_picture(geom::Picture picture, std::uint64_t w, std::uint64_t h) {
    std::uint64_t bytes = 0;
    // w × h × 3 is checked for overflow at each step; extra bytes are allowed. Example: w = h =
    // 2^32 overflows w × h and fails.
    if (w == 0 || h == 0 || __builtin_mul_overflow(w, h, &bytes) || __builtin_mul_overflow(bytes, 3, &bytes)) {
        return false;
    }
    return picture.size() >= bytes;
}

bool finite(float v) { return std::isfinite(v); }

bool overlaps_any(const Roi& roi, std::span<const Roi> rois) {
    return std::ranges::any_of(rois, [&](const Roi& r) { return geom::roi_iou(roi, r) > same_hand_iou; });
}

// Passes a model error through unchanged and turns too few outputs into an error, so callers may
// index outputs 0 to outputs_read − 1.
std::expected<std::vector<Tensor>, std::string> run(const ModelRef& model, std::span<const float> input,
                                                    std::size_t outputs_read, const char* what) {
    auto outputs = model->run(input);
    if (outputs && outputs->size() < outputs_read) {
        return std::unexpected(
            fmt::format("the {} model gave {} outputs, not {}", what, outputs->size(), outputs_read));
    }
    return outputs;
}

}  // namespace

std::optional<FoundHand> read_hand(std::span<const float> raw, std::span<const float> presence_values,
                                   std::span<const float> handedness_values, const Roi& roi, float W, float H) {
    // A missing presence reads as 0 and rejects the hand; a missing handedness reads as 0.5, which
    // gives Left with score 0.5.
    const float presence = presence_values.empty() ? 0.0f : presence_values[0];
    const float handedness = handedness_values.empty() ? 0.5f : handedness_values[0];
    if (!finite(presence) || presence < min_presence || !finite(handedness) || raw.size() < geom::landmark_values) {
        return std::nullopt;
    }

    // Above 0.5 is Right with that score, otherwise Left with its complement: 0.2 gives Left with
    // 0.8.
    const bool right = handedness > 0.5f;
    FoundHand found{.hand{
        .label = right ? "Right" : "Left",
        .landmarks = geom::landmarks_to_frame(raw, roi),
        .score = right ? handedness : 1.0f - handedness,
        .presence = presence,
    }};
    if (!std::ranges::all_of(found.hand.landmarks, finite)) return std::nullopt;
    // Only hands with finite landmarks and a finite next crop pass, so tracks never hold NaN or
    // infinity.
    found.next = geom::landmarks_to_rect(found.hand.landmarks, W, H);
    const Roi& next = found.next;
    if (!std::ranges::all_of(std::array{next.cx, next.cy, next.w, next.h, next.rotation}, finite)) {
        return std::nullopt;
    }
    return found;
}

std::expected<ModelRef, std::string> load_model(std::span<const std::uint8_t> bytes, unsigned threads) {
    // A thread count of 0 becomes 1.
    return platform::inference::Model::load(bytes, {.threads = std::max(threads, 1u)});
}

std::expected<Models, std::string> Models::load(bool lite, unsigned threads) {
    return lite ? from_bytes(models::palm_detection_lite(), models::hand_landmark_lite(), true, threads)
                : from_bytes(models::palm_detection_full(), models::hand_landmark_full(), false, threads);
}

std::expected<Models, std::string> Models::from_bytes(std::span<const std::uint8_t> palm,
                                                      std::span<const std::uint8_t> landmarks, bool lite,
                                                      unsigned threads) {
    // load_ms covers both loads and the anchor table; the palm model loads first and its error
    // returns before the landmark model is tried.
    const auto t0 = Clock::now();
    auto palm_model = load_model(palm, threads);
    if (!palm_model) return std::unexpected(std::move(palm_model.error()));
    auto landmark_model = load_model(landmarks, threads);
    if (!landmark_model) return std::unexpected(std::move(landmark_model.error()));
    Models models{
        .anchors = geom::palm_anchors(),
        .palm = std::move(*palm_model),
        .landmarks = std::move(*landmark_model),
        .load_ms = 0,
        .lite = lite,
    };
    models.load_ms = ms_since(t0);
    return models;
}

// The buffers are sized to palm_input_len and landmark_input_len exactly, because the fixed-extent
// spans made from them later require that size.
Tracker::Tracker(Models models_, std::uint64_t max_hands_, std::uint32_t palm_every_)
    : models(std::move(models_)),
      max_hands(max_hands_),
      palm_every(palm_every_),
      palm_buffer_(geom::palm_input_len, 0.0f),
      landmark_buffer_(geom::landmark_input_len, 0.0f) {}

std::expected<double, std::string> Tracker::time_landmarks(std::uint64_t n) {
    // Times the landmark model on a constant input, at least once, and returns the median; for n =
    // 4 that is index 2 of the sorted times, the third-fastest.
    std::ranges::fill(landmark_buffer_, 0.5f);
    std::vector<double> times;
    times.reserve(std::max<std::uint64_t>(n, 1));
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(n, 1); ++i) {
        const auto t0 = Clock::now();
        auto outputs = models.landmarks->run(landmark_buffer_);
        if (!outputs) return std::unexpected(std::move(outputs.error()));
        times.push_back(ms_since(t0));
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

std::expected<void, std::string> Tracker::detect_palms(geom::Picture picture, std::uint64_t w, std::uint64_t h,
                                                       std::size_t k, std::vector<Roi>& rois) {
    const auto W = static_cast<float>(w);
    const auto H = static_cast<float>(h);
    geom::palm_input(picture, w, h, std::span<float, geom::palm_input_len>(palm_buffer_));
    auto outputs = run(models.palm, palm_buffer_, 2, "palm");
    if (!outputs) return std::unexpected(std::move(outputs.error()));

    const auto& first = (*outputs)[0];
    // The two outputs are told apart by shape: the one whose last dimension is palm_regressors
    // holds the boxes.
    const bool first_is_boxes = !first.shape().empty() && first.shape().back() == geom::palm_regressors;
    const Tensor& regressors = first_is_boxes ? (*outputs)[0] : (*outputs)[1];
    const Tensor& scores = first_is_boxes ? (*outputs)[1] : (*outputs)[0];

    auto palms = geom::weighted_nms(geom::decode_palms(regressors.values(), scores.values(), models.anchors,
                                                       palm_threshold),
                                    k, palm_nms_iou);
    geom::palms_to_frame(palms, W, H);
    // New crops are appended to rois, which already holds the tracks, until there are k; a crop
    // overlapping an existing one beyond same_hand_iou is skipped, so fewer than k may result.
    for (const Palm& palm : palms) {
        if (rois.size() >= k) break;
        const Roi roi = geom::palm_to_roi(palm, W, H);
        if (!overlaps_any(roi, rois)) rois.push_back(roi);
    }
    return {};
}

std::expected<FrameResult, std::string> Tracker::frame(geom::Picture picture, std::uint64_t w, std::uint64_t h) {
    const auto t_start = Clock::now();
    FrameResult result;
    // Not an error: the result is empty, and frame_count and tracks stay unchanged.
    if (!holds_picture(picture, w, h)) return result;

    frame_count += 1;
    // At most two hands; max_hands 0 counts as 1.
    const std::size_t k = max_hands == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(max_hands, 2));
    if (tracks.size() > k) tracks.resize(k);

    std::vector<Roi> rois = tracks;
    // Detection runs when nothing is tracked, or when a hand is missing and frame_count is a
    // multiple of palm_every (0 counts as 1). Example: palm_every 5 with one of two hands tracked
    // runs it on frames 5, 10, 15.
    const bool palms_due = rois.empty() || (rois.size() < k && frame_count % std::max(palm_every, 1u) == 0);
    if (palms_due) {
        const auto t_palm = Clock::now();
        if (auto found = detect_palms(picture, w, h, k, rois); !found) return std::unexpected(found.error());
        result.palm_ms = ms_since(t_palm);
        result.palm_ran = true;
    }

    const auto t_landmarks = Clock::now();
    const auto W = static_cast<float>(w);
    const auto H = static_cast<float>(h);
    std::vector<Roi> next;
    // Tracked crops come before new palms, so when two overlap the existing track is kept.
    for (const Roi& roi : rois) {
        geom::landmark_input(picture, w, h, roi, std::span<float, geom::landmark_input_len>(landmark_buffer_));
        auto outputs = run(models.landmarks, landmark_buffer_, 3, "landmark");
        // An error returns before tracks is replaced, so the previous crops remain for the next
        // frame.
        if (!outputs) return std::unexpected(std::move(outputs.error()));

        auto found = read_hand((*outputs)[0].values(), (*outputs)[1].values(), (*outputs)[2].values(), roi, W, H);
        // Two rectangles that converged on one hand leave only the first.
        if (!found || overlaps_any(found->next, next)) continue;
        next.push_back(found->next);
        result.hands.push_back(found->hand);
    }
    result.landmark_ms = ms_since(t_landmarks);
    // A hand not found this frame drops out of tracks.
    tracks = std::move(next);
    result.total_ms = ms_since(t_start);
    return result;
}

}  // namespace kv_player::hands
