// A small desktop application framework over GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator:
// the main-thread event loop, windows that show embedded pages, the page bridge (commands
// from the page, events to it), the tray icon and menu, a registry of shared records by
// type, exit requests and restart.
//
//   const auto ending = platform::desktop::take_signals({SIGTERM, SIGINT, SIGHUP});  // first in main
//   platform::desktop::Builder builder;
//   builder.plugin(platform::desktop::single_instance(on_second_launch))  // may end a second launch
//          .manage(state)                                   // a std::shared_ptr<State>
//          .on_invoke([](App app, Call call) {              // main thread
//              if (call.command() != "get_state") return false;   // the page gets "unknown command"
//              call.resolve(view_json(app));                 // now, or later from any thread
//              return true;
//          })
//          .setup([](App app) -> std::expected<void, std::string> {
//              auto next = app.text_item("next", "Next slide", true);        // entries, then the tray
//              if (!next) return std::unexpected(next.error());
//              return app.create_tray({"id", "Tooltip", icon, {{*next}}, on_menu_click});
//          });
//   auto app = builder.build(std::move(context));
//   if (!app) { ... app.error() ... }
//   app->exit_on_signals(ending);
//   platform::desktop::exit_now(app->run([](App, RunEvent& event) {
//       if (!event.code) event.prevent();          // closing the last window never quits
//   }));
//   app.create_window({"settings", "Title", 460, 640, "index.html"});  // from any thread
//   app.emit_to("settings", "state", view_json);                        // to that window's page
//
// The page (only one of our own origin, "app://localhost/...") sees a global object:
//   window.__DESKTOP__.invoke(command, args?) -> Promise   (args: an object, sent as JSON)
//   window.__DESKTOP__.listen(event, handler)  -> Promise  (handler receives {event, payload})
// Only windows whose label is in `Context::invoke_windows` may invoke commands.
//
// Every function may be called from any thread unless it says otherwise; work on GTK objects
// is carried out on the main thread while the caller waits (never a deadlock on the main
// thread itself, where it runs at once).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace platform::desktop {

namespace detail {
struct AppCore;
struct ItemCore;
struct CallCore;
[[noreturn]] void duplicate_record(const char* type_name);
[[noreturn]] void missing_record(const char* type_name);
}  // namespace detail

// An image of 8-bit red, green, blue and alpha, rows from the top.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What the application is, handed over when it is built.
struct Context {
    std::string identifier;    // reverse-domain; names the app config folder and the single-instance socket
    std::string product_name;  // the tray icon's fallback tooltip
    std::optional<Icon> window_icon;
    // The embedded files by absolute path ("/index.html"): their bytes, or nothing.
    std::function<std::optional<std::string_view>(std::string_view path)> asset;
    // Labels of the windows whose own-origin page may invoke commands.
    std::vector<std::string> invoke_windows;
};

// The exit code with which a restart asks to end the loop; the program is then executed anew.
inline constexpr int restart_code = 0x7fff'ffff;

// The signals that end a desktop program (SIGTERM, SIGINT, SIGHUP: how a session, a service
// manager or a terminal ends it) that the process did not ignore at its start: `take_signals`
// finds them, and `App::exit_on_signals` hands them to the event loop.
class EndingSignals {
private:
    friend class App;
    friend EndingSignals take_signals(std::initializer_list<int> ending);
    EndingSignals() = default;
    std::vector<int> handled_;
};

// Puts the signal dispositions in order for a desktop program; first thing in `main`, before
// anything else reads or changes one. From now until `App::exit_on_signals` gives them to the
// event loop, each of `ending` ends the process at once with exit code 0: nothing is saved
// before the loop runs, and a launch waiting for the running instance must not outlive a
// logout. One that the process ignores from its start (`nohup`) stays ignored, then too. A
// SIGCHLD ignored from the start (an ignored signal survives exec, and some launchers pass it
// on) gets back its default: ignored, it makes the kernel reap each child at its end, and how
// the child ended is lost.
EndingSignals take_signals(std::initializer_list<int> ending);

// Raised by the event loop: an exit request. One without a code (the last window has
// closed) may be refused with `prevent`; one with a code always goes through.
struct RunEvent {
    std::optional<int> code;
    void prevent() { prevented = true; }
    bool prevented = false;
};

class App;
// A plugin starts when the application is built; what it returns lives as long as the app.
using Plugin = std::function<std::expected<std::shared_ptr<void>, std::string>(App app)>;
// The single-instance plugin: a second launch hands its arguments and working folder to the
// running instance and ends with exit code 0 in `build`; the first one receives them in
// `on_launch` on the listener's thread. The socket is named after `Context::identifier`.
// Once the event loop has ended, the instance takes no more launches: a launch made then
// waits (at most 15 s) for this process to end, and starts as the first instance.
Plugin single_instance(std::function<void(App app, std::vector<std::string> args, std::string cwd)> on_launch);

// One command from a page. Answer it exactly once, from any thread, now or later; a call
// dropped without an answer is answered with the error "command {} gave no answer".
class Call {
public:
    Call(Call&&) noexcept;
    Call& operator=(Call&&) noexcept;
    ~Call();

    const std::string& command() const;
    const std::string& args() const;    // a JSON object ("{}" when the page gave none)
    const std::string& window() const;  // the label of the window whose page invoked it

    void resolve(std::string json);   // the promise resolves with this JSON value
    void reject(std::string message);  // the promise rejects with this text

private:
    friend struct detail::AppCore;
    explicit Call(std::unique_ptr<detail::CallCore> core);
    std::unique_ptr<detail::CallCore> core_;
};

