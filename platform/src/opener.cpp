// Opens an address with xdg-open, started without a shell and reaped on its own thread.
#include "platform/opener.h"

#include "platform/log.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <thread>

namespace platform::opener {

std::expected<void, std::string> open(const std::string& address) {
    if (address.empty()) return std::unexpected("no address to open");
    if (address.front() == '-') return std::unexpected(fmt::format("refusing to open {}", address));
    auto child = process::Child::spawn("xdg-open", {address});
    if (!child) return std::unexpected(fmt::format("cannot run xdg-open: {}", child.error()));
    // xdg-open returns only once the handler has; nobody waits for it here.
    std::thread([child = std::move(*child), address]() mutable {
        const auto exit = child.wait();
        if (!exit.success())
            log::warn("platform::opener", "xdg-open {} failed with {}", address,
                      exit.code ? fmt::format("exit code {}", *exit.code) : fmt::format("signal {}", exit.signal.value_or(0)));
    }).detach();
    return {};
}

}  // namespace platform::opener
