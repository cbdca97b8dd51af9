#include "kv_player/camera/convert.h"

#include <platform/jpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kv_player::camera {
namespace {

inline std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::min(std::max(v, 0), 255)); }

// Half away from zero for a blend of bytes with weights that are not negative and sum
// to 1 (so never below 0): exact, unlike v + 0.5, and free of branches.
inline std::uint8_t round_byte(float v) {
    const auto r = static_cast<std::int32_t>(v);
    const auto up = static_cast<std::int32_t>(v - static_cast<float>(r) >= 0.5f);
    return static_cast<std::uint8_t>(std::min(r + up, 255));
}

struct Tap {
    std::size_t i0;  // byte offset of the first sample (column × 3, or row × stride)
    std::size_t i1;
    float w0;  // weights of the two samples
    float w1;
    bool black;
};

// The source position of target index `t` along one axis, as offset/weights.
inline Tap tap(std::uint64_t t, float offset, float scale, std::uint64_t size, std::uint64_t unit) {
    const float u = (static_cast<float>(t) + 0.5f - offset) / scale - 0.5f;
    const float last = static_cast<float>(size) - 0.5f;
    if (u < -0.5f || u > last) return {0, 0, 0.0f, 0.0f, true};  // weights 0: black
    const float c = std::clamp(u, 0.0f, static_cast<float>(size - 1));
    const auto i0 = static_cast<std::uint64_t>(c);
    const auto i1 = std::min(i0 + 1, size - 1);
    const float f = c - static_cast<float>(i0);
    return {static_cast<std::size_t>(i0 * unit), static_cast<std::size_t>(i1 * unit), 1.0f - f, f, false};
}

#if defined(__x86_64__)
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// For output block `block` (16 of the 48 bytes) and channel `channel`: which pixel each
// byte takes from that channel's 16 bytes, or −1 (zero) for another channel's byte.
struct Interleave {
    alignas(16) std::int8_t at[3][3][16];
    constexpr Interleave() : at{} {
        for (int block = 0; block < 3; ++block)
            for (int channel = 0; channel < 3; ++channel)
                for (int k = 0; k < 16; ++k) {
                    const int byte = 16 * block + k;
                    at[block][channel][k] = byte % 3 == channel ? static_cast<std::int8_t>(byte / 3) : -1;
                }
    }
};
constexpr Interleave kInterleave;

// Three rows of 16 bytes (R, G, B) as 48 bytes R, G, B, R, G, B, …
__attribute__((target("avx2"))) inline void interleave3(__m128i r, __m128i g, __m128i b, std::uint8_t* out) {
    for (int block = 0; block < 3; ++block) {
        const auto* m = kInterleave.at[block];
        const __m128i o = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(r, _mm_load_si128(reinterpret_cast<const __m128i*>(m[0]))),
                         _mm_shuffle_epi8(g, _mm_load_si128(reinterpret_cast<const __m128i*>(m[1])))),
            _mm_shuffle_epi8(b, _mm_load_si128(reinterpret_cast<const __m128i*>(m[2]))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * block), o);
    }
}
#endif

// The taps of every target column, as four arrays: byte offsets of the two samples
// (column × 3) and their weights. A black column has both weights 0.
struct Columns {
    std::vector<std::int32_t> i0, i1;
    std::vector<float> w0, w1;
    // Columns before this one have both samples before the row's last pixel: the vector
    // path reads four bytes at each offset and may not read past the row.
    std::uint64_t vector_end = 0;
};

// One source row interpolated at target columns [begin, end), into three planes (R, G,
// B) of `tw` floats each.
void across(const std::uint8_t* __restrict row, const Columns& c, std::uint64_t begin, std::uint64_t end,
            std::uint64_t tw, float* __restrict out) {
    for (std::uint64_t x = begin; x < end; ++x) {
        const std::uint8_t* p0 = row + c.i0[x];
        const std::uint8_t* p1 = row + c.i1[x];
        for (std::uint64_t ch = 0; ch < 3; ++ch) {
            out[ch * tw + x] = static_cast<float>(p1[ch]) * c.w1[x] + static_cast<float>(p0[ch]) * c.w0[x];
        }
    }
}

// Two interpolated rows (planes as `across` writes them) blended into output pixels
// [begin, end) of one row, three bytes each.
void down(const float* __restrict top, const float* __restrict bottom, float w0, float w1, std::uint64_t begin,
          std::uint64_t end, std::uint64_t tw, std::uint8_t* __restrict out) {
    for (std::uint64_t x = begin; x < end; ++x) {
        for (std::uint64_t ch = 0; ch < 3; ++ch) {
            out[x * 3 + ch] = round_byte(bottom[ch * tw + x] * w1 + top[ch * tw + x] * w0);
        }
    }
}

