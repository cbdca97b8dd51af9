/*
 * Assembles the settings page's view from the stored settings, the UI state, the latest slideshow
 * answer and the X server's input check. The view is serialised as JSON and sent to the settings
 * window as a "state" event each time `changed` is called.
 */
#include "lib/view.h"

#include "build_settings.h"
#include "lib/lines.h"
#include "platform/input.h"

namespace varnello {

StateView make_state_view(const config::Settings& settings, const UiState& ui,
                          const std::optional<SlideshowStatus>& slideshow, bool accessibility) {
    // `os` is fixed to "linux".
    StateView view{
        .version = build::version,
        .os = "linux",
        .hand_control = settings.hand_control,
        .hands = ui.hands,
        .hands_failed = ui.hands_failed,
        .accessibility = accessibility,
        .server_url = settings.server_url,
        .signing_in = ui.signing_in,
        .code = ui.code,
        .address = ui.address,
        .error = ui.error,
        .update = ui.update,
        .slideshow = slideshow_line(slideshow),
    };
    // With no account, `account` stays empty and becomes JSON null.
    if (const auto& account = settings.account) {
        view.account = AccountView{.name = account->name, .email = account->email,
                                   .workspace = account->workspace_name, .plan = account->plan,
                                   .entitled = account->entitled};
    }
    return view;
}

std::string to_json(const StateView& view) {
    // Absent texts become JSON null rather than missing keys, so the page always receives every
    // key.
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json account = nullptr;
    if (view.account) {
        account = {{"name", view.account->name},
                   {"email", view.account->email},
                   {"workspace", view.account->workspace},
                   {"plan", view.account->plan},
                   {"entitled", view.account->entitled}};
    }
    const nlohmann::ordered_json json = {
        {"version", view.version},         {"os", view.os},
        {"hand_control", view.hand_control}, {"hands", view.hands},
        {"hands_failed", view.hands_failed}, {"accessibility", view.accessibility},
        {"server_url", view.server_url},
        {"account", account},              {"signing_in", view.signing_in},
        {"code", optional_text(view.code)}, {"address", optional_text(view.address)},
        {"error", optional_text(view.error)},
        {"update", view.update},           {"slideshow", view.slideshow},
    };
    // Dumped compactly; invalid UTF-8 in any text is replaced instead of throwing.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

StateView build_state_view(const platform::desktop::App& app) {
    const auto shared = app.state<Shared>();
    const auto state = app.state<State>();
    // Asked before any lock is taken, so waiting on the X server holds neither the settings nor
    // the UI lock.
    const bool accessibility = platform::input::is_trusted();  // asks the X server: no lock held
    const auto settings = shared->config->get();
    // Held until `make_state_view` has copied the UI fields into the returned view.
    const std::lock_guard lock(shared->ui_mutex);
    return make_state_view(settings, shared->ui_state, state->slideshow(), accessibility);
}

std::optional<platform::desktop::Window> settings_window(const platform::desktop::App& app) {
    return app.window("settings");
}

void changed(const platform::desktop::App& app) {
    // Without a settings window no view is built, so neither the X server nor any lock is touched;
    // a failed emit is ignored.
    if (!settings_window(app)) return;
    (void)app.emit_to("settings", "state", to_json(build_state_view(app)));
}

}  // namespace varnello
