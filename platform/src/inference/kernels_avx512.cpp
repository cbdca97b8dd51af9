// The convolution kernels for AVX-512F (see kernels.h). Only the functions after the
// target pragma use AVX-512; the engine calls them only when `available()` says so.
#include "inference/kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#define KV_KERNELS_AVX512 1
#endif

namespace platform::inference::kernels {

#if KV_KERNELS_AVX512

namespace {

// A growing 64-byte aligned buffer, one per thread and use: the gathered windows of a
// tile, the padded input band of a depthwise item.
class Scratch {
public:
    float* get(std::size_t floats) {
        if (floats > size_) {
            data_.reset(static_cast<float*>(::operator new(floats * sizeof(float), std::align_val_t(64))));
            size_ = floats;
        }
        return data_.get();
    }

private:
    struct Free {
        void operator()(float* p) const { ::operator delete(p, std::align_val_t(64)); }
    };
    std::unique_ptr<float, Free> data_;
    std::size_t size_ = 0;
};

Scratch& scratch() {
    static thread_local Scratch s;
    return s;
}

// The padded bands of a convolution computed into a depthwise one's input.
Scratch& band_scratch() {
    static thread_local Scratch s;
    return s;
}

// The segment starts of one tile.
const float** tile_rows_buffer(std::size_t segments) {
    static thread_local std::unique_ptr<const float*[]> rows;
    static thread_local std::size_t size = 0;
    if (segments * Gemm::kRows > size) {
        size = segments * Gemm::kRows;
        rows = std::make_unique<const float*[]>(size);
    }
    return rows.get();
}

// The rows of A for output pixels m0...: where each row's segments start (segment s of
// row r at rows[s * Gemm::kRows + r]). A 1x1 window is one segment, the input pixel; a
// larger window has one segment per window row (kw pixels of c channels, contiguous in
// the input), except that a window row that leaves the input is copied into `border`
// with zeros where it is outside.
void window_rows(const Gemm& g, std::size_t m0, std::size_t rows, const float** at, float* border) {
    if (!g.gathered) {
        for (std::size_t r = 0; r < rows; ++r) at[r] = g.in + (m0 + r) * g.k;
        return;
    }
    const std::size_t span = g.kw * g.c;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t oy = (m0 + r) / g.ow, ox = (m0 + r) % g.ow;
        const std::ptrdiff_t ix0 = std::ptrdiff_t(ox * g.sw) - std::ptrdiff_t(g.pl);
        const bool inside_x = ix0 >= 0 && ix0 + std::ptrdiff_t(g.kw) <= std::ptrdiff_t(g.w);
        for (std::size_t ky = 0; ky < g.kh; ++ky) {
            const std::ptrdiff_t iy = std::ptrdiff_t(oy * g.sh + ky) - std::ptrdiff_t(g.pt);
            const bool inside_y = iy >= 0 && iy < std::ptrdiff_t(g.h);
            const float* row = inside_y ? g.in + std::size_t(iy) * g.w * g.c : nullptr;
            if (inside_y && inside_x) {
                at[ky * Gemm::kRows + r] = row + std::size_t(ix0) * g.c;
                continue;
            }
            float* dst = border + (ky * Gemm::kRows + r) * span;
            at[ky * Gemm::kRows + r] = dst;
            for (std::size_t kx = 0; kx < g.kw; ++kx) {
                const std::ptrdiff_t ix = ix0 + std::ptrdiff_t(kx);
                if (!inside_y || ix < 0 || ix >= std::ptrdiff_t(g.w)) std::fill(dst + kx * g.c, dst + (kx + 1) * g.c, 0.0f);
                else std::memcpy(dst + kx * g.c, row + std::size_t(ix) * g.c, g.c * sizeof(float));
            }
        }
    }
}

}  // namespace

bool available() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
    return yes;
}