#if defined(__x86_64__)
// `across` eight columns at a time: one gather of four bytes per sample gives R, G and B.
// The same float operations, so the same values. Returns the columns done.
__attribute__((target("avx2"))) std::uint64_t across_avx2(const std::uint8_t* __restrict row, const Columns& c,
                                                         std::uint64_t tw, float* __restrict out) {
    const __m256i byte = _mm256_set1_epi32(0xFF);
    std::uint64_t x = 0;
    for (; x + 8 <= c.vector_end; x += 8) {
        const __m256i s0 = _mm256_i32gather_epi32(reinterpret_cast<const int*>(row),
                                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&c.i0[x])), 1);
        const __m256i s1 = _mm256_i32gather_epi32(reinterpret_cast<const int*>(row),
                                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&c.i1[x])), 1);
        const __m256 w0 = _mm256_loadu_ps(&c.w0[x]), w1 = _mm256_loadu_ps(&c.w1[x]);
        for (int ch = 0; ch < 3; ++ch) {
            const __m256 p0 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(s0, 8 * ch), byte));
            const __m256 p1 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(s1, 8 * ch), byte));
            _mm256_storeu_ps(out + ch * tw + x, _mm256_add_ps(_mm256_mul_ps(p1, w1), _mm256_mul_ps(p0, w0)));
        }
    }
    return x;
}

// round_byte of eight blended values, as 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i round_bytes(__m256 v) {
    const __m256i r = _mm256_cvttps_epi32(v);
    const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(r)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    return _mm256_sub_epi32(r, _mm256_castps_si256(up));  // true is −1
}

// `down` sixteen pixels at a time; the clamp to 255 is the saturation of the packs.
// Returns the pixels done.
__attribute__((target("avx2"))) std::uint64_t down_avx2(const float* __restrict top, const float* __restrict bottom,
                                                       float w0, float w1, std::uint64_t tw,
                                                       std::uint8_t* __restrict out) {
    const __m256 a = _mm256_set1_ps(w0), b = _mm256_set1_ps(w1);
    std::uint64_t x = 0;
    for (; x + 16 <= tw; x += 16) {
        __m128i channel[3];
        for (std::uint64_t ch = 0; ch < 3; ++ch) {
            const float* t = top + ch * tw + x;
            const float* d = bottom + ch * tw + x;
            const __m256i lo = round_bytes(
                _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(d), b), _mm256_mul_ps(_mm256_loadu_ps(t), a)));
            const __m256i hi = round_bytes(
                _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(d + 8), b), _mm256_mul_ps(_mm256_loadu_ps(t + 8), a)));
            // Packing works within 128-bit lanes: put the sixteen values back in order.
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            channel[ch] = _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0xD8));
        }
        interleave3(channel[0], channel[1], channel[2], out + x * 3);
    }
    return x;
}
#endif

}  // namespace

namespace {

// One row from column `begin` (even) on: each chroma sample serves two neighbouring
// pixels, so its terms are computed once per pair.
inline void yuv_pixel(std::int32_t C, std::int32_t r, std::int32_t g, std::int32_t b, std::uint8_t* out) {
    out[0] = clamp_byte((C + r) >> 8);
    out[1] = clamp_byte((C + g) >> 8);
    out[2] = clamp_byte((C + b) >> 8);
}

void i420_row(const std::uint8_t* __restrict y, const std::uint8_t* __restrict u, const std::uint8_t* __restrict v,
              std::uint64_t begin, std::uint64_t width, std::uint8_t* __restrict out) {
    std::uint64_t c = begin;
    for (out += begin * 3; c + 1 < width; c += 2, out += 6) {
        const std::int32_t D = static_cast<std::int32_t>(u[c / 2]) - 128;
        const std::int32_t E = static_cast<std::int32_t>(v[c / 2]) - 128;
        const std::int32_t r = 409 * E, g = -100 * D - 208 * E, b = 516 * D;
        yuv_pixel(298 * static_cast<std::int32_t>(y[c]) - 4640, r, g, b, out);
        yuv_pixel(298 * static_cast<std::int32_t>(y[c + 1]) - 4640, r, g, b, out + 3);
    }
    if (c < width) {  // an odd last column has its own chroma sample
        const std::int32_t D = static_cast<std::int32_t>(u[c / 2]) - 128;
        const std::int32_t E = static_cast<std::int32_t>(v[c / 2]) - 128;
        yuv_pixel(298 * static_cast<std::int32_t>(y[c]) - 4640, 409 * E, -100 * D - 208 * E, 516 * D, out);
    }
}

#if defined(__x86_64__)
// (k.low · luma + k.high · chroma − 4640) >> 8 in each of 16 lanes, as 16-bit values.
__attribute__((target("avx2"))) inline __m256i yuv_channel(__m256i luma, __m256i chroma, __m256i k) {
    const __m256i bias = _mm256_set1_epi32(-4640);
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(luma, chroma), k);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(luma, chroma), k);
    // Within each 128-bit lane, unpack and pack undo each other's order.
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, bias), 8),
                              _mm256_srai_epi32(_mm256_add_epi32(hi, bias), 8));
}

