// The engine's own convolution kernels, for the shapes that dominate the hand and face
// models (1x1 convolutions, 3x3 and 5x5 depthwise convolutions, the first full
// convolution over the picture), written for processors with AVX-512F. On others the
// engine hands these operators to XNNPACK like every other one. Internal to the engine.
//
// Tensors are channel-last (NHWC), 64-byte aligned, the channels of one pixel contiguous.
// A kernel call computes one item of an operator: a tile of output pixels by a panel of
// output channels, a band of output rows of one group of 16 channels, or a band of
// output rows of every group together with the convolution before it. Every output
// value is computed by one call, in an order that does not depend on how the items are
// shared between threads, so a model gives the same values on any number of threads.
#pragma once

#include <cstddef>
#include <limits>

namespace platform::inference::kernels {

// Whether this processor runs the kernels (AVX-512F).
bool available();

// What follows the weighted sum (which starts from the bias) of every output value: a
// residual of the output's shape is added, then either a per-channel PReLU or a clamp.
struct Epilogue {
    const float* residual = nullptr;  // laid out as the output, or null
    const float* slope = nullptr;     // PReLU slope per output channel (padded), or null
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
};

// A convolution computed as a matrix product: output pixel m, channel n is
// bias[n] + sum over k of A[m][k] * W[k][n], where row m of A is the input window of
// pixel m: for a 1x1 window with stride 1, the input pixel itself (read in place);
// otherwise its taps (ky, kx, channel) gathered with zeros for the padding.
struct Gemm {
    static constexpr std::size_t kRows = 14;  // output pixels per tile
    std::size_t m = 0, k = 0, n = 0;          // output pixels, window length, output channels
    const float* in = nullptr;                // the input tensor
    // The window; gathered unless it is 1x1 with stride 1 and no padding.
    std::size_t h = 1, w = 1, c = 0;          // input height, width, channels
    std::size_t kh = 1, kw = 1, sh = 1, sw = 1, pt = 0, pl = 0;
    std::size_t ow = 1;                       // output width
    bool gathered = false;
    // Weights in panels of `cols` output channels (16 or 32): each panel holds `cols`
    // biases, then k rows of `cols` weights; channels past n are zero.
    const float* packed = nullptr;
    std::size_t cols = 32;
    float* out = nullptr;                     // m rows of n channels
    Epilogue epilogue;

    std::size_t panels() const { return (n + cols - 1) / cols; }
    std::size_t packed_size() const { return panels() * cols * (k + 1); }
};

// Lays out `weights` (n rows of k: output channel, then window tap (ky, kx, channel))
// and `bias` (n) as Gemm::packed, in `packed` (g.packed_size() zeroed floats).
void pack(const Gemm& g, const float* weights, const float* bias, float* packed);

// Output pixels [m0, m0 + rows) of panel `panel`; rows is at most Gemm::kRows.
void gemm(const Gemm& g, std::size_t panel, std::size_t m0, std::size_t rows);

// A depthwise convolution (one filter per channel, multiplier 1) with a square kernel.
struct Depthwise {
    std::size_t h = 0, w = 0, c = 0;          // input
    std::size_t kernel = 3, stride = 1;       // 3 or 5; 1 or 2
    std::size_t pt = 0, pl = 0, pb = 0, pr = 0;
    std::size_t oh = 0, ow = 0;
    const float* in = nullptr;
    // The biases, then kernel * kernel rows (ky, kx) of weights, each row `channels()`
    // long (c rounded up to 16, zero past c).
    const float* packed = nullptr;
    float* out = nullptr;
    Epilogue epilogue;                        // slopes padded as the weight rows
    std::size_t band = 1;                     // output rows per item

    std::size_t channels() const { return (c + 15) / 16 * 16; }
    std::size_t groups() const { return channels() / 16; }
    std::size_t bands() const { return (oh + band - 1) / band; }
    std::size_t packed_size() const { return channels() * (kernel * kernel + 1); }
};

// Lays out `weights` (kernel * kernel rows (ky, kx) of c) and `bias` (c) as
// Depthwise::packed, in `packed` (d.packed_size() zeroed floats).
void pack(const Depthwise& d, const float* weights, const float* bias, float* packed);

bool depthwise_supported(std::size_t kernel, std::size_t stride);

// Output rows [band * d.band, ...) of the 16 channels of group `group`.
void depthwise(const Depthwise& d, std::size_t band, std::size_t group);

// A convolution (`expand`, without a residual) whose output only a depthwise convolution
// reads: each item computes the input rows of its band of output rows straight into the
// depthwise's padded band, so the tensor between them never leaves the core's cache.
// The rows two bands share are computed by both, with the same values.
struct ExpandDepthwise {
    Gemm expand;          // its `out` is not used
    Depthwise depthwise;  // nor its `in`
};

// Output rows [band * f.depthwise.band, ...) of every group.
void expand_depthwise(const ExpandDepthwise& f, std::size_t band);

}  // namespace platform::inference::kernels
