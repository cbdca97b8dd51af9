// Photos of ../shared/data as RGB24 pictures for the face tests.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv_player::testing {

struct Photo {
    std::vector<std::uint8_t> rgb;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

inline const std::filesystem::path kSharedData = KV_SHARED_DATA;

// The photo at `path` (relative to the shared data), resized to `size` when given; none
// when it cannot be read.
inline std::optional<Photo> read_photo(const std::string& path, std::optional<cv::Size> size = {}) {
    cv::Mat bgr = cv::imread((kSharedData / path).string(), cv::IMREAD_COLOR);
    if (bgr.empty()) return std::nullopt;
    if (size) cv::resize(bgr, bgr, *size, 0, 0, cv::INTER_AREA);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    Photo photo{std::vector<std::uint8_t>(rgb.total() * 3), std::uint64_t(rgb.cols), std::uint64_t(rgb.rows)};
    for (int y = 0; y < rgb.rows; ++y) {
        std::copy_n(rgb.ptr<std::uint8_t>(y), std::size_t(rgb.cols) * 3, photo.rgb.data() + std::size_t(y) * rgb.cols * 3);
    }
    return photo;
}

}  // namespace kv_player::testing
