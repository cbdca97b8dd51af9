// Looking into a page from another thread: scripts, loads, snapshots, size, appearance.
#include "platform/desktop_probe.h"

#include "core.h"

#include <fmt/format.h>

#include <thread>

namespace platform::desktop::probe {

namespace {

using detail::AppCore;

// The result of one asynchronous operation on the main thread, awaited by the caller.
template <class T>
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    // Set at most once: the first call of finish wins, so a callback that fires after the caller
    // has timed out, or a second finish, changes nothing the caller sees.
    std::optional<std::expected<T, std::string>> result;

    void finish(std::expected<T, std::string> value) {
        std::lock_guard lock(mutex);
        if (!result) result = std::move(value);
        cv.notify_all();
    }
    std::expected<T, std::string> wait(std::chrono::milliseconds limit, std::string_view what) {
        std::unique_lock lock(mutex);
        // Waits at most `limit`; on timeout the error names `what` and the limit, for example "the
        // script took longer than 5000 ms", while the operation may still finish later into a
        // Pending nobody reads.
        if (!cv.wait_for(lock, limit, [&] { return result.has_value(); }))
            return std::unexpected(fmt::format("{} took longer than {} ms", what, limit.count()));
        return *result;
    }
};

// Starts `op(view, pending)` on the main thread and waits for it to finish.
template <class T, class Op>
std::expected<T, std::string> on_view(const Window& window, std::chrono::milliseconds limit, std::string_view what, Op op) {
    auto core = AppCore::core_of(window);
    // Waiting here on the main thread would block the very loop that must finish the operation, so
    // such calls are refused at once.
    if (core->on_main()) return std::unexpected("probes wait for the main thread: call them from another thread");
    // Shared rather than on the stack, because the main-thread callbacks may outlive this call
    // when `wait` times out.
    auto pending = std::make_shared<Pending<T>>();
    const bool ran = core->run_on_main([&] {
        auto it = core->windows.find(window.label());
        // The label may name a window closed since the handle was made; that ends the probe with
        // an error instead of touching a view that is gone.
        if (it == core->windows.end()) return pending->finish(std::unexpected(fmt::format("window {} is closed", window.label())));
        op(it->second.view, pending);
    });
    // run_on_main gives false when the loop no longer accepts tasks, and then no operation was
    // started, so there is nothing to wait for.
    if (!ran) return std::unexpected("the event loop has ended");
    return pending->wait(limit, what);
}

using Done = std::shared_ptr<Pending<bool>>;

// Heap-held because both load signals share it as their data; finish_load deletes it.
struct LoadTag {
    Done pending;
    gulong changed = 0;
    gulong failed = 0;
};

void finish_load(WebKitWebView* view, LoadTag* tag, std::expected<bool, std::string> result) {
    // Both handlers are disconnected before the tag is freed, so neither signal can reach the
    // deleted tag later.
    g_signal_handler_disconnect(view, tag->changed);
    g_signal_handler_disconnect(view, tag->failed);
    tag->pending->finish(std::move(result));
    delete tag;
}

// Finishes `pending` at the end of the next load of `view`.
void await_load(WebKitWebView* view, Done pending) {
    auto* tag = new LoadTag{std::move(pending)};
    tag->failed = g_signal_connect(view, "load-failed",
                                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
                                       finish_load(v, static_cast<LoadTag*>(data),
                                                   std::unexpected(fmt::format("loading {} failed: {}", uri, error->message)));
                                       // Returning TRUE marks the failure as handled, so WebKit
                                       // shows no error page of its own.
                                       return TRUE;
                                   }),
                                   tag);
    tag->changed = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                                        // A failed load also ends in WEBKIT_LOAD_FINISHED, but by
                                        // then the load-failed handler has disconnected this one.
                                        if (event == WEBKIT_LOAD_FINISHED) finish_load(v, static_cast<LoadTag*>(data), true);
                                    }),
                                    tag);
}

std::expected<void, std::string> done_of(std::expected<bool, std::string> result) {
    // Keeps only the error text; the bool merely marks completion.
    if (!result) return std::unexpected(result.error());
    return {};
}

}  // namespace

