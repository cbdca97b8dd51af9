// The engine's own convolution kernels against a plain scalar convolution in double
// precision, on shapes that reach every tail: tiles of fewer than 14 pixels, panels with
// fewer than 32 or 16 channels, windows that leave the input on every side, rows of fewer
// than 8 pixels, bands that end early. Each item is run once, as the engine's threads do.
#include "inference/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace kernels = platform::inference::kernels;

namespace {

std::vector<float> random_values(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// A buffer the kernels may use: 64-byte aligned, as the engine's are.
struct Aligned {
    explicit Aligned(std::size_t n) : storage(n + 16, 0.0f) {
        data = storage.data();
        while (reinterpret_cast<std::uintptr_t>(data) % 64) ++data;
    }
    std::vector<float> storage;
    float* data;
};

struct Window {
    std::size_t h, w, c;            // input
    std::size_t kh, kw, sh, sw;     // window and strides
    std::size_t pt, pl, pb, pr;     // padding
    std::size_t out_h() const { return (h + pt + pb - kh) / sh + 1; }
    std::size_t out_w() const { return (w + pl + pr - kw) / sw + 1; }
};

enum class After { Clamp, Residual, Prelu };

// out[y][x][o] = epilogue(bias[o] + sum of in[iy][ix][i] * weight(o, ky, kx, i)), where
// weight(o, ky, kx, i) is weights[((o * kh + ky) * kw + kx) * c + i] for a dense window,
// weights[(ky * kw + kx) * c + o] for a depthwise one (i = o).
std::vector<double> reference(const Window& g, std::size_t n, bool depthwise, const std::vector<float>& in,
                              const std::vector<float>& weights, const std::vector<float>& bias, After after,
                              const std::vector<float>& extra, float lo, float hi) {
    const std::size_t oh = g.out_h(), ow = g.out_w();
    std::vector<double> out(oh * ow * n);
    for (std::size_t y = 0; y < oh; ++y)
        for (std::size_t x = 0; x < ow; ++x)
            for (std::size_t o = 0; o < n; ++o) {
                double sum = bias[o];
                for (std::size_t ky = 0; ky < g.kh; ++ky)
                    for (std::size_t kx = 0; kx < g.kw; ++kx) {
                        const long iy = long(y * g.sh + ky) - long(g.pt), ix = long(x * g.sw + kx) - long(g.pl);
                        if (iy < 0 || ix < 0 || iy >= long(g.h) || ix >= long(g.w)) continue;
                        const float* pixel = &in[(std::size_t(iy) * g.w + std::size_t(ix)) * g.c];
                        if (depthwise) {
                            sum += double(pixel[o]) * weights[(ky * g.kw + kx) * g.c + o];
                        } else {
                            for (std::size_t i = 0; i < g.c; ++i)
                                sum += double(pixel[i]) * weights[((o * g.kh + ky) * g.kw + kx) * g.c + i];
                        }
                    }
                const std::size_t at = (y * ow + x) * n + o;
                if (after == After::Residual) sum += extra[at];
                if (after == After::Prelu) sum = sum < 0 ? sum * extra[o] : sum;
                else sum = std::min<double>(std::max<double>(sum, lo), hi);
                out[at] = sum;
            }
    return out;
}

double worst(const float* got, const std::vector<double>& want) {
    double e = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        e = std::max(e, std::fabs(got[i] - want[i]) / (1.0 + std::fabs(want[i])));
    return e;
}

std::string describe(const Window& g, std::size_t n, After after) {
    return std::to_string(g.h) + "x" + std::to_string(g.w) + "x" + std::to_string(g.c) + " -> " + std::to_string(n) +
           ", window " + std::to_string(g.kh) + "x" + std::to_string(g.kw) + " stride " + std::to_string(g.sh) +
           " pads " + std::to_string(g.pt) + std::to_string(g.pl) + std::to_string(g.pb) + std::to_string(g.pr) +
           ", epilogue " + std::to_string(int(after));
}

class Kernels : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kernels::available()) GTEST_SKIP() << "this processor has no AVX-512F";
    }
};

