// ONNX graph -> XNNPACK subgraph translation and the runtime. See executor.h.
//
// Terms:
//   Sym   what an ONNX tensor name stands for during translation: an activation backed
//         by an XNNPACK value, a constant, or an output-only concatenation of activations.
//   nchw  the Sym is logically NCHW (the ONNX view) but stored NHWC.
#include "inference/executor.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_map>

namespace platform::inference {
namespace {

[[noreturn]] void fail(const std::string& m) { throw EngineError("inference: " + m); }

using Dims = std::vector<std::size_t>;
using Shape = std::vector<std::int64_t>;
using Kind = Model::Plan::Kind;
using Op = Model::Plan::Op;
constexpr std::size_t kPadFloats = XNN_EXTRA_BYTES / sizeof(float) + 1;

const char* kind_name(Kind k) {
    static const char* names[] = {"convolution_2d", "depthwise_convolution_2d", "max_pooling_2d",
                                  "average_pooling_2d", "global_average_pooling_2d", "add2", "subtract",
                                  "multiply2", "prelu", "static_constant_pad", "static_resize_bilinear_2d",
                                  "fully_connected", "clamp", "sigmoid", "leaky_relu", "hardswish",
                                  "static_reshape"};
    return names[int(k)];
}

std::size_t count_of(const Dims& d) {
    std::size_t n = 1;
    for (std::size_t x : d) n *= x;
    return n;
}
std::size_t count_of(const Shape& s) {
    std::size_t n = 1;
    for (std::int64_t x : s) n *= std::size_t(x);
    return n;
}

// The dims of a row-major value; a scalar is one value.
Dims row_major_dims(const Shape& s) {
    Dims d(std::max<std::size_t>(s.size(), 1), 1);
    std::copy(s.begin(), s.end(), d.begin());
    return d;
}

struct Sym {
    enum Kind { Act, Const, Concat } kind = Act;
    int val = -1;                                  // Act
    Shape shape;                                   // logical (ONNX) shape
    bool nchw = false;                             // Act: logical NCHW stored NHWC
    const std::vector<float>* f = nullptr;         // Const float data
    const std::vector<std::int64_t>* i = nullptr;  // Const integer data
    std::vector<int> parts;                        // Concat: values, in order
    bool graph_input = false;                      // Act that is the graph input as given
};

std::once_flag g_init_once;
xnn_status g_init_status = xnn_status_uninitialized;

class Translator {
public:
    Translator(const onnx::Model& m, Model::Plan& plan) : m_(m), p_(plan), opset_(m.opset) {}
    void run();

private:
    const onnx::Model& m_;
    Model::Plan& p_;
    std::int64_t opset_;
    std::unordered_map<std::string, const onnx::Tensor*> inits_;
    std::deque<onnx::Tensor> extra_;
    std::unordered_map<std::string, Sym> syms_;
    std::unordered_map<std::string, int> consumers_;
    std::vector<std::pair<float, float>> act_;  // fused output range per node
    std::vector<bool> folded_;                  // activation nodes folded into their producer

