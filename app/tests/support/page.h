// For tests that drive the settings page in a real window.
#pragma once

#include "platform/desktop.h"
#include "platform/desktop_probe.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace varnello::testing {

// Polls `done` every 20 ms until it holds or a minute has passed.
template <class Done>
bool eventually(Done done) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Calls a page command through the page's own bridge. Gives the answer as JSON text
// (made in the page, so that key order is the answer's own), or "rejected: {error}".
inline std::string invoke(const platform::desktop::Window& window, std::string_view command,
                          std::string_view args = "{}") {
    const auto result = platform::desktop::probe::evaluate(
        window, "try { return JSON.stringify(await window.__DESKTOP__.invoke('" + std::string(command) + "', " +
                    std::string(args) + ")); } catch (e) { return 'rejected: ' + e; }");
    if (!result) return "error: " + result.error();
    const auto text = nlohmann::json::parse(*result, nullptr, false);
    return text.is_string() ? text.get<std::string>() : *result;
}

}  // namespace varnello::testing
