// The plan: the translated operators defined as an XNNPACK subgraph, its runtime, and a
// run. See executor.h; the translation itself is in translator.h.
#include "inference/executor.h"

#include "inference/native.h"
#include "inference/translator.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace platform::inference {
namespace {

using translate::Kind;
using translate::Op;
using translate::fail;
using translate::kMaxValues;
using Step = Model::Plan::Step;
using Value = Model::Plan::Value;
// Floats of slack after each buffer so that XNNPACK may read XNN_EXTRA_BYTES past its end; the + 1
// covers the remainder that the division drops, so 16 extra bytes would give 5 floats.
constexpr std::size_t kPadFloats = XNN_EXTRA_BYTES / sizeof(float) + 1;

// Indexed by the Kind's integer value, so the names must stay in the order of Kind; used only in
// failure texts.
const char* kind_name(Kind k) {
    static const char* names[] = {"convolution_2d", "depthwise_convolution_2d", "max_pooling_2d",
                                  "average_pooling_2d", "global_average_pooling_2d", "add2", "subtract",
                                  "multiply2", "prelu", "static_constant_pad", "static_resize_bilinear_2d",
                                  "fully_connected", "clamp", "sigmoid", "leaky_relu", "hardswish",
                                  "static_reshape"};
    return names[int(k)];
}

// XNNPACK is initialised once per process; the status is kept so that every later build fails the
// same way.
std::once_flag g_init_once;
xnn_status g_init_status = xnn_status_uninitialized;


// Any status other than success ends the build through fail, with the call's name and the numeric
// status.
void check(xnn_status s, const std::string& what) {
    if (s != xnn_status_success) fail(what + " failed (xnn_status " + std::to_string(int(s)) + ")");
}

// For n=1, c=3, h=2, w=2, the element at y=1, x=0, k=2 moves from source index ((0·2+1)·2+0)·3+2 =
// 8 to destination index ((0·3+2)·2+1)·2+0 = 10.
void nhwc_to_nchw(const float* src, float* dst, std::size_t n, std::size_t c, std::size_t h, std::size_t w) {
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t k = 0; k < c; ++k)
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x)
                    dst[((b * c + k) * h + y) * w + x] = src[((b * h + y) * w + x) * c + k];
}

}  // namespace

float* Model::Plan::buffer(std::size_t n) {  // zeroed, padded for XNNPACK's over-reads, aligned
    constexpr std::size_t kAlign = 64 / sizeof(float);
    std::vector<float>& v = owned.emplace_back(n + kPadFloats + kAlign, 0.0f);
    // Misalignment counted in floats: data starting 40 bytes past a 64-byte boundary is 10 floats
    // off, so the pointer moves 6 floats forward; the extra kAlign floats pay for that move.
    const auto misalign = reinterpret_cast<std::uintptr_t>(v.data()) % 64 / sizeof(float);
    return v.data() + (misalign ? kAlign - misalign : 0);
}

// Takes over a vector and returns its data, without the padding or alignment that buffer gives.
const float* Model::Plan::keep(std::vector<float>&& v) {
    owned.push_back(std::move(v));
    return owned.back().data();
}

// Returns the new value's index; data is set for constants such as weights, which place_tensors
// never gives arena memory.
int Model::Plan::new_value(std::vector<std::size_t> dims, const float* data) {
    // Shapes come from the file: a corrupt one must not make anything allocate without bound.
    std::size_t n = 1;
    for (std::size_t d : dims) {
        // Dims {1, 3, 0} fail on the 0; testing n against kMaxValues / d before multiplying keeps
        // n from overflowing.
        if (d == 0 || d > kMaxValues || n > kMaxValues / d) fail("a tensor of more than 2^28 values or of size 0");
        n *= d;
    }
    Value v;
    v.dims = std::move(dims);
    v.data = data;
    values.push_back(std::move(v));
    return int(values.size()) - 1;
}

// Only XNNPACK steps have a runtime set; native steps hold none.
Model::Plan::~Plan() {
    for (Step& s : steps)
        if (s.runtime) xnn_delete_runtime(s.runtime);
    if (pool) pthreadpool_destroy(pool);
}