// The same integer arithmetic as i420_row, 16 pixels at a time: each product pair of
// (luma, chroma term) is one multiply-add of 16-bit lanes into 32 bits. Returns the
// number of columns done (a multiple of 16); i420_row does the rest.
__attribute__((target("avx2"))) std::uint64_t i420_row_avx2(const std::uint8_t* __restrict y,
                                                            const std::uint8_t* __restrict u,
                                                            const std::uint8_t* __restrict v, std::uint64_t width,
                                                            std::uint8_t* __restrict out) {
    const __m256i k_r = _mm256_set1_epi32(298 | 409 << 16);                    // 298·Y + 409·E
    const __m256i k_g = _mm256_set1_epi32(298 | static_cast<std::int32_t>(0xFFFC0000u));  // 298·Y − 4·(25·D + 52·E)
    const __m256i k_b = _mm256_set1_epi32(298 | 516 << 16);                    // 298·Y + 516·D
    const __m256i c128 = _mm256_set1_epi16(128);
    std::uint64_t c = 0;
    for (; c + 16 <= width; c += 16, out += 48) {
        const __m256i Y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + c)));
        // Eight chroma samples, each repeated for its two pixels.
        const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + c / 2));
        const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + c / 2));
        const __m256i D = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u8, u8)), c128);
        const __m256i E = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(v8, v8)), c128);
        const __m256i T = _mm256_add_epi16(_mm256_mullo_epi16(D, _mm256_set1_epi16(25)),
                                           _mm256_mullo_epi16(E, _mm256_set1_epi16(52)));
        // Saturation to 0…255 is the clamp.
        const __m256i rg = _mm256_permute4x64_epi64(_mm256_packus_epi16(yuv_channel(Y, E, k_r), yuv_channel(Y, T, k_g)), 0xD8);
        const __m256i bb = _mm256_permute4x64_epi64(_mm256_packus_epi16(yuv_channel(Y, D, k_b), yuv_channel(Y, D, k_b)), 0xD8);
        interleave3(_mm256_castsi256_si128(rg), _mm256_extracti128_si256(rg, 1), _mm256_castsi256_si128(bb), out);
    }
    return c;
}
#endif

}  // namespace

void i420_to_rgb(const std::uint8_t* yuv, std::uint8_t* rgb, std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return;
    const std::uint8_t* yp = yuv;
    const std::uint8_t* up = yp + width * height;
    const std::uint8_t* vp = up + width * height / 4;
    const std::uint64_t cw = width / 2;
    for (std::uint64_t r = 0; r < height; ++r) {
        const std::uint8_t* y = yp + r * width;
        const std::uint8_t* u = up + (r / 2) * cw;
        const std::uint8_t* v = vp + (r / 2) * cw;
        std::uint8_t* out = rgb + r * width * 3;
        std::uint64_t done = 0;
#if defined(__x86_64__)
        if (has_avx2()) done = i420_row_avx2(y, u, v, width, out);
#endif
        i420_row(y, u, v, done, width, out);
    }
}

