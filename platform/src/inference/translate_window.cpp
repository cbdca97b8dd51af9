// Operators over a sliding window: convolution (dense, grouped, depthwise), max and
// average pooling, global average pooling. See translator.h.
#include "inference/translator.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace platform::inference::translate {

// Every pad, kernel size, stride and dilation passes through u32, which fails the node for a
// negative value or one above 0xffff rather than truncating it; the fused clamp range is copied
// unchanged into lo and hi.
Op Translator::window_op(Kind kind, const std::array<std::int64_t, 4>& p, Pair kernel, Pair strides, Pair dilations,
                         std::pair<float, float> range, const onnx::Node& n) {
    Op op{};
    op.kind = kind;
    op.pad_top = u32(p[0], n);
    op.pad_left = u32(p[1], n);
    op.pad_bottom = u32(p[2], n);
    op.pad_right = u32(p[3], n);
    op.kernel_h = u32(kernel.first, n);
    op.kernel_w = u32(kernel.second, n);
    op.stride_h = u32(strides.first, n);
    op.stride_w = u32(strides.second, n);
    op.dilation_h = u32(dilations.first, n);
    op.dilation_w = u32(dilations.second, n);
    op.lo = range.first;
    op.hi = range.second;
    return op;
}

std::array<std::int64_t, 4> Translator::pads2d(const onnx::Node& n, std::int64_t H, std::int64_t W, std::int64_t kh,
                                               std::int64_t kw, std::int64_t sh, std::int64_t sw, std::int64_t dh,
                                               std::int64_t dw) {
    const std::string ap = n.get_str("auto_pad", "NOTSET");
    if (ap == "NOTSET" || ap.empty()) {
        // Explicit pads default to zero; for 2-D the ONNX order is both begins then both ends,
        // which is already [top, left, bottom, right].
        Shape p = n.get_ints("pads", {0, 0, 0, 0});
        if (p.size() != 4) fail(where(n) + ": pads must have 4 values");
        for (std::int64_t v : p)
            if (v < 0) fail(where(n) + ": negative pads");
        return {p[0], p[1], p[2], p[3]};
    }
    if (ap == "VALID") return {0, 0, 0, 0};
    if (ap != "SAME_UPPER" && ap != "SAME_LOWER") fail(where(n) + ": auto_pad " + ap);
    // Splits the padding that gives ceil(in / s) outputs. Example: in 6, k 3, s 2, d 1 gives out 3
    // and total 2*2 + 2 + 1 - 6 = 1; SAME_UPPER puts it at the end (a 0, b 1), SAME_LOWER at the
    // start (a 1, b 0).
    auto same = [&](std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d, std::int64_t& a,
                    std::int64_t& b) {
        const std::int64_t out = (in + s - 1) / s;
        // Clamped at zero, because a stride larger than the dilated kernel would otherwise ask for
        // negative padding.
        const std::int64_t total = std::max<std::int64_t>((out - 1) * s + (k - 1) * d + 1 - in, 0);
        a = ap == "SAME_UPPER" ? total / 2 : total - total / 2;
        b = total - a;
    };
    std::array<std::int64_t, 4> r{};
    same(H, kh, sh, dh, r[0], r[2]);
    same(W, kw, sw, dw, r[1], r[3]);
    return r;
}

