/*
 * Checks for and installs self-updates, both in the background on the runtime's timers and on
 * demand from the tray or the settings page. The background loop keeps itself alive only through
 * the timer task that holds it, and each look ends in a postponement, a restart or the next look
 * six hours on. The manual check claims the page's update line under the UI lock so that only one
 * runs at a time. It then tells the page and the tray the outcome, and after an install it leaves
 * the restart to a timer. Both paths end in `check_and_install`, which applies the KV_UPDATE_URL
 * override before it builds the updater.
 */
#include "updater/updater.h"

#include "build_settings.h"
#include "lib/view.h"
#include "platform/text.h"
#include "platform/log.h"
#include "platform/url.h"

#include <chrono>
#include <cstdlib>
#include <future>

namespace varnello::updater {
namespace {

using platform::desktop::App;

constexpr std::string_view log_target = "kestrelvane_varnello::updater";
constexpr std::string_view checking = "Checking…";
constexpr std::string_view update_server = "the update server";

// These are the background schedule and the manual restart pause: the first look at 120 s, 300 s
// between tries while a slideshow plays, 21600 s (six hours) from the end of one look to the next,
// and 800 ms from a manual install to the restart.
constexpr auto first_look = std::chrono::seconds(120);
constexpr auto postponement = std::chrono::seconds(300);
constexpr auto look_period = std::chrono::seconds(21600);
constexpr auto restart_delay = std::chrono::milliseconds(800);

// Merges the lambdas given to it into one visitor, so that `std::visit` picks the overload for
// each alternative.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Asks the event loop to restart the program and waits for the process to be replaced,
// so that nothing after this point (a page answer) happens first.
[[noreturn]] void restart_app(const App& app) {
    app.restart();
    // The promise is never set, so this wait blocks the calling thread until the restart replaces
    // the process.
    std::promise<void>().get_future().wait();
    std::abort();  // not reached: the wait never ends
}

// Must be created through `std::make_shared`, because `after` calls `shared_from_this`. Once the
// first `after` is queued, the pending timer task is the object's only owner; when a look
// schedules nothing more, the object is destroyed.
class BackgroundLoop : public std::enable_shared_from_this<BackgroundLoop> {
public:
    BackgroundLoop(platform::runtime::Timers& timers, std::function<bool()> playing, std::function<Outcome()> check,
                   std::function<void()> restart)
        : timers_(timers), playing_(std::move(playing)), check_(std::move(check)), restart_(std::move(restart)) {}

    void after(platform::time::Duration wait) {
        timers_.after(wait, [self = shared_from_this()] { self->look(); });
    }

private:
    // While `playing_` says true, no check runs at all: the look just comes back 300 s later, and
    // it can keep doing so for as long as the slideshow plays.
    void look() {
        if (playing_()) return after(postponement);
        const bool installed = std::visit(Overloaded{
                                              [&](const Installed& update) {
                                                  platform::log::info(log_target, "updated to {}; restarting",
                                                                      update.version);
                                                  return true;
                                              },
                                              [](const NoUpdate&) { return false; },
                                              [](const Failed& failure) {
                                                  platform::log::info(log_target, "{}", failure.text);
                                                  return false;
                                              },
                                          },
                                          check_());
        // After an install no further look is scheduled, so the loop ends here and the restart
        // takes over.
        if (installed) return restart_();
        after(look_period);
    }