void resample(const std::uint8_t* src, std::size_t src_len, std::uint64_t sw, std::uint64_t sh,
              const CaptureSize& target, std::uint8_t* dst, std::size_t dst_len) {
    const std::uint64_t tw = target.width, th = target.height;
    if (tw == 0 || th == 0) return;
    if (src_len < sw * sh * 3 || dst_len < tw * th * 3) std::abort();  // callers pass exact buffers
    if (sw == tw && sh == th) {
        // Every sample falls on a pixel centre with weight 1: the picture as it is.
        std::memcpy(dst, src, tw * th * 3);
        return;
    }
    if (sw == 0 || sh == 0) {
        std::memset(dst, 0, tw * th * 3);
        return;
    }
    const float fsw = static_cast<float>(sw), fsh = static_cast<float>(sh);
    const float sx = static_cast<float>(tw) / fsw, sy = static_cast<float>(th) / fsh;
    const float s = target.cover ? std::max(sx, sy) : std::min(sx, sy);
    const float ox = (static_cast<float>(tw) - s * fsw) * 0.5f;
    const float oy = (static_cast<float>(th) - s * fsh) * 0.5f;

    // Column taps, kept per thread so that the loop allocates only when a wider target
    // than ever before comes.
    thread_local Columns columns;
    columns.i0.resize(tw);
    columns.i1.resize(tw);
    columns.w0.resize(tw);
    columns.w1.resize(tw);
    columns.vector_end = tw;
    for (std::uint64_t x = 0; x < tw; ++x) {
        const Tap t = tap(x, ox, s, sw, 3);
        columns.i0[x] = static_cast<std::int32_t>(t.i0);
        columns.i1[x] = static_cast<std::int32_t>(t.i1);
        columns.w0[x] = t.w0;
        columns.w1[x] = t.w1;
        if (!t.black && t.i1 == (sw - 1) * 3 && columns.vector_end == tw) columns.vector_end = x;
    }
#if defined(__x86_64__)
    const bool vector = has_avx2() && sw * 3 < (std::uint64_t{1} << 31);
#else
    const bool vector = false;
#endif

    const std::uint64_t stride = sw * 3;
    const std::size_t row_bytes = tw * 3;
    // Each target row: both source rows interpolated across, then blended down. The
    // same float operations as the formula, in an order the compiler can vectorise.
    // Neighbouring target rows often share a source row: the last two stay at hand.
    thread_local std::vector<float> rows[2];
    std::size_t keys[2] = {SIZE_MAX, SIZE_MAX};
    rows[0].resize(row_bytes);
    rows[1].resize(row_bytes);
    auto interpolated = [&](std::size_t offset, int keep) -> const float* {
        for (int k = 0; k < 2; ++k) {
            if (keys[k] == offset) return rows[k].data();
        }
        const int slot = keep == 0 ? 1 : 0;
        std::uint64_t done = 0;
#if defined(__x86_64__)
        if (vector) done = across_avx2(src + offset, columns, tw, rows[slot].data());
#endif
        across(src + offset, columns, done, tw, tw, rows[slot].data());
        keys[slot] = offset;
        return rows[slot].data();
    };
    std::uint8_t* out = dst;
    for (std::uint64_t y = 0; y < th; ++y, out += row_bytes) {
        const Tap row = tap(y, oy, s, sh, stride);
        if (row.black) {
            std::memset(out, 0, row_bytes);
            continue;
        }
        const float* top = interpolated(row.i0, -1);
        const int top_slot = top == rows[0].data() ? 0 : 1;
        const float* bottom = interpolated(row.i1, top_slot);
        std::uint64_t done = 0;
#if defined(__x86_64__)
        if (vector) done = down_avx2(top, bottom, row.w0, row.w1, tw, out);
#endif
        down(top, bottom, row.w0, row.w1, done, tw, tw, out);
    }
}

double coverage(std::uint64_t full_width, std::uint64_t full_height, const CaptureSize& target) {
    if (!target.cover || full_width == 0 || full_height == 0) return 1.0;
    const double sx = static_cast<double>(target.width) / static_cast<double>(full_width);
    const double sy = static_cast<double>(target.height) / static_cast<double>(full_height);
    return std::min(sx, sy) / std::max(sx, sy);
}

std::pair<std::uint64_t, std::uint64_t> jpeg_size(std::uint64_t width, std::uint64_t height, std::uint64_t long_side) {
    const std::uint64_t longer = std::max(width, height);
    if (long_side >= longer) return {width, height};
    const double k = static_cast<double>(long_side) / static_cast<double>(longer);
    auto side = [k](std::uint64_t v) {
        auto r = static_cast<std::uint64_t>(std::round(static_cast<double>(v) * k)) & ~std::uint64_t{1};
        return r == 0 ? std::uint64_t{2} : r;
    };
    return {side(width), side(height)};
}

std::optional<std::vector<std::uint8_t>> booth_jpeg(std::span<const std::uint8_t> rgb, std::uint64_t width,
                                                    std::uint64_t height, std::uint64_t long_side,
                                                    std::span<const std::uint8_t> qualities,
                                                    std::uint64_t max_bytes) {
    if (width == 0 || height == 0 || rgb.size() < width * height * 3) return std::nullopt;
    const auto [tw, th] = jpeg_size(width, height, long_side);
    if (tw > 0xFFFF || th > 0xFFFF) return std::nullopt;  // beyond what JPEG can hold
    std::vector<std::uint8_t> scaled;
    const std::uint8_t* picture = rgb.data();
    if (tw != width || th != height) {
        scaled.resize(tw * th * 3);
        resample(rgb.data(), width * height * 3, width, height, {tw, th, 0, false}, scaled.data(), scaled.size());
        picture = scaled.data();
    }
    for (const std::uint8_t quality : qualities) {
        auto jpeg = platform::jpeg::encode_rgb(picture, static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th),
                                               quality, tw * th / 4);
        if (jpeg && jpeg->size() <= max_bytes) return std::move(*jpeg);
    }
    return std::nullopt;
}

}  // namespace kv_player::camera
