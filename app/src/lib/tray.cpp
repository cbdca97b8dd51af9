/*
 * Builds the tray menu from a fixed table and routes menu clicks to slide steps, the updater, hand
 * control and the settings window. It also turns hand-control status into the tray line and the
 * page text. `make_tray_menu` returns five of the items so later status callbacks can change their
 * text. `show_hands_status` writes the page's hands fields under `Shared`'s UI lock and then calls
 * `changed`, which sends a fresh view to the settings window.
 */
#include "lib/tray.h"

#include "build_settings.h"
#include "lib/commands.h"
#include "lib/state.h"
#include "lib/view.h"
#include "lib/watcher.h"
#include "platform/input.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "updater/updater.h"

#include <fmt/format.h>

#include <algorithm>

namespace varnello {
namespace {

using platform::desktop::App;
using platform::desktop::MenuItem;

}  // namespace

std::expected<std::pair<platform::desktop::Menu, TrayItems>, std::string> make_tray_menu(const App& app,
                                                                                       bool hand_control) {
    enum class Kind { Text, Check, Separator };
    struct Entry {
        Kind kind;
        const char* id;
        std::string text;
        bool enabled;
    };
    // Entries in display order; their ids are what `tray_menu_event` matches and what `item` looks
    // up below, so renaming one needs both places changed. Only the informational lines are
    // disabled.
    const Entry entries[] = {
        {Kind::Text, "title", fmt::format("{} {} (experimental)", build::product_name, build::version), false},
        {Kind::Separator, "", "", false},
        {Kind::Text, "status", "Starting…", false},
        {Kind::Text, "notes", "Notes: —", false},
        {Kind::Separator, "", "", false},
        {Kind::Text, "hands_line", "Hands: starting…", false},
        {Kind::Check, "hands_on", "Hand control", true},
        {Kind::Separator, "", "", false},
        {Kind::Text, "next", "Next slide", true},
        {Kind::Text, "prev", "Previous slide", true},
        {Kind::Separator, "", "", false},
        {Kind::Text, "settings", "Settings…", true},
        {Kind::Text, "update", "Check for Updates…", true},
        {Kind::Text, "quit", fmt::format("Quit {}", build::product_name), true},
    };

    platform::desktop::Menu menu;
    for (const auto& entry : entries) {
        // Separators ignore id and text; only the check entry takes `hand_control` as its ticked
        // state.
        auto item = entry.kind == Kind::Separator ? app.separator()
                    : entry.kind == Kind::Check   ? app.check_item(entry.id, entry.text, entry.enabled, hand_control)
                                                  : app.text_item(entry.id, entry.text, entry.enabled);
        // The first entry the desktop layer fails to make aborts the whole menu with that error.
        if (!item) return std::unexpected(item.error());
        menu.items.push_back(std::move(*item));
    }
    // The result of `find` is dereferenced directly, so every id asked for must be one of the
    // entries above.
    const auto item = [&](std::string_view id) {
        return *std::ranges::find(menu.items, id, &MenuItem::id);
    };
    // The order of the ids matches the field order of `TrayItems`.
    TrayItems kept{item("status"), item("notes"), item("hands_line"), item("hands_on"), item("update")};
    return std::pair{std::move(menu), std::move(kept)};
}

// Unknown ids, such as those of the disabled lines and separators, do nothing.
void tray_menu_event(App app, const std::string& id) {
    if (id == "next") {
        step_slideshow(app, SlideStep::Next);
    } else if (id == "prev") {
        step_slideshow(app, SlideStep::Prev);
    } else if (id == "quit") {
        app.exit(0);
    } else if (id == "update") {
        // The update check is handed to the runtime rather than run inside the click handler.
        app.state<platform::runtime::Runtime>()->spawn([app] { updater::manual_update_check(app); });
    } else if (id == "hands_on") {
        // Toggles from `HandControl`'s current state, not from the menu item's tick.
        set_hand_control(app, !app.state<hands::HandControl>()->on());
    } else if (id == "settings") {
        open_settings(app);
    }
}

std::string hands_line(const hands::Status& status) {
    using namespace hands::status;
    if (const auto* seeing = std::get_if<Seeing>(&status)) {
        switch (seeing->mode) {
            case HandMode::NoHand: return "Hands: watching — no hand in view";
            case HandMode::Hand: return "Hands: hand in view";
            case HandMode::Pointing: return "Hands: \u261D\uFE0F pointing";
            case HandMode::Switching: return "Hands: \u270B switching apps";
        }
    }
    if (const auto* error = std::get_if<Error>(&status)) return fmt::format("Hands: {}", error->text);
    if (std::holds_alternative<Starting>(status)) return "Hands: starting the camera…";
    // Linux has no Accessibility setting to allow: what holds hand control back here is an
    // X server that does not let programs make input.
    if (std::holds_alternative<NeedsAccessibility>(status)) return fmt::format("Hands: {}", platform::input::kNoXTest);
    // Any status not matched above reads as off.
    return "Hands: off";
}

// A failed `set_text` is ignored; the page text is still updated.
void show_hands_status(const App& app, const MenuItem& hands_line_item, const hands::Status& status) {
    auto text = hands_line(status);
    (void)hands_line_item.set_text(text);
    app.state<Shared>()->change_ui([&](UiState& ui) {
        ui.hands = std::move(text);
        // What holds hand control back: the camera's or the models' failure, an X server without XTEST.
        ui.hands_failed = std::holds_alternative<hands::status::Error>(status) ||
                          std::holds_alternative<hands::status::NeedsAccessibility>(status);
    });
    // Called after `change_ui` has returned, because building the view locks `ui_mutex` again and
    // `std::mutex` is not recursive.
    changed(app);
}

// The label "settings" is what `settings_window` and `changed` look up, and it is the only window
// `CommandPermissions` lets call commands.
platform::desktop::WindowOptions settings_window_options() {
    return {.label = "settings", .title = build::product_name, .width = 460, .height = 640, .page = "index.html",
            .min_width = 320};
}

void open_settings(const App& app) {
    // An existing window is brought back: restored when minimized, then shown and focused.
    if (const auto window = settings_window(app)) {
        if (window->is_minimized()) (void)window->restore();
        (void)window->show();
        (void)window->focus();
        return;
    }
    const auto window = app.create_window(settings_window_options());
    // A creation failure is only logged; the click or second launch otherwise has no effect.
    if (!window) {
        platform::log::warn("kestrelvane_varnello", "settings window: {}", window.error());
        return;
    }
    (void)window->focus();
}

// The second launch's arguments and working folder are ignored; it only brings up the settings
// window.
void on_second_instance(App app, std::vector<std::string>, std::string) { open_settings(app); }

}  // namespace varnello