#pragma GCC push_options
#pragma GCC target("avx512f,fma")
// g++ 12's AVX-512 intrinsics start from a self-initialised "undefined" vector, which its
// own flow analysis then reports as maybe uninitialised (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// The epilogue of one vector of 16 output channels.
inline __m512 finish(__m512 y, const Epilogue& e, const float* residual, const float* slope, __mmask16 mask) {
    if (residual) y = _mm512_add_ps(y, mask == 0xffff ? _mm512_loadu_ps(residual) : _mm512_maskz_loadu_ps(mask, residual));
    if (slope) {
        const __mmask16 negative = _mm512_cmp_ps_mask(y, _mm512_setzero_ps(), _CMP_LT_OQ);
        return _mm512_mask_mul_ps(y, negative, y, _mm512_loadu_ps(slope));
    }
    return _mm512_min_ps(_mm512_max_ps(y, _mm512_set1_ps(e.lo)), _mm512_set1_ps(e.hi));
}

// A tile of MR output pixels by NV vectors of 16 output channels, all MR * NV sums in
// registers (14 x 2 = 28 of the 32). Each step of k broadcasts one input value of each
// row and multiplies it into the NV weight vectors of that k: 2 loads and 14 broadcasts
// for 28 fused multiply-adds. The rows of A come in `segments` pieces of `length`.
// Vector v of pixel r goes to c + r * ldc + v * vstride; the epilogue's residual and
// slope start at the tile's first value and the panel's first channel.
template <int MR, int NV>
void tile(const float* const* a, std::size_t segments, std::size_t length, const float* w, std::size_t w_stride,
          float* c, std::size_t ldc, std::size_t vstride, const Epilogue& e, __mmask16 last) {
    __m512 acc[MR][NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
        const __m512 bias = _mm512_load_ps(w + 16 * v);
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) acc[r][v] = bias;
    }
    w += w_stride;
    for (std::size_t s = 0; s < segments; ++s, a += Gemm::kRows) {
        const float* rows[MR];
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) rows[r] = a[r];
        for (std::size_t i = 0; i < length; ++i, w += w_stride) {
            __m512 b[NV];
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) b[v] = _mm512_load_ps(w + 16 * v);
#pragma GCC unroll 16
            for (int r = 0; r < MR; ++r) {
                const __m512 x = _mm512_set1_ps(rows[r][i]);
#pragma GCC unroll 4
                for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(x, b[v], acc[r][v]);
            }
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            const __mmask16 mask = v + 1 == NV ? last : __mmask16(0xffff);
            const std::size_t at = r * ldc + v * vstride;
            const __m512 y = finish(acc[r][v], e, e.residual ? e.residual + r * ldc + 16 * v : nullptr,
                                    e.slope ? e.slope + 16 * v : nullptr, mask);
            if (mask == 0xffff) _mm512_storeu_ps(c + at, y);
            else _mm512_mask_storeu_ps(c + at, mask, y);
        }
    }
}

template <int NV, int... R>
void tile_rows(int rows, std::integer_sequence<int, R...>, const float* const* a, std::size_t segments,
               std::size_t length, const float* w, std::size_t w_stride, float* c, std::size_t ldc,
               std::size_t vstride, const Epilogue& e, __mmask16 last) {
    using Fn = void (*)(const float* const*, std::size_t, std::size_t, const float*, std::size_t, float*,
                        std::size_t, std::size_t, const Epilogue&, __mmask16);
    static constexpr Fn table[] = {tile<R + 1, NV>...};
    table[rows - 1](a, segments, length, w, w_stride, c, ldc, vstride, e, last);
}

