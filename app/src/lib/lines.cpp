#include "lib/lines.h"

#include <fmt/format.h>

namespace varnello {
namespace {

constexpr std::size_t notes_shown = 60;

// The byte length of the first `count` code points of UTF-8 text (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t bytes = 0;
    while (bytes < text.size() && count > 0) {
        ++bytes;
        while (bytes < text.size() && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) ++bytes;
        --count;
    }
    return bytes;
}

}  // namespace

std::string slideshow_line(const SlideshowStatus& status) {
    using namespace slideshow_status;
    if (const auto* playing = std::get_if<Playing>(&status)) {
        if (playing->index == 0) return fmt::format("{} — playing", display_name(playing->app));
        return fmt::format("{} — slide {} of {}", display_name(playing->app), playing->index, playing->count);
    }
    if (const auto* no_answer = std::get_if<NoAnswer>(&status)) {
        return fmt::format("{} not answering: {}", display_name(no_answer->app), no_answer->why);
    }
    return "No slideshow playing";
}

std::string slideshow_line(const std::optional<SlideshowStatus>& status) {
    return status ? slideshow_line(*status) : std::string();
}

std::string notes_line(const SlideshowStatus& status) {
    const auto* playing = std::get_if<slideshow_status::Playing>(&status);
    if (playing == nullptr) return "Notes: —";
    const std::string_view notes = playing->notes;
    if (notes.empty()) return "Notes: (none on this slide)";

    std::string_view first = notes.substr(0, notes.find('\n'));
    if (first.size() < notes.size() && first.ends_with('\r')) first.remove_suffix(1);
    const auto shown = first.substr(0, prefix_bytes(first, notes_shown));
    return fmt::format("Notes: {}{}", shown, shown.size() < notes.size() ? "…" : "");
}

}  // namespace varnello