TEST_F(Kernels, GemmMatchesAScalarConvolution) {
    const struct {
        Window g;
        std::size_t n;
        After after;
    } cases[] = {
        {{1, 29, 24, 1, 1, 1, 1, 0, 0, 0, 0}, 144, After::Clamp},     // 1x1: two full tiles and one of 1
        {{2, 7, 144, 1, 1, 1, 1, 0, 0, 0, 0}, 24, After::Residual},   // one tile, 8 channels in the last vector
        {{3, 5, 16, 1, 1, 1, 1, 0, 0, 0, 0}, 80, After::Prelu},       // a last panel of 16 channels
        {{1, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0}, 5, After::Clamp},         // one input channel, 5 output channels
        {{9, 11, 3, 3, 3, 2, 2, 0, 0, 1, 1}, 24, After::Clamp},       // the hand models' first layer
        {{8, 8, 3, 5, 5, 2, 2, 1, 1, 2, 2}, 32, After::Prelu},        // the palm models' first layer
        {{2, 3, 5, 5, 5, 1, 1, 2, 2, 2, 2}, 17, After::Residual},     // every window leaves the input
        {{6, 5, 7, 3, 2, 1, 2, 1, 0, 1, 1}, 40, After::Clamp},        // unequal window and strides
    };
    unsigned seed = 1;
    for (const auto& t : cases) {
        SCOPED_TRACE(describe(t.g, t.n, t.after));
        const Window& w = t.g;
        kernels::Gemm g;
        g.h = w.h;
        g.w = w.w;
        g.c = w.c;
        g.kh = w.kh;
        g.kw = w.kw;
        g.sh = w.sh;
        g.sw = w.sw;
        g.pt = w.pt;
        g.pl = w.pl;
        g.ow = w.out_w();
        g.m = w.out_h() * w.out_w();
        g.k = w.kh * w.kw * w.c;
        g.n = t.n;
        g.gathered = w.kh * w.kw * w.sh * w.sw != 1 || w.pt + w.pl + w.pb + w.pr;
        g.cols = t.n > 16 ? 32 : 16;
        const auto input = random_values(w.h * w.w * w.c, seed++);
        const auto weights = random_values(t.n * g.k, seed++);
        const auto bias = random_values(t.n, seed++);
        const auto extra = random_values(g.m * t.n, seed++);
        Aligned in(input.size()), packed(g.packed_size()), out(g.m * t.n), residual(extra.size()), slope(g.panels() * g.cols);
        std::ranges::copy(input, in.data);
        std::ranges::copy(extra, residual.data);
        std::copy(extra.begin(), extra.begin() + std::ptrdiff_t(t.n), slope.data);
        kernels::pack(g, weights.data(), bias.data(), packed.data);
        g.in = in.data;
        g.packed = packed.data;
        g.out = out.data;
        if (t.after == After::Residual) g.epilogue.residual = residual.data;
        if (t.after == After::Prelu) g.epilogue.slope = slope.data;
        if (t.after == After::Clamp) g.epilogue.lo = -0.25f, g.epilogue.hi = 0.5f;
        for (std::size_t p = 0; p < g.panels(); ++p)
            for (std::size_t m = 0; m < g.m; m += kernels::Gemm::kRows)
                kernels::gemm(g, p, m, std::min(kernels::Gemm::kRows, g.m - m));
        const auto want = reference(w, t.n, false, input, weights, bias, t.after, extra, g.epilogue.lo, g.epilogue.hi);
        EXPECT_LT(worst(out.data, want), 1e-5);
    }
}

TEST_F(Kernels, DepthwiseMatchesAScalarConvolution) {
    const struct {
        Window g;
        std::size_t band;
        After after;
    } cases[] = {
        {{14, 14, 672, 5, 5, 1, 1, 2, 2, 2, 2}, 14, After::Clamp},   // rows of 8 and 6 pixels
        {{56, 57, 24, 3, 3, 2, 2, 0, 0, 1, 1}, 5, After::Clamp},     // 8 channels in the last group, bands of 5
        {{7, 7, 40, 5, 5, 2, 2, 1, 1, 2, 2}, 1, After::Residual},    // rows of 4 pixels, one row a band
        {{9, 13, 16, 3, 3, 1, 1, 1, 1, 1, 1}, 4, After::Prelu},      // a last band of one row
        {{1, 1, 33, 5, 5, 1, 1, 2, 2, 2, 2}, 1, After::Clamp},       // one pixel: only the centre tap
        {{3, 2, 17, 5, 5, 2, 2, 2, 2, 2, 2}, 2, After::Residual},    // taps outside on every side
    };
    unsigned seed = 100;
    for (const auto& t : cases) {
        const Window& w = t.g;
        SCOPED_TRACE(describe(w, w.c, t.after) + ", band " + std::to_string(t.band));
        kernels::Depthwise d;
        d.h = w.h;
        d.w = w.w;
        d.c = w.c;
        d.kernel = w.kh;
        d.stride = w.sh;
        d.pt = w.pt;
        d.pl = w.pl;
        d.pb = w.pb;
        d.pr = w.pr;
        d.oh = w.out_h();
        d.ow = w.out_w();
        d.band = t.band;
        ASSERT_TRUE(kernels::depthwise_supported(d.kernel, d.stride));
        const auto input = random_values(w.h * w.w * w.c, seed++);
        const auto weights = random_values(w.kh * w.kw * w.c, seed++);
        const auto bias = random_values(w.c, seed++);
        const auto extra = random_values(d.oh * d.ow * w.c, seed++);
        Aligned in(input.size()), packed(d.packed_size()), out(extra.size()), residual(extra.size()), slope(d.channels());
        std::ranges::copy(input, in.data);
        std::ranges::copy(extra, residual.data);
        std::copy(extra.begin(), extra.begin() + std::ptrdiff_t(w.c), slope.data);
        kernels::pack(d, weights.data(), bias.data(), packed.data);
        d.in = in.data;
        d.packed = packed.data;
        d.out = out.data;
        if (t.after == After::Residual) d.epilogue.residual = residual.data;
        if (t.after == After::Prelu) d.epilogue.slope = slope.data;
        if (t.after == After::Clamp) d.epilogue.lo = 0.0f, d.epilogue.hi = 0.75f;
        for (std::size_t b = 0; b < d.bands(); ++b)
            for (std::size_t group = 0; group < d.groups(); ++group) kernels::depthwise(d, b, group);
        const auto want = reference(w, w.c, true, input, weights, bias, t.after, extra, d.epilogue.lo, d.epilogue.hi);
        EXPECT_LT(worst(out.data, want), 1e-5);
    }
}

}  // namespace
