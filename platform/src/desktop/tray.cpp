// The tray icon (Ayatana AppIndicator, a StatusNotifierItem) and its menu entries.
#include "core.h"

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <cerrno>

namespace platform::desktop {

namespace detail {

namespace {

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
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : options.menu.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item.core_->widget);
        gtk_widget_show_all(menu);

        AppIndicator* indicator = app_indicator_new(options.id.c_str(), icon_path.empty() ? "image-missing" : icon_path.c_str(),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        const std::string& tooltip = options.tooltip.empty() ? core.context.product_name : options.tooltip;
        app_indicator_set_title(indicator, tooltip.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        core.indicator = indicator;
        core.on_menu = std::move(options.on_menu);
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
