// The translator's walk over the graph, and the Relu and Clip nodes it folds into their
// producers. See translator.h.
#include "inference/translator.h"

#include <algorithm>
#include <set>
#include <string>

namespace platform::inference::translate {

// Activation fusion runs before any node is translated, because each producer reads its range from
// act_ when it is emitted; outputs are bound last, once every name has a Sym.
void Translator::run() {
    const onnx::Graph& g = m_.graph;
    for (const auto& t : g.initializers) inits_[t.name] = &t;
    p_.stats.onnx_nodes = int(g.nodes.size());
    // One entry per node, indexed by node position: unbounded range and not folded until
    // fuse_activations says otherwise.
    act_.assign(g.nodes.size(), {-kInf, kInf});
    folded_.assign(g.nodes.size(), false);
    fuse_activations();

    // Initializers become constants first, so a graph input that shares an initializer's name is
    // skipped below as a constant.
    for (const auto& [name, t] : inits_) syms_[name] = constant(*t);
    bool have_input = false;
    for (const auto& vi : g.inputs) {
        if (inits_.count(vi.name)) continue;
        if (have_input) fail("the graph has more than one input");
        have_input = true;
        if (vi.elem_type != onnx::Float) fail("input '" + vi.name + "' is not float32");
        if (vi.shape.empty()) fail("input '" + vi.name + "' has no shape");
        for (std::int64_t d : vi.shape)
            if (d <= 0) fail("input '" + vi.name + "' has a dynamic shape");
        // The input is backed by an external buffer and keeps its NCHW order until a consumer asks
        // for NHWC.
        const int v = p_.input_value = p_.new_value(Dims(vi.shape.begin(), vi.shape.end()));
        p_.in_info = TensorInfo{vi.name, vi.shape, count_of(vi.shape)};
        p_.in_ptr = p_.buffer(p_.in_info.count);
        p_.values[v].external_in = true;
        p_.values[v].external = p_.in_ptr;
        Sym s = act(vi.shape, false, v);
        s.graph_input = true;
        syms_[vi.name] = s;
    }
    if (!have_input) fail("the graph has no input");
    // Nodes are translated in file order; a name read before its producer runs fails in get.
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

// Returns false only for an opset-11+ Clip whose bound input is not an initializer holding exactly
// one float; absent bounds stay infinite. Relu yields [0, inf).
bool Translator::clip_range(const onnx::Node& n, float& lo, float& hi) {
    lo = -kInf;
    hi = kInf;
    if (n.op == "Relu") {
        lo = 0;
        return true;
    }
    // Before opset 11 Clip carries its bounds as attributes.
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

void Translator::fuse_activations() {
    for (const auto& n : m_.graph.nodes)
        for (const auto& i : n.in)
            if (!i.empty()) consumers_[i]++;
    // Counting a graph output as one more consumer means its producer has at least two, so its
    // activation is not folded.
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
        // Folds only when the activation is the sole consumer of its input and the producer's op
        // kind can clamp its own output.
        if (it == producer.end() || consumers_[n.in[0]] != 1 || !fusable.count(nodes[it->second].op)) continue;
        auto& r = act_[it->second];
        // Intersects with the producer's current range, which starts unbounded.
        r.first = std::max(r.first, lo);
        r.second = std::min(r.second, hi);
        // A folded node emits nothing later; node() makes its output name an alias of its input.
        folded_[i] = true;
        p_.stats.fused_activations++;
    }
}

void Translator::node(std::size_t idx) {
    const onnx::Node& n = m_.graph.nodes[idx];
    if (!n.domain.empty() && n.domain != "ai.onnx") fail("operator domain " + n.domain);
    // A node with no outputs is skipped without translation.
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
        // An unfolded Clip still needs constant bounds, since Clamp takes them as numbers.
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
        // Only a cast to float is accepted; activations are already float and pass unchanged.
        if (n.get_int("to", 1) != onnx::Float) fail(where(n) + ": only to float");
        Sym s = get(n.in[0]);
        if (s.kind == Sym::Const && !s.f) {
            // Integer constant data is converted once and kept in p_.owned, and the Sym points at
            // that copy.
            p_.owned.emplace_back(s.i->begin(), s.i->end());
            s.f = &p_.owned.back();
            s.i = nullptr;
        }
        set(n.out[0], s);
    } else if (op == "Constant") {
        const onnx::Attribute* v = n.attr("value");
        if (!v) fail(where(n) + ": only the 'value' attribute");
        // extra_ is a deque, so appending keeps the tensors behind earlier constants' pointers
        // valid.
        extra_.push_back(v->t);
        set(n.out[0], constant(extra_.back()));
    } else {
        fail("unsupported ONNX operator " + where(n));
    }
}

void Translator::bind_output(int v, float* dst, std::size_t count) {
    auto& x = p_.values[v];
    // A value already tied to external memory (the graph input, or one bound to an earlier output)
    // cannot take a second buffer, so it is copied into dst after the run.
    if (x.external_in || x.external_out) {
        p_.post_copies.push_back({x.external, dst, count});
        return;
    }
    x.external_out = true;
    x.external = dst;
}

}  // namespace platform::inference::translate
