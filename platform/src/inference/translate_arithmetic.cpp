// Element-wise operators (with NumPy broadcasting), PRelu, activations and fully
// connected layers (Gemm, MatMul). See translator.h.
#include "inference/translator.h"

#include <xnnpack.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform::inference::translate {

// Right-aligns the two shapes as NumPy does, reading each missing leading dimension as 1. Each
// output dimension is the larger of the pair, and a pair fails when the two differ and neither is
// 1. Example: [2,3,4] and [3,1] align as [2,3,4] and [1,3,1], giving [2,3,4].
Shape Translator::broadcast(const Shape& a, const Shape& b, const onnx::Node& n) {
    const std::size_t r = std::max(a.size(), b.size());
    Shape o(r);
    for (std::size_t k = 0; k < r; ++k) {
        // The test k + a.size() >= r asks whether position k falls inside a's right-aligned span.
        // For a shorter a, the first r - a.size() positions read as 1.
        const std::int64_t x = k + a.size() >= r ? a[k + a.size() - r] : 1;
        const std::int64_t y = k + b.size() >= r ? b[k + b.size() - r] : 1;
        if (x != y && x != 1 && y != 1) fail(where(n) + ": shapes do not broadcast");
        o[k] = std::max(x, y);
    }
    return o;
}

void Translator::binary(const onnx::Node& n, Kind k, std::pair<float, float> range) {
    if (n.in.size() != 2) fail(where(n) + ": two inputs expected");
    Sym a = get(n.in[0]), b = get(n.in[1]);
    // At least one operand must be an activation, since two constants would have to be computed
    // during translation.
    if (a.kind != Sym::Act && b.kind != Sym::Act) fail(where(n) + ": constant folding is not supported");
    if (a.kind == Sym::Concat || b.kind == Sym::Concat) fail(where(n) + ": input is an output-only Concat");
    // If either activation is in NCHW view, the whole op runs in that layout. Constants are then
    // permuted to match, and plain activations must qualify for the relabelling below.
    const bool lay = (a.kind == Sym::Act && a.nchw) || (b.kind == Sym::Act && b.nchw);
    const Shape out_shape = broadcast(a.shape, b.shape, n);
    if (lay && out_shape.size() != 4) fail(where(n) + ": NCHW operand broadcast to a rank other than 4");
    auto operand = [&](Sym& s, const std::string& name) -> int {
        if (s.kind == Sym::Act) {
            if (lay && !s.nchw) {
                // A plain rank-4 activation can be relabelled NCHW without moving data when C is 1
                // or H*W is 1, because the NCHW and NHWC orders then hold the same bytes. Examples
                // are [1,1,8,8] and [1,16,1,1].
                if (s.shape.size() == 4 && (s.shape[1] == 1 || s.shape[2] * s.shape[3] == 1)) s.nchw = true;
                else fail(where(n) + ": mixes NCHW and plain activations");
            }
            const int v = phys(s);
            // Stores the symbol back under its input name so the changed nchw flag, and anything
            // phys set on it, persists for later consumers.
            syms_[name] = s;
            return v;
        }
        std::vector<float> c = floats(s, n);
        if (!lay) {
            // Without the NCHW layout, the constant keeps its own shape in row-major order, and
            // broadcasting works on the right-aligned dims.
            return static_value(row_major_dims(s.shape), std::move(c));
        }
        // Left-pads the constant's shape with 1s to rank 4, as ONNX broadcasting does, then
        // permutes the data from NCHW to NHWC order. Example: a [C,1,1] constant becomes
        // [1,C,1,1], stored as [1,1,1,C].
        Shape s4 = s.shape;
        if (s4.size() > 4) fail(where(n) + ": constant of rank above 4");
        while (s4.size() < 4) s4.insert(s4.begin(), 1);
        const std::size_t N = s4[0], C = s4[1], H = s4[2], W = s4[3];
        std::vector<float> t(c.size());
        for (std::size_t i0 = 0; i0 < N; ++i0)
            for (std::size_t i1 = 0; i1 < C; ++i1)
                for (std::size_t i2 = 0; i2 < H; ++i2)
                    for (std::size_t i3 = 0; i3 < W; ++i3)
                        t[((i0 * H + i2) * W + i3) * C + i1] = c[((i0 * C + i1) * H + i2) * W + i3];
        return static_value({N, H, W, C}, std::move(t));
    };
    Op op{};
    op.kind = k;
    op.lo = range.first;
    op.hi = range.second;
    op.in = {operand(a, n.in[0]), operand(b, n.in[1])};
    emit(op, n, out_shape, lay);
}

