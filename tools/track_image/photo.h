// Reading a JPEG or PNG photo as an RGB24 picture, for developer tools, tests and
// benchmarks that run the hand tracker on photos.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kv_tools {

struct Photo {
    std::vector<std::uint8_t> rgb;  // width × height × 3 bytes, row-major, R, G, B
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The photo at `path`, or why it cannot be read.
std::expected<Photo, std::string> read_photo(const std::string& path);

}  // namespace kv_tools