// Output pixels [m0, m0 + rows) of panels [panel_begin, panel_end): vector j (channels
// 16j...) of pixel r goes to out + r * ldc + j * vstride. With `whole_vectors` the
// channels past n of the last vector are stored too (they hold no output, the space must
// be there).
void gemm_pixels(const Gemm& g, std::size_t m0, std::size_t rows, std::size_t panel_begin, std::size_t panel_end,
                 float* out, std::size_t ldc, std::size_t vstride, bool whole_vectors) {
    const std::size_t segments = g.gathered ? g.kh : 1, length = g.k / segments;
    const float** a = tile_rows_buffer(segments);
    window_rows(g, m0, rows, a, g.gathered ? scratch().get(segments * Gemm::kRows * length) : nullptr);
    constexpr auto all_rows = std::make_integer_sequence<int, int(Gemm::kRows)>{};
    for (std::size_t panel = panel_begin; panel < panel_end; ++panel) {
        const std::size_t col = panel * g.cols;
        const std::size_t width = std::min(g.cols, g.n - col);  // real channels of this panel
        const int vectors = int((width + 15) / 16);
        const __mmask16 last =
            width % 16 && !whole_vectors ? __mmask16((1u << (width % 16)) - 1) : __mmask16(0xffff);
        const float* w = g.packed + panel * g.cols * (g.k + 1);
        Epilogue e = g.epilogue;
        if (e.residual) e.residual += m0 * g.n + col;
        if (e.slope) e.slope += col;
        float* c = out + col / 16 * vstride;
        if (vectors == 2) tile_rows<2>(int(rows), all_rows, a, segments, length, w, g.cols, c, ldc, vstride, e, last);
        else tile_rows<1>(int(rows), all_rows, a, segments, length, w, g.cols, c, ldc, vstride, e, last);
    }
}

}  // namespace

void gemm(const Gemm& g, std::size_t panel, std::size_t m0, std::size_t rows) {
    gemm_pixels(g, m0, rows, panel, panel + 1, g.out + m0 * g.n, g.n, 16, false);
}

