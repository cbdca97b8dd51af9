// A desktop panel for tests (platform/tests/sni_host.cpp) on the session bus: it owns the
// StatusNotifierWatcher, reads the tray's menu over D-Bus as a panel shows it and clicks
// its entries, in the order of its arguments.
#pragma once

#include "platform/process.h"

#include "output.h"

#include <unistd.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace varnello::testing {

// Starts a tray host for tests (the panel, or the old-style tray of platform/tests/xembed_tray.cpp)
// with `args`; returns once it has printed READY, so that a tray made from then on finds it.
// Its standard input is a pipe: the panel's --await-line step waits for a line there.
inline std::expected<platform::process::Child, std::string> start_tray_host(const std::string& program,
                                                                            const std::vector<std::string>& args) {
    auto host = platform::process::Child::spawn(program, args,
                                                {.in = platform::process::Stdio::Pipe,
                                                 .out = platform::process::Stdio::Pipe,
                                                 .err = platform::process::Stdio::Inherit});
    if (!host) return host;
    std::string out;
    if (!test_support::wait_for_line(host->stdout_fd(), "READY\n", out, std::chrono::minutes(1))) {
        return std::unexpected("the tray host did not start: " + out);
    }
    return host;
}

// Starts the panel at `program` with `--watcher` and `args`; returns once its watcher owns
// its bus name, so that a tray made from then on registers with it.
inline std::expected<platform::process::Child, std::string> start_panel(const std::string& program,
                                                                        std::vector<std::string> args) {
    args.insert(args.begin(), "--watcher");
    return start_tray_host(program, args);
}

// Waits for the panel to end (two minutes at most): its report when it saw every menu it
// expected and made every click, else the report as the error.
inline std::expected<std::string, std::string> finish_panel(platform::process::Child& panel) {
    const auto exit = panel.wait_for(std::chrono::seconds(120));
    if (!exit) panel.kill_and_wait();
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(panel.stdout_fd(), buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    if (!exit) return std::unexpected("the panel did not finish:\n" + out);
    if (!exit->success()) return std::unexpected(out);
    return out;
}

}  // namespace varnello::testing
