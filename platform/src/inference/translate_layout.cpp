// Padding, bilinear resizing, and the operators that change only the view of a tensor:
// Reshape and its kin, Transpose, outer-axis Concat of outputs. See translator.h.
#include "inference/translator.h"

#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace platform::inference::translate {

// Only constant-mode padding with non-negative amounts is supported.
void Translator::pad(const onnx::Node& n) {
    Sym x = get(n.in[0]);
    if (x.kind != Sym::Act) fail(where(n) + ": input must be an activation");
    if (n.get_str("mode", "constant") != "constant") fail(where(n) + ": only constant mode");
    // From opset 11 the pads come from constant input 1 and the fill value from optional input 2.
    // Earlier opsets read the pads (or paddings) and value attributes. The pads list holds r begin
    // counts followed by r end counts, and both are added to each logical dimension.
    Shape p = opset_ >= 11 ? ints(cnst(n, 1, "pads"), n) : n.get_ints("pads", n.get_ints("paddings", {}));
    float value = opset_ >= 11 ? 0.0f : n.get_float("value", 0.0f);
    if (opset_ >= 11 && has_in(n, 2)) {
        const std::vector<float> v = floats(cnst(n, 2, "constant_value"), n);
        if (v.size() != 1) fail(where(n) + ": constant_value must be a scalar");
        value = v[0];
    }
    const std::size_t r = x.shape.size();
    if (p.size() != 2 * r) fail(where(n) + ": pads size");
    for (std::int64_t v : p)
        if (v < 0) fail(where(n) + ": negative pads (cropping) are not supported");
    Shape out = x.shape;
    for (std::size_t k = 0; k < r; ++k) out[k] += p[k] + p[k + r];
    // Stores the symbol back after phys, as binary does, so later users see its updated state.
    const int xv = phys(x);
    syms_[n.in[0]] = x;
    Op op{};
    op.kind = Kind::Pad;
    op.value = value;
    op.in = {xv};
    // The pre and post lists follow memory order. They are the identity for a plain tensor, and
    // N,H,W,C (logical axes 0,2,3,1) for an NCHW view. Example: NCHW pads [0,0,1,2, 0,0,1,2] give
    // pre = [0,1,2,0].
    std::vector<std::size_t> order(r);
    std::iota(order.begin(), order.end(), 0);
    if (x.nchw) order = {0, 2, 3, 1};
    for (std::size_t k : order) {
        op.pre.push_back(std::size_t(p[k]));
        op.post.push_back(std::size_t(p[k + r]));
    }
    emit(op, n, out, x.nchw);
}