void Translator::prelu(const onnx::Node& n) {
    const auto [x, xv] = nhwc_input(n);
    const Sym& sl = cnst(n, 1, "slope");
    std::vector<float> s = floats(sl, n);
    const std::size_t C = std::size_t(x.shape[1]);
    Shape s4 = sl.shape;
    while (s4.size() < 4) s4.insert(s4.begin(), 1);
    // A scalar slope is repeated C times, so the PRelu op always receives one slope per channel.
    // Any other slope must count exactly C values shaped [C,1,1] once padded to rank 4.
    if (s.size() == 1) s.assign(C, s[0]);
    else if (s4.size() != 4 || s4[0] != 1 || std::size_t(s4[1]) != C || s4[2] != 1 || s4[3] != 1)
        fail(where(n) + ": the slope must be per channel ([C,1,1]) or a scalar");
    Op op{};
    op.kind = Kind::PRelu;
    op.in = {xv, static_value({C}, std::move(s))};
    emit(op, n, x.shape, true);
}

// The output value copies the input's physical dims, and the output symbol copies its shape and
// nchw flag, so the layout view carries through unchanged. graph_input is cleared because the
// result is a new value.
void Translator::unary(const onnx::Node& n, Kind k, float lo, float hi, float alpha) {
    const Sym& x = get(n.in[0]);
    if (x.kind != Sym::Act) fail(where(n) + ": input must be an activation");
    Op op{};
    op.kind = k;
    op.lo = lo;
    op.hi = hi;
    op.alpha = alpha;
    op.in = {x.val};
    op.out = p_.new_value(p_.values[x.val].dims);
    emit(op);
    Sym o = x;
    o.val = op.out;
    o.graph_input = false;
    set(n.out[0], o);
}

// Folds alpha into the weights and beta into the bias, and always stores the weights as [Nd, K].
// One FullyConnected op then computes alpha*A*B + beta*C. MatMul takes the same path with alpha
// and beta at 1 and no bias input.
void Translator::gemm(const onnx::Node& n, std::pair<float, float> range) {
    const Sym& a = get(n.in[0]);
    if (a.kind != Sym::Act || !order_is_logical(a) || a.shape.size() != 2)
        fail(where(n) + ": input must be a 2-D activation in row-major order");
    const bool matmul = n.op == "MatMul";
    if (!matmul && n.get_int("transA", 0)) fail(where(n) + ": transA 1");
    const Sym& b = cnst(n, 1, "weights");
    if (b.shape.size() != 2) fail(where(n) + ": weights must be 2-D");
    const bool tb = !matmul && n.get_int("transB", 0);
    const float alpha = matmul ? 1.0f : n.get_float("alpha", 1.0f);
    const float beta = matmul ? 1.0f : n.get_float("beta", 1.0f);
    // With transB the stored matrix is [N,K], otherwise [K,N]. Example: A [2,3] and B [3,5]
    // without transB give K=3, Nd=5 and an output of [2,5].
    const std::int64_t K = tb ? b.shape[1] : b.shape[0], Nd = tb ? b.shape[0] : b.shape[1];
    if (a.shape[1] != K) fail(where(n) + ": inner dimension mismatch");
    const std::vector<float> w = floats(b, n);
    std::vector<float> f(w.size());
    for (std::int64_t o = 0; o < Nd; ++o)
        for (std::int64_t i = 0; i < K; ++i) f[o * K + i] = alpha * (tb ? w[o * K + i] : w[i * Nd + o]);
    // The bias defaults to Nd zeros, so the op always gets three inputs.
    std::vector<float> bias(std::size_t(Nd), 0.0f);
    if (!matmul && has_in(n, 2)) {
        const std::vector<float> c = floats(cnst(n, 2, "C"), n);
        // Only the element count of C is checked. A single value is repeated, Nd values are
        // applied per output column, and any other count fails.
        if (c.size() == 1) bias.assign(std::size_t(Nd), beta * c[0]);
        else if (c.size() == std::size_t(Nd))
            for (std::int64_t o = 0; o < Nd; ++o) bias[o] = beta * c[o];
        else fail(where(n) + ": C must broadcast along rows");
    }
    Op op{};
    op.kind = Kind::FullyConnected;
    op.lo = range.first;
    op.hi = range.second;
    op.flags = XNN_FLAG_TENSORFLOW_RESHAPE_2D;  // input read as [count/K, K] whatever its dims
    op.in = {a.val, static_value({std::size_t(Nd), std::size_t(K)}, std::move(f)),
             static_value({std::size_t(Nd)}, std::move(bias))};
    // The output is [M, Nd] in plain row-major view.
    emit(op, n, {a.shape[0], Nd}, false);
}

}  // namespace platform::inference::translate
