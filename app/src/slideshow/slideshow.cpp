#include "slideshow/slideshow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/apps.h"
#include "platform/process.h"

namespace varnello {
namespace {

constexpr char kUs = '\x1f';  // separates the fields of a status answer
constexpr auto kAnswerLimit = std::chrono::milliseconds(2500);
constexpr auto kPoll = std::chrono::milliseconds(15);
constexpr const char* kTimedOut = "the app did not answer in time";

// Length of the UTF-8 sequence that a lead byte starts (0 when it cannot start one).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0, n = text.size(); i < n;) {
        const std::size_t len = sequence_length(s[i]);
        if (len == 0 || i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        // No overlong three- and four-byte forms, no surrogates, nothing above U+10FFFF.
        if (len == 3 && ((s[i] == 0xE0 && s[i + 1] < 0xA0) || (s[i] == 0xED && s[i + 1] > 0x9F))) return false;
        if (len == 4 && ((s[i] == 0xF0 && s[i + 1] < 0x90) || (s[i] == 0xF4 && s[i + 1] > 0x8F))) return false;
        i += len;
    }
    return true;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at byte `i` and its length (U+FFFD for a broken sequence).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t len = sequence_length(lead);
    if (len <= 1 || i + len > s.size()) return {len == 1 ? lead : 0xFFFD, 1};
    char32_t c = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, len};
}

// White space (Unicode's White_Space) trimmed at both ends.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto [c, len] = decode_at(s, begin);
        if (!is_space(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto [c, len] = decode_at(s, start);
        if (start + len != end || !is_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// The first `count` code points of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == count) break;
    }
    return s.substr(0, i);
}

// A slide number: trimmed, an optional sign and decimal digits within 64 bits; a
// negative value counts as 0 and the low 32 bits are kept.
std::optional<std::uint32_t> slide_number(std::string_view part) {
    part = trim(part);
    bool negative = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
        negative = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
    if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    if (negative) return 0u;
    return static_cast<std::uint32_t>(magnitude);
}

// Everything that can be read from the descriptor now (the writer has ended).
std::string drain(int fd) {
    std::string text;
    if (fd < 0) return text;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char chunk[4096];
    for (;;) {
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

std::string utf8_or_empty(std::string text) { return valid_utf8(text) ? std::move(text) : std::string(); }

std::string error_text(std::string_view standard_error) {
    const std::string_view text = trim(standard_error);
    if (text.find("-1743") != std::string_view::npos)
        return "not allowed to control this app (System Settings → Privacy & Security → Automation)";
    if (text.find("-1712") != std::string_view::npos) return kTimedOut;
    const auto at = text.rfind("error: ");
    return std::string(at == std::string_view::npos ? text : text.substr(at + 7));
}

}  // namespace

std::string_view bundle_id(SlideApp app) {
    switch (app) {
        case SlideApp::Keynote: return "com.apple.Keynote";
        case SlideApp::KeynoteClassic: return "com.apple.iWork.Keynote";
        case SlideApp::PowerPoint: return "com.microsoft.Powerpoint";
    }
    return {};
}

std::string_view display_name(SlideApp app) { return app == SlideApp::PowerPoint ? "PowerPoint" : "Keynote"; }

std::string_view serialize(SlideApp app) {
    switch (app) {
        case SlideApp::Keynote: return "keynote";
        case SlideApp::KeynoteClassic: return "keynote_classic";
        case SlideApp::PowerPoint: return "power_point";
    }
    return {};
}

std::string_view debug_text(SlideStep step) { return step == SlideStep::Next ? "Next" : "Prev"; }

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
        if (system.is_running ? system.is_running(app) : is_running(app)) running.push_back(app);
    }
    return running;
}

std::expected<std::string, std::string> run_osascript(const std::string& script, const System& system) {
    using platform::process::Stdio;
    auto child = platform::process::Child::spawn(system.osascript, {"-e", script},
                                                 {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Pipe});
    if (!child) return std::unexpected(fmt::format("osascript: {}", child.error()));
    const auto exit = child->wait_for(kAnswerLimit, kPoll);
    if (!exit) {
        child->kill_and_wait();
        return std::unexpected(kTimedOut);
    }
    // Neither a code nor a signal: the wait itself failed (the child was reaped elsewhere).
    if (!exit->code && !exit->signal) return std::unexpected(std::strerror(ECHILD));
    std::string out = utf8_or_empty(drain(child->stdout_fd()));
    std::string err = utf8_or_empty(drain(child->stderr_fd()));
    if (exit->success()) return out;
    return std::unexpected(error_text(err));
}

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

std::expected<void, std::string> step(SlideApp app, SlideStep direction, const System& system) {
    auto ran = run_osascript(step_script(app, direction), system);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
}

SlideshowStatus status(const System& system) {
    std::optional<slideshow_status::NoAnswer> held;
    for (const SlideApp app : running_apps(system)) {
        auto answer = run_osascript(status_script(app), system);
        if (!answer) {
            if (!held) held = slideshow_status::NoAnswer{app, std::move(answer.error())};
            continue;
        }
        SlideshowStatus parsed = parse_answer(app, *answer);
        if (!std::holds_alternative<slideshow_status::Idle>(parsed)) return parsed;
    }
    if (held) return *std::move(held);
    return slideshow_status::Idle{};
}

SlideshowStatus parse_answer(SlideApp app, std::string_view answer) {
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.remove_suffix(1);
    if (answer.empty() || answer == "idle") return slideshow_status::Idle{};

    std::string_view parts[4];
    std::size_t count = 0;
    for (std::string_view rest = answer;; ++count) {
        const auto at = rest.find(kUs);
        if (count == 3 || at == std::string_view::npos) {
            parts[count++] = rest;
            break;
        }
        parts[count] = rest.substr(0, at);
        rest.remove_prefix(at + 1);
    }
    const auto index = count >= 3 ? slide_number(parts[1]) : std::nullopt;
    const auto total = count >= 3 ? slide_number(parts[2]) : std::nullopt;
    if (parts[0] != "play" || !index || !total) {
        return slideshow_status::NoAnswer{app, fmt::format("unexpected answer: {}", first_chars(answer, 80))};
    }
    return slideshow_status::Playing{app, *index, *total, count == 4 ? tidy_text(parts[3]) : std::string()};
}

std::string tidy_text(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF: the LF stays
        plain += c == '\r' || c == '\v' ? '\n' : c;
    }
    return std::string(trim(plain));
}

}  // namespace slideshow
}  // namespace varnello
