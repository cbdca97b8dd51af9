// Self-update: the background updater (two minutes after start, then six hours after
// each look, put off while a slideshow plays), the manual check from the tray and the
// settings page, and the one routine both use.
#pragma once

#include "lib/context.h"
#include "lib/state.h"
#include "platform/desktop.h"
#include "platform/runtime.h"
#include "platform/updater.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace varnello::updater {

struct Installed {
    std::string version;
    bool operator==(const Installed&) const = default;
};
struct NoUpdate {
    bool operator==(const NoUpdate&) const = default;
};
struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
};
using Outcome = std::variant<Installed, NoUpdate, Failed>;

// KV_UPDATE_URL's value: none when unset, not UTF-8 or blank; else the address without
// the blanks around it, or "KV_UPDATE_URL is not a URL: {}".
std::expected<std::optional<std::string>, std::string> endpoint_override(const char* value);

// The self-updater's builder for the application's settings, this product and this version.
platform::updater::Builder builder_for(const UpdaterConfig& settings);

// One check, with download and installation when there is an update. `override_value`
// is KV_UPDATE_URL's value (null when unset). A failure of the update host (no answer, an
// error status, an answer that is no manifest) is told in plain words ("The update server
// did not answer within 30 s."), and the updater's own words go to the log meanwhile.
Outcome check_and_install(platform::updater::Builder builder, const char* override_value);
// The same with the built-in settings, KV_UPDATE_URL and this program's own file.
Outcome check_and_install(const platform::desktop::App& app);

// The background updater on `timers` (the runtime's in the program): the first look 120 s
// after the start, the next 21600 s after the end of each look, a look put off by 300 s
// at a time while `playing` says a slideshow plays. `check` looks, `restart` follows an
// install. It never ends otherwise; `timers` must outlive it.
void background_loop(platform::runtime::Timers& timers, std::function<bool()> playing,
                     std::function<Outcome()> check, std::function<void()> restart);

// Starts the background updater for the application; returns at once.
void start(const platform::desktop::App& app, std::shared_ptr<State> state);

// The page's update line and the tray entry's text after a manual check.
std::string result_line(const Outcome& outcome);
std::string tray_text(const Outcome& outcome);

// What the manual check touches; `surface(app)` makes it for the application.
struct Surface {
    std::function<void(const std::function<void(UiState&)>&)> change_ui;  // under the UiState lock
    std::function<void(const std::string& text, bool enabled)> update_item;
    std::function<void()> changed;
    std::function<Outcome()> check;
    std::function<void()> restart;
    std::shared_ptr<platform::runtime::Timers> timers;  // the restart's timer
};
Surface surface(const platform::desktop::App& app);

// The manual check: at once, slideshow or not; one at a time (a second one while the
// page's line reads "Checking…" does nothing). After an install the program restarts
// 0.8 s later on `surface.timers`, and `done` is kept uncalled until then; otherwise
// `done` (when given) is called once the check has ended.
void manual_update_check(const Surface& surface, std::function<void()> done = {});
void manual_update_check(const platform::desktop::App& app);

// The page command: the manual check to its end, then the answer (none after an install:
// the program restarts first).
void check_updates(platform::desktop::App app, platform::desktop::Call call);

}  // namespace varnello::updater
