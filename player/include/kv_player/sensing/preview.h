// The preview slot: while somebody asks for previews, capture leaves a small copy (at
// most 480 pixels wide, at most one per 60 ms) of its newest picture here. The program
// has one slot for the whole process; a test makes its own.
#pragma once

#include <platform/clock.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kv_player::sensing {

struct Preview {
    std::vector<std::uint8_t> pixels;  // RGB24, rows top to bottom
    std::uint64_t width = 0;           // at most 480
    std::uint64_t height = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> cache;  // free for the requester's use
};

// The nearest-neighbour copy a live request stores; none for an empty or short picture.
std::optional<Preview> preview_of(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height);

class PreviewSlot {
public:
    // Offers a picture at `now`. While no request is live this reads one atomic value
    // (and the first offer after a request lapsed empties the slot).
    void offer(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height,
               platform::time::Instant now);
    // The preview clock at `now`: ms since its first reading (offer or clock_ms).
    std::int64_t clock_ms(platform::time::Instant now);
    // Previews are made while the preview clock has not passed `deadline_ms`; 0: none.
    void request_until(std::int64_t deadline_ms) { deadline_ms_.store(deadline_ms); }
    std::optional<Preview> latest() const;

private:
    void store(std::optional<Preview> preview);

    std::once_flag epoch_once_;
    platform::time::Instant epoch_;
    std::atomic<std::int64_t> deadline_ms_{0};
    std::atomic<std::int64_t> last_offer_ms_{0};  // the offering threads' own: relaxed
    mutable std::mutex mutex_;
    std::optional<Preview> slot_;
};

// The process's slot.
PreviewSlot& previews();

// Offers a picture to the process's slot at `clock`'s now (capture calls it for every
// picture before it is published, with its hub's clock).
void offer_preview(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height,
                   platform::time::Clock& clock);

// For a requester of the process's slot: the preview clock, the request and the newest preview.
std::int64_t preview_now_ms(platform::time::Clock& clock = platform::time::steady());
void request_previews_until(std::int64_t deadline_ms);
std::optional<Preview> latest_preview();

}  // namespace kv_player::sensing
