#include "kv_player/sensing/preview.h"

#include <algorithm>
#include <chrono>

namespace kv_player::sensing {

std::optional<Preview> preview_of(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0 || len < width * height * 3) return std::nullopt;
    Preview preview;
    preview.width = std::min<std::uint64_t>(width, 480);
    preview.height = std::max<std::uint64_t>(height * preview.width / width, 1);
    preview.pixels.resize(preview.width * preview.height * 3);
    std::uint8_t* out = preview.pixels.data();
    for (std::uint64_t i = 0; i < preview.height; ++i) {
        const std::uint8_t* row = rgb + (i * height / preview.height) * width * 3;
        for (std::uint64_t j = 0; j < preview.width; ++j, out += 3) {
            const std::uint8_t* px = row + (j * width / preview.width) * 3;
            out[0] = px[0];
            out[1] = px[1];
            out[2] = px[2];
        }
    }
    return preview;
}

std::int64_t PreviewSlot::clock_ms(platform::time::Instant now) {
    std::call_once(epoch_once_, [&] { epoch_ = now; });  // once, also under concurrent first calls
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count();
}

void PreviewSlot::offer(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height,
                        platform::time::Instant at) {
    const std::int64_t now = clock_ms(at);
    if (deadline_ms_.load() < now) {
        if (deadline_ms_.exchange(0) != 0) store(std::nullopt);
        return;
    }
    if (now - last_offer_ms_.load(std::memory_order_relaxed) < 60) return;
    auto preview = preview_of(rgb, len, width, height);
    if (!preview) return;
    last_offer_ms_.store(now, std::memory_order_relaxed);
    store(std::move(preview));
}

void PreviewSlot::store(std::optional<Preview> preview) {
    {
        std::lock_guard lock(mutex_);
        slot_.swap(preview);
    }  // the old preview is released after the unlock
}

std::optional<Preview> PreviewSlot::latest() const {
    std::lock_guard lock(mutex_);
    return slot_;
}

PreviewSlot& previews() {
    static PreviewSlot slot;
    return slot;
}

void offer_preview(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height,
                   platform::time::Clock& clock) {
    previews().offer(rgb, len, width, height, clock.now());
}

std::int64_t preview_now_ms(platform::time::Clock& clock) { return previews().clock_ms(clock.now()); }

void request_previews_until(std::int64_t deadline_ms) { previews().request_until(deadline_ms); }

std::optional<Preview> latest_preview() { return previews().latest(); }

}  // namespace kv_player::sensing
