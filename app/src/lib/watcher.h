// The slideshow watcher (thread "varnello-probe"), the tray's slide steps and the
// playing-application answer for hand control. Everything reads the latest answer from
// `State`; only the watcher asks the presentation applications.
#pragma once

#include "lib/state.h"
#include "platform/desktop.h"
#include "slideshow/slideshow.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace varnello {

struct Watcher {
    std::function<SlideshowStatus()> ask = [] { return slideshow::status(); };
    std::chrono::milliseconds pause{400};
};

// One turn: ask, store, and on a change log, set the tray lines and send "state".
// True when the answer differed from the stored one.
bool probe_once(const platform::desktop::App& app, State& state, const platform::desktop::MenuItem& status,
                const platform::desktop::MenuItem& notes, const Watcher& watcher);

// Turns forever, pausing `watcher.pause` after each.
[[noreturn]] void probe_loop(platform::desktop::App app, std::shared_ptr<State> state,
                             platform::desktop::MenuItem status, platform::desktop::MenuItem notes,
                             Watcher watcher = {});

// The tray's Next and Prev: a step thread when a slideshow plays, else a log line.
void step_slideshow(const platform::desktop::App& app, SlideStep step);
void step_thread(SlideApp app, SlideStep step);

// The application playing a slideshow, if any.
std::optional<SlideApp> playing_app(const State& state);

}  // namespace varnello
