/*
 * Runs the slideshow watcher. Each turn asks the presentation apps through `Watcher::ask` and
 * stores the answer in `State`. Only when the answer changed does it log it, rewrite the tray's
 * status and notes lines, and push a new view to the page. The tray's slide steps read the playing
 * app from `State` and run each step on a detached thread.
 */
#include "lib/watcher.h"

#include "lib/lines.h"
#include "lib/view.h"
#include "platform/log.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace varnello {
namespace {

constexpr std::string_view log_target = "kestrelvane_varnello";
constexpr auto probe_pause = std::chrono::milliseconds(400);

}  // namespace

bool probe_once(const platform::desktop::App& app, State& state, const platform::desktop::MenuItem& status,
                const platform::desktop::MenuItem& notes, const Watcher& watcher) {
    auto answer = watcher.ask();
    // An unchanged answer stops here, so the tray and the page update only on a change.
    if (!state.store(answer)) return false;

    // The JSON is built only when info logging is enabled.
    if (platform::log::enabled(log_target, platform::log::Level::Info)) {
        platform::log::info(log_target, "{}", serialize(answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    (void)status.set_text(slideshow_line(answer));
    (void)notes.set_text(notes_line(answer));
    changed(app);
    return true;
}

void probe_loop(platform::desktop::App app, std::shared_ptr<State> state, platform::desktop::MenuItem status,
                platform::desktop::MenuItem notes, Watcher watcher) {
    for (;;) {
        probe_once(app, *state, status, notes, watcher);
        watcher.clock->sleep_for(probe_pause);  // the whole pause, whatever wakes the thread meanwhile
    }
}

void step_slideshow(const platform::desktop::App& app, SlideStep step) {
    // The app comes from the last stored answer, not from a fresh query.
    if (const auto playing = playing_app(*app.state<State>())) {
        // Detached, so the caller never waits on osascript, which may run up to its 2.5 s answer
        // limit.
        std::thread(step_thread, *playing, step).detach();
        return;
    }
    platform::log::info(log_target, "{}: no slideshow playing", debug_text(step));
}

void step_thread(SlideApp app, SlideStep step) {
    // A failed step is only logged.
    if (const auto stepped = slideshow::step(app, step); !stepped) {
        platform::log::warn(log_target, "{} in {}: {}", debug_text(step), display_name(app), stepped.error());
    }
}

std::optional<SlideApp> playing_app(const State& state) {
    const auto slideshow = state.slideshow();
    if (!slideshow) return std::nullopt;
    // A `NoAnswer` or `Idle` answer gives none.
    if (const auto* playing = std::get_if<slideshow_status::Playing>(&*slideshow)) return playing->app;
    return std::nullopt;
}

}  // namespace varnello
