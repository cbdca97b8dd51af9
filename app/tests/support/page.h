// For tests that drive the settings page in a real window.
#pragma once

#include "platform/desktop.h"
#include "platform/desktop_probe.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace varnello::testing {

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