    // ------------------------------------------------------------------ helpers
    Sym& get(const std::string& name) {
        auto it = syms_.find(name);
        if (it == syms_.end()) fail("tensor '" + name + "' is used before it is defined");
        return it->second;
    }
    static bool has_in(const onnx::Node& n, std::size_t k) { return k < n.in.size() && !n.in[k].empty(); }
    static std::string where(const onnx::Node& n) { return n.op + " '" + n.name + "'"; }
    const Sym& cnst(const onnx::Node& n, std::size_t k, const char* what) {
        if (!has_in(n, k)) fail(where(n) + ": missing " + what);
        const Sym& s = get(n.in[k]);
        if (s.kind != Sym::Const) fail(where(n) + ": " + what + " must be a constant");
        return s;
    }
    std::vector<float> floats(const Sym& s, const onnx::Node& n) {
        if (s.f) return *s.f;
        if (s.i) return std::vector<float>(s.i->begin(), s.i->end());
        fail(where(n) + ": constant has no float data");
    }
    std::vector<std::int64_t> ints(const Sym& s, const onnx::Node& n) {
        if (s.i) return *s.i;
        fail(where(n) + ": constant has no integer data");
    }
    static Dims pdims(const Sym& s) {
        const Shape& x = s.shape;
        if (s.nchw) return {std::size_t(x[0]), std::size_t(x[2]), std::size_t(x[3]), std::size_t(x[1])};
        return row_major_dims(x);
    }
    // Is the memory order the logical row-major order?
    static bool order_is_logical(const Sym& s) {
        if (s.kind != Sym::Act || !s.nchw) return true;
        return s.shape[1] == 1 || s.shape[2] * s.shape[3] == 1;
    }
    // An XNNPACK value with exactly the physical dims of s (a reshape copy when needed).
    int phys(Sym& s) {
        if (s.kind != Sym::Act) fail("internal: physical value of a non-activation");
        Dims want = pdims(s);
        if (p_.values[s.val].dims == want) return s.val;
        if (count_of(p_.values[s.val].dims) != count_of(want)) fail("internal: element count mismatch");
        Op op{};
        op.kind = Kind::Reshape;
        op.in = {s.val};
        op.shape = want;
        op.out = p_.new_value(want);
        p_.ops.push_back(op);
        p_.stats.reshape_copies++;
        s.val = op.out;
        return s.val;
    }
    // The NHWC value of a logical-NCHW 4-D activation.
    int nhwc(Sym& s, const onnx::Node& n) {
        if (s.kind != Sym::Act) fail(where(n) + ": input must be an activation");
        if (s.shape.size() != 4) fail(where(n) + ": only 4-D (NCHW) inputs are supported");
        if (s.nchw) return phys(s);
        if (s.graph_input) {  // a graph input given as NCHW: laid out NHWC before each run
            const std::size_t N = s.shape[0], C = s.shape[1], H = s.shape[2], W = s.shape[3];
            float* stage = p_.buffer(N * C * H * W);
            const int v = p_.new_value({N, H, W, C});
            p_.values[v].external_in = true;
            p_.values[v].external = stage;
            p_.pre_transposes.push_back({p_.in_ptr, stage, N, C, H, W});
            p_.stats.input_transposes++;
            s.val = v;
            s.nchw = true;
            s.graph_input = false;
            return v;
        }
        if (s.shape[1] == 1 || s.shape[2] * s.shape[3] == 1) {
            s.nchw = true;
            return phys(s);
        }
        fail(where(n) + ": input is in NCHW memory order; that needs a transpose XNNPACK lacks");
    }
    static Sym act(Shape shape, bool nchw, int val) {
        Sym s;
        s.kind = Sym::Act;
        s.shape = std::move(shape);
        s.nchw = nchw;
        s.val = val;
        return s;
    }
    int static_value(Dims d, std::vector<float>&& data) {
        if (count_of(d) != data.size()) fail("internal: static value size");
        return p_.new_value(std::move(d), p_.keep(std::move(data)));
    }
    void emit(Op op) { p_.ops.push_back(std::move(op)); }
    void set(const std::string& name, Sym s) { syms_[name] = std::move(s); }
    static std::uint32_t u32(std::int64_t v, const onnx::Node& n) {
        if (v < 0 || v > 0xffff) fail(where(n) + ": parameter out of range");
        return std::uint32_t(v);
    }
    static std::pair<std::int64_t, std::int64_t> pair2(const onnx::Node& n, const char* name) {
        Shape v = n.get_ints(name, {1, 1});
        if (v.size() != 2 || v[0] < 1 || v[1] < 1) fail(where(n) + ": " + name + " must be two positive values");
        return {v[0], v[1]};
    }

    using Pair = std::pair<std::int64_t, std::int64_t>;
    // An operator over a sliding window: pads [top, left, bottom, right], kernel, strides
    // and dilations as (height, width), and the clamp of its output.
    static Op window_op(Kind kind, const std::array<std::int64_t, 4>& p, Pair kernel, Pair strides, Pair dilations,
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

    // Spatial padding [top, left, bottom, right] from pads or auto_pad.
    std::array<std::int64_t, 4> pads2d(const onnx::Node& n, std::int64_t H, std::int64_t W, std::int64_t kh,
                                       std::int64_t kw, std::int64_t sh, std::int64_t sw, std::int64_t dh,
                                       std::int64_t dw) {
        const std::string ap = n.get_str("auto_pad", "NOTSET");
        if (ap == "NOTSET" || ap.empty()) {
            Shape p = n.get_ints("pads", {0, 0, 0, 0});
            if (p.size() != 4) fail(where(n) + ": pads must have 4 values");
            for (std::int64_t v : p)
                if (v < 0) fail(where(n) + ": negative pads");
            return {p[0], p[1], p[2], p[3]};
        }
        if (ap == "VALID") return {0, 0, 0, 0};
        if (ap != "SAME_UPPER" && ap != "SAME_LOWER") fail(where(n) + ": auto_pad " + ap);
        auto same = [&](std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d, std::int64_t& a,
                        std::int64_t& b) {
            const std::int64_t out = (in + s - 1) / s;
            const std::int64_t total = std::max<std::int64_t>((out - 1) * s + (k - 1) * d + 1 - in, 0);
            a = ap == "SAME_UPPER" ? total / 2 : total - total / 2;
            b = total - a;
        };
        std::array<std::int64_t, 4> r{};
        same(H, kh, sh, dh, r[0], r[2]);
        same(W, kw, sw, dw, r[1], r[3]);
        return r;
    }

    // ------------------------------------------------------------------ activation fusion
    bool clip_range(const onnx::Node& n, float& lo, float& hi) {
        lo = -kInf;
        hi = kInf;
        if (n.op == "Relu") {
            lo = 0;
            return true;
        }
        if (opset_ < 11) {
            lo = n.get_float("min", -kInf);
            hi = n.get_float("max", kInf);
            return true;
        }
        auto scalar = [&](std::size_t k, float& v) {
            if (!has_in(n, k)) return true;
            auto it = inits_.find(n.in[k]);
            if (it == inits_.end() || it->second->f.size() != 1) return false;
            v = it->second->f[0];
            return true;
        };
        return scalar(1, lo) && scalar(2, hi);
    }

    // Relu and Clip with constant bounds become the output range of their producer when
    // it is their only consumer and XNNPACK can clamp its output.
    void fuse_activations() {
        for (const auto& n : m_.graph.nodes)
            for (const auto& i : n.in)
                if (!i.empty()) consumers_[i]++;
        for (const auto& o : m_.graph.outputs) consumers_[o.name]++;  // a graph output is never fused away
        std::unordered_map<std::string, std::size_t> producer;
        const auto& nodes = m_.graph.nodes;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            for (const auto& o : nodes[i].out) producer[o] = i;
        static const std::set<std::string> fusable = {"Conv",    "Gemm",        "MatMul",           "Add", "Sub",
                                                      "Mul",     "MaxPool",     "AveragePool",      "GlobalAveragePool"};
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const onnx::Node& n = nodes[i];
            if ((n.op != "Relu" && n.op != "Clip") || n.in.empty() || n.out.size() != 1) continue;
            float lo, hi;
            if (!clip_range(n, lo, hi)) continue;
            auto it = producer.find(n.in[0]);
            if (it == producer.end() || consumers_[n.in[0]] != 1 || !fusable.count(nodes[it->second].op)) continue;
            auto& r = act_[it->second];
            r.first = std::max(r.first, lo);
            r.second = std::min(r.second, hi);
            folded_[i] = true;
            p_.stats.fused_activations++;
        }
    }

