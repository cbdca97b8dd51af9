// The texts the tray and the settings page show for the slideshow.
#pragma once

#include "slideshow/slideshow.h"

#include <optional>
#include <string>

namespace varnello {

// "No slideshow playing", "Keynote — slide 3 of 12", "Keynote — playing" or
// "PowerPoint not answering: {why}".
std::string slideshow_line(const SlideshowStatus& status);
// The page's form: "" before the first answer.
std::string slideshow_line(const std::optional<SlideshowStatus>& status);

// "Notes: —", "Notes: (none on this slide)", or "Notes: " and the first line of the
// notes cut to 60 characters, followed by "…" when the notes hold more than that.
std::string notes_line(const SlideshowStatus& status);

}  // namespace varnello
