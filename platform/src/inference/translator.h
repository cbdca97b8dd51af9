// Translation of an ONNX graph into the operators of an XNNPACK subgraph (see
// executor.h for the layout rules). Internal to the engine. The translator is one class;
// its operators are defined by family: convolution and pooling in translate_window.cpp,
// element-wise arithmetic and fully connected layers in translate_arithmetic.cpp,
// padding, resizing and views in translate_layout.cpp, and the graph walk with the
// activation fusion in translator.cpp.
//
// Terms:
//   Sym   what an ONNX tensor name stands for during translation: an activation backed
//         by an XNNPACK value, a constant, or an output-only concatenation of activations.
//   nchw  the Sym is logically NCHW (the ONNX view) but stored NHWC.
#pragma once

#include "inference/executor.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::inference::translate {

[[noreturn]] inline void fail(const std::string& m) { throw EngineError("inference: " + m); }

using Dims = std::vector<std::size_t>;
using Shape = std::vector<std::int64_t>;
using Kind = Model::Plan::Kind;
using Op = Model::Plan::Op;
constexpr std::size_t kMaxValues = std::size_t(1) << 28;  // per tensor

inline std::size_t count_of(const Dims& d) {
    std::size_t n = 1;
    for (std::size_t x : d) n *= x;
    return n;
}
// The number of values of a logical shape; fails on a negative dimension or a tensor of
// more than kMaxValues values.
inline std::size_t count_of(const Shape& s) {
    std::size_t n = 1;
    for (std::int64_t x : s) {
        if (x < 0 || (x && n > kMaxValues / std::size_t(x))) fail("a tensor of more than 2^28 values");
        n *= std::size_t(x);
    }
    return n;
}

// The dims of a row-major value; a scalar is one value.
inline Dims row_major_dims(const Shape& s) {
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
    // A constant; one of an element type the reader keeps no values of has no data.
    static Sym constant(const onnx::Tensor& t) {
        Sym s;
        s.kind = Sym::Const;
        s.shape = t.dims;
        if (t.dtype == onnx::Int64 || t.dtype == onnx::Int32) s.i = &t.i;
        else if (t.dtype == onnx::Float || t.dtype == onnx::Float16 || t.dtype == onnx::Double) s.f = &t.f;
        return s;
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
    // Emits op with a new output value for the node's output of logical shape `shape`.
    void emit(Op op, const onnx::Node& n, Shape shape, bool nchw) {
        Sym o = act(std::move(shape), nchw, -1);
        o.val = op.out = p_.new_value(pdims(o));
        emit(std::move(op));
        set(n.out[0], std::move(o));
    }
    // The node's first input as a channel-last 4-D value; the staged or reshaped value is
    // kept for its other consumers.
    std::pair<Sym, int> nhwc_input(const onnx::Node& n) {
        Sym x = get(n.in[0]);
        const int xv = nhwc(x, n);
        syms_[n.in[0]] = x;
        return {x, xv};
    }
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

    // Activation fusion and the graph walk (translator.cpp).
    bool clip_range(const onnx::Node& n, float& lo, float& hi);
    // Relu and Clip with constant bounds become the output range of their producer when
    // it is their only consumer and XNNPACK can clamp its output.
    void fuse_activations();
    void node(std::size_t idx);
    void bind_output(int v, float* dst, std::size_t count);

    // Convolution and pooling (translate_window.cpp).
    // An operator over a sliding window: pads [top, left, bottom, right], kernel, strides
    // and dilations as (height, width), and the clamp of its output.
    static Op window_op(Kind kind, const std::array<std::int64_t, 4>& p, Pair kernel, Pair strides, Pair dilations,
                        std::pair<float, float> range, const onnx::Node& n);
    // Spatial padding [top, left, bottom, right] from pads or auto_pad.
    std::array<std::int64_t, 4> pads2d(const onnx::Node& n, std::int64_t H, std::int64_t W, std::int64_t kh,
                                       std::int64_t kw, std::int64_t sh, std::int64_t sw, std::int64_t dh,
                                       std::int64_t dw);
    void conv(const onnx::Node& n, std::pair<float, float> range);
    void pool(const onnx::Node& n, bool is_max, std::pair<float, float> range);
    void global_average(const onnx::Node& n, std::pair<float, float> range);

    // Element-wise arithmetic and fully connected layers (translate_arithmetic.cpp).
    static Shape broadcast(const Shape& a, const Shape& b, const onnx::Node& n);
    void binary(const onnx::Node& n, Kind k, std::pair<float, float> range);
    void prelu(const onnx::Node& n);
    void unary(const onnx::Node& n, Kind k, float lo = -kInf, float hi = kInf, float alpha = 0);
    void gemm(const onnx::Node& n, std::pair<float, float> range);

    // Padding, resizing and views (translate_layout.cpp).
    void pad(const onnx::Node& n);
    void resize(const onnx::Node& n);
    Shape reshape_target(const onnx::Node& n, const Shape& in);
    void reshape(const onnx::Node& n);
    void transpose(const onnx::Node& n);
    void concat(const onnx::Node& n);
};

}  // namespace platform::inference::translate
