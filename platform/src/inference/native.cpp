// The operators that run on the engine's own kernels (see native.h).
#include "inference/native.h"

#include "inference/translator.h"

#include <pthreadpool.h>

#include <algorithm>
#include <cstring>

namespace platform::inference::native {
namespace {

using Kind = Model::Plan::Kind;
using Op = Model::Plan::Op;

// The bytes of scratch a depthwise item may fill with its padded input rows: enough for
// several rows, so that the rows two bands share are copied rarely, and within the core's
// second-level cache.
constexpr std::size_t kBandBytes = 96 * 1024;

bool no_activation(const Op& op) { return op.lo == -kInf && op.hi == kInf; }

// How the threads share an operator: its items are counted so that each thread's part,
// a contiguous range of the count, holds the same pixels in every operator, which the
// thread then finds in its own cache. An operator over so few pixels that they make at
// most four tiles is shared by channels instead, and so is a depthwise one over them.
bool by_channels(std::size_t pixels) { return pixels <= 4 * kernels::Gemm::kRows; }

// Output rows per depthwise item when its padded input rows are `row_bytes` each and all
// of them take at most `bytes` (at least one row, whatever the window needs).
std::size_t band_rows(const kernels::Depthwise& d, std::size_t bytes, std::size_t row_bytes) {
    const std::size_t rows = std::max<std::size_t>(bytes / row_bytes, d.kernel);
    return std::clamp<std::size_t>((rows - d.kernel) / d.stride + 1, 1, d.oh);
}

bool runs_natively(const Model::Plan& p, const Op& op) {
    if (op.dilation_h != 1 || op.dilation_w != 1) return false;
    const auto& x = p.values[op.in[0]].dims;
    if (x.size() != 4) return false;
    const bool one_picture = x[0] == 1;
    if (op.kind == Kind::Conv) {
        const bool pointwise = op.kernel_h == 1 && op.kernel_w == 1 && op.stride_h == 1 && op.stride_w == 1 &&
                               !op.pad_top && !op.pad_left && !op.pad_bottom && !op.pad_right;
        return op.groups == 1 && (pointwise || one_picture);
    }
    if (op.kind == Kind::DepthwiseConv)
        return one_picture && op.multiplier == 1 && op.kernel_h == op.kernel_w && op.stride_h == op.stride_w &&
               kernels::depthwise_supported(op.kernel_h, op.stride_h);
    return false;
}

// Copies n floats into a new zeroed buffer of the plan of `size` floats.
float* padded_copy(Model::Plan& p, const float* src, std::size_t n, std::size_t size) {
    float* dst = p.buffer(size);
    if (src) std::memcpy(dst, src, n * sizeof(float));
    return dst;
}

kernels::Epilogue epilogue(Model::Plan& p, const Op& op, std::size_t channels, std::size_t padded) {
    kernels::Epilogue e;
    e.lo = op.lo;
    e.hi = op.hi;
    if (op.residual >= 0) e.residual = p.values[op.residual].memory;
    if (op.slope >= 0) e.slope = padded_copy(p, p.values[op.slope].data, channels, padded);
    return e;
}

}  // namespace

void take(Model::Plan& p) {
    auto& ops = p.ops;
    auto& values = p.values;
    std::vector<int> uses(values.size(), 0), producer(values.size(), -1);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        for (int v : ops[i].in) uses[v]++;
        producer[ops[i].out] = int(i);
    }
    for (std::size_t v = 0; v < values.size(); ++v)
        if (values[v].external_out) uses[v]++;  // a graph output stays a tensor of its own
    auto sole_consumer = [&](int v, std::size_t after) -> int {
        if (uses[v] != 1) return -1;
        for (std::size_t j = after + 1; j < ops.size(); ++j)
            if (std::ranges::find(ops[j].in, v) != ops[j].in.end()) return int(j);
        return -1;
    };
    std::vector<bool> folded(ops.size(), false);
    // Moves operator `from` to just before operator `to` (from > to) when everything it
    // reads exists by then; its readers all come after `from`, so they still follow it.
    auto hoist = [&](std::size_t from, std::size_t to) {
        if (folded[from] || ops[from].residual >= 0) return false;
        for (int v : ops[from].in)
            if (producer[v] >= int(to)) return false;
        std::rotate(ops.begin() + std::ptrdiff_t(to), ops.begin() + std::ptrdiff_t(from),
                    ops.begin() + std::ptrdiff_t(from) + 1);
        std::rotate(folded.begin() + std::ptrdiff_t(to), folded.begin() + std::ptrdiff_t(from),
                    folded.begin() + std::ptrdiff_t(from) + 1);
        for (std::size_t k = to; k <= from; ++k) producer[ops[k].out] = int(k);
        return true;
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (folded[i] || !runs_natively(p, ops[i])) continue;
        ops[i].native = true;
        p.stats.native_convolutions++;
        for (int j; (j = sole_consumer(ops[i].out, i)) >= 0;) {
            Op& op = ops[i];
            const Op& next = ops[std::size_t(j)];
            if (next.kind == Kind::Add && op.residual < 0 && op.slope < 0 && no_activation(op) && next.in.size() == 2) {
                const int other = next.in[0] == op.out ? next.in[1] : next.in[0];
                // The residual must be a tensor of the output's shape that exists when the
                // convolution runs: if it is made later, its maker moves before the
                // convolution, and the convolution one place on.
                if (other == op.out || values[other].data || values[other].dims != values[op.out].dims) break;
                if (producer[other] > int(i)) {
                    if (!hoist(std::size_t(producer[other]), i)) break;
                    ++i;
                }
                ops[i].residual = other;
                ops[i].lo = next.lo;
                ops[i].hi = next.hi;
                p.stats.fused_adds++;
            } else if (next.kind == Kind::PRelu && op.slope < 0 && no_activation(op) &&
                       values[next.in[1]].dims.size() == 1 && values[next.in[1]].dims[0] == values[op.out].dims.back()) {
                op.slope = next.in[1];
                p.stats.fused_prelus++;
            } else {
                break;
            }
            ops[i].out = next.out;
            producer[ops[i].out] = int(i);
            folded[std::size_t(j)] = true;
        }
    }
    std::vector<Op> kept;
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (!folded[i]) kept.push_back(std::move(ops[i]));
    ops = std::move(kept);
    // A dense convolution and the depthwise one that alone reads its output become
    // neighbours, unless the residual of the depthwise one is made between them (the
    // operators between cannot read what the depthwise one makes).
    std::ranges::fill(uses, 0);
    for (const Op& op : ops) {
        for (int v : op.in) uses[v]++;
        if (op.residual >= 0) uses[op.residual]++;
    }
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
        const int v = ops[i].out;
        if (!ops[i].native || ops[i].kind != Kind::Conv || ops[i].residual >= 0 || uses[v] != 1 ||
            values[v].external_out || translate::count_of(values[v].dims) * sizeof(float) < p.sizes.expand_from)
            continue;
        const auto j = std::ranges::find_if(ops.begin() + std::ptrdiff_t(i) + 1, ops.end(),
                                            [&](const Op& op) { return std::ranges::find(op.in, v) != op.in.end(); });
        if (j == ops.end() || !j->native || j->kind != Kind::DepthwiseConv || j->in[0] != v ||
            std::any_of(ops.begin() + std::ptrdiff_t(i) + 1, j, [&](const Op& op) { return op.out == j->residual; }))
            continue;
        std::rotate(ops.begin() + std::ptrdiff_t(i) + 1, j, j + 1);
        ops[i].into_depthwise = true;
        p.stats.expanded_depthwise++;
        ++i;
    }
}