    // ------------------------------------------------------------------ operators
    void conv(const onnx::Node& n, std::pair<float, float> range) {
        Sym x = get(n.in[0]);
        const Sym& w = cnst(n, 1, "weights");
        if (w.shape.size() != 4 || !w.f) fail(where(n) + ": only 2-D float convolution is supported");
        const int xv = nhwc(x, n);
        syms_[n.in[0]] = x;  // keep the staged or reshaped value for other consumers
        const std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
        const std::int64_t O = w.shape[0], I = w.shape[1], KH = w.shape[2], KW = w.shape[3];
        const std::int64_t g = n.get_int("group", 1);
        if (g < 1 || I < 1 || O < 1 || C != I * g || O % g) fail(where(n) + ": channel and group mismatch");
        if (n.get_ints("kernel_shape", {KH, KW}) != Shape{KH, KW})
            fail(where(n) + ": kernel_shape does not match the weights");
        const auto [sh, sw] = pair2(n, "strides");
        const auto [dh, dw] = pair2(n, "dilations");
        const auto p = pads2d(n, H, W, KH, KW, sh, sw, dh, dw);
        const std::int64_t OH = (H + p[0] + p[2] - dh * (KH - 1) - 1) / sh + 1;
        const std::int64_t OW = (W + p[1] + p[3] - dw * (KW - 1) - 1) / sw + 1;
        if (OH < 1 || OW < 1) fail(where(n) + ": empty output");
        std::vector<float> bias(std::size_t(O), 0.0f);
        if (has_in(n, 2)) {
            bias = floats(cnst(n, 2, "bias"), n);
            if (bias.size() != std::size_t(O)) fail(where(n) + ": bias size");
        }
        const std::vector<float>& wf = *w.f;
        Op op = window_op(Kind::Conv, p, {KH, KW}, {sh, sw}, {dh, dw}, range, n);
        int fv;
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
        op.out = p_.new_value({std::size_t(N), std::size_t(OH), std::size_t(OW), std::size_t(O)});
        emit(op);
        set(n.out[0], act({N, O, OH, OW}, true, op.out));
    }

