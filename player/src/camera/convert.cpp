#include "kv_player/camera/convert.h"

#include <platform/jpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kv_player::camera {
namespace {

inline std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Half away from zero for a value that is not negative: exact, unlike v + 0.5.
inline std::uint8_t round_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    auto r = static_cast<std::uint32_t>(v);
    r += (v - static_cast<float>(r)) >= 0.5f;
    return static_cast<std::uint8_t>(r);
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
    if (u < -0.5f || u > last) return {0, 0, 0.0f, 0.0f, true};
    const float c = std::clamp(u, 0.0f, static_cast<float>(size - 1));
    const auto i0 = static_cast<std::uint64_t>(c);
    const auto i1 = std::min(i0 + 1, size - 1);
    const float f = c - static_cast<float>(i0);
    return {static_cast<std::size_t>(i0 * unit), static_cast<std::size_t>(i1 * unit), 1.0f - f, f, false};
}

}  // namespace

void i420_to_rgb(const std::uint8_t* yuv, std::uint8_t* rgb, std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return;
    const std::uint8_t* yp = yuv;
    const std::uint8_t* up = yp + width * height;
    const std::uint8_t* vp = up + width * height / 4;
    const std::uint64_t cw = width / 2;
    for (std::uint64_t r = 0; r < height; ++r) {
        const std::uint8_t* yrow = yp + r * width;
        const std::uint8_t* urow = up + (r / 2) * cw;
        const std::uint8_t* vrow = vp + (r / 2) * cw;
        std::uint8_t* out = rgb + r * width * 3;
        for (std::uint64_t c = 0; c < width; ++c) {
            const std::int32_t C = 298 * static_cast<std::int32_t>(yrow[c]) - 4640;
            const std::int32_t D = static_cast<std::int32_t>(urow[c / 2]) - 128;
            const std::int32_t E = static_cast<std::int32_t>(vrow[c / 2]) - 128;
            out[0] = clamp_byte((C + 409 * E) >> 8);
            out[1] = clamp_byte((C - 100 * D - 208 * E) >> 8);
            out[2] = clamp_byte((C + 516 * D) >> 8);
            out += 3;
        }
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
    for (std::uint64_t x = 0; x < tw; ++x) columns[x] = tap(x, ox, s, sw, 3);

    const std::uint64_t stride = sw * 3;
    std::uint8_t* out = dst;
    for (std::uint64_t y = 0; y < th; ++y, out += tw * 3) {
        const Tap row = tap(y, oy, s, sh, stride);
        if (row.black) {
            std::memset(out, 0, tw * 3);
            continue;
        }
        const std::uint8_t* r0 = src + row.i0;
        const std::uint8_t* r1 = src + row.i1;
        for (std::uint64_t x = 0; x < tw; ++x) {
            const Tap& col = columns[x];
            std::uint8_t* px = out + x * 3;
            if (col.black) {
                px[0] = px[1] = px[2] = 0;
                continue;
            }
            for (int ch = 0; ch < 3; ++ch) {
                const float top = static_cast<float>(r0[col.i1 + ch]) * col.w1 + static_cast<float>(r0[col.i0 + ch]) * col.w0;
                const float bottom =
                    static_cast<float>(r1[col.i1 + ch]) * col.w1 + static_cast<float>(r1[col.i0 + ch]) * col.w0;
                px[ch] = round_byte(bottom * row.w1 + top * row.w0);
            }
        }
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
