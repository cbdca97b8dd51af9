// Windows with a webview, the embedded pages behind "app://localhost/", and the page bridge.
#include "core.h"

#include "platform/log.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace platform::desktop {

namespace detail {

namespace {

// The name pages reach as window.webkit.messageHandlers.desktop, and the signal detail that
// open_window connects on_message to.
constexpr const char* handler_name = "desktop";

// Injected at the start of every top-level page; it stands down on any other origin.
// Every frame of a page sees the message handler, but only this script, in the main
// frame, carries the window's key (written over %KEY% when the window opens); a message
// without it is refused.
constexpr std::string_view bridge_script = R"JS((() => {
  if (location.protocol !== 'app:' || location.host !== 'localhost') return;
  const key = '%KEY%';
  const post = window.webkit.messageHandlers.desktop;
  const listeners = new Map();
  let next = 1;
  const api = {
    invoke(cmd, args) {
      // Answers travel as JSON text, so that objects keep their key order; a failure
      // rejects with the command's error text.
      return post.postMessage({ key, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) })
        .then((json) => JSON.parse(json), (error) => { throw (error instanceof Error ? error.message : error); });
    },
    listen(event, handler) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(() => { listeners.get(event).delete(id); });
    },
    __emit(event, json) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      const payload = JSON.parse(json);
      for (const handler of [...handlers.values()]) {
        try { handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__DESKTOP__', { value: Object.freeze(api) });
})();)JS";

// A new secret for one window's bridge: 32 hexadecimal digits from the system's
// random source.
std::expected<std::string, std::string> new_bridge_key() {
    std::array<unsigned char, 16> bytes{};
    // 16 bytes are well within what one getentropy call may return.
    if (::getentropy(bytes.data(), bytes.size()) != 0) {
        return std::unexpected(fmt::format("no random bytes for the page bridge: {}", std::strerror(errno)));
    }
    std::string key;
    // Two lowercase hex digits per byte, so 16 bytes give 32 characters.
    for (const auto byte : bytes) key += fmt::format("{:02x}", byte);
    return key;
}

std::string bridge_script_for(std::string_view key) {
    std::string script(bridge_script);
    const auto at = script.find("'%KEY%'");
    // `at + 1` skips the opening quote and 5 is the length of %KEY%, so only the placeholder
    // inside the quotes is replaced; the key is hex digits only and needs no escaping there.
    script.replace(at + 1, 5, key);
    return script;
}

const char* mime_of(std::string_view path) {
    auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    // Chosen by suffix alone; any other path, such as "/font.woff2", is served as
    // application/octet-stream.
    return "application/octet-stream";
}

struct SchemeTag {
    std::weak_ptr<AppCore> core;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
    // The weak core means a request arriving after the application has gone finds no core and is
    // answered not-found.
    auto core = static_cast<SchemeTag*>(data)->core.lock();
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = uri ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<std::string_view> bytes;
    if (core && host == "localhost" && core->context.asset) bytes = core->context.asset(path);
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* body = g_bytes_new_static(bytes->data(), bytes->size());  // the table outlives the process's pages
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), mime_of(path));
    g_object_unref(stream);
    g_bytes_unref(body);
}

struct ViewTag {
    std::weak_ptr<AppCore> core;
    std::string label;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    // A label, not a pointer, ties the handler to its window, so a message arriving after the
    // record is erased is turned away.
    auto core = tag->core.lock();
    if (!core) return FALSE;
    auto it = core->windows.find(tag->label);
    if (it == core->windows.end()) return FALSE;
    core->dispatch(tag->label, it->second, message, reply);
    return TRUE;
}

// Gives empty text when the property is missing or not a string, so a numeric cmd reads as "".
std::string property_text(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    if (value && jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    if (value) g_object_unref(value);
    return text;
}

}  // namespace

bool own_origin_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(std::string(own_origin) + "/");
}

