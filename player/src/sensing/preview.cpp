#include "kv_player/sensing/preview.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace kv_player::sensing {
namespace {

struct PreviewState {
    const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> deadline_ms{0};
    std::atomic<std::int64_t> last_offer_ms{0};
    std::mutex mutex;
    std::optional<Preview> slot;
};

PreviewState& state() {
    static PreviewState s;  // set up exactly once, also under concurrent first calls
    return s;
}

std::int64_t now_ms(const PreviewState& s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.epoch).count();
}

void store(PreviewState& s, std::optional<Preview> preview) {
    std::lock_guard lock(s.mutex);
    s.slot.swap(preview);  // the old preview is released after the unlock
}

}  // namespace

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

void offer_preview(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height) {
    auto& s = state();
    const std::int64_t now = now_ms(s);
    if (s.deadline_ms.load() < now) {
        if (s.deadline_ms.exchange(0) != 0) store(s, std::nullopt);
        return;
    }
    if (now - s.last_offer_ms.load(std::memory_order_relaxed) < 60) return;
    auto preview = preview_of(rgb, len, width, height);
    if (!preview) return;
    s.last_offer_ms.store(now, std::memory_order_relaxed);
    store(s, std::move(preview));
}

std::int64_t preview_now_ms() { return now_ms(state()); }

void request_previews_until(std::int64_t deadline_ms) { state().deadline_ms.store(deadline_ms); }

std::optional<Preview> latest_preview() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.slot;
}

}  // namespace kv_player::sensing