namespace {

// Q output pixels of one row, 16 channels, from the padded band: every tap of pixel p is
// at a fixed offset from `px`. The Q sums are independent, so with Q = 8 the adds of one
// tap do not wait for each other.
template <int K, int S, int Q>
void depthwise_pixels(const float* px, std::size_t band_row, const float* w, std::size_t w_stride, __m512 bias,
                      float* out, std::size_t out_step, const float* residual, const float* slope,
                      const Epilogue& e, __mmask16 mask) {
    __m512 acc[Q];
#pragma GCC unroll 8
    for (int p = 0; p < Q; ++p) acc[p] = bias;
#pragma GCC unroll 5
    for (int kx = 0; kx < K; ++kx)
#pragma GCC unroll 5
        for (int ky = 0; ky < K; ++ky) {
            const __m512 weight = _mm512_load_ps(w + (ky * K + kx) * w_stride);
#pragma GCC unroll 8
            for (int p = 0; p < Q; ++p)
                acc[p] = _mm512_fmadd_ps(_mm512_load_ps(px + ky * band_row + (p * S + kx) * 16), weight, acc[p]);
        }
#pragma GCC unroll 8
    for (int p = 0; p < Q; ++p) {
        const __m512 y = finish(acc[p], e, residual ? residual + p * out_step : nullptr, slope, mask);
        _mm512_mask_storeu_ps(out + p * out_step, mask, y);
    }
}

constexpr int kPixels = 8;

// Output rows [y0, y1) of the 16 channels of group `group`, from `padded`: the input rows
// they read, from row y0 * S - pt on, 16 channels to a pixel, with zeros on every side.
// Each row is computed 8 pixels at a time.
template <int K, int S>
void depthwise_rows(const Depthwise& d, const float* padded, std::size_t y0, std::size_t y1, std::size_t group) {
    const std::size_t cp = d.channels(), c0 = group * 16;
    const int lanes = int(std::min<std::size_t>(16, d.c - c0));
    const __mmask16 mask = __mmask16((1u << lanes) - 1);
    const std::size_t row = (d.pl + d.w + d.pr) * 16;
    const float* w = d.packed + c0;
    const __m512 bias = _mm512_load_ps(w);
    w += cp;
    const float* slope = d.epilogue.slope ? d.epilogue.slope + c0 : nullptr;
    for (std::size_t y = y0; y < y1; ++y) {
        const float* in_row = padded + (y - y0) * S * row;
        const std::size_t at = y * d.ow * d.c + c0;
        float* out = d.out + at;
        const float* residual = d.epilogue.residual ? d.epilogue.residual + at : nullptr;
        for (std::size_t x = 0; x < d.ow; x += kPixels) {
            const float* px = in_row + x * S * 16;
            const std::size_t o = x * d.c;
            const float* res = residual ? residual + o : nullptr;
            auto run = [&]<int Q>(std::integral_constant<int, Q>) {
                depthwise_pixels<K, S, Q>(px, row, w, cp, bias, out + o, d.c, res, slope, d.epilogue, mask);
            };
            switch (std::min<std::size_t>(kPixels, d.ow - x)) {
            case 1: run(std::integral_constant<int, 1>{}); break;
            case 2: run(std::integral_constant<int, 2>{}); break;
            case 3: run(std::integral_constant<int, 3>{}); break;
            case 4: run(std::integral_constant<int, 4>{}); break;
            case 5: run(std::integral_constant<int, 5>{}); break;
            case 6: run(std::integral_constant<int, 6>{}); break;
            case 7: run(std::integral_constant<int, 7>{}); break;
            default: run(std::integral_constant<int, kPixels>{}); break;
            }
        }
    }
}

// The input rows of output rows [y0, y1): rows of the padded band, and the input row
// each stands for (negative or past the input: padding).
struct BandRows {
    std::size_t count;
    std::ptrdiff_t first;
};

BandRows band_rows(const Depthwise& d, std::size_t y0, std::size_t y1) {
    return {(y1 - y0 - 1) * d.stride + d.kernel, std::ptrdiff_t(y0 * d.stride) - std::ptrdiff_t(d.pt)};
}

// One band of output rows of one group: the input rows it reads are copied into a padded
// band, then computed.
template <int K, int S>
void depthwise_band(const Depthwise& d, std::size_t band, std::size_t group) {
    const std::size_t y0 = band * d.band, y1 = std::min(d.oh, y0 + d.band);
    const std::size_t c0 = group * 16;
    const int lanes = int(std::min<std::size_t>(16, d.c - c0));
    const __mmask16 mask = __mmask16((1u << lanes) - 1);
    const std::size_t row = (d.pl + d.w + d.pr) * 16;
    const BandRows rows = band_rows(d, y0, y1);
    float* padded = scratch().get(rows.count * row);
    for (std::size_t r = 0; r < rows.count; ++r) {
        float* dst = padded + r * row;
        const std::ptrdiff_t iy = rows.first + std::ptrdiff_t(r);
        if (iy < 0 || iy >= std::ptrdiff_t(d.h)) {
            std::memset(dst, 0, row * sizeof(float));
            continue;
        }
        std::memset(dst, 0, d.pl * 16 * sizeof(float));
        const float* src = d.in + std::size_t(iy) * d.w * d.c + c0;
        if (lanes == 16)
            for (std::size_t x = 0; x < d.w; ++x) _mm512_store_ps(dst + (d.pl + x) * 16, _mm512_loadu_ps(src + x * d.c));
        else
            for (std::size_t x = 0; x < d.w; ++x)
                _mm512_store_ps(dst + (d.pl + x) * 16, _mm512_maskz_loadu_ps(mask, src + x * d.c));
        std::memset(dst + (d.pl + d.w) * 16, 0, d.pr * 16 * sizeof(float));
    }
    depthwise_rows<K, S>(d, padded, y0, y1, group);
}

// One band of output rows of every group: the convolution before computes the input rows
// straight into one padded band per group (the same values it would store in its
// output), then each group is computed from its band.
template <int K, int S>
void expand_depthwise_band(const ExpandDepthwise& f, std::size_t band) {
    const Gemm& g = f.expand;
    const Depthwise& d = f.depthwise;
    const std::size_t y0 = band * d.band, y1 = std::min(d.oh, y0 + d.band);
    const std::size_t row = (d.pl + d.w + d.pr) * 16;
    const BandRows rows = band_rows(d, y0, y1);
    const std::size_t plane = rows.count * row;
    float* bands = band_scratch().get(d.groups() * plane);
    for (std::size_t r = 0; r < rows.count; ++r) {
        const std::ptrdiff_t iy = rows.first + std::ptrdiff_t(r);
        if (iy < 0 || iy >= std::ptrdiff_t(d.h)) {
            for (std::size_t group = 0; group < d.groups(); ++group)
                std::memset(bands + group * plane + r * row, 0, row * sizeof(float));
            continue;
        }
        for (std::size_t group = 0; group < d.groups(); ++group) {
            float* dst = bands + group * plane + r * row;
            std::memset(dst, 0, d.pl * 16 * sizeof(float));
            std::memset(dst + (d.pl + d.w) * 16, 0, d.pr * 16 * sizeof(float));
        }
        for (std::size_t x = 0; x < d.w; x += Gemm::kRows)
            gemm_pixels(g, std::size_t(iy) * d.w + x, std::min(Gemm::kRows, d.w - x), 0, g.panels(),
                        bands + r * row + (d.pl + x) * 16, 16, plane, true);
    }
    for (std::size_t group = 0; group < d.groups(); ++group)
        depthwise_rows<K, S>(d, bands + group * plane, y0, y1, group);
}

// Calls `run.operator()<K, S>()` with the window and stride of `d`.
template <class Run>
void with_window(const Depthwise& d, Run&& run) {
    if (d.kernel == 3 && d.stride == 1) run.template operator()<3, 1>();
    else if (d.kernel == 3 && d.stride == 2) run.template operator()<3, 2>();
    else if (d.kernel == 5 && d.stride == 1) run.template operator()<5, 1>();
    else run.template operator()<5, 2>();
}

}  // namespace

