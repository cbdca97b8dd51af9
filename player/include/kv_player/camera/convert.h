// Picture conversions of the camera hub: planar YUV 4:2:0 to RGB24, bilinear resampling
// (crop to fill or fit with black bars) and JPEG encoding within a size and byte budget.
// Pure functions: no clock, no thread, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kv_player::camera {

// What capture asks of a source, and resample's target.
struct CaptureSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint32_t fps = 0;
    bool cover = true;  // true: scale to cover the target and crop the middle; false: fit and pad black

    bool operator==(const CaptureSize&) const = default;
};

// BT.601 limited-range YUV 4:2:0 (Y plane, then U, then V) to RGB24. `yuv` holds
// width × height × 3 / 2 bytes, `rgb` width × height × 3.
void i420_to_rgb(const std::uint8_t* yuv, std::uint8_t* rgb, std::uint64_t width, std::uint64_t height);

// Scales an RGB24 picture of sw × sh to target.width × target.height with bilinear
// sampling, centred; with `cover` the excess is cropped, else the rest is black.
// `src` must hold sw × sh × 3 bytes and `dst` target.width × target.height × 3.
void resample(const std::uint8_t* src, std::size_t src_len, std::uint64_t sw, std::uint64_t sh,
              const CaptureSize& target, std::uint8_t* dst, std::size_t dst_len);

// Share of a full × full picture that a target shows: below 1 when `cover` crops it.
double coverage(std::uint64_t full_width, std::uint64_t full_height, const CaptureSize& target);

// The picture as JPEG, scaled (fit) so that its long side is at most `long_side`, at the
// first quality of `qualities` whose result is at most `max_bytes`; none when no
// quality fits, every encoding fails, or the picture is empty.
std::optional<std::vector<std::uint8_t>> booth_jpeg(std::span<const std::uint8_t> rgb, std::uint64_t width,
                                                    std::uint64_t height, std::uint64_t long_side,
                                                    std::span<const std::uint8_t> qualities,
                                                    std::uint64_t max_bytes);

// The even size booth_jpeg encodes at for a long side limit (odd sizes are kept when
// no scaling is needed).
std::pair<std::uint64_t, std::uint64_t> jpeg_size(std::uint64_t width, std::uint64_t height, std::uint64_t long_side);

}  // namespace kv_player::camera