kernels::Gemm gemm(Model::Plan& p, const Op& op) {
    const auto& x = p.values[op.in[0]].dims;    // [N, H, W, C]
    const auto& y = p.values[op.out].dims;      // [N, OH, OW, O]
    const auto& f = p.values[op.in[1]];         // [O, KH, KW, C]
    kernels::Gemm g;
    g.h = x[1];
    g.w = x[2];
    g.c = x[3];
    g.kh = op.kernel_h;
    g.kw = op.kernel_w;
    g.sh = op.stride_h;
    g.sw = op.stride_w;
    g.pt = op.pad_top;
    g.pl = op.pad_left;
    g.ow = y[2];
    g.m = y[0] * y[1] * y[2];
    g.n = y[3];
    g.k = g.kh * g.kw * g.c;
    g.gathered = g.kh != 1 || g.kw != 1 || g.sh != 1 || g.sw != 1 || op.pad_top || op.pad_left || op.pad_bottom ||
                 op.pad_right;
    g.cols = g.n > 16 ? 32 : 16;
    float* packed = p.buffer(g.packed_size());
    kernels::pack(g, f.data, p.values[op.in[2]].data, packed);
    g.packed = packed;
    g.in = p.values[op.in[0]].memory;
    g.out = p.values[op.out].memory;
    g.epilogue = epilogue(p, op, g.n, g.panels() * g.cols);
    return g;
}

