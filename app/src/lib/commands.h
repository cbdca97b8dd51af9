// The settings page's commands. `get_state`, `hand_control`, `open_page` and
// `cancel_sign_in` run at once on the main thread; `sign_in`, `sign_out` and
// `check_updates` are started on the asynchronous runtime and answer when they end.
#pragma once

#include "platform/desktop.h"

#include <expected>
#include <optional>
#include <string>

namespace varnello {

// Takes one page call; false when the command is none of the seven.
bool invoke_handler(platform::desktop::App app, platform::desktop::Call call);

// Switches hand control: the live flag, the saved setting, the tray tick, the page.
void set_hand_control(const platform::desktop::App& app, bool on);

// The address a page name opens, or "unknown page {}".
std::expected<std::string, std::string> page_address(const std::string& page, const std::string& server_url);

}  // namespace varnello