std::string js_string(std::string_view text) {
    // Builds a double-quoted literal that can be spliced into a script: quotes, backslashes, line
    // breaks and control characters are escaped, and '<' always appears as \x3c.
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '<': out += "\\x3c"; break;
            default:
                // Other control characters become two-digit hex escapes, for example a tab becomes
                // \x09.
                if (c < 0x20) {
                    out += fmt::format("\\x{:02x}", c);
                } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
                    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";  // line breaks in JS
                    // The two continuation bytes are consumed together with the lead byte.
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// The answer side of one page call: the reply object, answered once.
struct Answer {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string command;
    std::mutex mutex;
    bool answered = false;
    bool in_dispatch = true;
    bool dropped = false;

    // Takes its own references to the reply and the page's JavaScript context, so they stay valid
    // for an answer given later from any thread.
    Answer(WebKitScriptMessageReply* r, JSCContext* c, std::string cmd)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))), command(std::move(cmd)) {}
    ~Answer() {
        // The destructor may run on any thread, so the references are released on the main loop.
        AppCore::post([reply = reply, js = js] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    }

    // Claims the one answer; false when it was given already.
    bool claim() {
        std::lock_guard lock(mutex);
        return !std::exchange(answered, true);
    }

    static void send(std::shared_ptr<Answer> self, bool ok, std::string text) {
        // Replies are posted to the main loop, so resolve and reject may be called from any
        // thread.
        AppCore::post([self = std::move(self), ok, text = std::move(text)] {
            if (ok) {
                // Parsed only to check that the text is JSON; the page receives the text itself
                // and parses it there, keeping key order.
                if (JSCValue* parsed = jsc_value_new_from_json(self->js, text.c_str())) {
                    g_object_unref(parsed);
                    JSCValue* value = jsc_value_new_string(self->js, text.c_str());
                    webkit_script_message_reply_return_value(self->reply, value);
                    g_object_unref(value);
                    return;
                }
                webkit_script_message_reply_return_error_message(
                    self->reply, fmt::format("command {} gave an answer that is not JSON", self->command).c_str());
                return;
            }
            webkit_script_message_reply_return_error_message(self->reply, text.c_str());
        });
    }
};

// What a command handler can read through Call, plus the answer it must eventually give.
struct CallCore {
    std::string command;
    std::string args;
    std::string window;
    std::shared_ptr<Answer> answer;
};

void AppCore::dispatch(const std::string& label, const WindowRec& window, JSCValue* message,
                       WebKitScriptMessageReply* reply) {
    const bool object = jsc_value_is_object(message);
    std::string command = object ? property_text(message, "cmd") : "";
    // Made before the checks so that a refusal also goes through the one reply.
    auto answer = std::make_shared<Answer>(reply, jsc_value_get_context(message), command);
    const auto& allowed = context.invoke_windows;
    // Only the main frame's bridge knows the key: a message of any other frame is refused.
    const bool from_bridge = object && property_text(message, "key") == window.bridge_key;
    // A message passes only if it carries this window's key, the view shows our own origin, and
    // the window's label is listed in context.invoke_windows.
    if (!from_bridge || !own_origin_page(window.view) ||
        std::find(allowed.begin(), allowed.end(), label) == allowed.end()) {
        // Marks the reply as given before sending, keeping the once-only rule that Call also
        // relies on.
        answer->claim();
        Answer::send(answer, false, fmt::format("command {} not allowed", command));
        return;
    }
    std::string args = property_text(message, "args");
    // A missing or non-string args property reaches the handler as "{}".
    if (args.empty()) args = "{}";
    bool taken = false;
    if (invoke) {
        auto core = std::make_unique<CallCore>(CallCore{command, std::move(args), label, answer});
        taken = invoke(handle(), Call(std::move(core)));
    }
    bool unanswered = false;
    bool dropped = false;
    {
        std::lock_guard lock(answer->mutex);
        answer->in_dispatch = false;
        // After the handler returns: if it answered, nothing more happens. If it did not take the
        // command, the page gets "unknown command". If it took it but let the Call die during
        // invoke, the page gets "gave no answer". A Call it kept answers later through resolve,
        // reject or its destructor.
        if (!answer->answered && (!taken || answer->dropped)) {
            answer->answered = true;
            unanswered = true;
            dropped = taken;
        }
    }
    if (unanswered) {
        Answer::send(answer, false,
                     dropped ? fmt::format("command {} gave no answer", command) : fmt::format("unknown command {}", command));
    }
}

