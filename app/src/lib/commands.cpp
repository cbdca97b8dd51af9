/*
 * Dispatches the settings page's calls by command name and answers each through its Call. Short
 * commands resolve or reject before invoke_handler returns. Long ones hand the Call to a runtime
 * task, and that task's body answers it. Arguments arrive as JSON text and are parsed again for
 * each lookup.
 */
#include "lib/commands.h"

#include "account/flows.h"
#include "hands/hands.h"
#include "lib/state.h"
#include "lib/view.h"
#include "platform/opener.h"
#include "platform/runtime.h"
#include "updater/updater.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnello {
namespace {

using platform::desktop::App;
using platform::desktop::Call;

// The argument `key` of the call when it is there as a JSON boolean or text (`T`).
template <class T>
std::optional<T> argument(const Call& call, const char* key) {
    // Parsing without exceptions: malformed text yields a discarded value, which fails the object
    // test below.
    const auto args = nlohmann::json::parse(call.args(), nullptr, /*allow_exceptions=*/false);
    if (!args.is_object()) return std::nullopt;
    const auto value = args.find(key);
    if (value == args.end()) return std::nullopt;
    // The type is checked first so get cannot throw; {"on": "true"} gives nullopt for a bool.
    if constexpr (std::is_same_v<T, bool>) {
        if (!value->is_boolean()) return std::nullopt;
    } else {
        if (!value->is_string()) return std::nullopt;
    }
    return value->get<T>();
}

void argument_error(Call& call, const char* key, const char* type) {
    // For example: invalid args `on` for command `hand_control`: expected a boolean.
    call.reject(fmt::format("invalid args `{}` for command `{}`: expected {}", key, call.command(), type));
}

void open_page(const App& app, Call& call) {
    const auto page = argument<std::string>(call, "page");
    if (!page) return argument_error(call, "page", "a string");
    // Only the plan and help pages depend on the configured server address.
    const auto address = page_address(*page, app.state<Shared>()->config->get().server_url);
    if (!address) return call.reject(address.error());
    // On the main thread: xdg-open is started, not waited for; a later failure is logged.
    if (const auto opened = platform::opener::open(*address); !opened) return call.reject(opened.error());
    call.resolve("null");
}

void cancel_sign_in(const App& app, Call& call) {
    // Only raises the shared cancel flag and answers at once, without waiting for anything.
    app.state<Shared>()->change_ui([](UiState& ui) { ui.cancel->store(true); });
    call.resolve("null");
}

// Runs one of the long commands on the runtime; it answers the page when it ends.
void start_task(const App& app, Call call, void (*body)(App, Call)) {
    // The task owns the Call through a shared pointer and moves it into body when it runs, so the
    // page is answered only when body ends.
    app.state<platform::runtime::Runtime>()->spawn(
        [app, body, call = std::make_shared<Call>(std::move(call))] { body(app, std::move(*call)); });
}

}  // namespace

std::expected<std::string, std::string> page_address(const std::string& page, const std::string& server_url) {
    // For "plan" the result is server_url followed by "/settings/plan"; an unknown name such as
    // "foo" gives "unknown page foo".
    if (page == "plan") return server_url + "/settings/plan";
    if (page == "help") return server_url + "/download#varnello";
    if (page == "camera") return "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
    if (page == "accessibility") {
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    }
    return std::unexpected(fmt::format("unknown page {}", page));
}

void set_hand_control(const App& app, bool on) {
    // The live flag changes first so the hand thread follows at once; a failed tray tick is
    // ignored, and changed(app) tells the page last.
    app.state<hands::HandControl>()->set(on);
    const auto shared = app.state<Shared>();
    shared->config->update([on](config::Settings& settings) { settings.hand_control = on; });
    (void)shared->hands_on.set_checked(on);
    changed(app);
}

bool invoke_handler(App app, Call call) {
    const auto& command = call.command();
    if (command == "get_state") {
        call.resolve(to_json(build_state_view(app)));
    } else if (command == "hand_control") {
        const auto on = argument<bool>(call, "on");
        if (!on) {
            argument_error(call, "on", "a boolean");
            // The rejection has answered the call, so the command still counts as handled.
            return true;
        }
        set_hand_control(app, *on);
        call.resolve("null");
    } else if (command == "open_page") {
        open_page(app, call);
    } else if (command == "cancel_sign_in") {
        cancel_sign_in(app, call);
    } else if (command == "sign_in") {
        start_task(app, std::move(call), account::sign_in);
    } else if (command == "sign_out") {
        start_task(app, std::move(call), account::sign_out);
    } else if (command == "check_updates") {
        start_task(app, std::move(call), updater::check_updates);
    } else {
        // Unknown commands are not answered here.
        return false;
    }
    return true;
}

}  // namespace varnello
