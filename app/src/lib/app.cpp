#include "lib/app.h"

#include "account/flows.h"
#include "build_settings.h"
#include "config/config.h"
#include "hands/hands.h"
#include "lib/commands.h"
#include "lib/context.h"
#include "lib/tray.h"
#include "lib/watcher.h"
#include "platform/credentials.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/thread.h"
#include "updater/updater.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace varnello {
namespace {

using platform::desktop::App;

constexpr std::size_t runtime_workers = 4;

std::filesystem::path config_folder(const App& app) {
    if (auto dir = app.config_dir()) return *dir;
    std::error_code ignored;
    return std::filesystem::temp_directory_path(ignored) / build::package_name;
}

// The first run leaves an empty `.welcomed` behind and opens the settings window.
void welcome_first_run(const App& app, const std::filesystem::path& dir) {
    struct stat metadata {};
    if (::stat((dir / ".welcomed").c_str(), &metadata) == 0) return;
    std::ofstream(dir / ".welcomed", std::ios::binary);  // a failure only means another welcome next time
    open_settings(app);
}

}  // namespace

std::expected<void, std::string> setup(App app, std::shared_ptr<State> state) {
    app.set_accessory();

    const auto dir = config_folder(app);
    auto config = config::Config::open(
        dir, platform::credentials::secret_service(build::identifier, fmt::format("{} account", build::product_name)));
    const bool saved_on = config->get().hand_control;

    auto tray = make_tray_menu(app, saved_on);
    if (!tray) return std::unexpected(tray.error());
    auto& [menu, items] = *tray;

    app.manage(std::make_shared<Shared>(std::move(config), items.hands_on, items.update));

    if (auto made = app.create_tray({.id = "varnello",
                                     .tooltip = build::product_name,
                                     .icon = app.context().window_icon,
                                     .menu = std::move(menu),
                                     .on_menu = tray_menu_event});
        !made) {
        return std::unexpected(made.error());
    }

    auto control = hands::start([state] { return playing_app(*state); },
                                [app, line = items.hands_line](hands::Status status) {
                                    show_hands_status(app, line, status);
                                });
    control.set(saved_on);
    app.manage(std::make_shared<hands::HandControl>(control));

    if (auto started = platform::thread::spawn_detached(
            "varnello-probe", 0, [app, state, status = items.status, notes = items.notes] {
                probe_loop(app, state, status, notes);
            });
        !started) {
        return std::unexpected(started.error());
    }

    updater::start(app, state);
    app.state<platform::runtime::Runtime>()->spawn([app] { account::check_account(app); });

    welcome_first_run(app, dir);
    return {};
}

void on_run_event(App, platform::desktop::RunEvent& event) {
    if (!event.code) event.prevent();
}

std::expected<App, std::string> build_app(std::shared_ptr<State> state) {
    platform::desktop::Builder builder;
    builder.plugin(platform::desktop::single_instance(on_second_instance))
        .manage(state)
        .manage(std::make_shared<platform::runtime::Runtime>(runtime_workers))
        .on_invoke(invoke_handler)
        .setup([state](App app) { return setup(std::move(app), state); });

    const auto context = start_context_thread(AssetTable::embedded());
    return builder.build(context.desktop());
}

void run(const platform::desktop::EndingSignals& ending) {
    platform::log::install_from_env();
    // After a restart, what the program before it left running or unreaped is ours to reap.
    platform::process::reap_inherited_children();
    auto app = build_app(std::make_shared<State>());
    if (!app) {
        std::fprintf(stderr, "error while building %s: %s\n", build::product_name, app.error().c_str());
        std::exit(101);
    }
    // A logout, a service manager, Ctrl+C or a closed terminal end the program as Quit does.
    app->exit_on_signals(ending);
    const int code = app->run(on_run_event);
    // Quit, an ending signal and the restart after an update end every thread at once: the
    // credential store first gets the sign-in or sign-out of a moment ago.
    if (const auto shared = app->try_state<Shared>()) shared->config->finish_credentials();
    platform::desktop::exit_now(code);
}

}  // namespace varnello
