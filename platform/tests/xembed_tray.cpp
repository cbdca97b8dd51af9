// xembed_tray: an old-style system tray for tests (the freedesktop system tray protocol
// over XEmbed), as a desktop without a StatusNotifier host offers one. It owns the tray
// selection of the screen and docks the icon that asks into a 24 x 24 slot in the
// bottom-right corner of the screen; an icon docked later takes the slot of the one before.
// Prints READY once it owns the selection, then "docked" each time an icon is in the slot.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <string>

namespace {

constexpr int slot = 24;

GtkWidget* window = nullptr;
GtkWidget* docked = nullptr;  // the socket of the icon in the slot
Atom opcode = 0;              // _NET_SYSTEM_TRAY_OPCODE

void on_plugged(GtkSocket*, gpointer) {
    std::printf("docked\n");
    std::fflush(stdout);
}

GdkFilterReturn on_message(GdkXEvent* raw, GdkEvent*, gpointer) {
    const auto* event = static_cast<XEvent*>(raw);
    constexpr long request_dock = 0;
    if (event->type != ClientMessage || event->xclient.message_type != opcode ||
        event->xclient.data.l[1] != request_dock) {
        return GDK_FILTER_CONTINUE;
    }
    if (docked != nullptr) gtk_widget_destroy(docked);
    docked = gtk_socket_new();
    g_signal_connect(docked, "destroy", G_CALLBACK(gtk_widget_destroyed), &docked);  // its icon has gone
    g_signal_connect(docked, "plug-added", G_CALLBACK(on_plugged), nullptr);
    gtk_container_add(GTK_CONTAINER(window), docked);
    gtk_widget_show(docked);
    gtk_socket_add_id(GTK_SOCKET(docked), static_cast<::Window>(event->xclient.data.l[2]));
    return GDK_FILTER_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Display* display = gdk_x11_get_default_xdisplay();
    const int screen = DefaultScreen(display);
    window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_set_size_request(window, slot, slot);
    gtk_window_move(GTK_WINDOW(window), DisplayWidth(display, screen) - slot, DisplayHeight(display, screen) - slot);
    gtk_widget_show(window);

    GdkWindow* own = gtk_widget_get_window(window);
    const ::Window xid = GDK_WINDOW_XID(own);
    const Atom selection = XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    gdk_window_add_filter(own, on_message, nullptr);

    const long horizontal = 0;
    XChangeProperty(display, xid, XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&horizontal), 1);
    XSetSelectionOwner(display, selection, xid, CurrentTime);
    if (XGetSelectionOwner(display, selection) != xid) {
        std::fprintf(stderr, "xembed_tray: another tray owns the selection\n");
        return 1;
    }
    // Icons that started first learn of the tray from this message.
    XClientMessageEvent manager{};
    manager.type = ClientMessage;
    manager.window = RootWindow(display, screen);
    manager.message_type = XInternAtom(display, "MANAGER", False);
    manager.format = 32;
    manager.data.l[0] = CurrentTime;
    manager.data.l[1] = static_cast<long>(selection);
    manager.data.l[2] = static_cast<long>(xid);
    XSendEvent(display, RootWindow(display, screen), False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
    XSync(display, False);

    std::printf("READY\n");
    std::fflush(stdout);
    gtk_main();
}
