// What the settings page shows: the view it gets from `get_state` and with each
// "state" event.
#pragma once

#include "config/config.h"
#include "lib/state.h"
#include "platform/desktop.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace varnello {

struct AccountView {
    std::string name;
    std::string email;
    std::string workspace;
    std::string plan;
    bool entitled = false;
};

struct StateView {
    std::string version;
    std::string os;
    bool hand_control = false;
    std::string hands;
    bool hands_failed = false;
    bool accessibility = false;
    std::string server_url;
    std::optional<AccountView> account;
    bool signing_in = false;
    std::optional<std::string> code;
    std::optional<std::string> address;
    std::optional<std::string> error;
    std::string update;
    std::string slideshow;
};

// The view of these values; the token, workspace id and check time stay out of it.
StateView make_state_view(const config::Settings& settings, const UiState& ui,
                          const std::optional<SlideshowStatus>& slideshow, bool accessibility);

// Compact JSON, keys in field order.
std::string to_json(const StateView& view);

// Settings, then `UiState`, then `State` inside it: the shell's one nesting of locks.
StateView build_state_view(const platform::desktop::App& app);

std::optional<platform::desktop::Window> settings_window(const platform::desktop::App& app);

// Sends "state" with a fresh view to the settings window, when there is one.
void changed(const platform::desktop::App& app);

}  // namespace varnello