    platform::runtime::Timers& timers_;
    const std::function<bool()> playing_;
    const std::function<Outcome()> check_;
    const std::function<void()> restart_;
};

// What the user is told of the updater's failure, given in the updater's words as `words`:
// when the update host was at fault, `host_lead` and what went wrong in plain words, while
// `words` (the transfer library's among them) go to the log; else `words` themselves.
std::string told(const platform::updater::Failure& failure, const std::string& words, std::string_view host_lead) {
    // Without a host fault, `words` are returned as they are and nothing is logged, so a caller
    // that shows them to the user does not log them twice.
    if (!failure.host) return words;
    platform::log::info(log_target, "{}", words);
    // For example, with `host_lead` "The update to 2.1 could not be downloaded. ", the text is
    // that lead followed by the plain words about what the update server did.
    return fmt::format("{}{}", host_lead, platform::http::plain_words(*failure.host, update_server));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> endpoint_override(const char* value) {
    // An absent, non-UTF-8 or blank value counts as no override rather than as an error, so the
    // built-in endpoints stay in use.
    if (!value || !platform::text::valid_utf8(value)) return std::nullopt;
    const auto trimmed = platform::text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    // The parse only validates the address; what is returned is the trimmed text itself, not the
    // parsed URL.
    if (auto parsed = platform::url::parse(trimmed); !parsed) {
        return std::unexpected(fmt::format("KV_UPDATE_URL is not a URL: {}", parsed.error()));
    }
    return std::string(trimmed);
}

platform::updater::Builder builder_for(const UpdaterConfig& settings) {
    return platform::updater::Builder({settings.endpoints, settings.pubkey}, build::package_name, build::version);
}

Outcome check_and_install(platform::updater::Builder builder, const char* override_value) {
    const auto override = endpoint_override(override_value);
    // A malformed KV_UPDATE_URL fails the whole check before any request is made.
    if (!override) return Failed{override.error()};
    if (*override) {
        // The override replaces the built-in endpoint list with just this one address.
        if (auto replaced = builder.endpoints({**override}); !replaced) return Failed{replaced.error()};
    }
    auto updater = builder.build();
    if (!updater) return Failed{fmt::format("The updater is not available in this build: {}", updater.error())};
    const auto update = updater->check();
    if (!update) {
        // The empty lead means a host fault shows only the plain words about the server, with
        // nothing before them.
        return Failed{told(update.error(), fmt::format("The update check failed: {}", update.error().text), "")};
    }
    // A successful check with no value means the installed version is the newest.
    if (!*update) return NoUpdate{};
    // The version is the host's text: what is shown and logged quotes only its start.
    const auto version = platform::updater::excerpt((*update)->version);
    platform::log::info(log_target, "update {} → {}: downloading", build::version, version);
    if (auto installed = updater->download_and_install(**update); !installed) {
        return Failed{told(installed.error(),
                           fmt::format("The update to {} could not be installed: {}", version, installed.error().text),
                           fmt::format("The update to {} could not be downloaded. ", version))};
    }
    return Installed{version};
}

Outcome check_and_install(const App&) {
    return check_and_install(builder_for(UpdaterConfig::built_in()), std::getenv("KV_UPDATE_URL"));
}

void background_loop(platform::runtime::Timers& timers, std::function<bool()> playing, std::function<Outcome()> check,
                     std::function<void()> restart) {
    // Once this returns, the object's only owner is the task queued by `after`.
    std::make_shared<BackgroundLoop>(timers, std::move(playing), std::move(check), std::move(restart))
        ->after(first_look);
}

void start(const App& app, std::shared_ptr<State> state) {
    background_loop(
        *app.state<platform::runtime::Runtime>(),
        [state = std::move(state)] {
            // An empty slideshow status counts as not playing, as do the idle and no-answer
            // states.
            const auto slideshow = state->slideshow();
            return slideshow && std::holds_alternative<slideshow_status::Playing>(*slideshow);
        },
        [app] { return check_and_install(app); }, [app] { restart_app(app); });
}

std::string result_line(const Outcome& outcome) {
    return std::visit(Overloaded{
                          [](const Installed& update) { return fmt::format("Updated to {} — restarting.", update.version); },
                          [](const NoUpdate&) { return fmt::format("You have the newest version ({}).", build::version); },
                          [](const Failed& failure) { return failure.text; },
                      },
                      outcome);
}

std::string tray_text(const Outcome& outcome) {
    if (std::holds_alternative<Installed>(outcome)) return "Restarting…";
    return fmt::format("Check for Updates… ({})",
                       std::holds_alternative<NoUpdate>(outcome) ? "up to date" : "failed — see Settings");
}

Surface surface(const App& app) {
    auto shared = app.state<Shared>();
    return {
        .change_ui = [shared](const std::function<void(UiState&)>& change) { shared->change_ui(change); },
        .update_item =
            [shared](const std::string& text, bool enabled) {
                // A tray that cannot be changed does not stop the check.
                (void)shared->update_item.set_text(text);
                (void)shared->update_item.set_enabled(enabled);
            },
        .changed = [app] { changed(app); },
        .check = [app] { return check_and_install(app); },
        .restart = [app] { restart_app(app); },
        .timers = app.state<platform::runtime::Runtime>(),
    };
}

void manual_update_check(const Surface& s, std::function<void()> done) {
    // The test and the claim happen inside one `change_ui` call, under its lock. Two checks
    // arriving together therefore cannot both find the line free.
    bool running = false;
    s.change_ui([&](UiState& ui) {
        running = ui.update == checking;
        if (!running) ui.update = checking;
    });
    if (running) {
        // A duplicate request leaves the page and the tray untouched and answers its caller at
        // once.
        if (done) done();
        return;
    }
    s.update_item("Checking for updates…", false);
    // The "Checking…" state is announced before `check`, which can take as long as a download and
    // install.
    s.changed();

    const auto outcome = s.check();
    const bool installed = std::holds_alternative<Installed>(outcome);
    s.change_ui([line = result_line(outcome)](UiState& ui) { ui.update = line; });
    // After an install the tray entry stays disabled, so no new check can start before the
    // restart.
    s.update_item(tray_text(outcome), !installed);
    s.changed();
    if (installed) {
        // `done` goes with the restart, so that a page's call is not answered before it.
        s.timers->after(restart_delay, [restart = s.restart, done = std::move(done)] { restart(); });
    } else if (done) {
        done();
    }
}

void manual_update_check(const App& app) { manual_update_check(surface(app)); }

void check_updates(App app, platform::desktop::Call call) {
    // The page always receives "null" as its answer; `done` carries it, so it is sent only once
    // the check is over.
    manual_update_check(surface(app),
                        [call = std::make_shared<platform::desktop::Call>(std::move(call))] { call->resolve("null"); });
}

}  // namespace varnello::updater
