// The slideshow watcher (thread "varnello-probe"), the tray's slide steps and the
// playing-application answer for hand control. Everything reads the latest answer from
// `State`; only the watcher asks the presentation applications.
#pragma once

#include "lib/state.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "slideshow/slideshow.h"

#include <functional>
#include <memory>
#include <optional>

namespace varnello {

// What the watcher asks, and the clock it pauses on.
struct Watcher {
    std::function<SlideshowStatus()> ask = [] { return slideshow::status(); };
    platform::time::Clock* clock = &platform::time::steady();
};

// One turn: ask, store, and on a change log, set the tray lines and send "state".
// True when the answer differed from the stored one.
bool probe_once(const platform::desktop::App& app, State& state, const platform::desktop::MenuItem& status,
                const platform::desktop::MenuItem& notes, const Watcher& watcher);

// Turns forever, each 400 ms after the end of the one before.
[[noreturn]] void probe_loop(platform::desktop::App app, std::shared_ptr<State> state,
                             platform::desktop::MenuItem status, platform::desktop::MenuItem notes,
                             Watcher watcher = {});

// The tray's Next and Prev: a step thread when a slideshow plays, else a log line.
void step_slideshow(const platform::desktop::App& app, SlideStep step);
void step_thread(SlideApp app, SlideStep step);

// The application playing a slideshow, if any.
std::optional<SlideApp> playing_app(const State& state);

}  // namespace varnello