// Only (bi)linear resizing of H and W is supported, and N and C must stay unchanged.
void Translator::resize(const onnx::Node& n) {
    const auto [x, xv] = nhwc_input(n);
    const std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
    const std::string mode = n.get_str("mode", "nearest");
    if (mode != "linear" && mode != "bilinear") fail(where(n) + ": mode '" + mode + "' (only linear)");
    std::string transform = "asymmetric";  // Upsample and Resize-10
    std::vector<float> scales;
    Shape sizes;
    // Scales come from the scales attribute for Upsample before opset 9, and from input 1 for
    // later Upsample or Resize before opset 11. Resize-11+ uses input 3 (sizes) when it is
    // non-empty, else input 2 (scales).
    if (n.op == "Upsample" && opset_ < 9) {
        if (const onnx::Attribute* a = n.attr("scales")) scales = a->floats;
    } else if (n.op == "Upsample" || opset_ < 11) {
        scales = floats(cnst(n, 1, "scales"), n);
    } else {
        transform = n.get_str("coordinate_transformation_mode", "half_pixel");
        // A sizes input with zero elements or a scalar shape counts as absent, so the scales input
        // is used instead.
        if (has_in(n, 3) && count_of(get(n.in[3]).shape) > 0 && !get(n.in[3]).shape.empty())
            sizes = ints(cnst(n, 3, "sizes"), n);
        else
            scales = floats(cnst(n, 2, "scales"), n);
    }
    std::int64_t OH, OW;
    if (!sizes.empty()) {
        if (sizes.size() != 4 || sizes[0] != N || sizes[1] != C) fail(where(n) + ": sizes");
        OH = sizes[2];
        OW = sizes[3];
    } else {
        if (scales.size() != 4 || scales[0] != 1.0f || scales[1] != 1.0f) fail(where(n) + ": scales");
        // The output size is floor(dim * scale), and a fractional product fails. Example: H=5 with
        // scale 1.5 gives 7.5 and fails, while scale 2 gives 10.
        OH = std::int64_t(std::floor(H * double(scales[2])));
        OW = std::int64_t(std::floor(W * double(scales[3])));
        // XNNPACK derives the coordinate scale from the sizes, ONNX from the given scale
        if (std::fabs(H * double(scales[2]) - OH) > 1e-6 || std::fabs(W * double(scales[3]) - OW) > 1e-6)
            fail(where(n) + ": scales that give a fractional output size");
    }
    if (OH < 1 || OW < 1) fail(where(n) + ": empty output");
    Op op{};
    op.kind = Kind::Resize;
    op.new_h = std::size_t(OH);
    op.new_w = std::size_t(OW);
    op.in = {xv};
    // half_pixel needs no flag, align_corners and asymmetric each get an XNNPACK flag, and other
    // modes fail. pytorch_half_pixel is accepted only when both output sizes exceed 1, where it
    // equals half_pixel.
    if (transform == "half_pixel" || (transform == "pytorch_half_pixel" && OH > 1 && OW > 1)) op.flags = 0;
    else if (transform == "align_corners") op.flags = XNN_FLAG_ALIGN_CORNERS;
    else if (transform == "asymmetric") op.flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
    else fail(where(n) + ": coordinate_transformation_mode " + transform);
    // The output shape is given in logical NCHW order and marked as an NCHW view.
    emit(op, n, {N, C, OH, OW}, true);
}

Shape Translator::reshape_target(const onnx::Node& n, const Shape& in) {
    Shape t;
    if (n.op == "Flatten") {
        // Flatten multiplies the dimensions before axis into the first output dimension and the
        // rest into the second. Example: [2,3,4,5] gives [6,20] with axis 2 and [1,120] with axis
        // 0.
        std::int64_t ax = n.get_int("axis", 1);
        if (ax < 0) ax += std::int64_t(in.size());
        std::int64_t a = 1, b = 1;
        for (std::size_t k = 0; k < in.size(); ++k) (std::int64_t(k) < ax ? a : b) *= in[k];
        return {a, b};
    }
    if (n.op == "Squeeze" || n.op == "Unsqueeze") {
        Shape axes = opset_ >= 13 && has_in(n, 1) ? ints(cnst(n, 1, "axes"), n) : n.get_ints("axes", {});
        // For Unsqueeze the axes index the output, whose rank is the input rank plus the number of
        // axes, so negative axes wrap by that rank.
        const std::int64_t r = std::int64_t(in.size()) + (n.op == "Unsqueeze" ? std::int64_t(axes.size()) : 0);
        for (std::int64_t& a : axes) {
            if (a < 0) a += r;
            if (a < 0 || a >= r) fail(where(n) + ": axis out of range");
        }
        if (n.op == "Squeeze") {
            for (std::size_t k = 0; k < in.size(); ++k) {
                // Without axes, Squeeze drops every dimension equal to 1. With axes, listing a
                // dimension that is not 1 fails.
                const bool drop = axes.empty() ? in[k] == 1 : std::count(axes.begin(), axes.end(), std::int64_t(k)) > 0;
                if (drop && in[k] != 1) fail(where(n) + ": squeezes a dimension that is not 1");
                if (!drop) t.push_back(in[k]);
            }
        } else {
            // Walks the output positions, placing 1 at each listed axis and the next input
            // dimension elsewhere. Example: [3,4] with axes [0,2] gives [1,3,1,4].
            std::size_t j = 0;
            for (std::int64_t k = 0; k < r; ++k) {
                if (std::count(axes.begin(), axes.end(), k)) t.push_back(1);
                else if (j < in.size()) t.push_back(in[j++]);
                else fail(where(n) + ": axes");
            }
        }
        return t;
    }
    t = opset_ >= 5 ? ints(cnst(n, 1, "shape"), n) : n.get_ints("shape", {});
    std::int64_t neg = -1;
    for (std::size_t k = 0; k < t.size(); ++k) {
        // A 0 copies the input dimension at the same index unless allowzero is set, and becomes 1
        // past the input's rank.
        if (t[k] == 0 && !n.get_int("allowzero", 0)) t[k] = k < in.size() ? in[k] : 1;
        if (t[k] == -1) {
            if (neg >= 0) fail(where(n) + ": two -1 dimensions");
            neg = std::int64_t(k);
        } else if (t[k] < 0) {
            fail(where(n) + ": negative dimension");
        }
    }
    // The -1 dimension becomes the input count divided by the product of the others, with 1
    // standing in for the -1. Example: [2,3,4] with shape [4,-1] gives 24/4 = 6. The max guards
    // against dividing by zero.
    if (neg >= 0) {
        Shape known = t;
        known[neg] = 1;
        t[neg] = std::int64_t(count_of(in) / std::max<std::size_t>(count_of(known), 1));
    }
    // Also catches targets that do not divide evenly. Example: [2,3] with [4,-1] gives 6/4 = 1,
    // and the count 4 is not 6.
    if (count_of(t) != count_of(in)) fail(where(n) + ": element count changes");
    return t;
}