std::expected<std::string, std::string> evaluate(const Window& window, std::string_view body, std::chrono::milliseconds limit) {
    // The page makes the JSON itself: a text always comes back whole, objects not always.
    const std::string script = fmt::format("return JSON.stringify(await (async () => {{ {} \n}})()) ?? 'null';", body);
    return on_view<std::string>(window, limit, "the script", [&](WebKitWebView* view, std::shared_ptr<Pending<std::string>> pending) {
        webkit_web_view_call_async_javascript_function(
            view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // The heap-held shared_ptr keeps the Pending alive until this callback, even after
                // a timeout; unique_ptr frees it on every path out.
                std::unique_ptr<std::shared_ptr<Pending<std::string>>> p(static_cast<std::shared_ptr<Pending<std::string>>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    (*p)->finish(std::unexpected(error ? error->message : "no value"));
                    if (error) g_error_free(error);
                    return;
                }
                char* json = jsc_value_to_string(value);
                (*p)->finish(std::string(json ? json : "null"));
                g_free(json);
                g_object_unref(value);
            },
            new std::shared_ptr<Pending<std::string>>(std::move(pending)));
    });
}

std::expected<void, std::string> load_html(const Window& window, std::string_view html, std::string_view base_uri,
                                           std::chrono::milliseconds limit) {
    // A string_view need not end in a null character, so owned copies supply the c_str pointers.
    const std::string page(html), base(base_uri);
    return done_of(on_view<bool>(window, limit, "loading", [&](WebKitWebView* view, Done pending) {
        // The watch is connected before the load starts, so the load's end cannot slip past it.
        await_load(view, std::move(pending));
        webkit_web_view_load_html(view, page.c_str(), base.c_str());
    }));
}

std::expected<void, std::string> reload(const Window& window, std::chrono::milliseconds limit) {
    return done_of(on_view<bool>(window, limit, "reloading", [&](WebKitWebView* view, Done pending) {
        await_load(view, std::move(pending));
        webkit_web_view_reload(view);
    }));
}

std::expected<void, std::string> loaded(const Window& window, std::chrono::milliseconds limit) {
    return done_of(on_view<bool>(window, limit, "loading", [&](WebKitWebView* view, Done pending) {
        // A page that has already loaded finishes at once; otherwise the end of the current load
        // is awaited.
        if (webkit_web_view_is_loading(view))
            await_load(view, std::move(pending));
        else
            pending->finish(true);
    }));
}

std::expected<void, std::string> snapshot(const Window& window, const std::filesystem::path& png, std::chrono::milliseconds limit) {
    struct Job {
        Done pending;
        // The path is copied into the job because the snapshot callback runs after this lambda and
        // the caller's `png` are gone.
        std::string path;
    };
    return done_of(on_view<bool>(window, limit, "the snapshot", [&](WebKitWebView* view, Done pending) {
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Job> job(static_cast<Job*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!surface) {
                    job->pending->finish(std::unexpected(error ? error->message : "no snapshot"));
                    if (error) g_error_free(error);
                    return;
                }
                // Only the visible region is captured, as the request above asks, then written as
                // PNG.
                const auto status = cairo_surface_write_to_png(surface, job->path.c_str());
                cairo_surface_destroy(surface);
                if (status != CAIRO_STATUS_SUCCESS)
                    job->pending->finish(std::unexpected(cairo_status_to_string(status)));
                else
                    job->pending->finish(true);
            },
            new Job{std::move(pending), png.string()});
    }));
}

std::expected<void, std::string> resize(const Window& window, int width, int height, std::chrono::milliseconds limit) {
    return done_of(on_view<bool>(window, limit, "the resize", [&](WebKitWebView* view, Done pending) {
        // The view's toplevel is its window. Success is reported at once, before the window
        // manager may have applied the size.
        gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), width, height);
        pending->finish(true);
    }));
}

int run_beside(App app, std::function<int()> tests) {
    // Stays 1 if the runner never assigns it; it is read only after join.
    int result = 1;
    std::thread runner([&] {
        result = tests();
        app.exit(result);
    });
    const int code = app.run([](App, RunEvent& event) {
        // Exit requests without a code, such as the one raised when the last window closes, are
        // held back, so only the runner's app.exit ends the loop.
        if (!event.code) event.prevent();
    });
    runner.join();
    // A loop ended with any code other than the tests' result reports 1, for example 3 against 0
    // gives 1.
    return code == result ? code : 1;
}

void prefer_dark(const App& app, bool dark) {
    AppCore::core_of(app)->run_on_main([dark] {
        // Set on GTK's default settings, which every window of the process follows.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    });
}

void start_script(const App& app, std::string script) {
    const auto core = AppCore::core_of(app);
    // Written on the main thread, where open_window reads it; only windows opened afterwards get
    // the new script.
    core->run_on_main([&] { core->start_script = std::move(script); });
}

}  // namespace platform::desktop::probe
