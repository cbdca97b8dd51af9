// The event loop, hand-over to the main thread, exit requests, the registry and the builder.
#include "core.h"

#include "platform/log.h"
#include "platform/single_instance.h"
#include "platform/thread.h"
#include "platform/updater.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace platform::desktop {

namespace detail {

void duplicate_record(const char* type_name) {
    std::fprintf(stderr, "desktop: a record of type %s is registered already\n", type_name);
    std::abort();
}

void missing_record(const char* type_name) {
    std::fprintf(stderr, "desktop: no record of type %s is registered\n", type_name);
    std::abort();
}

void AppCore::post(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool AppCore::run_on_main(std::function<void()> fn) {
    if (on_main()) {
        fn();
        return true;
    }
    auto task = std::make_shared<MainTask>();
    task->fn = std::move(fn);
    {
        std::lock_guard lock(tasks_mutex);
        if (!accepting) return false;
        tasks.insert(task);
    }
    std::weak_ptr<AppCore> weak = weak_from_this();
    post([weak, task] {
        if (auto core = weak.lock()) {
            std::lock_guard lock(core->tasks_mutex);
            core->tasks.erase(task);
        }
        {
            std::lock_guard lock(task->mutex);
            if (task->done) return;  // given up when the loop ended
        }
        task->fn();
        std::lock_guard lock(task->mutex);
        task->done = true;
        task->ran = true;
        task->done_cv.notify_all();
    });
    std::unique_lock lock(task->mutex);
    task->done_cv.wait(lock, [&] { return task->done; });
    return task->ran;
}

void AppCore::stop_accepting() {
    std::set<std::shared_ptr<MainTask>> left;
    {
        std::lock_guard lock(tasks_mutex);
        accepting = false;
        left.swap(tasks);
    }
    for (const auto& task : left) {
        std::lock_guard lock(task->mutex);
        task->done = true;
        task->done_cv.notify_all();
    }
}

void AppCore::raise_exit(std::optional<int> code) {
    RunEvent event{code};
    if (run_handler) run_handler(handle(), event);
    if (event.prevented && !code) return;
    exit_code = code.value_or(0);
    if (loop) g_main_loop_quit(loop);
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return nullptr;
    auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace detail

namespace {

// Someone pressing Ctrl+C again during the way out ends the process at once. Nothing serves
// the default context any more, so the SIGINT source for the way out is on a context of
// its own, served by a thread of its own until the process ends; GLib's handler stays the
// signal's only one. (Made after the loop, the source does not count a SIGINT that ended
// the loop: the loop's source took that one.)
void end_at_a_further_interrupt() {
    GMainContext* context = g_main_context_new();
    GSource* source = g_unix_signal_source_new(SIGINT);
    g_source_set_callback(source, [](gpointer) -> gboolean { std::_Exit(0); }, nullptr, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
    const auto serving = platform::thread::spawn_detached("kv-way-out", 0, [context] {
        for (;;) g_main_context_iteration(context, TRUE);
    });
    if (!serving) log::warn(detail::log_target, "a further Ctrl+C will not cut the way out short: {}", serving.error());
}

}  // namespace

bool App::run_on_main(std::function<void()> fn) const { return core_->run_on_main(std::move(fn)); }

int App::run(std::function<void(App, RunEvent&)> handler) {
    auto& core = *core_;
    core.run_handler = std::move(handler);
    core.loop = g_main_loop_new(nullptr, FALSE);
    if (core.setup) {
        detail::AppCore::post([&core] {
            // An exit request taken before it (a signal that came before `run`): nothing to set up.
            if (!g_main_loop_is_running(core.loop)) return;
            if (auto done = core.setup(core.handle()); !done) {
                log::error(detail::log_target, "setup failed: {}", done.error());
                core.exit_code = 1;
                g_main_loop_quit(core.loop);
            }
        });
    }
    g_main_loop_run(core.loop);
    if (core.loop_ended) core.loop_ended();
    // The way out has begun (the caller's last calls, each bounded by a limit of its own). It
    // runs to its end through a SIGTERM or a SIGHUP, which a session's end sends one after the
    // other: their sources stay on the default context, which nothing serves any more, so
    // GLib's handler takes such a signal and nothing follows. (Removing the sources would give
    // the signals back their default action.) Only a SIGINT may cut it short.
    if (std::ranges::find(core.exit_signals, SIGINT) != core.exit_signals.end()) end_at_a_further_interrupt();
    detail::answer_panel(core);
    core.stop_accepting();
    g_main_loop_unref(std::exchange(core.loop, nullptr));
    return core.exit_code;
}

void App::exit(int code) const {
    auto core = core_;
    if (core->on_main())
        core->raise_exit(code);
    else
        detail::AppCore::post([core, code] { core->raise_exit(code); });
}

void App::request_exit() const {
    auto core = core_;
    if (core->on_main())
        core->raise_exit(std::nullopt);
    else
        detail::AppCore::post([core] { core->raise_exit(std::nullopt); });
}

void App::restart() const { exit(restart_code); }

namespace {

// How an ending signal ends the process before its application is built: the
// application's work begins with its setup, on the loop, so nothing is lost. (In a
// handler: only what is safe there.)
void end_the_start(int) { ::_exit(0); }

}  // namespace

// Each ending signal that the process does not ignore has exactly one handler at every
// moment from here on, and each stage of the start answers it as that stage can:
//  - until the application is built (what `main` does first, the plugins, among them the
//    single-instance claim, which may wait up to 15 s for the running instance or hand
//    this launch over to it, and GTK's start): `end_the_start`, which ends the process at
//    once with code 0. No thread has to be told, and a launch waiting for the running
//    instance ends with the session instead of holding up its logout;
//  - from `exit_on_signals` on: GLib's, whose source notes the signal for the loop. One
//    that comes before the loop runs waits for it, and is taken as an exit request as soon
//    as it runs, next to the setup's call: after it, or before it, and then the setup
//    does not run (GLib's worker thread passes the signal on to the loop, so either may
//    come first);
//  - on the way out, once the loop has ended: see `run`.
// GLib's source puts its handler in place of ours with one sigaction, so a signal finds
// the one or the other, never the default action; nothing of ours is left to remove.
// What the process ignores from its start (under nohup, a background job's SIGINT) is read
// here, once, before anything of ours or GLib's has touched it, and stays ignored.
EndingSignals take_signals(std::initializer_list<int> ending) {
    EndingSignals taken;
    for (const int signal : ending) {
        struct sigaction at_start {};
        if (::sigaction(signal, nullptr, &at_start) != 0 || at_start.sa_handler == SIG_IGN) continue;
        struct sigaction ends {};
        ends.sa_handler = end_the_start;
        ::sigaction(signal, &ends, nullptr);
        taken.handled_.push_back(signal);
    }
    // Ignored, SIGCHLD makes the kernel reap our children itself: a program that failed
    // (an xdg-open that exits with 3) would pass for one that succeeded.
    struct sigaction child {};
    if (::sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN) {
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        ::sigaction(SIGCHLD, &by_default, nullptr);
    }
    return taken;
}

void App::exit_on_signals(const EndingSignals& signals) const {
    using Weak = std::weak_ptr<detail::AppCore>;
    for (const int signal : signals.handled_) {
        g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, signal,
            [](gpointer data) -> gboolean {
                if (const auto core = static_cast<Weak*>(data)->lock()) core->raise_exit(0);
                return G_SOURCE_CONTINUE;
            },
            new Weak(core_), [](gpointer data) { delete static_cast<Weak*>(data); });
        core_->exit_signals.push_back(signal);
    }
}

std::shared_ptr<void> App::find(std::type_index type) const {
    std::lock_guard lock(core_->registry_mutex);
    auto it = core_->registry.find(type);
    return it == core_->registry.end() ? nullptr : it->second;
}

bool App::add(std::type_index type, std::shared_ptr<void> record) const {
    std::lock_guard lock(core_->registry_mutex);
    return core_->registry.emplace(type, std::move(record)).second;
}

std::expected<std::filesystem::path, std::string> App::config_dir() const {
    const auto& id = core_->context.identifier;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg) / id;
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
        return std::filesystem::path(home) / ".config" / id;
    return std::unexpected("no home folder");
}

void App::set_accessory() const {
    auto core = core_;
    core->run_on_main([core] {
        core->accessory = true;
        for (auto& [label, rec] : core->windows) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(rec.window), TRUE);
    });
}

const Context& App::context() const { return core_->context; }

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::on_invoke(std::function<bool(App, Call)> handler) {
    invoke_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>(App)> hook) {
    setup_ = std::move(hook);
    return *this;
}

std::expected<App, std::string> Builder::build(Context context) {
    auto core = std::make_shared<detail::AppCore>();
    core->main_thread = std::this_thread::get_id();
    core->context = std::move(context);
    core->invoke = std::move(invoke_);
    core->setup = std::move(setup_);
    App app(core);
    for (auto& pending : pending_) {
        if (!app.add(pending.type, std::move(pending.record))) detail::duplicate_record(pending.type.name());
    }
    pending_.clear();
    for (auto& plugin : plugins_) {
        auto kept = plugin(app);
        if (!kept) return std::unexpected(kept.error());
        core->plugin_keep.push_back(std::move(*kept));
    }
    plugins_.clear();
    // After the plugins, so that a second launch hands itself over without a display.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    return app;
}

namespace {

// This process's command line, program name first.
std::vector<std::string> own_arguments() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace

Plugin single_instance(std::function<void(App, std::vector<std::string>, std::string)> on_launch) {
    return [on_launch = std::move(on_launch)](App app) -> std::expected<std::shared_ptr<void>, std::string> {
        single_instance::Launch self{own_arguments(), {}};
        std::error_code ignored;
        self.cwd = std::filesystem::current_path(ignored).string();

        std::weak_ptr<detail::AppCore> weak = app.core_;
        auto claim = single_instance::claim(
            single_instance::socket_path(app.context().identifier), self,
            [weak, on_launch](single_instance::Launch launch) {
                if (auto core = weak.lock()) on_launch(core->handle(), std::move(launch.args), std::move(launch.cwd));
            });
        if (!claim) return std::unexpected(claim.error());
        if (std::holds_alternative<single_instance::Handed>(*claim)) exit_now(0);
        if (auto* unusable = std::get_if<single_instance::Unusable>(&*claim)) {
            log::warn(detail::log_target, "single instance: {}; running without it", unusable->reason);
            return nullptr;
        }
        std::shared_ptr<single_instance::Listener> listener =
            std::move(std::get<std::unique_ptr<single_instance::Listener>>(*claim));
        // On the way out a launch is not taken and then dropped: it waits for this process to end.
        app.core_->loop_ended = [weak = std::weak_ptr(listener)] {
            if (const auto held = weak.lock()) held->close();
        };
        return listener;
    };
}

void exit_now(int code) {
    std::fflush(nullptr);
    if (code == restart_code) {
        // The program's file by path, not /proc/self/exe: after an update that link still
        // names the replaced program.
        const auto why = platform::updater::restart();
        std::fprintf(stderr, "desktop: restart failed: %s\n", why.c_str());
        std::_Exit(1);
    }
    std::_Exit(code);
}

}  // namespace platform::desktop