namespace {

std::size_t count_of(const std::vector<std::size_t>& dims) {
    std::size_t n = 1;
    for (std::size_t d : dims) n *= d;
    return n;
}

// Only what leads to a graph output runs: XNNPACK gives no memory to a value that
// nothing reads.
void drop_dead_ops(Model::Plan& p) {
    // Walking the ops backward, an op stays only if its output is used, and then its inputs become
    // used, so use spreads back from the external outputs; an op whose result nothing reads is
    // dropped along with any inputs only it needed.
    for (Value& v : p.values) v.used = v.external_out;
    std::vector<Op> live;
    for (auto op = p.ops.rbegin(); op != p.ops.rend(); ++op) {
        if (!p.values[op->out].used) continue;
        for (int v : op->in) p.values[v].used = true;
        live.push_back(std::move(*op));
    }
    // live was filled in reverse order, so it is read back reversed to restore the original order.
    p.ops.assign(std::make_move_iterator(live.rbegin()), std::make_move_iterator(live.rend()));
}

// One step for each operator on the engine's kernels, one for each run of others.
void make_steps(Model::Plan& p) {
    for (std::size_t i = 0; i < p.ops.size(); ++i) {
        const Op& op = p.ops[i];
        // Fuses this op with the next one into one ExpandDepthwise step, and the ++i below skips
        // that next op.
        if (op.into_depthwise) {
            Step& s = p.steps.emplace_back();
            s.kernel = Step::Kernel::ExpandDepthwise;
            s.ops = {i, i + 1};
            ++i;
        } else if (op.native) {
            Step& s = p.steps.emplace_back();
            // Any native op that is not a Conv is run as a depthwise kernel.
            s.kernel = op.kind == Kind::Conv ? Step::Kernel::Gemm : Step::Kernel::Depthwise;
            s.ops = {i};
        } else {
            // Consecutive XNNPACK ops share one step: ops [xnn, xnn, native conv, xnn] give steps
            // {0, 1}, {2} and {3}.
            if (p.steps.empty() || p.steps.back().kernel != Step::Kernel::None) p.steps.emplace_back();
            p.steps.back().ops.push_back(i);
        }
    }
}

// Gives memory to every tensor that a kernel reads or writes or that passes from one step
// to another: graph inputs and outputs their own buffers, the others a place in one arena,
// first fit among the tensors still alive (from the step that writes one to the last step
// that reads it).
void place_tensors(Model::Plan& p) {
    const std::size_t n = p.values.size();
    std::vector<int> first(n, -1), last(n, -1);
    std::vector<bool> shared(n, false);
    // first and last note the step that writes each value and the last step that reads it; shared
    // marks values that need memory outside any runtime: every value a native kernel reads or
    // writes, and every input read in a step other than the one that wrote it.
    for (std::size_t s = 0; s < p.steps.size(); ++s) {
        const bool native = p.steps[s].kernel != Step::Kernel::None;
        for (std::size_t i : p.steps[s].ops) {
            const Op& op = p.ops[i];
            for (int v : op.in) {
                // Constants already have data of their own.
                if (p.values[v].data) continue;
                if (native || first[v] != int(s)) shared[v] = true;
                last[v] = int(s);
            }
            // The residual is read in this step too, so its life and its need for memory both
            // extend to here.
            if (op.residual >= 0) last[op.residual] = int(s), shared[op.residual] = true;
            first[op.out] = int(s);
            if (native) shared[op.out] = true;
        }
        // The tensor between the two convolutions of one step exists only band by band.
        if (p.steps[s].kernel == Step::Kernel::ExpandDepthwise) shared[p.ops[p.steps[s].ops[0]].out] = false;
    }
    struct Block {
        std::size_t offset, size;
        int last;
    };
    std::vector<Block> live;  // by offset
    std::vector<std::pair<int, std::size_t>> placed;  // value, offset
    std::size_t arena = 0;
    for (std::size_t s = 0; s < p.steps.size(); ++s)
        for (std::size_t i : p.steps[s].ops) {
            const int v = p.ops[i].out;
            Value& x = p.values[v];
            // Values that stay inside one runtime are left to XNNPACK, and graph inputs and
            // outputs get their external memory below.
            if (!shared[v] || x.external) continue;
            // Blocks last read before this step are free again; one read in this step stays, as
            // this step's output must not overlap it.
            std::erase_if(live, [&](const Block& b) { return b.last < int(s); });
            // Rounds up to whole 64-byte lines so that every offset keeps the base's alignment:
            // 100 values with 5 pad floats take (105 + 15) / 16 · 16 = 112 floats.
            const std::size_t size = (count_of(x.dims) + kPadFloats + 15) / 16 * 16;
            std::size_t at = 0;
            auto gap = live.begin();
            // With live blocks {0, 32} and {64, 16} and size 32, at moves to 32 past the first
            // block and stops before the second, which starts at 64 = at + size; inserting there
            // keeps live sorted by offset.
            for (; gap != live.end() && gap->offset < at + size; ++gap) at = std::max(at, gap->offset + gap->size);
            // A value no later step reads has last -1, so the max keeps its block until the end of
            // its own step.
            live.insert(gap, {at, size, std::max(last[v], int(s))});
            placed.emplace_back(v, at);
            arena = std::max(arena, at + size);
        }
    // One zeroed, aligned buffer is made once all offsets are known, and each offset becomes a
    // pointer into it.
    float* base = arena ? p.buffer(arena) : nullptr;
    for (auto [v, at] : placed) p.values[v].memory = base + at;
    for (Value& x : p.values)
        if (x.external) x.memory = x.external;
}

// The XNNPACK subgraph of one step; every tensor with memory of its own is external.
void define_runtime(Model::Plan& p, Step& step, bool last) {
    auto& values = p.values;
    // Each value this step reads or writes is defined once, hence the sort and unique below.
    std::vector<int> used;
    for (std::size_t i : step.ops) {
        for (int v : p.ops[i].in) used.push_back(v);
        used.push_back(p.ops[i].out);
    }
    std::ranges::sort(used);
    used.erase(std::unique(used.begin(), used.end()), used.end());
    std::vector<std::uint32_t> id(values.size(), XNN_INVALID_VALUE_ID);
    std::vector<bool> written(values.size(), false);
    for (std::size_t i : step.ops) written[p.ops[i].out] = true;
    // Values with memory take external ids 0, 1, … in order of value index, as xnn_create_subgraph
    // was told their number.
    std::uint32_t external_ids = 0;
    std::vector<xnn_external_value> external;
    for (int v : used)
        if (values[v].memory) {
            id[v] = external_ids++;
            external.push_back({id[v], values[v].memory});
        }
    xnn_subgraph_t sg = nullptr;
    check(xnn_create_subgraph(external_ids, 0, &sg), "xnn_create_subgraph");
    std::unique_ptr<xnn_subgraph, decltype(&xnn_delete_subgraph)> guard(sg, xnn_delete_subgraph);
    for (int v : used) {
        const Value& x = values[v];
        std::uint32_t flags = 0;
        if (x.memory) flags = written[v] ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : XNN_VALUE_FLAG_EXTERNAL_INPUT;
        // Internal values ask for XNN_INVALID_VALUE_ID, and XNNPACK writes the id it chooses into
        // id[v].
        const std::uint32_t want = flags ? id[v] : XNN_INVALID_VALUE_ID;
        check(xnn_define_tensor_value(sg, xnn_datatype_fp32, x.dims.size(), x.dims.data(), x.data, want, flags, &id[v]),
              "xnn_define_tensor_value");
    }
    for (std::size_t i : step.ops) {
        const Op& op = p.ops[i];
        // Maps the op's k-th input to its subgraph id, defined above because used holds every
        // input.
        auto I = [&](std::size_t k) { return id[op.in[k]]; };
        const std::uint32_t O = id[op.out];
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
    // Workers sleep after the last step instead of spinning until the next frame.
    check(xnn_create_runtime_v2(sg, p.pool, last ? XNN_FLAG_YIELD_WORKERS : 0, &step.runtime), "xnn_create_runtime_v2");
    // External memory is bound here once, so run only invokes the runtime and the memory pointers
    // must not move after build.
    check(xnn_setup_runtime(step.runtime, external.size(), external.data()), "xnn_setup_runtime");
}

}  // namespace

std::unique_ptr<Model::Plan> Model::Plan::build(const onnx::Model& model, unsigned thread_count, bool own_kernels,
                                                KernelSizes sizes) {
    // The order matters: dead ops go before native::take and make_steps so they get neither
    // kernels nor memory, memory is placed before the runtimes that bind it, and the pool exists
    // before the runtimes that are created with it.
    auto plan = std::make_unique<Plan>();
    // A count of 0 is taken as 1; a pool is made only for more than one thread, so with one the
    // pool stays null and everything runs on the caller's thread.
    plan->threads = std::max(thread_count, 1u);
    plan->sizes = sizes;
    translate::Translator(model, *plan).run();

    std::call_once(g_init_once, [] { g_init_status = xnn_initialize(nullptr); });
    check(g_init_status, "xnn_initialize");
    drop_dead_ops(*plan);
    if (own_kernels && kernels::available()) native::take(*plan);
    make_steps(*plan);
    place_tensors(*plan);
    plan->stats.xnn_nodes = 0;
    // True when a step reads the graph input itself or a post copy takes from in_ptr; only then
    // does run copy the raw input into in_ptr.
    plan->input_read_raw = plan->values[plan->input_value].used ||
                           std::ranges::any_of(plan->post_copies, [&](const Copy& c) { return c.src == plan->in_ptr; });
    if (plan->threads > 1) {
        plan->pool = pthreadpool_create(plan->threads);
        if (!plan->pool) fail("cannot start " + std::to_string(plan->threads) + " threads");
    }
    for (std::size_t s = 0; s < plan->steps.size(); ++s) {
        Step& step = plan->steps[s];
        const Op& op = plan->ops[step.ops.front()];
        switch (step.kernel) {
        case Step::Kernel::Gemm: step.gemm = native::gemm(*plan, op); break;
        case Step::Kernel::Depthwise: step.depthwise = native::depthwise(*plan, op); break;
        case Step::Kernel::ExpandDepthwise:
            step.expand_depthwise = native::expand_depthwise(*plan, op, plan->ops[step.ops[1]]);
            break;
        case Step::Kernel::None:
            // Only the last step's runtime gets the yielding flag.
            define_runtime(*plan, step, s + 1 == plan->steps.size());
            plan->stats.xnn_nodes += int(step.ops.size());
            plan->stats.xnn_runtimes++;
            break;
        }
    }
    return plan;
}

namespace {

// The input's way into the runtime's buffers, cut into items that the pool shares: first
// chunks of the plain copy, then rows of the channel-last staging copies. Handing it to
// the pool also wakes the workers, which sleep between runs, while they do useful work.
struct InputPass {
    const Model::Plan& plan;
    const float* src;
    std::size_t copy_items;
    static constexpr std::size_t kChunk = 8192;  // floats

