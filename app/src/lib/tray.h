// The tray icon and its menu, the hands line, the settings window and the reaction to a
// second launch.
#pragma once

#include "hands/hands.h"
#include "platform/desktop.h"

#include <expected>
#include <string>
#include <vector>

namespace varnello {

// The menu entries that outlive the set-up.
struct TrayItems {
    platform::desktop::MenuItem status;
    platform::desktop::MenuItem notes;
    platform::desktop::MenuItem hands_line;
    platform::desktop::MenuItem hands_on;
    platform::desktop::MenuItem update;
};

// Makes the fourteen entries in menu order; `hand_control` ticks "Hand control".
std::expected<std::pair<platform::desktop::Menu, TrayItems>, std::string> make_tray_menu(
    const platform::desktop::App& app, bool hand_control);

// Clicks on menu entries, on the main thread.
void tray_menu_event(platform::desktop::App app, const std::string& id);

// "Hands: off", "Hands: ☝️ pointing", …
std::string hands_line(const hands::Status& status);

// The status callback: the tray's hands line, the page's hands text, "state".
void show_hands_status(const platform::desktop::App& app, const platform::desktop::MenuItem& hands_line_item,
                       const hands::Status& status);

// The settings window: 460 × 640, never narrower than the page's 320-px layout.
platform::desktop::WindowOptions settings_window_options();

// Brings the settings window up, or makes it.
void open_settings(const platform::desktop::App& app);

void on_second_instance(platform::desktop::App app, std::vector<std::string> args, std::string cwd);

}  // namespace varnello