std::expected<void, std::string> AppCore::open_window(WindowOptions options) {
    // Labels are unique; a second window with the same label is refused.
    if (windows.contains(options.label)) return std::unexpected(fmt::format("a window labelled {} exists", options.label));
    // One web context serves every window; it is made, and the app scheme registered on it, when
    // the first window opens. The SchemeTag is freed by the destroy notify when the context drops
    // the scheme.
    if (!web_context) {
        web_context = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(web_context, "app", serve, new SchemeTag{weak_from_this()},
                                               [](gpointer data) { delete static_cast<SchemeTag*>(data); });
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context), "app");
    }
    // Each window gets a fresh key, so a key learned in one window is useless in another.
    auto key = new_bridge_key();
    if (!key) return std::unexpected(key.error());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected into the top frame at document start, so the bridge exists before any of the page's
    // own scripts run.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script_for(*key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Read when the window opens; a later start_script does not change pages of windows already
    // open.
    if (!start_script.empty()) {
        script = webkit_user_script_new(start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr);
    // Each connection owns its ViewTag and frees it through the closure's destroy notify.
    g_signal_connect_data(content, "script-message-with-reply-received::desktop", G_CALLBACK(on_message),
                          new ViewTag{weak_from_this(), options.label},
                          [](gpointer data, GClosure*) { delete static_cast<ViewTag*>(data); }, GConnectFlags{});

    // Painted in software: our pages are still, and a GL compositor costs several times
    // more, above all while a page opens, where GL itself is software (no GPU driver, a
    // virtual machine, a remote display), as it is on many desktops.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);  // the view holds them

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    // Only the width is constrained; -1 leaves the height free.
    if (options.min_width > 0) gtk_widget_set_size_request(GTK_WIDGET(view), options.min_width, -1);
    if (accessory) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    if (context.window_icon) {
        if (GdkPixbuf* icon = pixbuf_of(*context.window_icon)) {
            gtk_window_set_icon(GTK_WINDOW(window), icon);
            g_object_unref(icon);
        }
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto* tag = new ViewTag{weak_from_this(), options.label};
    // Destroying the window erases its record through on_destroyed.
    g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                              auto* t = static_cast<ViewTag*>(data);
                              if (auto core = t->core.lock()) core->on_destroyed(t->label);
                          }),
                          tag, [](gpointer data, GClosure*) { delete static_cast<ViewTag*>(data); }, GConnectFlags{});
    // Tracks minimized state for Window::is_minimized; returning FALSE lets GTK's own handling of
    // the event go on.
    g_signal_connect_data(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
                              auto* t = static_cast<ViewTag*>(data);
                              auto core = t->core.lock();
                              if (!core) return FALSE;
                              if (auto it = core->windows.find(t->label); it != core->windows.end())
                                  it->second.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                              return FALSE;
                          }),
                          new ViewTag{weak_from_this(), options.label},
                          [](gpointer data, GClosure*) { delete static_cast<ViewTag*>(data); }, GConnectFlags{});

    // Recorded before the page starts loading, so the page's first messages find the record and
    // its key.
    windows[options.label] = WindowRec{window, view, false, std::move(*key)};
    webkit_web_view_load_uri(view, fmt::format("{}/{}", own_origin, options.page).c_str());
    gtk_widget_show_all(window);
    return {};
}

void AppCore::on_destroyed(const std::string& label) {
    windows.erase(label);
    // The last window closing raises an exit request with no code.
    if (windows.empty()) raise_exit(std::nullopt);  // the last window has closed
}

}  // namespace detail

Call::Call(std::unique_ptr<detail::CallCore> core) : core_(std::move(core)) {}
Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&&) noexcept = default;