    // Items below copy_items copy chunk i; later ones pick a staging transpose by subtracting each
    // one's n·h rows: with copy_items 3 and transposes of 4 and 8 rows, item 9 becomes 6, then row
    // 2 of the second transpose.
    static void item(void* context, std::size_t i) {
        const auto& pass = *static_cast<const InputPass*>(context);
        const Model::Plan& p = pass.plan;
        if (i < pass.copy_items) {
            // The last chunk is shorter: a count of 20000 gives chunks of 8192, 8192 and 3616
            // floats.
            const std::size_t begin = i * kChunk, end = std::min(begin + kChunk, p.in_info.count);
            std::memcpy(p.in_ptr + begin, pass.src + begin, (end - begin) * sizeof(float));
            return;
        }
        i -= pass.copy_items;
        for (const Model::Plan::Transpose4& t : p.pre_transposes) {
            if (i >= t.n * t.h) {
                i -= t.n * t.h;
                continue;
            }
            const std::size_t b = i / t.h, y = i % t.h;
            // Channel-first source to channel-last destination, the reverse of nhwc_to_nchw.
            for (std::size_t x = 0; x < t.w; ++x)
                for (std::size_t k = 0; k < t.c; ++k)
                    t.dst[((b * t.h + y) * t.w + x) * t.c + k] = pass.src[((b * t.c + k) * t.h + y) * t.w + x];
            return;
        }
    }
};

}  // namespace

// input must hold at least in_info.count floats, laid out channel-first wherever a staging
// transpose reads it.
void Model::Plan::run(std::span<const float> input) {
    // Chunk count rounded up; 0 when the raw input is never read.
    InputPass pass{*this, input.data(), input_read_raw ? (in_info.count + InputPass::kChunk - 1) / InputPass::kChunk : 0};
    std::size_t items = pass.copy_items;
    for (const Transpose4& t : pre_transposes) items += t.n * t.h;
    if (pool) {
        // Returns only when every item has run, so the first step sees the whole input.
        pthreadpool_parallelize_1d(pool, InputPass::item, &pass, items, 0);
    } else {
        for (std::size_t i = 0; i < items; ++i) InputPass::item(&pass, i);
    }
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const Step& step = steps[s];
        // Each step runs with denormals disabled, and only the last lets the workers sleep
        // afterwards.
        const std::uint32_t flags =
            PTHREADPOOL_FLAG_DISABLE_DENORMALS | (s + 1 == steps.size() ? PTHREADPOOL_FLAG_YIELD_WORKERS : 0);
        switch (step.kernel) {
        case Step::Kernel::Gemm: native::run(step.gemm, pool, flags); break;
        case Step::Kernel::Depthwise: native::run(step.depthwise, pool, flags); break;
        case Step::Kernel::ExpandDepthwise: native::run(step.expand_depthwise, pool, flags); break;
        case Step::Kernel::None: check(xnn_invoke_runtime(step.runtime), "xnn_invoke_runtime"); break;
        }
    }
    // Once every step has run, channel-last results are turned back to channel-first, and then the
    // plain copies are made.
    for (const Transpose4& t : post_transposes) nhwc_to_nchw(t.src, t.dst, t.n, t.c, t.h, t.w);
    for (const Copy& c : post_copies) std::memcpy(c.dst, c.src, c.count * sizeof(float));
}

}  // namespace platform::inference
