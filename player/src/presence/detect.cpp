/*
 * Detects faces in an RGB picture with a single model run. input_tensor scales the picture by
 * nearest-neighbour sampling into a centred kSide square, values in [−1, 1], in the channel layout
 * FaceDetect::from_bytes reads from the model's input shape. outputs_of finds the regressors and
 * scores among the outputs; decode_faces pairs them with the fixed anchors, undoes the letterbox
 * and clips boxes to the picture, and suppress drops overlapping ones. decode_share reports only
 * the widest face as a share of the picture width. A buffer too small for the picture gives no
 * faces rather than an error.
 */
#include "kv_player/presence/detect.h"

#include "kv_player/models.h"

#include <algorithm>
#include <cmath>

namespace kv_player::presence::detect {

namespace inference = platform::inference;

std::span<const Anchor, kAnchors> face_anchors() {
    // A function-local static is built once, under the language's run-once guard.
    static const std::array<Anchor, kAnchors> anchors = [] {
        std::array<Anchor, kAnchors> a{};
        std::size_t n = 0;
        const auto grid = [&](int side, int per_cell) {
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                    for (int k = 0; k < per_cell; ++k)
                        a[n++] = {(static_cast<float>(x) + 0.5f) / static_cast<float>(side),
                                  (static_cast<float>(y) + 0.5f) / static_cast<float>(side)};
        };
        grid(16, 2);
        grid(8, 6);
        return a;
    }();
    return anchors;
}

bool is_picture(std::size_t bytes, std::uint64_t width, std::uint64_t height) {
    // width × height × 3 ≤ bytes, without overflowing.
    const std::uint64_t pixels = bytes / 3;
    return width != 0 && height != 0 && width <= pixels && height <= pixels / width;
}

Letterbox letterbox(std::uint64_t width, std::uint64_t height) {
    // The longer side fills kSide, the shorter rounds to at least 1 pixel, and ox, oy centre the
    // picture. Example: 640 × 480 gives nw = kSide, nh = round(0.75 · kSide) and oy half the
    // leftover rows.
    const float scale = static_cast<float>(kSide) / static_cast<float>(std::max(width, height));
    const auto side = [scale](std::uint64_t v) {
        return static_cast<std::uint32_t>(std::clamp(std::round(static_cast<float>(v) * scale), 1.0f,
                                                     static_cast<float>(kSide)));
    };
    const std::uint32_t nw = side(width);
    const std::uint32_t nh = side(height);
    return {scale, nw, nh, (kSide - nw) / 2, (kSide - nh) / 2};
}

InputTensor input_tensor(std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height,
                         bool channels_first) {
    // Padding stays 0, the middle of the [−1, 1] range; an unusable picture yields all zeros and
    // width 0.
    InputTensor out{std::vector<float>(kInputValues, 0.0f), 0};
    if (!is_picture(rgb.size(), width, height)) return out;
    const Letterbox box = letterbox(width, height);
    out.width = box.nw;

    // level[v] = v / 127.5 − 1, so 0 maps to −1 and 255 to 1.
    static const std::array<float, 256> level = [] {
        std::array<float, 256> l{};
        for (int v = 0; v < 256; ++v) l[std::size_t(v)] = static_cast<float>(v) / 127.5f - 1.0f;
        return l;
    }();
    // The source pixel of an input position i: floor(i / s), at most the last one.
    const auto source = [&](std::uint32_t i, std::uint64_t size) {
        // Example: with scale 0.2, input index 3 reads source pixel floor(15) = 15.
        return std::min(static_cast<std::uint64_t>(std::floor(static_cast<float>(i) / box.scale)), size - 1);
    };
    std::array<std::size_t, kSide> column{};  // byte offset of each input column's pixel in a row
    for (std::uint32_t c = 0; c < box.nw; ++c) column[c] = static_cast<std::size_t>(source(c, width)) * 3;

    constexpr std::size_t plane = std::size_t{kSide} * kSide;
    float* const values = out.values.data();
    for (std::uint32_t r = 0; r < box.nh; ++r) {
        const std::uint8_t* row = rgb.data() + static_cast<std::size_t>(source(r, height) * width * 3);
        const std::size_t at = std::size_t{box.oy + r} * kSide + box.ox;
        // Channels-first writes three kSide × kSide planes; otherwise each pixel holds its three
        // values side by side.
        if (channels_first) {
            float* red = values + at;
            float* green = red + plane;
            float* blue = green + plane;
            for (std::uint32_t c = 0; c < box.nw; ++c) {
                const std::uint8_t* p = row + column[c];
                red[c] = level[p[0]];
                green[c] = level[p[1]];
                blue[c] = level[p[2]];
            }
        } else {
            float* d = values + at * 3;
            for (std::uint32_t c = 0; c < box.nw; ++c, d += 3) {
                const std::uint8_t* p = row + column[c];
                d[0] = level[p[0]];
                d[1] = level[p[1]];
                d[2] = level[p[2]];
            }
        }
    }
    return out;
}

float face_score(float raw) {
    // A NaN passes std::max unchanged and comes out NaN, which the !(score >= kMinScore) tests in
    // decode_faces and decode_share reject.
    raw = std::max(raw, -100.0f);
    return raw > 100.0f ? 1.0f : 1.0f / (1.0f + std::exp(-raw));
}

std::vector<Face> suppress(std::vector<Face> faces, double threshold) {
    // Greedy: highest score first, stable for ties; a face is kept only if it overlaps no kept
    // face by more than threshold. Boxes are top-left corner and size, and nothing is merged.
    std::ranges::stable_sort(faces, std::ranges::greater{}, &Face::score);
    const auto iou = [](const Face& a, const Face& b) {
        const double iw = std::max(0.0, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
        const double ih = std::max(0.0, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
        const double inter = iw * ih;
        const double uni = a.w * a.h + b.w * b.h - inter;
        return uni <= 0 ? 0.0 : inter / uni;
    };
    std::vector<Face> kept;
    kept.reserve(faces.size());
    for (const Face& f : faces) {
        if (std::ranges::none_of(kept, [&](const Face& k) { return iou(f, k) > threshold; })) kept.push_back(f);
    }
    return kept;
}

namespace {

// The regressors and scores among the outputs, and how many anchors both cover.
struct Outputs {
    std::span<const float> regs;
    std::size_t reg_stride = 0;
    std::span<const float> scores;
    std::size_t score_stride = 0;
    std::size_t count = 0;

    // The strides are values per anchor, so anchor i starts at i times the stride.
    float score(std::size_t i) const { return face_score(scores[i * score_stride]); }
    const float* reg(std::size_t i) const { return regs.data() + i * reg_stride; }
};

std::expected<Outputs, std::string> outputs_of(std::span<const inference::Tensor> outputs) {
    if (outputs.size() < 2)
        return std::unexpected("face detector: the model gives " + std::to_string(outputs.size()) +
                               " outputs, not the regressors and the scores");
    // The regressor output is recognised by 16 values per anchor in its third dimension; otherwise
    // the second output is taken for it.
    const bool regs_first = outputs[0].shape().size() > 2 && outputs[0].shape()[2] == 16;
    const inference::Tensor& regs = outputs[regs_first ? 0 : 1];
    const inference::Tensor& scores = outputs[regs_first ? 1 : 0];
    const auto& rs = regs.shape();
    const auto& ss = scores.shape();
    if (rs.size() != 3 || ss.size() != 3)
        return std::unexpected(std::string("face detector: the model's outputs are not three-dimensional"));
    // Decoding reads 4 regressor values and 1 score per anchor.
    if (rs[2] < 4 || ss[2] < 1)
        return std::unexpected(std::string("face detector: the model's outputs hold too few values per anchor"));
    // Anchors beyond either output (or an empty batch) are never read.
    const auto count = rs[0] < 1 || ss[0] < 1 ? 0 : std::min(rs[1], ss[1]);
    return Outputs{regs.values(), static_cast<std::size_t>(rs[2]), scores.values(), static_cast<std::size_t>(ss[2]),
                   static_cast<std::size_t>(count)};
}

}  // namespace

std::expected<std::vector<Face>, std::string> decode_faces(std::span<const inference::Tensor> outputs,
                                                           const Letterbox& box) {
    const auto out = outputs_of(outputs);
    if (!out) return std::unexpected(out.error());
    const auto anchors = face_anchors();
    const float side = static_cast<float>(kSide);
    const float nw = static_cast<float>(box.nw);
    const float nh = static_cast<float>(box.nh);
    const float ox = static_cast<float>(box.ox);
    const float oy = static_cast<float>(box.oy);

    std::vector<Face> faces;
    // Also bounded by kAnchors, the length of the anchor table.
    for (std::size_t i = 0, n = std::min(kAnchors, out->count); i < n; ++i) {
        const float score = out->score(i);
        if (!(score >= kMinScore)) continue;
        const float* reg = out->reg(i);
        const float bw = reg[2];
        const float bh = reg[3];
        if (!(bw > 0 && bh > 0)) continue;
        // Centre and size are in input pixels, the centre offset from the anchor's centre.
        // Subtracting the padding and dividing by nw, nh gives fractions of the picture; a box
        // reaching past an edge is clipped, and its size comes from the clipped edges.
        const float cx = anchors[i].x * side + reg[0];
        const float cy = anchors[i].y * side + reg[1];
        const float left = (cx - bw / 2 - ox) / nw;
        const float top = (cy - bh / 2 - oy) / nh;
        const double x0 = std::clamp(static_cast<double>(left), 0.0, 1.0);
        const double y0 = std::clamp(static_cast<double>(top), 0.0, 1.0);
        const double x1 = std::clamp(static_cast<double>(left) + static_cast<double>(bw) / nw, 0.0, 1.0);
        const double y1 = std::clamp(static_cast<double>(top) + static_cast<double>(bh) / nh, 0.0, 1.0);
        const double w = x1 - x0;
        const double h = y1 - y0;
        // Also false for a box that came out not a number: no such face is kept.
        if (!(w > 0 && h > 0)) continue;
        faces.push_back({x0, y0, w, h, static_cast<double>(score)});
    }
    return faces;
}

std::expected<std::optional<double>, std::string> decode_share(std::span<const inference::Tensor> outputs,
                                                               const Letterbox& box) {
    const auto out = outputs_of(outputs);
    if (!out) return std::unexpected(out.error());
    std::optional<double> largest;
    for (std::size_t j = 0; j < out->count; ++j) {
        if (!(out->score(j) >= kMinScore)) continue;
        // Width in input pixels over nw, the picture's width in input pixels. Anchors are compared
        // without suppression since only the largest counts, and the result is capped at 1.
        // Example: 64 over 128 gives 0.5.
        const double share = static_cast<double>(out->reg(j)[2]) / box.nw;
        if (share > 0 && (!largest || share > *largest)) largest = share;
    }
    if (largest) largest = std::min(*largest, 1.0);
    return largest;
}

std::expected<FaceDetect, std::string> FaceDetect::load() { return from_bytes(models::face_detection()); }

std::expected<FaceDetect, std::string> FaceDetect::from_bytes(std::span<const std::uint8_t> onnx) {
    // One thread per run: detections are small and sparse, and each owner thread has its own.
    auto model = inference::Model::load(onnx, {.threads = 1});
    if (!model) return std::unexpected(std::move(model.error()));
    const auto& shape = (*model)->input().shape;
    FaceDetect detect;
    // A model input with 3 in its second dimension is taken as channels-first.
    detect.channels_first = shape.size() >= 2 && shape[1] == 3;
    detect.model = std::move(*model);
    return detect;
}

std::expected<std::vector<inference::Tensor>, std::string> FaceDetect::run(std::span<const std::uint8_t> rgb,
                                                                           std::uint64_t width,
                                                                           std::uint64_t height) const {
    const InputTensor input = input_tensor(rgb, width, height, channels_first);
    return model->run(std::span<const float>(input.values));
}

std::expected<std::vector<Face>, std::string> FaceDetect::faces(std::span<const std::uint8_t> rgb,
                                                                std::uint64_t width, std::uint64_t height) const {
    // Checked here so that a too-small buffer returns no faces without running the model.
    if (!is_picture(rgb.size(), width, height)) return std::vector<Face>{};
    auto outputs = run(rgb, width, height);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    auto found = decode_faces(*outputs, letterbox(width, height));
    if (!found) return found;
    return suppress(std::move(*found), kOverlapLimit);
}

std::expected<std::optional<double>, std::string> FaceDetect::largest_face_share(std::span<const std::uint8_t> rgb,
                                                                                 std::uint64_t width,
                                                                                 std::uint64_t height) const {
    if (!is_picture(rgb.size(), width, height)) return std::optional<double>{};
    auto outputs = run(rgb, width, height);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    return decode_share(*outputs, letterbox(width, height));
}

}  // namespace kv_player::presence::detect
