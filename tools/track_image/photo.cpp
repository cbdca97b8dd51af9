/*
 * Decodes the file with OpenCV, converts it from OpenCV's BGR order to RGB and copies it into a
 * packed Photo; failures come back as messages prefixed with the path.
 */
#include "photo.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace kv_tools {

std::expected<Photo, std::string> read_photo(const std::string& path) {
    cv::Mat bgr;
    try {
        bgr = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
        return std::unexpected(path + ": " + e.what());
    }
    if (bgr.empty()) return std::unexpected(path + ": not a readable JPEG or PNG photo");
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    Photo photo{.rgb = {}, .width = static_cast<std::uint64_t>(rgb.cols), .height = static_cast<std::uint64_t>(rgb.rows)};
    photo.rgb.resize(photo.width * photo.height * 3);
    // Copying row by row makes no assumption that the matrix stores its rows without gaps, so the
    // vector stays tightly packed.
    for (int y = 0; y < rgb.rows; ++y) {
        const auto* row = rgb.ptr<std::uint8_t>(y);
        std::copy(row, row + photo.width * 3, photo.rgb.begin() + static_cast<std::ptrdiff_t>(y * photo.width * 3));
    }
    return photo;
}

}  // namespace kv_tools
