// Baseline JPEG encoding of RGB24 pictures (libjpeg-turbo).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform::jpeg {

// Encodes width × height RGB24 pixels (rows top to bottom, no padding) at `quality`
// (1…100) with 4:2:0 chroma. `reserve` is the output buffer's first capacity.
std::expected<std::vector<std::uint8_t>, std::string> encode_rgb(const std::uint8_t* rgb, std::uint32_t width,
                                                                 std::uint32_t height, int quality,
                                                                 std::size_t reserve = 0);

// Decodes a JPEG to RGB24 (for tests and tools): pixels, width, height.
struct Decoded {
    std::vector<std::uint8_t> rgb;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
std::expected<Decoded, std::string> decode_rgb(const std::uint8_t* jpeg, std::size_t size);

}  // namespace platform::jpeg
