// Inside the desktop framework: the state behind an `App` handle.
#pragma once

#include "platform/desktop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

typedef struct _AppIndicator AppIndicator;

namespace platform::desktop::detail {

inline constexpr const char* log_target = "platform::desktop";
inline constexpr const char* own_origin = "app://localhost";

// One task handed to the main loop by a waiting thread.
struct MainTask {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool ran = false;
};

struct WindowRec {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool minimized = false;
    std::string bridge_key;  // carried by every call of the main frame's bridge, known to no other frame
};

struct AppCore : std::enable_shared_from_this<AppCore> {
    Context context;
    std::function<bool(App, Call)> invoke;
    std::function<std::expected<void, std::string>(App)> setup;
    std::function<void(App, RunEvent&)> run_handler;
    std::vector<std::shared_ptr<void>> plugin_keep;
    std::function<void()> loop_ended;  // main thread, as soon as the event loop has ended (single instance)

    std::mutex registry_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> registry;

    std::thread::id main_thread;
    GMainLoop* loop = nullptr;
    std::atomic<bool> accepting{true};  // tasks handed to the loop will still run
    std::mutex tasks_mutex;
    std::set<std::shared_ptr<MainTask>> tasks;
    int exit_code = 0;

    // Main thread only.
    std::vector<int> exit_signals;  // each an exit request with code 0 (none ignored from the start)
    std::map<std::string, WindowRec, std::less<>> windows;
    bool accessory = false;
    WebKitWebContext* web_context = nullptr;
    AppIndicator* indicator = nullptr;
    // What the indicator is made of, kept to make it anew (tray.cpp).
    struct TrayLook {
        std::string id;
        std::string icon;  // a file path or an icon name
        std::string title;
        GtkWidget* menu = nullptr;  // a reference of our own
        std::vector<MenuItem> items;  // the menu's entries: each answers clicks while the tray lives
    } tray;
    std::function<void(App, const std::string&)> on_menu;
    std::string start_script;  // run first in the pages of windows opened from now on (probe)


    App handle() { return App(shared_from_this()); }
    bool on_main() const { return std::this_thread::get_id() == main_thread; }
    bool run_on_main(std::function<void()> fn);
    // Hands `fn` to the main loop without waiting.
    static void post(std::function<void()> fn);
    void raise_exit(std::optional<int> code);  // main thread
    void stop_accepting();

    // Windows and pages (window.cpp), main thread.
    std::expected<void, std::string> open_window(WindowOptions options);
    void on_destroyed(const std::string& label);
    void dispatch(const std::string& label, const WindowRec& window, JSCValue* message,
                  WebKitScriptMessageReply* reply);
    static std::shared_ptr<AppCore> core_of(const Window& window) { return window.core_; }
    static std::shared_ptr<AppCore> core_of(const App& app) { return app.core_; }
};

struct ItemCore {
    std::weak_ptr<AppCore> app;
    std::string id;
    GtkWidget* widget = nullptr;
    bool is_check = false;
    gulong handler = 0;
    std::atomic<bool> checked{false};
    ~ItemCore();
};

// True when the view shows a page of our own origin.
bool own_origin_page(WebKitWebView* view);
// A JavaScript string literal holding `text`.
std::string js_string(std::string_view text);

GdkPixbuf* pixbuf_of(const Icon& icon);  // a new reference, or null for a malformed icon

// The tray icon as `look` describes it, active (main thread).
AppIndicator* make_indicator(const AppCore::TrayLook& look);
// Makes `core`'s tray icon anew whenever the indicator library loses its panel (main thread).
void renew_when_lost(const std::shared_ptr<AppCore>& core);
// Sends what the tray still has queued for its panel, such as the answer to the click that
// ended the loop, before the way out ends every thread at once (main thread).
void answer_panel(const AppCore& core);

}  // namespace platform::desktop::detail
