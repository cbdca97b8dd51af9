/*
 * Turns a slideshow answer into the one-line texts shown by the tray and the settings page. Both
 * functions pick their text from the answer's variant and fall back to a fixed text when no
 * slideshow plays. The optional form lets the page show an empty line until the watcher's first
 * answer arrives.
 */
#include "lib/lines.h"

#include "platform/text.h"

#include <fmt/format.h>

namespace varnello {
namespace {

constexpr std::size_t notes_shown = 60;

}  // namespace

std::string slideshow_line(const SlideshowStatus& status) {
    using namespace slideshow_status;
    if (const auto* playing = std::get_if<Playing>(&status)) {
        // An index of 0 shows no slide position; `slide_number` also turns a negative number in
        // the answer into 0.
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

    // Only the first line is shown. For "ab\r\ncd", `find` gives 3, so `first` is "ab\r", and the
    // CR is dropped because a newline followed it.
    std::string_view first = notes.substr(0, notes.find('\n'));
    if (first.size() < notes.size() && first.ends_with('\r')) first.remove_suffix(1);
    const auto shown = platform::text::first_chars(first, notes_shown);
    // The size is compared with the whole notes, so "…" is added both when the first line is cut
    // and when further lines exist, as for "ab\ncd".
    return fmt::format("Notes: {}{}", shown, shown.size() < notes.size() ? "…" : "");
}

}  // namespace varnello
