/*
 * Asks the running presentation apps for their slideshow state and steps their slides by running
 * AppleScript through osascript. `status` tries the running apps in `kSlideApps` order and returns
 * the first non-idle parsed answer. It holds the first failure as `NoAnswer` to report when
 * nothing plays. Script answers join their fields with character 31; `parse_answer` splits them,
 * and `slide_number` and `tidy_text` clean the parts. `run_osascript` bounds each child with a 2.5
 * s wait, polled every 15 ms on the `System`'s clock.
 */
#include "slideshow/slideshow.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/apps.h"
#include "platform/fd.h"
#include "platform/text.h"
#include "platform/process.h"

namespace varnello {
namespace {

// The scripts build this character with "ASCII character 31".
constexpr char kUs = '\x1f';  // separates the fields of a status answer
// Half a second longer than the scripts' own "with timeout of 2 seconds".
constexpr auto kAnswerLimit = std::chrono::milliseconds(2500);
constexpr auto kPoll = std::chrono::milliseconds(15);
constexpr const char* kTimedOut = "the app did not answer in time";

// A slide number: trimmed, an optional sign and decimal digits within 64 bits; a
// negative value counts as 0 and the low 32 bits are kept.
std::optional<std::uint32_t> slide_number(std::string_view part) {
    // Examples: " -3 " gives 0, "+12" gives 12, and "4294967297" gives 1, its low 32 bits; "", "+"
    // and "1.5" give none.
    part = platform::text::trim(part);
    bool negative = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
        negative = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
    if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    // A negative value may reach 2^63 and a positive one 2^63 - 1, the range of a signed 64-bit
    // number; a larger value fails the whole answer.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    if (negative) return 0u;
    return static_cast<std::uint32_t>(magnitude);
}

// Everything that can be read from the descriptor now (the writer has ended).
std::string drain(int fd) {
    std::string text;
    // A child without that pipe gives an empty text.
    if (fd < 0) return text;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)platform::fd::read_through(fd, [&](std::string_view piece) { text += piece; });
    return text;
}

// Output that is not valid UTF-8 is dropped whole, so unreadable standard output parses as `Idle`
// and an unreadable error gives an empty reason.
std::string utf8_or_empty(std::string text) { return platform::text::valid_utf8(text) ? std::move(text) : std::string(); }

std::string error_text(std::string_view standard_error) {
    const std::string_view text = platform::text::trim(standard_error);
    // An error naming -1743 becomes the Automation text, and one naming -1712 becomes the timeout
    // text; otherwise the text after the last "error: " is kept, so "0:10: execution error: no
    // window" gives "no window", else the whole trimmed text.
    if (text.find("-1743") != std::string_view::npos)
        return "not allowed to control this app (System Settings → Privacy & Security → Automation)";
    if (text.find("-1712") != std::string_view::npos) return kTimedOut;
    const auto at = text.rfind("error: ");
    // 7 is the length of "error: ".
    return std::string(at == std::string_view::npos ? text : text.substr(at + 7));
}

}  // namespace

std::string_view bundle_id(SlideApp app) {
    switch (app) {
        case SlideApp::Keynote: return "com.apple.Keynote";
        case SlideApp::KeynoteClassic: return "com.apple.iWork.Keynote";
        case SlideApp::PowerPoint: return "com.microsoft.Powerpoint";
    }
    // Only reached for a value outside the enum; it gives an empty id.
    return {};
}

// Both Keynote variants share one display name.
std::string_view display_name(SlideApp app) { return app == SlideApp::PowerPoint ? "PowerPoint" : "Keynote"; }

// The names written to the log's "app" field.
std::string_view serialize(SlideApp app) {
    switch (app) {
        case SlideApp::Keynote: return "keynote";
        case SlideApp::KeynoteClassic: return "keynote_classic";
        case SlideApp::PowerPoint: return "power_point";
    }
    return {};
}

std::string_view debug_text(SlideStep step) { return step == SlideStep::Next ? "Next" : "Prev"; }