void Translator::conv(const onnx::Node& n, std::pair<float, float> range) {
    // The weights must be a constant: the layout change below needs their values now.
    const Sym& w = cnst(n, 1, "weights");
    if (w.shape.size() != 4 || !w.f) fail(where(n) + ": only 2-D float convolution is supported");
    const auto [x, xv] = nhwc_input(n);
    const std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
    const std::int64_t O = w.shape[0], I = w.shape[1], KH = w.shape[2], KW = w.shape[3];
    const std::int64_t g = n.get_int("group", 1);
    // Each group reads C / g input channels and writes O / g outputs. Example: C 32 with g 4 needs
    // weights with I 8 and O a multiple of 4.
    if (g < 1 || I < 1 || O < 1 || C != I * g || O % g) fail(where(n) + ": channel and group mismatch");
    // kernel_shape is optional; when present it must equal the weight dims.
    if (n.get_ints("kernel_shape", {KH, KW}) != Shape{KH, KW})
        fail(where(n) + ": kernel_shape does not match the weights");
    const auto [sh, sw] = pair2(n, "strides");
    const auto [dh, dw] = pair2(n, "dilations");
    const auto p = pads2d(n, H, W, KH, KW, sh, sw, dh, dw);
    // Floor division, as ONNX uses without ceil_mode. Example: H 224, pads 3 and 3, KH 7, dh 1, sh
    // 2 gives (224 + 6 - 6 - 1) / 2 + 1 = 112.
    const std::int64_t OH = (H + p[0] + p[2] - dh * (KH - 1) - 1) / sh + 1;
    const std::int64_t OW = (W + p[1] + p[3] - dw * (KW - 1) - 1) / sw + 1;
    if (OH < 1 || OW < 1) fail(where(n) + ": empty output");
    // A missing bias becomes zeros, so the op always has three inputs.
    std::vector<float> bias(std::size_t(O), 0.0f);
    if (has_in(n, 2)) {
        bias = floats(cnst(n, 2, "bias"), n);
        if (bias.size() != std::size_t(O)) fail(where(n) + ": bias size");
    }
    const std::vector<float>& wf = *w.f;
    Op op = window_op(Kind::Conv, p, {KH, KW}, {sh, sw}, {dh, dw}, range, n);
    int fv;
    // Depthwise when every group has exactly one input channel; the multiplier is O / C, e.g. C 32
    // and O 64 gives 2.
    if (g > 1 && g == C && I == 1) {
        // depthwise: ONNX [C*M, 1, KH, KW] -> XNNPACK [1, KH, KW, C*M]
        op.kind = Kind::DepthwiseConv;
        op.multiplier = std::uint32_t(O / C);
        op.group_in = std::size_t(C);
        std::vector<float> f(std::size_t(O * KH * KW));
        for (std::int64_t o = 0; o < O; ++o)
            for (std::int64_t a = 0; a < KH * KW; ++a) f[a * O + o] = wf[o * KH * KW + a];
        fv = static_value({1, std::size_t(KH), std::size_t(KW), std::size_t(O)}, std::move(f));
    } else {
        // ONNX OIHW -> XNNPACK OHWI (per group: [G*Og, KH, KW, Ig])
        op.kind = Kind::Conv;
        op.groups = std::uint32_t(g);
        op.group_in = std::size_t(I);
        op.group_out = std::size_t(O / g);
        std::vector<float> f(std::size_t(O * KH * KW * I));
        for (std::int64_t o = 0; o < O; ++o)
            for (std::int64_t i = 0; i < I; ++i)
                for (std::int64_t a = 0; a < KH * KW; ++a) f[(o * KH * KW + a) * I + i] = wf[(o * I + i) * KH * KW + a];
        fv = static_value({std::size_t(O), std::size_t(KH), std::size_t(KW), std::size_t(I)}, std::move(f));
    }
    const int bv = static_value({std::size_t(O)}, std::move(bias));
    op.in = {xv, fv, bv};
    // The output is logically NCHW but stored NHWC, as the op writes it.
    emit(op, n, {N, O, OH, OW}, true);
}

void Translator::pool(const onnx::Node& n, bool is_max, std::pair<float, float> range) {
    auto [x, xv] = nhwc_input(n);
    const std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
    const Shape k = n.get_ints("kernel_shape", {});
    if (k.size() != 2 || k[0] < 1 || k[1] < 1) fail(where(n) + ": only 2-D pooling");
    // Rejected because the output size below is computed with floor division only.
    if (n.get_int("ceil_mode", 0) != 0) fail(where(n) + ": ceil_mode 1 is not supported");
    const auto [sh, sw] = pair2(n, "strides");
    const auto [dh, dw] = pair2(n, "dilations");
    // Dilations are accepted only for max pooling.
    if (!is_max && (dh != 1 || dw != 1)) fail(where(n) + ": dilations");
    const auto p = pads2d(n, H, W, k[0], k[1], sh, sw, dh, dw);
    const bool padded = p[0] || p[1] || p[2] || p[3];
    // Without padding every window has only valid pixels, so count_include_pad makes no difference
    // and is not checked.
    if (!is_max && padded && n.get_int("count_include_pad", 0) != 0)
        fail(where(n) + ": count_include_pad 1 with padding (XNNPACK averages valid pixels only)");
    const std::int64_t OH = (H + p[0] + p[2] - dh * (k[0] - 1) - 1) / sh + 1;
    const std::int64_t OW = (W + p[1] + p[3] - dw * (k[1] - 1) - 1) / sw + 1;
    if (OH < 1 || OW < 1) fail(where(n) + ": empty output");
    // A 1x1 window with stride 1 and no padding copies its input, so no pooling op is emitted.
    if (k[0] * k[1] == 1) {  // XNNPACK refuses 1x1 pooling; with stride 1 it is the identity
        if (sh != 1 || sw != 1 || padded) fail(where(n) + ": strided or padded 1x1 pooling");
        // A fused range has no pooling op to carry it, so a separate Clamp is emitted only when
        // the range is bounded.
        if (range.first != -kInf || range.second != kInf) {
            Op c{};
            c.kind = Kind::Clamp;
            c.in = {xv};
            c.lo = range.first;
            c.hi = range.second;
            c.out = p_.new_value(p_.values[xv].dims);
            emit(c);
            xv = c.out;
        }
        set(n.out[0], act({N, C, H, W}, true, xv));
        return;
    }
    Op op = window_op(is_max ? Kind::MaxPool : Kind::AveragePool, p, {k[0], k[1]}, {sh, sw}, {dh, dw}, range, n);
    op.in = {xv};
    emit(op, n, {N, C, OH, OW}, true);
}

void Translator::global_average(const onnx::Node& n, std::pair<float, float> range) {
    const auto [x, xv] = nhwc_input(n);
    Op op{};
    op.kind = Kind::GlobalAveragePool;
    op.in = {xv};
    op.lo = range.first;
    op.hi = range.second;
    // Only the spatial dims shrink to 1x1; batch and channels are kept.
    emit(op, n, {x.shape[0], x.shape[1], 1, 1}, true);
}

}  // namespace platform::inference::translate