kernels::Depthwise depthwise(Model::Plan& p, const Op& op) {
    const auto& x = p.values[op.in[0]].dims;  // [1, H, W, C]
    const auto& y = p.values[op.out].dims;    // [1, OH, OW, C]
    const auto& f = p.values[op.in[1]];       // [1, K, K, C]
    kernels::Depthwise d;
    d.h = x[1];
    d.w = x[2];
    d.c = x[3];
    d.kernel = op.kernel_h;
    d.stride = op.stride_h;
    d.pt = op.pad_top;
    d.pl = op.pad_left;
    d.pb = op.pad_bottom;
    d.pr = op.pad_right;
    d.oh = y[1];
    d.ow = y[2];
    float* packed = p.buffer(d.packed_size());
    kernels::pack(d, f.data, p.values[op.in[2]].data, packed);
    d.packed = packed;
    d.in = p.values[op.in[0]].memory;
    d.out = p.values[op.out].memory;
    d.epilogue = epilogue(p, op, d.c, d.channels());
    d.band = band_rows(d, kBandBytes, (d.pl + d.w + d.pr) * 16 * sizeof(float));
    if (!by_channels(d.h * d.w)) d.band = std::min(d.band, (d.oh + p.threads - 1) / p.threads);
    return d;
}

kernels::ExpandDepthwise expand_depthwise(Model::Plan& p, const Op& conv, const Op& dw) {
    kernels::ExpandDepthwise f{gemm(p, conv), depthwise(p, dw)};
    kernels::Depthwise& d = f.depthwise;
    d.band = band_rows(d, p.sizes.expanded_band, (d.pl + d.w + d.pr) * d.channels() * sizeof(float));
    return f;
}

void run(const kernels::Gemm& g, pthreadpool* pool, std::uint32_t flags) {
    auto* context = const_cast<kernels::Gemm*>(&g);
    if (by_channels(g.m)) {
        pthreadpool_parallelize_2d_tile_1d(
            pool,
            [](void* c, std::size_t panel, std::size_t m0, std::size_t rows) {
                kernels::gemm(*static_cast<const kernels::Gemm*>(c), panel, m0, rows);
            },
            context, g.panels(), g.m, kernels::Gemm::kRows, flags);
    } else {
        pthreadpool_parallelize_2d_tile_2d(
            pool,
            [](void* c, std::size_t m0, std::size_t panel, std::size_t rows, std::size_t) {
                kernels::gemm(*static_cast<const kernels::Gemm*>(c), panel, m0, rows);
            },
            context, g.m, g.panels(), kernels::Gemm::kRows, 1, flags);
    }
}

void run(const kernels::Depthwise& d, pthreadpool* pool, std::uint32_t flags) {
    pthreadpool_parallelize_2d(
        pool,
        [](void* context, std::size_t band, std::size_t group) {
            kernels::depthwise(*static_cast<const kernels::Depthwise*>(context), band, group);
        },
        const_cast<kernels::Depthwise*>(&d), d.bands(), d.groups(), flags);
}

void run(const kernels::ExpandDepthwise& f, pthreadpool* pool, std::uint32_t flags) {
    pthreadpool_parallelize_1d(
        pool,
        [](void* context, std::size_t band) {
            kernels::expand_depthwise(*static_cast<const kernels::ExpandDepthwise*>(context), band);
        },
        const_cast<kernels::ExpandDepthwise*>(&f), f.depthwise.bands(), flags);
}

}  // namespace platform::inference::native