void depthwise(const Depthwise& d, std::size_t band, std::size_t group) {
    with_window(d, [&]<int K, int S>() { depthwise_band<K, S>(d, band, group); });
}

void expand_depthwise(const ExpandDepthwise& f, std::size_t band) {
    with_window(f.depthwise, [&]<int K, int S>() { expand_depthwise_band<K, S>(f, band); });
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

#else  // no AVX-512 build: the engine never calls the kernels

bool available() { return false; }
void gemm(const Gemm&, std::size_t, std::size_t, std::size_t) {}
void depthwise(const Depthwise&, std::size_t, std::size_t) {}
void expand_depthwise(const ExpandDepthwise&, std::size_t) {}

#endif

void pack(const Gemm& g, const float* weights, const float* bias, float* packed) {
    for (std::size_t n = 0; n < g.n; ++n) {
        float* column = packed + n / g.cols * g.cols * (g.k + 1) + n % g.cols;
        column[0] = bias[n];
        for (std::size_t k = 0; k < g.k; ++k) column[(k + 1) * g.cols] = weights[n * g.k + k];
    }
}

void pack(const Depthwise& d, const float* weights, const float* bias, float* packed) {
    const std::size_t cp = d.channels();
    std::memcpy(packed, bias, d.c * sizeof(float));
    for (std::size_t t = 0; t < d.kernel * d.kernel; ++t)
        std::memcpy(packed + (t + 1) * cp, weights + t * d.c, d.c * sizeof(float));
}

bool depthwise_supported(std::size_t kernel, std::size_t stride) {
    return (kernel == 3 || kernel == 5) && (stride == 1 || stride == 2);
}

}  // namespace platform::inference::kernels
