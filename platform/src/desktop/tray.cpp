// The tray icon (Ayatana AppIndicator, a StatusNotifierItem) and its menu entries.
#include "core.h"
#include "platform/log.h"

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <cerrno>
#include <string_view>

namespace platform::desktop {

namespace detail {

namespace {

// What GLib reports when the indicator library builds its watcher proxy on no connection.
constexpr std::string_view lost_watcher = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

void on_activate(GtkMenuItem* widget, gpointer data) {
    auto* item = static_cast<ItemCore*>(data);
    if (!gtk_widget_get_sensitive(GTK_WIDGET(widget))) return;  // information lines are not clickable
    if (item->is_check) item->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    auto core = item->app.lock();
    if (core && core->on_menu) core->on_menu(core->handle(), item->id);
}

std::shared_ptr<ItemCore> make_item(const std::shared_ptr<AppCore>& core, std::string id, GtkWidget* widget,
                                    bool is_check) {
    auto item = std::make_shared<ItemCore>();
    item->app = core;
    item->id = std::move(id);
    item->widget = GTK_WIDGET(g_object_ref_sink(widget));
    item->is_check = is_check;
    if (is_check) item->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    if (GTK_IS_MENU_ITEM(widget) && !GTK_IS_SEPARATOR_MENU_ITEM(widget))
        item->handler = g_signal_connect(widget, "activate", G_CALLBACK(on_activate), item.get());
    return item;
}

}  // namespace

AppIndicator* make_indicator(const AppCore::TrayLook& look) {
    AppIndicator* indicator =
        app_indicator_new(look.id.c_str(), look.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, look.title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(look.menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return indicator;
}

// Ayatana AppIndicator 0.5 starts watching for the panel's StatusNotifierWatcher and
// connecting to the session bus at the same moment. When the watch answers first (seen on
// a busy machine), the library builds its proxy of the watcher on no connection: GLib
// reports the failed check `lost_watcher`, and the icon never reaches the panel, now or
// later. That report is the only trace the loss leaves, so on it the indicator is made
// anew.
void renew_when_lost(const std::shared_ptr<AppCore>& core) {
    static std::weak_ptr<AppCore> owner;  // main thread only
    static const bool installed = [] {
        g_log_set_handler(
            "GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
                g_log_default_handler(domain, level, message, nullptr);
                if (message == nullptr || std::string_view(message) != lost_watcher) return;
                AppCore::post([] {
                    const auto app = owner.lock();
                    if (!app || !app->indicator) return;
                    log::warn(log_target, "tray: the icon lost its panel while starting; making it anew");
                    // Disposed first: a start-up answer that reaches the old one later finds it inert.
                    g_object_run_dispose(G_OBJECT(app->indicator));
                    g_object_unref(app->indicator);
                    app->indicator = make_indicator(app->tray);
                });
            },
            nullptr);
        return true;
    }();
    (void)installed;
    owner = core;
}

void answer_panel(const AppCore& core) {
    if (!core.indicator) return;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
}

ItemCore::~ItemCore() {
    AppCore::post([widget = widget, handler = handler] {
        if (handler) g_signal_handler_disconnect(widget, handler);
        g_object_unref(widget);
    });
}

}  // namespace detail

// Entries are made on the main thread, like every other change of the menu.
std::expected<MenuItem, std::string> App::text_item(std::string id, std::string text, bool enabled) const {
    std::expected<MenuItem, std::string> made = std::unexpected("the event loop has ended");
    core_->run_on_main([&] {
        GtkWidget* widget = gtk_menu_item_new_with_label(text.c_str());
        gtk_widget_set_sensitive(widget, enabled);
        made = MenuItem(detail::make_item(core_, std::move(id), widget, false));
    });
    return made;
}

std::expected<MenuItem, std::string> App::check_item(std::string id, std::string text, bool enabled, bool checked) const {
    std::expected<MenuItem, std::string> made = std::unexpected("the event loop has ended");
    core_->run_on_main([&] {
        GtkWidget* widget = gtk_check_menu_item_new_with_label(text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
        gtk_widget_set_sensitive(widget, enabled);
        made = MenuItem(detail::make_item(core_, std::move(id), widget, true));
    });
    return made;
}

std::expected<MenuItem, std::string> App::separator() const {
    std::expected<MenuItem, std::string> made = std::unexpected("the event loop has ended");
    core_->run_on_main([&] { made = MenuItem(detail::make_item(core_, "", gtk_separator_menu_item_new(), false)); });
    return made;
}

std::expected<void, std::string> App::create_tray(TrayOptions options) const {
    std::expected<void, std::string> made = std::unexpected("the event loop has ended");
    core_->run_on_main([&] {
        auto& core = *core_;
        if (core.indicator) {
            made = std::unexpected("the tray icon exists already");
            return;
        }
        // The indicator takes its image from a file: write the icon to a private folder.
        std::string icon_path;
        if (options.icon) {
            GdkPixbuf* pixbuf = detail::pixbuf_of(*options.icon);
            if (!pixbuf) {
                made = std::unexpected("the tray icon image is malformed");
                return;
            }
            // One file per application and tray id, replaced at each start: nothing piles up.
            const std::string dir = fmt::format("{}/{}", g_get_user_runtime_dir(), core.context.identifier);
            icon_path = fmt::format("{}/tray-{}.png", dir, options.id);
            GError* error = nullptr;
            if (g_mkdir_with_parents(dir.c_str(), 0700) == 0)
                gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &error, nullptr);
            else
                error = g_error_new(G_FILE_ERROR, g_file_error_from_errno(errno), "%s", g_strerror(errno));
            g_object_unref(pixbuf);
            if (error) {
                made = std::unexpected(fmt::format("cannot write the tray icon: {}", error->message));
                g_error_free(error);
                return;
            }
        }
        GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
        for (const auto& item : options.menu.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item.core_->widget);
        gtk_widget_show_all(menu);

        core.tray = {
            .id = options.id,
            .icon = icon_path.empty() ? "image-missing" : icon_path,
            .title = options.tooltip.empty() ? core.context.product_name : options.tooltip,
            .menu = menu,
            .items = std::move(options.menu.items),
        };
        core.indicator = detail::make_indicator(core.tray);
        core.on_menu = std::move(options.on_menu);
        detail::renew_when_lost(core_);
        made = {};
    });
    return made;
}

const std::string& MenuItem::id() const { return core_->id; }

bool MenuItem::checked() const { return core_->checked; }

namespace {

template <class Op>
std::expected<void, std::string> change(const std::shared_ptr<detail::ItemCore>& item, Op op) {
    auto core = item->app.lock();
    if (!core) return std::unexpected("the application has ended");
    return core->run_on_main([&] { op(item->widget); }) ? std::expected<void, std::string>{}
                                                         : std::unexpected("the event loop has ended");
}

}  // namespace

std::expected<void, std::string> MenuItem::set_text(std::string text) const {
    if (!GTK_IS_MENU_ITEM(core_->widget) || GTK_IS_SEPARATOR_MENU_ITEM(core_->widget))
        return std::unexpected("a separator has no text");
    return change(core_, [&](GtkWidget* widget) { gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str()); });
}

std::expected<void, std::string> MenuItem::set_enabled(bool enabled) const {
    return change(core_, [&](GtkWidget* widget) { gtk_widget_set_sensitive(widget, enabled); });
}

std::expected<void, std::string> MenuItem::set_checked(bool checked) const {
    if (!core_->is_check) return std::unexpected(fmt::format("entry {} is not a check entry", core_->id));
    return change(core_, [&](GtkWidget* widget) {
        g_signal_handler_block(widget, core_->handler);  // a tick from code is not a click
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
        g_signal_handler_unblock(widget, core_->handler);
        core_->checked = checked;
    });
}

}  // namespace platform::desktop
