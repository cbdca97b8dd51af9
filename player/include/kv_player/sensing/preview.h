// The process-wide preview slot: while somebody asks for previews, capture leaves a
// small copy (at most 480 pixels wide, at most one per 60 ms) of its newest picture here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kv_player::sensing {

struct Preview {
    std::vector<std::uint8_t> pixels;  // RGB24, rows top to bottom
    std::uint64_t width = 0;           // at most 480
    std::uint64_t height = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> cache;  // free for the requester's use
};

// Offers a picture (called by capture for every picture before it is published).
void offer_preview(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height);

// The nearest-neighbour copy `offer_preview` stores; none for an empty or short picture.
std::optional<Preview> preview_of(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height);

// For a requester: the preview clock (ms since the first use of the preview state),
// the request (previews are made while the clock has not passed `deadline_ms`), and
// the newest preview.
std::int64_t preview_now_ms();
void request_previews_until(std::int64_t deadline_ms);
std::optional<Preview> latest_preview();

}  // namespace kv_player::sensing
