// Opens an address with xdg-open, started without a shell. One thread per output pipe
// logs its lines, one reaps the program and reports how it ended.
#include "platform/opener.h"

#include "platform/fd.h"
#include "platform/log.h"
#include "platform/process.h"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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

// What went wrong, when the way xdg-open ended says so.
std::optional<std::string> failure_of(const process::Exit& exit) {
    if (exit.code && *exit.code != 0) return fmt::format("xdg-open exited with status {}", *exit.code);
    if (exit.signal) return fmt::format("xdg-open was ended by signal {}", *exit.signal);
    return std::nullopt;
}

// Logs the lines written on `pipe` until its last writer has closed it (a browser that
// xdg-open starts inherits it), then closes it.
void log_lines(fd::Owned pipe) {
    std::string text;
    (void)fd::read_through(pipe.get(), [&](std::string_view piece) {
        text += piece;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
            log::debug(log_target, "xdg-open: {}", text.substr(0, end));
            text.erase(0, end + 1);
        }
    });
    if (!text.empty()) log::debug(log_target, "xdg-open: {}", text);
}

// Starts xdg-open; tells `verdict` (when given) how it ended while its caller waits.
std::expected<void, std::string> start(const std::string& address, std::shared_ptr<Verdict> verdict) {
    if (address.empty()) return std::unexpected("no address to open");
    if (address.front() == '-') return std::unexpected(fmt::format("refusing to open {}", address));
    auto child = process::Child::spawn("xdg-open", {address},
                                       {.out = process::Stdio::Pipe, .err = process::Stdio::Pipe});
    if (!child) return std::unexpected(fmt::format("cannot run xdg-open: {}", child.error()));
    std::thread(log_lines, child->take_stdout()).detach();
    std::thread(log_lines, child->take_stderr()).detach();
    std::thread([child = std::move(*child), address, verdict = std::move(verdict)]() mutable {
        const auto exit = child.wait();
        if (verdict) {
            const std::lock_guard lock(verdict->mutex);
            if (verdict->waiting) {
                verdict->exit = exit;
                verdict->ended.notify_all();
                return;
            }
        }
        if (const auto failure = failure_of(exit)) log::warn(log_target, "opening {}: {}", address, *failure);
    }).detach();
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