    void pool(const onnx::Node& n, bool is_max, std::pair<float, float> range) {
        Sym x = get(n.in[0]);
        int xv = nhwc(x, n);
        syms_[n.in[0]] = x;
        const std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
        const Shape k = n.get_ints("kernel_shape", {});
        if (k.size() != 2 || k[0] < 1 || k[1] < 1) fail(where(n) + ": only 2-D pooling");
        if (n.get_int("ceil_mode", 0) != 0) fail(where(n) + ": ceil_mode 1 is not supported");
        const auto [sh, sw] = pair2(n, "strides");
        const auto [dh, dw] = pair2(n, "dilations");
        if (!is_max && (dh != 1 || dw != 1)) fail(where(n) + ": dilations");
        const auto p = pads2d(n, H, W, k[0], k[1], sh, sw, dh, dw);
        const bool padded = p[0] || p[1] || p[2] || p[3];
        if (!is_max && padded && n.get_int("count_include_pad", 0) != 0)
            fail(where(n) + ": count_include_pad 1 with padding (XNNPACK averages valid pixels only)");
        const std::int64_t OH = (H + p[0] + p[2] - dh * (k[0] - 1) - 1) / sh + 1;
        const std::int64_t OW = (W + p[1] + p[3] - dw * (k[1] - 1) - 1) / sw + 1;
        if (OH < 1 || OW < 1) fail(where(n) + ": empty output");
        if (k[0] * k[1] == 1) {  // XNNPACK refuses 1x1 pooling; with stride 1 it is the identity
            if (sh != 1 || sw != 1 || padded) fail(where(n) + ": strided or padded 1x1 pooling");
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
        op.out = p_.new_value({std::size_t(N), std::size_t(OH), std::size_t(OW), std::size_t(C)});
        emit(op);
        set(n.out[0], act({N, C, OH, OW}, true, op.out));
    }

    void global_average(const onnx::Node& n, std::pair<float, float> range) {
        Sym x = get(n.in[0]);
        const int xv = nhwc(x, n);
        syms_[n.in[0]] = x;
        Op op{};
        op.kind = Kind::GlobalAveragePool;
        op.in = {xv};
        op.lo = range.first;
        op.hi = range.second;
        op.out = p_.new_value({std::size_t(x.shape[0]), 1, 1, std::size_t(x.shape[1])});
        emit(op);
        set(n.out[0], act({x.shape[0], x.shape[1], 1, 1}, true, op.out));
    }

    static Shape broadcast(const Shape& a, const Shape& b, const onnx::Node& n) {
        const std::size_t r = std::max(a.size(), b.size());
        Shape o(r);
        for (std::size_t k = 0; k < r; ++k) {
            const std::int64_t x = k + a.size() >= r ? a[k + a.size() - r] : 1;
            const std::int64_t y = k + b.size() >= r ? b[k + b.size() - r] : 1;
            if (x != y && x != 1 && y != 1) fail(where(n) + ": shapes do not broadcast");
            o[k] = std::max(x, y);
        }
        return o;
    }

    void binary(const onnx::Node& n, Kind k, std::pair<float, float> range) {
        if (n.in.size() != 2) fail(where(n) + ": two inputs expected");
        Sym a = get(n.in[0]), b = get(n.in[1]);
        if (a.kind != Sym::Act && b.kind != Sym::Act) fail(where(n) + ": constant folding is not supported");
        if (a.kind == Sym::Concat || b.kind == Sym::Concat) fail(where(n) + ": input is an output-only Concat");
        const bool lay = (a.kind == Sym::Act && a.nchw) || (b.kind == Sym::Act && b.nchw);
        const Shape out_shape = broadcast(a.shape, b.shape, n);
        if (lay && out_shape.size() != 4) fail(where(n) + ": NCHW operand broadcast to a rank other than 4");
        auto operand = [&](Sym& s, const std::string& name) -> int {
            if (s.kind == Sym::Act) {
                if (lay && !s.nchw) {
                    if (s.shape.size() == 4 && (s.shape[1] == 1 || s.shape[2] * s.shape[3] == 1)) s.nchw = true;
                    else fail(where(n) + ": mixes NCHW and plain activations");
                }
                const int v = phys(s);
                syms_[name] = s;
                return v;
            }
            std::vector<float> c = floats(s, n);
            if (!lay) {
                return static_value(row_major_dims(s.shape), std::move(c));
            }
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
        Sym o = act(out_shape, lay, -1);
        o.val = op.out = p_.new_value(pdims(o));
        emit(op);
        set(n.out[0], o);
    }

    void prelu(const onnx::Node& n) {
        Sym x = get(n.in[0]);
        const int xv = nhwc(x, n);
        syms_[n.in[0]] = x;
        const Sym& sl = cnst(n, 1, "slope");
        std::vector<float> s = floats(sl, n);
        const std::size_t C = std::size_t(x.shape[1]);
        Shape s4 = sl.shape;
        while (s4.size() < 4) s4.insert(s4.begin(), 1);
        if (s.size() == 1) s.assign(C, s[0]);
        else if (s4.size() != 4 || s4[0] != 1 || std::size_t(s4[1]) != C || s4[2] != 1 || s4[3] != 1)
            fail(where(n) + ": the slope must be per channel ([C,1,1]) or a scalar");
        Op op{};
        op.kind = Kind::PRelu;
        op.in = {xv, static_value({C}, std::move(s))};
        op.out = p_.new_value(p_.values[xv].dims);
        emit(op);
        set(n.out[0], act(x.shape, true, op.out));
    }

    void pad(const onnx::Node& n) {
        Sym x = get(n.in[0]);
        if (x.kind != Sym::Act) fail(where(n) + ": input must be an activation");
        if (n.get_str("mode", "constant") != "constant") fail(where(n) + ": only constant mode");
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
        const int xv = phys(x);
        syms_[n.in[0]] = x;
        Op op{};
        op.kind = Kind::Pad;
        op.value = value;
        op.in = {xv};
        std::vector<std::size_t> order(r);
        std::iota(order.begin(), order.end(), 0);
        if (x.nchw) order = {0, 2, 3, 1};
        for (std::size_t k : order) {
            op.pre.push_back(std::size_t(p[k]));
            op.post.push_back(std::size_t(p[k + r]));
        }
        Sym o = act(out, x.nchw, -1);
        o.val = op.out = p_.new_value(pdims(o));
        emit(op);
        set(n.out[0], o);
    }

    void resize(const onnx::Node& n) {
        Sym x = get(n.in[0]);
        const int xv = nhwc(x, n);
        syms_[n.in[0]] = x;
        const std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
        const std::string mode = n.get_str("mode", "nearest");
        if (mode != "linear" && mode != "bilinear") fail(where(n) + ": mode '" + mode + "' (only linear)");
        std::string transform = "asymmetric";  // Upsample and Resize-10
        std::vector<float> scales;
        Shape sizes;
        if (n.op == "Upsample" && opset_ < 9) {
            if (const onnx::Attribute* a = n.attr("scales")) scales = a->floats;
        } else if (n.op == "Upsample" || opset_ < 11) {
            scales = floats(cnst(n, 1, "scales"), n);
        } else {
            transform = n.get_str("coordinate_transformation_mode", "half_pixel");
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
        if (transform == "half_pixel" || (transform == "pytorch_half_pixel" && OH > 1 && OW > 1)) op.flags = 0;
        else if (transform == "align_corners") op.flags = XNN_FLAG_ALIGN_CORNERS;
        else if (transform == "asymmetric") op.flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        else fail(where(n) + ": coordinate_transformation_mode " + transform);
        op.out = p_.new_value({std::size_t(N), std::size_t(OH), std::size_t(OW), std::size_t(C)});
        emit(op);
        set(n.out[0], act({N, C, OH, OW}, true, op.out));
    }

    void gemm(const onnx::Node& n, std::pair<float, float> range) {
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
        const std::int64_t K = tb ? b.shape[1] : b.shape[0], Nd = tb ? b.shape[0] : b.shape[1];
        if (a.shape[1] != K) fail(where(n) + ": inner dimension mismatch");
        const std::vector<float> w = floats(b, n);
        std::vector<float> f(w.size());
        for (std::int64_t o = 0; o < Nd; ++o)
            for (std::int64_t i = 0; i < K; ++i) f[o * K + i] = alpha * (tb ? w[o * K + i] : w[i * Nd + o]);
        std::vector<float> bias(std::size_t(Nd), 0.0f);
        if (!matmul && has_in(n, 2)) {
            const std::vector<float> c = floats(cnst(n, 2, "C"), n);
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
        op.out = p_.new_value({std::size_t(a.shape[0]), std::size_t(Nd)});
        emit(op);
        set(n.out[0], act({a.shape[0], Nd}, false, op.out));
    }

    void unary(const onnx::Node& n, Kind k, float lo = -kInf, float hi = kInf, float alpha = 0) {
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

    Shape reshape_target(const onnx::Node& n, const Shape& in) {
        Shape t;
        if (n.op == "Flatten") {
            std::int64_t ax = n.get_int("axis", 1);
            if (ax < 0) ax += std::int64_t(in.size());
            std::int64_t a = 1, b = 1;
            for (std::size_t k = 0; k < in.size(); ++k) (std::int64_t(k) < ax ? a : b) *= in[k];
            return {a, b};
        }
        if (n.op == "Squeeze" || n.op == "Unsqueeze") {
            Shape axes = opset_ >= 13 && has_in(n, 1) ? ints(cnst(n, 1, "axes"), n) : n.get_ints("axes", {});
            const std::int64_t r = std::int64_t(in.size()) + (n.op == "Unsqueeze" ? std::int64_t(axes.size()) : 0);
            for (std::int64_t& a : axes) {
                if (a < 0) a += r;
                if (a < 0 || a >= r) fail(where(n) + ": axis out of range");
            }
            if (n.op == "Squeeze") {
                for (std::size_t k = 0; k < in.size(); ++k) {
                    const bool drop = axes.empty() ? in[k] == 1 : std::count(axes.begin(), axes.end(), std::int64_t(k)) > 0;
                    if (drop && in[k] != 1) fail(where(n) + ": squeezes a dimension that is not 1");
                    if (!drop) t.push_back(in[k]);
                }
            } else {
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
        std::int64_t known = 1, neg = -1;
        for (std::size_t k = 0; k < t.size(); ++k) {
            if (t[k] == 0 && !n.get_int("allowzero", 0)) t[k] = k < in.size() ? in[k] : 1;
            if (t[k] == -1) {
                if (neg >= 0) fail(where(n) + ": two -1 dimensions");
                neg = std::int64_t(k);
            } else if (t[k] < 0) {
                fail(where(n) + ": negative dimension");
            } else {
                known *= t[k];
            }
        }
        if (neg >= 0) t[neg] = std::int64_t(count_of(in)) / std::max<std::int64_t>(known, 1);
        if (count_of(t) != count_of(in)) fail(where(n) + ": element count changes");
        return t;
    }

    void reshape(const onnx::Node& n) {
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

    void transpose(const onnx::Node& n) {
        Sym x = get(n.in[0]);
        const std::size_t r = x.shape.size();
        Shape perm = n.get_ints("perm", {});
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
        std::vector<std::int64_t> inv(r);
        for (std::size_t k = 0; k < r; ++k) {
            out[k] = x.shape[perm[k]];
            inv[perm[k]] = std::int64_t(k);
        }
        if (x.kind == Sym::Const) {
            if (!x.f) fail(where(n) + ": integer constant");
            std::vector<float> t(x.f->size());
            std::vector<std::size_t> idx(r, 0);
            for (std::size_t e = 0; e < t.size(); ++e) {  // e runs over the output in row-major order
                std::size_t src = 0;
                for (std::size_t k = 0; k < r; ++k) {
                    std::size_t stride = 1;
                    for (std::size_t m = perm[k] + 1; m < r; ++m) stride *= x.shape[m];
                    src += idx[k] * stride;
                }
                t[e] = (*x.f)[src];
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
        std::vector<std::int64_t> q;
        for (std::int64_t a : mem)
            if (out[inv[a]] != 1) q.push_back(inv[a]);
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

    void concat(const onnx::Node& n) {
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
        for (std::int64_t k = 0; k < ax; ++k)
            if (o.shape[k] != 1) fail(where(n) + ": only outer-axis concatenation (dimensions before the axis 1)");
        set(n.out[0], o);
    }

    void node(std::size_t idx) {
        const onnx::Node& n = m_.graph.nodes[idx];
        if (!n.domain.empty() && n.domain != "ai.onnx") fail("operator domain " + n.domain);
        if (n.out.empty()) return;
        if (n.in.empty() && n.op != "Constant") fail(where(n) + ": no inputs");
        const auto range = act_[idx];
        const std::string& op = n.op;
        if (folded_[idx]) {
            set(n.out[0], get(n.in[0]));
            return;
        }
        if (op == "Conv") conv(n, range);
        else if (op == "MaxPool") pool(n, true, range);
        else if (op == "AveragePool") pool(n, false, range);
        else if (op == "GlobalAveragePool") global_average(n, range);
        else if (op == "Add") binary(n, Kind::Add, range);
        else if (op == "Sub") binary(n, Kind::Subtract, range);
        else if (op == "Mul") binary(n, Kind::Multiply, range);
        else if (op == "PRelu") prelu(n);
        else if (op == "Pad") pad(n);
        else if (op == "Resize" || op == "Upsample") resize(n);
        else if (op == "Gemm" || op == "MatMul") gemm(n, range);
        else if (op == "Sigmoid") unary(n, Kind::Sigmoid);
        else if (op == "Relu") unary(n, Kind::Clamp, 0.0f);
        else if (op == "Clip") {
            float lo, hi;
            if (!clip_range(n, lo, hi)) fail(where(n) + ": bounds must be constant scalars");
            unary(n, Kind::Clamp, lo, hi);
        } else if (op == "LeakyRelu") unary(n, Kind::LeakyRelu, -kInf, kInf, n.get_float("alpha", 0.01f));
        else if (op == "HardSwish") unary(n, Kind::HardSwish);
        else if (op == "Reshape" || op == "Flatten" || op == "Squeeze" || op == "Unsqueeze") reshape(n);
        else if (op == "Identity" || op == "Dropout") {
            set(n.out[0], get(n.in[0]));
            p_.stats.aliased_reshapes++;
        } else if (op == "Transpose") transpose(n);
        else if (op == "Concat") concat(n);
        else if (op == "Cast") {
            if (n.get_int("to", 1) != onnx::Float) fail(where(n) + ": only to float");
            Sym s = get(n.in[0]);
            if (s.kind == Sym::Const && !s.f) {
                p_.owned.emplace_back(s.i->begin(), s.i->end());
                s.f = &p_.owned.back();
                s.i = nullptr;
            }
            set(n.out[0], s);
        } else if (op == "Constant") {
            const onnx::Attribute* v = n.attr("value");
            if (!v) fail(where(n) + ": only the 'value' attribute");
            extra_.push_back(v->t);
            Sym s;
            s.kind = Sym::Const;
            s.shape = extra_.back().dims;
            if (!extra_.back().f.empty() || extra_.back().i.empty()) s.f = &extra_.back().f;
            else s.i = &extra_.back().i;
            set(n.out[0], s);
        } else {
            fail("unsupported ONNX operator " + where(n));
        }
    }

    void bind_output(int v, float* dst, std::size_t count) {
        auto& x = p_.values[v];
        if (x.external_in || x.external_out) {
            p_.post_copies.push_back({x.external, dst, count});
            return;
        }
        x.external_out = true;
        x.external = dst;
    }
};

void Translator::run() {
    const onnx::Graph& g = m_.graph;
    for (const auto& t : g.initializers) inits_[t.name] = &t;
    p_.stats.onnx_nodes = int(g.nodes.size());
    act_.assign(g.nodes.size(), {-kInf, kInf});
    folded_.assign(g.nodes.size(), false);
    fuse_activations();

    for (const auto& [name, t] : inits_) {
        Sym s;
        s.kind = Sym::Const;
        s.shape = t->dims;
        if (t->dtype == onnx::Int64 || t->dtype == onnx::Int32) s.i = &t->i;
        else s.f = &t->f;
        syms_[name] = s;
    }
    bool have_input = false;
    for (const auto& vi : g.inputs) {
        if (inits_.count(vi.name)) continue;
        if (have_input) fail("the graph has more than one input");
        have_input = true;
        if (vi.elem_type != onnx::Float) fail("input '" + vi.name + "' is not float32");
        if (vi.shape.empty()) fail("input '" + vi.name + "' has no shape");
        for (std::int64_t d : vi.shape)
            if (d <= 0) fail("input '" + vi.name + "' has a dynamic shape");
        p_.in_info = TensorInfo{vi.name, vi.shape, count_of(vi.shape)};
        p_.in_ptr = p_.buffer(p_.in_info.count);
        const int v = p_.input_value = p_.new_value(Dims(vi.shape.begin(), vi.shape.end()));
        p_.values[v].external_in = true;
        p_.values[v].external = p_.in_ptr;
        Sym s = act(vi.shape, false, v);
        s.graph_input = true;
        syms_[vi.name] = s;
    }
    if (!have_input) fail("the graph has no input");
    for (std::size_t i = 0; i < g.nodes.size(); ++i) node(i);

    for (const auto& vi : g.outputs) {
        Sym& s = get(vi.name);
        TensorInfo ti{vi.name, s.shape, count_of(s.shape)};
        float* dst = p_.buffer(ti.count);
        p_.out_ptr.push_back(dst);
        p_.out_info.push_back(ti);
        if (s.kind == Sym::Const) {
            if (!s.f) fail("integer constant output");
            p_.post_copies.push_back({s.f->data(), dst, ti.count});
        } else if (s.kind == Sym::Concat) {
            std::size_t off = 0;
            for (int v : s.parts) {
                const std::size_t n = count_of(p_.values[v].dims);
                bind_output(v, dst + off, n);
                off += n;
                p_.stats.concat_parts++;
            }
            if (off != ti.count) fail("internal: concatenation size");
        } else if (order_is_logical(s)) {
            bind_output(s.val, dst, ti.count);
        } else {  // an NCHW output of an NHWC value: laid out after the run
            float* stage = p_.buffer(ti.count);
            bind_output(s.val, stage, ti.count);
            p_.post_transposes.push_back({stage, dst, std::size_t(s.shape[0]), std::size_t(s.shape[1]),
                                          std::size_t(s.shape[2]), std::size_t(s.shape[3])});
            p_.stats.output_transposes++;
        }
    }
}

void check(xnn_status s, const std::string& what) {
    if (s != xnn_status_success) fail(what + " failed (xnn_status " + std::to_string(int(s)) + ")");
}

void nchw_to_nhwc(const float* src, float* dst, std::size_t n, std::size_t c, std::size_t h, std::size_t w) {
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x)
                for (std::size_t k = 0; k < c; ++k)
                    dst[((b * h + y) * w + x) * c + k] = src[((b * c + k) * h + y) * w + x];
}

void nhwc_to_nchw(const float* src, float* dst, std::size_t n, std::size_t c, std::size_t h, std::size_t w) {
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t k = 0; k < c; ++k)
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x)
                    dst[((b * c + k) * h + y) * w + x] = src[((b * h + y) * w + x) * c + k];
}

}  // namespace

float* Model::Plan::buffer(std::size_t n) {  // zeroed, padded for XNNPACK's over-reads
    owned.emplace_back(n + kPadFloats, 0.0f);
    return owned.back().data();
}

const float* Model::Plan::keep(std::vector<float>&& v) {
    owned.push_back(std::move(v));
    return owned.back().data();
}

int Model::Plan::new_value(std::vector<std::size_t> dims, const float* data) {
    Value v;
    v.dims = std::move(dims);
    v.data = data;
    values.push_back(std::move(v));
    return int(values.size()) - 1;
}

Model::Plan::~Plan() {
    if (runtime) xnn_delete_runtime(runtime);
    if (pool) pthreadpool_destroy(pool);
}

std::unique_ptr<Model::Plan> Model::Plan::build(const onnx::Model& model, unsigned thread_count) {
    auto plan = std::make_unique<Plan>();
    plan->threads = std::max(thread_count, 1u);
    Translator(model, *plan).run();

    std::call_once(g_init_once, [] { g_init_status = xnn_initialize(nullptr); });
    check(g_init_status, "xnn_initialize");
    auto& values = plan->values;
    for (const Op& op : plan->ops) {
        for (int v : op.in) values[v].used = true;
        values[op.out].used = true;
    }
    std::uint32_t external_ids = 0;
    for (Value& v : values)
        if (v.used && (v.external_in || v.external_out)) v.id = external_ids++;
    xnn_subgraph_t sg = nullptr;
    check(xnn_create_subgraph(external_ids, 0, &sg), "xnn_create_subgraph");
    std::unique_ptr<xnn_subgraph, decltype(&xnn_delete_subgraph)> guard(sg, xnn_delete_subgraph);
    for (Value& v : values) {
        if (!v.used) continue;
        const std::uint32_t flags =
            (v.external_in ? XNN_VALUE_FLAG_EXTERNAL_INPUT : 0) | (v.external_out ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : 0);
        const std::uint32_t id = flags ? v.id : XNN_INVALID_VALUE_ID;
        check(xnn_define_tensor_value(sg, xnn_datatype_fp32, v.dims.size(), v.dims.data(), v.data, id, flags, &v.id),
              "xnn_define_tensor_value");
    }
    for (const Op& op : plan->ops) {
        auto I = [&](std::size_t k) { return values[op.in[k]].id; };
        const std::uint32_t O = values[op.out].id;
        xnn_status s = xnn_status_success;
        switch (op.kind) {
        case Kind::Conv:
            s = xnn_define_convolution_2d(sg, op.pad_top, op.pad_right, op.pad_bottom, op.pad_left, op.kernel_h,
                                          op.kernel_w, op.stride_h, op.stride_w, op.dilation_h, op.dilation_w,
                                          op.groups, op.group_in, op.group_out, op.lo, op.hi, I(0), I(1), I(2), O, 0);
            break;
        case Kind::DepthwiseConv:
            s = xnn_define_depthwise_convolution_2d(sg, op.pad_top, op.pad_right, op.pad_bottom, op.pad_left,
                                                    op.kernel_h, op.kernel_w, op.stride_h, op.stride_w, op.dilation_h,
                                                    op.dilation_w, op.multiplier, op.group_in, op.lo, op.hi, I(0), I(1),
                                                    I(2), O, 0);
            break;
        case Kind::MaxPool:
            s = xnn_define_max_pooling_2d(sg, op.pad_top, op.pad_right, op.pad_bottom, op.pad_left, op.kernel_h,
                                          op.kernel_w, op.stride_h, op.stride_w, op.dilation_h, op.dilation_w, op.lo,
                                          op.hi, I(0), O, 0);
            break;
        case Kind::AveragePool:
            s = xnn_define_average_pooling_2d(sg, op.pad_top, op.pad_right, op.pad_bottom, op.pad_left, op.kernel_h,
                                              op.kernel_w, op.stride_h, op.stride_w, op.lo, op.hi, I(0), O, 0);
            break;
        case Kind::GlobalAveragePool: s = xnn_define_global_average_pooling_2d(sg, op.lo, op.hi, I(0), O, 0); break;
        case Kind::Add: s = xnn_define_add2(sg, op.lo, op.hi, I(0), I(1), O, 0); break;
        case Kind::Subtract: s = xnn_define_subtract(sg, op.lo, op.hi, I(0), I(1), O, 0); break;
        case Kind::Multiply: s = xnn_define_multiply2(sg, op.lo, op.hi, I(0), I(1), O, 0); break;
        case Kind::PRelu: s = xnn_define_prelu(sg, I(0), I(1), O, 0); break;
        case Kind::Pad:
            s = xnn_define_static_constant_pad(sg, op.pre.data(), op.post.data(), op.value, I(0), O, 0);
            break;
        case Kind::Resize: s = xnn_define_static_resize_bilinear_2d(sg, op.new_h, op.new_w, I(0), O, op.flags); break;
        case Kind::FullyConnected: s = xnn_define_fully_connected(sg, op.lo, op.hi, I(0), I(1), I(2), O, op.flags); break;
        case Kind::Clamp: s = xnn_define_clamp(sg, op.lo, op.hi, I(0), O, 0); break;
        case Kind::Sigmoid: s = xnn_define_sigmoid(sg, I(0), O, 0); break;
        case Kind::LeakyRelu: s = xnn_define_leaky_relu(sg, op.alpha, I(0), O, 0); break;
        case Kind::HardSwish: s = xnn_define_hardswish(sg, I(0), O, 0); break;
        case Kind::Reshape: s = xnn_define_static_reshape(sg, op.shape.size(), op.shape.data(), I(0), O, 0); break;
        }
        check(s, std::string("xnn_define_") + kind_name(op.kind));
    }
    plan->stats.xnn_nodes = int(plan->ops.size());
    plan->input_read_raw = values[plan->input_value].used ||
                           std::ranges::any_of(plan->post_copies, [&](const Copy& c) { return c.src == plan->in_ptr; });
    if (plan->threads > 1) {
        plan->pool = pthreadpool_create(plan->threads);
        if (!plan->pool) fail("cannot start " + std::to_string(plan->threads) + " threads");
    }
    // Workers sleep after each run instead of spinning until the next frame.
    check(xnn_create_runtime_v2(sg, plan->pool, XNN_FLAG_YIELD_WORKERS, &plan->runtime), "xnn_create_runtime_v2");
    std::vector<xnn_external_value> external;
    for (const Value& v : values)
        if (v.used && (v.external_in || v.external_out)) external.push_back({v.id, v.external});
    check(xnn_setup_runtime(plan->runtime, external.size(), external.data()), "xnn_setup_runtime");
    return plan;
}

void Model::Plan::run(std::span<const float> input) {
    if (input_read_raw) std::memcpy(in_ptr, input.data(), input.size_bytes());
    for (const Transpose4& t : pre_transposes) nchw_to_nhwc(input.data(), t.dst, t.n, t.c, t.h, t.w);
    check(xnn_invoke_runtime(runtime), "xnn_invoke_runtime");
    for (const Transpose4& t : post_transposes) nhwc_to_nchw(t.src, t.dst, t.n, t.c, t.h, t.w);
    for (const Copy& c : post_copies) std::memcpy(c.dst, c.src, c.count * sizeof(float));
}

}  // namespace platform::inference
