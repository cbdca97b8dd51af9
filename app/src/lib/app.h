// Start-up: the logger, the shared records, the desktop framework and its set-up.
#pragma once

#include "lib/state.h"
#include "platform/desktop.h"

#include <expected>
#include <memory>
#include <string>

namespace varnello {

// Builds the application and runs its event loop, which takes over the ending signals
// from `take_signals`; never returns.
[[noreturn]] void run(const platform::desktop::EndingSignals& ending);

// Start-up up to the event loop: the shared records, the framework with its plugins and
// the application context. A second launch hands its arguments over and ends in here.
std::expected<platform::desktop::App, std::string> build_app(std::shared_ptr<State> state);

// Called once on the main thread when the event loop is ready: settings, tray, hand
// control, the slideshow watcher, the updater, the account check and the first-run welcome.
std::expected<void, std::string> setup(platform::desktop::App app, std::shared_ptr<State> state);

// Closing the last window never ends the program; an exit with a code always does.
void on_run_event(platform::desktop::App app, platform::desktop::RunEvent& event);

}  // namespace varnello