// The JSON logged for each changed answer; `Idle` carries only its state.
nlohmann::ordered_json serialize(const SlideshowStatus& status) {
    using nlohmann::ordered_json;
    namespace s = slideshow_status;
    if (const auto* playing = std::get_if<s::Playing>(&status)) {
        return ordered_json{{"state", "playing"},
                            {"app", serialize(playing->app)},
                            {"index", playing->index},
                            {"count", playing->count},
                            {"notes", playing->notes}};
    }
    if (const auto* none = std::get_if<s::NoAnswer>(&status)) {
        return ordered_json{{"state", "no_answer"}, {"app", serialize(none->app)}, {"why", none->why}};
    }
    return ordered_json{{"state", "idle"}};
}

namespace slideshow {

bool is_running(SlideApp app) { return platform::apps::is_running(bundle_id(app)); }

std::vector<SlideApp> running_apps(const System& system) {
    std::vector<SlideApp> running;
    for (const SlideApp app : kSlideApps) {
        // A `System` with its own `is_running` replaces the platform check.
        if (system.is_running ? system.is_running(app) : is_running(app)) running.push_back(app);
    }
    return running;
}

std::expected<std::string, std::string> run_osascript(const std::string& script, const System& system) {
    using platform::process::Stdio;
    // Standard input is null; output and errors are piped and read after the exit.
    auto child = platform::process::Child::spawn(system.osascript, {"-e", script},
                                                 {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Pipe});
    if (!child) return std::unexpected(fmt::format("osascript: {}", child.error()));
    const auto exit = child->wait_for(kAnswerLimit, kPoll, *system.clock);
    // No exit within the limit: the child is killed and reaped, and the reason is the same text a
    // -1712 error gives.
    if (!exit) {
        child->kill_and_wait();
        return std::unexpected(kTimedOut);
    }
    // The wait itself failed: the child was reaped elsewhere.
    if (!exit->known()) return std::unexpected(std::strerror(ECHILD));
    // Read only after the child has exited, so `drain` sees whatever it had written.
    std::string out = utf8_or_empty(drain(child->stdout_fd()));
    std::string err = utf8_or_empty(drain(child->stderr_fd()));
    // On success standard error is ignored; on failure standard output is ignored.
    if (exit->success()) return out;
    return std::unexpected(error_text(err));
}

// PowerPoint steps only when a slide show window is open; Keynote is sent "show next" or "show
// previous" directly.
std::string step_script(SlideApp app, SlideStep direction) {
    const bool next = direction == SlideStep::Next;
    if (app == SlideApp::PowerPoint) {
        return fmt::format(
            "with timeout of 2 seconds\n"
            "tell application id \"{}\"\n"
            "\tif (count of slide show windows) > 0 then {} (slideshow view of slide show window 1)\n"
            "end tell\n"
            "end timeout",
            bundle_id(app), next ? "go to next slide" : "go to previous slide");
    }
    return fmt::format(
        "with timeout of 2 seconds\n"
        "tell application id \"{}\" to {}\n"
        "end timeout",
        bundle_id(app), next ? "show next" : "show previous");
}

// The answer is "idle", or "play", index, total and notes joined by character 31. PowerPoint's
// notes come from the first body placeholder on the notes page, else from placeholder 2. Each read
// sits inside `try`, so missing notes leave `n` empty.
std::string status_script(SlideApp app) {
    if (app == SlideApp::PowerPoint) {
        return "with timeout of 2 seconds\n"
               "tell application id \"com.microsoft.Powerpoint\"\n"
               "\tif (count of slide show windows) = 0 then return \"idle\"\n"
               "\tset w to slide show window 1\n"
               "\tset v to slideshow view of w\n"
               "\tset s to slide of v\n"
               "\tset total to count of slides of presentation of w\n"
               "\tset n to \"\"\n"
               "\ttry\n"
               "\t\trepeat with sh in (get shapes of notes page of s)\n"
               "\t\t\ttry\n"
               "\t\t\t\tif placeholder type of place holder format of sh is placeholder type body placeholder then\n"
               "\t\t\t\t\tset n to content of text range of text frame of sh\n"
               "\t\t\t\t\texit repeat\n"
               "\t\t\t\tend if\n"
               "\t\t\tend try\n"
               "\t\tend repeat\n"
               "\tend try\n"
               "\tif n is \"\" then\n"
               "\t\ttry\n"
               "\t\t\tset n to content of text range of text frame of place holder 2 of notes page of s\n"
               "\t\tend try\n"
               "\tend if\n"
               "\treturn \"play\" & (ASCII character 31) & (slide index of s) & (ASCII character 31) & total & "
               "(ASCII character 31) & n\n"
               "end tell\n"
               "end timeout";
    }
    // Keynote answers "idle" when it is not playing or has no document; otherwise it reports the
    // front document's current slide.
    return fmt::format(
        "with timeout of 2 seconds\n"
        "tell application id \"{}\"\n"
        "\tif not playing then return \"idle\"\n"
        "\tif (count of documents) = 0 then return \"idle\"\n"
        "\tset d to front document\n"
        "\tset s to current slide of d\n"
        "\tset n to presenter notes of s as text\n"
        "\treturn \"play\" & (ASCII character 31) & (slide number of s) & (ASCII character 31) & "
        "(count of slides of d) & (ASCII character 31) & n\n"
        "end tell\n"
        "end timeout",
        bundle_id(app));
}

// Only success matters; the script's output is discarded.
std::expected<void, std::string> step(SlideApp app, SlideStep direction, const System& system) {
    auto ran = run_osascript(step_script(app, direction), system);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
}

SlideshowStatus status(const System& system) {
    // Only the first failure is kept; a later app's failure does not replace it.
    std::optional<slideshow_status::NoAnswer> held;
    for (const SlideApp app : running_apps(system)) {
        auto answer = run_osascript(status_script(app), system);
        if (!answer) {
            if (!held) held = slideshow_status::NoAnswer{app, std::move(answer.error())};
            continue;
        }
        SlideshowStatus parsed = parse_answer(app, *answer);
        // The first app with a non-idle answer wins, including a `NoAnswer` that `parse_answer`
        // made from an unexpected answer.
        if (!std::holds_alternative<slideshow_status::Idle>(parsed)) return parsed;
    }
    // A failure is reported only when no app was playing; with no running app, or all idle, the
    // result is `Idle`.
    if (held) return *std::move(held);
    return slideshow_status::Idle{};
}

SlideshowStatus parse_answer(SlideApp app, std::string_view answer) {
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.remove_suffix(1);
    // Trailing line ends from osascript are removed first; an empty answer or "idle" is `Idle`.
    if (answer.empty() || answer == "idle") return slideshow_status::Idle{};

    std::string_view parts[4];
    std::size_t count = 0;
    // Splits at most three times, so the fourth part keeps any further separators and notes
    // containing character 31 stay whole; "play", "3", "12" and "hi" joined give four parts.
    for (std::string_view rest = answer;; ++count) {
        const auto at = rest.find(kUs);
        if (count == 3 || at == std::string_view::npos) {
            parts[count++] = rest;
            break;
        }
        parts[count] = rest.substr(0, at);
        rest.remove_prefix(at + 1);
    }
    // Fewer than three parts cannot hold an index and a total.
    const auto index = count >= 3 ? slide_number(parts[1]) : std::nullopt;
    const auto total = count >= 3 ? slide_number(parts[2]) : std::nullopt;
    // Any other shape becomes `NoAnswer`, quoting the first 80 characters of the answer.
    if (parts[0] != "play" || !index || !total) {
        return slideshow_status::NoAnswer{app, fmt::format("unexpected answer: {}", platform::text::first_chars(answer, 80))};
    }
    // Three parts mean the slide has no notes.
    return slideshow_status::Playing{app, *index, *total, count == 4 ? tidy_text(parts[3]) : std::string()};
}

std::string tidy_text(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Line ends are unified: "a\r\nb\rc\vd" becomes "a\nb\nc\nd".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF: the LF stays
        plain += c == '\r' || c == '\v' ? '\n' : c;
    }
    // Leading and trailing space is trimmed after the line ends are unified.
    return std::string(platform::text::trim(plain));
}

}  // namespace slideshow
}  // namespace varnello
