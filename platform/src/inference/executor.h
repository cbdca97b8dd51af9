// The plan behind an inference::Model: the ONNX graph translated into operators on
// tensors kept channel-last (NHWC), and the steps that run them. Internal to the engine;
// tests read `Stats` to see what the translation did.
//
// Steps: where the processor has AVX-512F, the convolutions of the shapes the models are
// made of run on the engine's own kernels (kernels.h), each with the Add and PRelu that
// follow it folded in, and a convolution with a large output that only a depthwise one
// reads computed band by band into it (native.h); every run of other operators between
// them is one XNNPACK subgraph with its own runtime. Tensors that cross from one step to
// another live in one arena, where tensors whose lives do not overlap share memory.
//
// Layout propagation: a tensor that ONNX sees as NCHW is stored NHWC, so a Transpose
// between the two orders is an alias, a Reshape that keeps the element order is an alias,
// and an outer-axis Concat of graph outputs is done by letting each producer write into
// its slice of the output buffer. Whatever would need real data movement inside the graph
// (XNNPACK 2022 has no transpose, concatenation or nearest resize node) is refused.
#pragma once

#include "inference/kernels.h"
#include "inference/onnx_reader.h"
#include "platform/inference.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct xnn_runtime;
struct pthreadpool;

namespace platform::inference {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

// What the translation did.
struct Stats {
    int onnx_nodes = 0;
    int xnn_nodes = 0;
    int aliased_transposes = 0;  // Transposes that cost nothing
    int aliased_reshapes = 0;    // Reshape, Flatten, Identity that cost nothing
    int fused_activations = 0;   // Relu and Clip folded into their producer
    int reshape_copies = 0;      // copies that had to be inserted
    int concat_parts = 0;        // producers writing straight into an output slice
    int input_transposes = 0;    // NCHW graph input laid out NHWC before each run
    int output_transposes = 0;   // NHWC values laid out NCHW after each run
    int native_convolutions = 0; // convolutions run by the engine's own kernels
    int fused_adds = 0;          // Adds folded into the convolution before them
    int fused_prelus = 0;        // PRelus folded into the convolution before them
    int expanded_depthwise = 0;  // convolutions computed into the depthwise one after them
    int xnn_runtimes = 0;        // XNNPACK subgraphs between them
};

// Sizes at which the engine's own kernels change how they work (tests make them small).
struct KernelSizes {
    // A convolution whose output has at least this many bytes, read only by the depthwise
    // convolution after it, is computed band by band into that one...
    std::size_t expand_from = std::size_t(1) << 20;
    // ...in bands of at most this many bytes (the padded input rows of every group).
    std::size_t expanded_band = std::size_t(384) << 10;
};

struct Model::Plan {
    // Throws EngineError when the graph cannot be run exactly.
    // `own_kernels` false leaves every operator to XNNPACK, as on a processor without AVX-512F.
    static std::unique_ptr<Plan> build(const onnx::Model& model, unsigned threads, bool own_kernels = true,
                                       KernelSizes sizes = {});
    ~Plan();

    // Copies `input` (the graph input's row-major values, already size-checked) into the
    // runtime's buffers, runs, and lays out the outputs. Throws EngineError when XNNPACK fails.
    void run(std::span<const float> input);
    const float* output(std::size_t i) const { return out_ptr[i]; }

    // Internal state, filled by the translator.
    enum class Kind {
        Conv, DepthwiseConv, MaxPool, AveragePool, GlobalAveragePool, Add, Subtract, Multiply, PRelu, Pad,
        Resize, FullyConnected, Clamp, Sigmoid, LeakyRelu, HardSwish, Reshape
    };
    // An XNNPACK value; dims are the physical (NHWC or row-major) dims.
    struct Value {
        std::vector<std::size_t> dims;
        const float* data = nullptr;  // static data; null for an activation
        bool external_in = false, external_out = false;
        float* external = nullptr;    // the bound buffer of an external value
        bool used = false;
        // Where the tensor lives when it is read or written outside one XNNPACK subgraph:
        // its external buffer, or its place in the arena; null inside a subgraph.
        float* memory = nullptr;
    };
    struct Op {
        Kind kind;
        std::vector<int> in;
        int out = -1;
        std::uint32_t pad_top = 0, pad_right = 0, pad_bottom = 0, pad_left = 0;
        std::uint32_t kernel_h = 1, kernel_w = 1, stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
        std::uint32_t groups = 1, multiplier = 1;
        std::size_t group_in = 0, group_out = 0;
        float lo = -kInf, hi = kInf;
        std::vector<std::size_t> pre, post, shape;
        float value = 0, alpha = 0;
        std::size_t new_h = 0, new_w = 0;
        std::uint32_t flags = 0;
        // Run by the engine's own kernels, with a residual value added to the output and
        // PRelu slopes (a static value) applied after it, when set (native.h).
        bool native = false;
        int residual = -1, slope = -1;
        // Computed band by band into the input of the depthwise convolution that follows,
        // its only reader (kernels::ExpandDepthwise).
        bool into_depthwise = false;
    };
    // One step of a run: an XNNPACK runtime, or a convolution on the engine's kernels.
    struct Step {
        xnn_runtime* runtime = nullptr;
        std::vector<std::size_t> ops;  // indices into `ops`
        enum class Kernel { None, Gemm, Depthwise, ExpandDepthwise } kernel = Kernel::None;
        kernels::Gemm gemm;
        kernels::Depthwise depthwise;
        kernels::ExpandDepthwise expand_depthwise;
    };
    struct Transpose4 {
        const float* src;
        float* dst;
        std::size_t n, c, h, w;
    };
    struct Copy {
        const float* src;
        float* dst;
        std::size_t count;
    };

    unsigned threads = 1;
    KernelSizes sizes;
    Stats stats;
    TensorInfo in_info;
    std::vector<TensorInfo> out_info;
    std::deque<std::vector<float>> owned;  // weights and I/O buffers (stable addresses)
    float* in_ptr = nullptr;                // the graph input as ONNX lays it out
    int input_value = -1;                   // its XNNPACK value
    bool input_read_raw = true;             // false: only its NHWC staging copy is read
    std::vector<float*> out_ptr;
    std::vector<Value> values;
    std::vector<Op> ops;
    std::vector<Transpose4> pre_transposes;   // NCHW input -> NHWC staging copy, before a run
    std::vector<Transpose4> post_transposes;  // NHWC -> NCHW, after a run
    std::vector<Copy> post_copies;
    std::vector<Step> steps;
    pthreadpool* pool = nullptr;
    std::atomic<bool> busy{false};

    // A zeroed, 64-byte aligned buffer of n floats and XNNPACK's over-read margin.
    float* buffer(std::size_t n);
    const float* keep(std::vector<float>&& v);
    int new_value(std::vector<std::size_t> dims, const float* data = nullptr);
};

}  // namespace platform::inference