// No data is moved: the output symbol is the input under a new shape. This is only valid when an
// activation's memory order matches its row-major logical order, and the result is always a plain
// view.
void Translator::reshape(const onnx::Node& n) {
    Sym x = get(n.in[0]);
    const Shape t = reshape_target(n, x.shape);
    if (x.kind == Sym::Act && !order_is_logical(x))
        fail(where(n) + ": input is in NHWC memory order but ONNX needs NCHW order (a transpose XNNPACK lacks)");
    x.shape = t;
    x.nchw = false;
    x.graph_input = false;
    set(n.out[0], x);
    p_.stats.aliased_reshapes++;
}

void Translator::transpose(const onnx::Node& n) {
    Sym x = get(n.in[0]);
    const std::size_t r = x.shape.size();
    Shape perm = n.get_ints("perm", {});
    // Without perm the axes are reversed, since inserting each k at the front yields [r-1,...,0].
    if (perm.empty())
        for (std::size_t k = 0; k < r; ++k) perm.insert(perm.begin(), std::int64_t(k));
    if (perm.size() != r) fail(where(n) + ": perm size");
    {
        Shape sorted = perm;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t k = 0; k < r; ++k)
            if (sorted[k] != std::int64_t(k)) fail(where(n) + ": perm is not a permutation");
    }
    Shape out(r);
    // inv maps each input axis to its position in the output.
    std::vector<std::int64_t> inv(r);
    for (std::size_t k = 0; k < r; ++k) {
        out[k] = x.shape[perm[k]];
        inv[perm[k]] = std::int64_t(k);
    }
    // A float constant is transposed here into a buffer kept in p_.owned, so the result stays a
    // constant.
    if (x.kind == Sym::Const) {
        if (!x.f) fail(where(n) + ": integer constant");
        std::vector<float> t(x.f->size());
        std::vector<std::size_t> idx(r, 0);
        for (std::size_t e = 0; e < t.size(); ++e) {  // e runs over the output in row-major order
            std::size_t src = 0;
            for (std::size_t k = 0; k < r; ++k) {
                std::size_t stride = 1;
                // stride is the row-major step of input axis perm[k], and idx is the current
                // output multi-index.
                for (std::size_t m = perm[k] + 1; m < r; ++m) stride *= x.shape[m];
                src += idx[k] * stride;
            }
            t[e] = (*x.f)[src];
            // Advances idx like an odometer over the output dims, with the last axis fastest.
            for (int k = int(r) - 1; k >= 0; --k) {
                if (++idx[k] < std::size_t(out[k])) break;
                idx[k] = 0;
            }
        }
        p_.owned.push_back(std::move(t));
        x.f = &p_.owned.back();
        x.shape = out;
        set(n.out[0], x);
        return;
    }
    if (x.kind != Sym::Act) fail(where(n) + ": input is an output-only Concat");
    // the memory order of the input, as logical input axes, mapped to output axes
    std::vector<std::int64_t> mem(r);
    std::iota(mem.begin(), mem.end(), 0);
    if (x.nchw) mem = {0, 2, 3, 1};
    // q lists, in memory order, the output axis that each input axis lands on. Size-1 axes are
    // skipped because they do not change byte order.
    std::vector<std::int64_t> q;
    for (std::int64_t a : mem)
        if (out[inv[a]] != 1) q.push_back(inv[a]);
    // The bytes can be reused when the given output axis order, with size-1 axes dropped, equals
    // q. Example: an NCHW-view [1,C,H,W] with perm [0,2,3,1] gives q = [1,2,3], which matches
    // plain order, so [1,H,W,C] becomes a plain view.
    auto matches = [&](const std::vector<std::int64_t>& order) {
        std::vector<std::int64_t> f;
        for (std::int64_t a : order)
            if (out[a] != 1) f.push_back(a);
        return f == q;
    };
    std::vector<std::int64_t> plain(r);
    std::iota(plain.begin(), plain.end(), 0);
    Sym o = x;
    o.shape = out;
    if (matches(plain)) o.nchw = false;
    else if (r == 4 && matches({0, 2, 3, 1})) o.nchw = true;
    else fail(where(n) + ": needs real data movement (XNNPACK has no transpose)");
    if (o.nchw != x.nchw) o.graph_input = false;  // the graph input seen as NCHW is NHWC in memory
    set(n.out[0], o);
    p_.stats.aliased_transposes++;
}

