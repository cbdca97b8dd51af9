// Slideshow control of Keynote and PowerPoint through AppleScript, run by osascript:
// which presentation application runs, whether one of them plays a slideshow (slide
// number, slide count, presenter notes), and stepping a slideshow. No state: every call
// starts its own osascript and may run on any thread. Every question is bounded in time
// (2.5 s per osascript run), since the applications may not answer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock.h"

namespace varnello {

// The presentation applications, in the order in which they are asked.
enum class SlideApp { Keynote, KeynoteClassic, PowerPoint };

inline constexpr SlideApp kSlideApps[] = {SlideApp::Keynote, SlideApp::KeynoteClassic, SlideApp::PowerPoint};

std::string_view bundle_id(SlideApp app);     // "com.apple.Keynote", ...
std::string_view display_name(SlideApp app);  // "Keynote" (both Keynotes) or "PowerPoint"
std::string_view serialize(SlideApp app);     // "keynote", "keynote_classic", "power_point"

enum class SlideStep { Next, Prev };

std::string_view debug_text(SlideStep step);  // "Next", "Prev"

namespace slideshow_status {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Playing {
    SlideApp app;
    std::uint32_t index = 0;  // the current slide, from 1
    std::uint32_t count = 0;
    std::string notes;        // the current slide's presenter notes, tidied
    bool operator==(const Playing&) const = default;
};
// The application did not give a usable answer.
struct NoAnswer {
    SlideApp app;
    std::string why;
    bool operator==(const NoAnswer&) const = default;
};
}  // namespace slideshow_status

using SlideshowStatus = std::variant<slideshow_status::Idle, slideshow_status::Playing, slideshow_status::NoAnswer>;

// {"state":"idle"}, {"state":"playing","app":…,"index":…,"count":…,"notes":…} or
// {"state":"no_answer","app":…,"why":…}, keys in this order.
nlohmann::ordered_json serialize(const SlideshowStatus& status);

namespace slideshow {

// What the slideshow control runs on: the osascript program, the question whether an
// application runs and the clock that times an answer. Tests put fakes here.
struct System {
    std::string osascript = "/usr/bin/osascript";
    std::function<bool(SlideApp)> is_running;  // empty: the system's running applications
    platform::time::Clock* clock = &platform::time::steady();
};

bool is_running(SlideApp app);
// The running presentation applications, in asking order.
std::vector<SlideApp> running_apps(const System& system = {});

// Runs osascript with "-e" and the script; its standard output, or the error text: the
// AppleScript error's message, "the app did not answer in time" (after 2.5 s the program
// is killed), "not allowed to control this app (…)" or "osascript: {}".
std::expected<std::string, std::string> run_osascript(const std::string& script, const System& system = {});

// Steps the application's slideshow; the error text of the run.
std::expected<void, std::string> step(SlideApp app, SlideStep step, const System& system = {});

// Asks the running applications in order and stops at the first that plays or whose
// answer cannot be read; otherwise the first failure, else `Idle`.
SlideshowStatus status(const System& system = {});

// Reads a status script's answer: "idle", or "play" US index US count US notes.
SlideshowStatus parse_answer(SlideApp app, std::string_view answer);

// Line breaks made plain (CR LF, CR and VT become LF), white space trimmed at both ends.
std::string tidy_text(std::string_view text);

std::string step_script(SlideApp app, SlideStep step);
std::string status_script(SlideApp app);

}  // namespace slideshow
}  // namespace varnello