// Handles of a tray menu entry. Changes run on the main thread; a tick changed from code
// is not a click.
class MenuItem {
public:
    const std::string& id() const;
    std::expected<void, std::string> set_text(std::string text) const;
    std::expected<void, std::string> set_enabled(bool enabled) const;
    std::expected<void, std::string> set_checked(bool checked) const;  // check entries only
    bool checked() const;

private:
    friend struct detail::AppCore;
    friend class App;
    explicit MenuItem(std::shared_ptr<detail::ItemCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ItemCore> core_;
};

// A menu made of entries, in order; attached to the tray icon, which keeps every entry
// answering clicks for its own lifetime, whether or not the caller keeps a handle.
struct Menu {
    std::vector<MenuItem> items;
};

struct TrayOptions {
    std::string id;
    std::string tooltip;
    std::optional<Icon> icon;
    Menu menu;
    std::function<void(App app, const std::string& id)> on_menu;  // clicks, on the main thread
};

struct WindowOptions {
    std::string label;
    std::string title;
    int width = 800;   // inner size in logical pixels
    int height = 600;
    std::string page;  // an embedded page, e.g. "index.html"
    int min_width = 0;  // the narrowest inner width a user may give it; 0: no limit of its own
};

// A window by label. Operations on a window that has closed fail with "window {} is closed".
class Window {
public:
    const std::string& label() const { return label_; }
    bool is_minimized() const;
    std::expected<void, std::string> restore() const;  // out of the minimised state
    std::expected<void, std::string> show() const;
    std::expected<void, std::string> focus() const;
    std::expected<void, std::string> close() const;  // closing destroys it and its page

private:
    friend class App;
    friend struct detail::AppCore;
    Window(std::shared_ptr<detail::AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
    std::shared_ptr<detail::AppCore> core_;
    std::string label_;
};

// The application: a cheap handle to share with any thread.
class App {
public:
    // Runs `fn` on the main thread and waits for it; runs it at once on the main thread.
    // False when the event loop has ended and `fn` did not run.
    bool run_on_main(std::function<void()> fn) const;

    // Runs the event loop on the main thread (the thread that built the app) until an
    // exit request goes through; returns its code. Calls the setup hook first, unless an exit
    // request made before `run` (a signal, or `exit` from another thread) goes through first.
    int run(std::function<void(App app, RunEvent& event)> handler);

    void exit(int code) const;   // an exit request with a code: always goes through
    void request_exit() const;   // an exit request without a code: the handler may refuse it
    void restart() const;        // ends the loop with `restart_code`; `exit_now` then executes the program anew

    // Makes each of `signals` an exit request with code 0, taken on the main loop, not in a
    // signal handler; one that comes before `run` is taken as soon as the loop runs. Once
    // the loop has ended, while `run`'s caller is on its way out, a further SIGTERM or
    // SIGHUP changes nothing, and a further SIGINT ends the process at once with code 0.
    // Main thread, before `run`.
    void exit_on_signals(const EndingSignals& signals) const;

    // The record registered for type T; a missing record ends the process.
    template <class T>
    std::shared_ptr<T> state() const {
        auto record = std::static_pointer_cast<T>(find(typeid(T)));
        if (!record) detail::missing_record(typeid(T).name());
        return record;
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(find(typeid(T)));
    }
    // Registers the record for type T; a second record of one type ends the process.
    template <class T>
    void manage(std::shared_ptr<T> record) const {
        if (!add(typeid(T), std::move(record))) detail::duplicate_record(typeid(T).name());
    }

    // $XDG_CONFIG_HOME/<identifier>, else ~/.config/<identifier>; not created here.
    std::expected<std::filesystem::path, std::string> config_dir() const;
    // The process has no taskbar entry: windows made from now on skip the taskbar.
    void set_accessory() const;
    const Context& context() const;

    std::expected<Window, std::string> create_window(WindowOptions options) const;
    std::optional<Window> window(std::string_view label) const;
    // Sends an event to the own-origin page of the window `label`.
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string payload_json) const;

    std::expected<MenuItem, std::string> text_item(std::string id, std::string text, bool enabled) const;
    std::expected<MenuItem, std::string> check_item(std::string id, std::string text, bool enabled, bool checked) const;
    std::expected<MenuItem, std::string> separator() const;
    std::expected<void, std::string> create_tray(TrayOptions options) const;

private:
    friend class Builder;
    friend struct detail::AppCore;
    friend Plugin single_instance(std::function<void(App, std::vector<std::string>, std::string)>);
    explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
    std::shared_ptr<void> find(std::type_index type) const;
    bool add(std::type_index type, std::shared_ptr<void> record) const;
    std::shared_ptr<detail::AppCore> core_;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Builder& plugin(Plugin plugin);
    template <class T>
    Builder& manage(std::shared_ptr<T> record) {
        pending_.push_back({typeid(T), std::move(record)});
        return *this;
    }
    // Page commands, on the main thread. Returns false when the command is not taken.
    Builder& on_invoke(std::function<bool(App app, Call call)> handler);
    // Called once on the main thread when the loop is ready; an error ends the loop with code 1.
    Builder& setup(std::function<std::expected<void, std::string>(App app)> hook);

    // Starts the plugins in order, then initialises GTK on this thread (the main thread from now on).
    std::expected<App, std::string> build(Context context);

private:
    struct Pending {
        std::type_index type;
        std::shared_ptr<void> record;
    };
    std::vector<Plugin> plugins_;
    std::vector<Pending> pending_;
    std::function<bool(App, Call)> invoke_;
    std::function<std::expected<void, std::string>(App)> setup_;
};

// Ends the process with `code` without running any destructor (other threads may still run);
// `restart_code` executes the program anew with its arguments instead.
[[noreturn]] void exit_now(int code);

}  // namespace platform::desktop
