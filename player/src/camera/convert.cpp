#include "kv_player/camera/convert.h"

#include <platform/jpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

// One source row interpolated at every target column, three channels each.
void across(const std::uint8_t* __restrict row, const Tap* __restrict columns, std::uint64_t tw,
            float* __restrict out) {
    for (std::uint64_t x = 0; x < tw; ++x, out += 3) {
        const Tap& c = columns[x];
        const std::uint8_t* p0 = row + c.i0;
        const std::uint8_t* p1 = row + c.i1;
        for (int ch = 0; ch < 3; ++ch) {
            out[ch] = static_cast<float>(p1[ch]) * c.w1 + static_cast<float>(p0[ch]) * c.w0;
        }
    }
}

// Two interpolated rows blended into one output row.
void down(const float* __restrict top, const float* __restrict bottom, float w0, float w1, std::size_t n,
          std::uint8_t* __restrict out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = round_byte(bottom[i] * w1 + top[i] * w0);
}

}  // namespace

namespace {

// One row: each chroma sample serves two neighbouring pixels, so its terms are
// computed once per pair.
inline void yuv_pixel(std::int32_t C, std::int32_t r, std::int32_t g, std::int32_t b, std::uint8_t* out) {
    out[0] = clamp_byte((C + r) >> 8);
    out[1] = clamp_byte((C + g) >> 8);
    out[2] = clamp_byte((C + b) >> 8);
}

void i420_row(const std::uint8_t* __restrict y, const std::uint8_t* __restrict u, const std::uint8_t* __restrict v,
              std::uint64_t width, std::uint8_t* __restrict out) {
    std::uint64_t c = 0;
    for (; c + 1 < width; c += 2, out += 6) {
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

}  // namespace

void i420_to_rgb(const std::uint8_t* yuv, std::uint8_t* rgb, std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return;
    const std::uint8_t* yp = yuv;
    const std::uint8_t* up = yp + width * height;
    const std::uint8_t* vp = up + width * height / 4;
    const std::uint64_t cw = width / 2;
    for (std::uint64_t r = 0; r < height; ++r) {
        i420_row(yp + r * width, up + (r / 2) * cw, vp + (r / 2) * cw, width, rgb + r * width * 3);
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
    thread_local std::vector<Tap> columns;
    columns.resize(tw);
    for (std::uint64_t x = 0; x < tw; ++x) {
        columns[x] = tap(x, ox, s, sw, 3);  // a black column has both weights 0
    }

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
        across(src + offset, columns.data(), tw, rows[slot].data());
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
        down(top, bottom, row.w0, row.w1, row_bytes, out);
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
