// Opens an address with xdg-open, started without a shell and detached from this
// program, and hands it to the process's reaper, which says how it ended.
#include "platform/opener.h"

#include "platform/log.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

namespace platform::opener {
namespace {

constexpr std::string_view log_target = "platform::opener";

// How one xdg-open ended, for a caller that waits for it. The reaper tells it only
// while `waiting` holds, so the caller's clock is never used once the caller has gone.
struct Verdict {
    explicit Verdict(time::Clock& clock) : ended(clock) {}
    std::mutex mutex;
    time::Condition ended;
    std::optional<process::Exit> exit;
    bool waiting = true;
};

// What went wrong, when the way xdg-open ended says so. An end that nobody can tell
// (someone else reaped it) is no open that can be vouched for.
std::optional<std::string> failure_of(const process::Exit& exit) {
    if (exit.success()) return std::nullopt;
    if (exit.code) return fmt::format("xdg-open exited with status {}", *exit.code);
    if (exit.signal) return fmt::format("xdg-open was ended by signal {}", *exit.signal);
    return "xdg-open ended, but how is not known";
}

// Starts xdg-open; tells `verdict` (when given) how it ended while its caller waits.
std::expected<void, std::string> start(const std::string& address, std::shared_ptr<Verdict> verdict) {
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
    auto reaped = process::reap(std::move(*child), [address, verdict = std::move(verdict)](const process::Exit& exit) {
        if (verdict) {
            const std::lock_guard lock(verdict->mutex);
            if (verdict->waiting) {
                verdict->exit = exit;
                verdict->ended.notify_all();
                return;
            }
        }
        if (const auto failure = failure_of(exit)) log::warn(log_target, "opening {}: {}", address, *failure);
    });
    if (!reaped) return std::unexpected(fmt::format("cannot watch xdg-open: {}", reaped.error()));
    return {};
}

}  // namespace

std::expected<void, std::string> open(const std::string& address) { return start(address, nullptr); }

std::expected<void, std::string> open_and_check(const std::string& address, time::Clock& clock) {
    const auto verdict = std::make_shared<Verdict>(clock);
    if (auto started = start(address, verdict); !started) return started;
    std::optional<process::Exit> exit;
    {
        std::unique_lock lock(verdict->mutex);
        verdict->ended.wait_until(lock, clock.now() + check_time, [&] { return verdict->exit.has_value(); });
        verdict->waiting = false;
        exit = verdict->exit;
    }
    if (const auto failure = exit ? failure_of(*exit) : std::nullopt) return std::unexpected(*failure);
    return {};
}

}  // namespace platform::opener