// No op is emitted. The result is an output-only Concat symbol listing its parts, with nested
// Concats flattened, and the axis extents summed.
void Translator::concat(const onnx::Node& n) {
    std::vector<Sym> xs;
    for (const auto& i : n.in) xs.push_back(get(i));
    if (xs.empty()) fail(where(n) + ": no inputs");
    const std::size_t r = xs[0].shape.size();
    std::int64_t ax = n.get_int("axis", 0);
    if (ax < 0) ax += std::int64_t(r);
    if (ax < 0 || ax >= std::int64_t(r)) fail(where(n) + ": axis out of range");
    Sym o;
    o.kind = Sym::Concat;
    o.shape = xs[0].shape;
    // The axis extent starts at 0 and grows by each input's extent.
    o.shape[ax] = 0;
    for (const Sym& s : xs) {
        if (s.shape.size() != r) fail(where(n) + ": rank mismatch");
        for (std::size_t k = 0; k < r; ++k)
            if (std::int64_t(k) != ax && s.shape[k] != xs[0].shape[k]) fail(where(n) + ": shape mismatch");
        if (s.kind == Sym::Const) fail(where(n) + ": constant inputs are not supported");
        if (!order_is_logical(s)) fail(where(n) + ": input not in row-major order");
        if (s.kind == Sym::Concat) o.parts.insert(o.parts.end(), s.parts.begin(), s.parts.end());
        else o.parts.push_back(s.val);
        o.shape[ax] += s.shape[ax];
    }
    // With every leading dimension equal to 1, each part fills one contiguous block of the
    // row-major output. Example: [1,2,5] and [1,3,5] on axis 1 give [1,5,5].
    for (std::int64_t k = 0; k < ax; ++k)
        if (o.shape[k] != 1) fail(where(n) + ": only outer-axis concatenation (dimensions before the axis 1)");
    set(n.out[0], o);
}

}  // namespace platform::inference::translate
