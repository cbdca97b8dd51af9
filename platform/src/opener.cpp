// Opens an address with xdg-open, started without a shell and detached from this
// program, and hands it to the process's reaper, which says how it ended.
#include "platform/opener.h"

#include "platform/log.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <optional>

namespace platform::opener {
namespace {

constexpr std::string_view log_target = "platform::opener";

// What went wrong, when the way xdg-open ended says so. An end that nobody can tell
// (someone else reaped it) is no open that can be vouched for.
std::optional<std::string> failure_of(const process::Exit& exit) {
    if (exit.success()) return std::nullopt;
    if (exit.code) return fmt::format("xdg-open exited with status {}", *exit.code);
    if (exit.signal) return fmt::format("xdg-open was ended by signal {}", *exit.signal);
    return "xdg-open ended, but how is not known";
}

}  // namespace

std::expected<void, std::string> open(const std::string& address, Failed failed) {
    if (address.empty()) return std::unexpected("no address to open");
    if (address.front() == '-') return std::unexpected(fmt::format("refusing to open {}", address));
    // Nothing that xdg-open starts (the browser, when none was running) may be tied to
    // this program's life: it inherits xdg-open's streams and session, and may run for
    // hours with SIGPIPE at its default. So the streams are /dev/null: a pipe of ours
    // closes when this program ends, and the browser's next write would end it; this
    // program's own standard error is no better, as it is often a pipe too, read by
    // whoever started the program until the program ends. And the session is its own,
    // so that a terminal's Ctrl+C or hang-up that ends this program does not reach it.
    // xdg-open's words are lost; its exit status says what went wrong.
    auto child = process::Child::spawn(
        "xdg-open", {address},
        {.in = process::Stdio::Null, .out = process::Stdio::Null, .err = process::Stdio::Null, .detached = true});
    if (!child) return std::unexpected(fmt::format("cannot run xdg-open: {}", child.error()));
    auto reaped = process::reap(std::move(*child), [failed = std::move(failed)](const process::Exit& exit) mutable {
        if (auto failure = failure_of(exit)) failed(std::move(*failure));
    });
    if (!reaped) return std::unexpected(fmt::format("cannot watch xdg-open: {}", reaped.error()));
    return {};
}

std::expected<void, std::string> open(const std::string& address) {
    return open(address, [address](std::string failure) { log::warn(log_target, "opening {}: {}", address, failure); });
}

}  // namespace platform::opener