Call::~Call() {
    // A moved-from Call has no core and answers nothing.
    if (!core_) return;
    auto& answer = core_->answer;
    {
        std::lock_guard lock(answer->mutex);
        if (answer->answered) return;
        if (answer->in_dispatch) {  // the dispatcher answers once the handler has returned
            answer->dropped = true;
            return;
        }
        // Dropped after dispatch has returned: this destructor gives the "gave no answer" reply
        // itself.
        answer->answered = true;
    }
    detail::Answer::send(answer, false, fmt::format("command {} gave no answer", core_->command));
}

const std::string& Call::command() const { return core_->command; }
const std::string& Call::args() const { return core_->args; }
const std::string& Call::window() const { return core_->window; }

void Call::resolve(std::string json) {
    // Only the first of resolve, reject or the destructor answers; later ones are ignored.
    if (core_->answer->claim()) detail::Answer::send(core_->answer, true, std::move(json));
}

void Call::reject(std::string message) {
    if (core_->answer->claim()) detail::Answer::send(core_->answer, false, std::move(message));
}

std::expected<Window, std::string> App::create_window(WindowOptions options) const {
    std::expected<void, std::string> made = std::unexpected("the event loop has ended");
    // The label is copied first because `options` is moved into open_window.
    const std::string label = options.label;
    core_->run_on_main([&] { made = core_->open_window(std::move(options)); });
    if (!made) return std::unexpected(made.error());
    return Window(core_, label);
}

std::optional<Window> App::window(std::string_view label) const {
    bool found = false;
    // The window may still close after this check, in which case later calls on the handle report
    // it closed.
    core_->run_on_main([&] { found = core_->windows.contains(label); });
    if (!found) return std::nullopt;
    return Window(core_, std::string(label));
}

namespace {

// Runs `op` on the window's record on the main thread; `op` may fail with a text.
template <class Op>
std::expected<void, std::string> with_window(const std::shared_ptr<detail::AppCore>& core, std::string_view label, Op op) {
    // Left as is when run_on_main does not run the lambda because the loop has ended.
    std::expected<void, std::string> done = std::unexpected("the event loop has ended");
    core->run_on_main([&] {
        auto it = core->windows.find(label);
        if (it == core->windows.end()) {
            done = std::unexpected(fmt::format("window {} is closed", label));
            return;
        }
        // Lets `op` either return nothing, counted as success, or return its own expected.
        if constexpr (std::is_void_v<decltype(op(it->second))>) {
            op(it->second);
            done = {};
        } else {
            done = op(it->second);
        }
    });
    return done;
}

}  // namespace

std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event, std::string payload_json) const {
    return with_window(core_, label, [&](detail::WindowRec& rec) -> std::expected<void, std::string> {
        if (!detail::own_origin_page(rec.view)) return std::unexpected(fmt::format("window {} shows a foreign page", label));
        // Both the event name and the payload go in as string literals, and the page's __emit
        // parses the payload. The `__DESKTOP__ &&` guard covers a page on which the bridge stood
        // down.
        auto script = fmt::format("window.__DESKTOP__ && window.__DESKTOP__.__emit({}, {});", detail::js_string(event),
                                  detail::js_string(payload_json));
        // Fired without waiting for a result; success means the script was handed to the view.
        webkit_web_view_evaluate_javascript(rec.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return {};
    });
}

bool Window::is_minimized() const {
    bool minimized = false;
    (void)with_window(core_, label_, [&](detail::WindowRec& rec) { minimized = rec.minimized; });
    return minimized;
}

std::expected<void, std::string> Window::restore() const {
    return with_window(core_, label_, [](detail::WindowRec& rec) { gtk_window_deiconify(GTK_WINDOW(rec.window)); });
}

std::expected<void, std::string> Window::show() const {
    return with_window(core_, label_, [](detail::WindowRec& rec) { gtk_widget_show_all(rec.window); });
}

std::expected<void, std::string> Window::focus() const {
    return with_window(core_, label_, [](detail::WindowRec& rec) { gtk_window_present(GTK_WINDOW(rec.window)); });
}

std::expected<void, std::string> Window::close() const {
    // Destroying the window fires the destroy handler, so closing the last window also ends the
    // application.
    return with_window(core_, label_, [](detail::WindowRec& rec) { gtk_widget_destroy(rec.window); });
}

}  // namespace platform::desktop
