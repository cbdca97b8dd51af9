// sni_host: a headless StatusNotifierWatcher and minimal panel for tests (GDBus, no GTK).
//
// With --watcher it owns org.kde.StatusNotifierWatcher on the session bus, so an
// AppIndicator really registers. As a panel it then reads the item's properties and its
// com.canonical.dbusmenu layout, exactly what a desktop panel would show, and clicks menu
// entries the way a panel does (dbusmenu Event "clicked").
//
//   sni_host [--watcher] [--timeout S] [--expect-title T]
//            [--expect-menu M | --expect-entry E | --click LABEL | --await-line]... [--expect-gone]
// The steps run in the order given: an expected menu is polled for until it shows, an
// expected entry until one entry of the menu reads so; --await-line waits for a line on
// standard input. The menu is flattened as "Label (disabled) [x] | --- | ...".
// Prints READY once the watcher is up, PASS/FAIL lines and "N passed, N failed"; exits 1
// on any failure.
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kWatcherXml[] = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

struct Host {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  bool own_watcher = false;
  std::vector<std::string> items;  // "busname/object/path" registered with our watcher
  std::string item_bus, item_path, menu_path;
  std::string expect_title;
  struct Step {
    enum Kind { Menu, Entry, Click, Line } kind;
    std::string text;  // the expected menu or entry, or the label to click
  };
  std::vector<Step> steps;
  size_t step = 0;
  bool expect_gone = false;
  int state = 0;
  gint64 deadline = 0;
  std::string last_menu;
  std::vector<std::pair<std::string, bool>> results;
};
Host H;

void check(const std::string& name, bool ok, const std::string& detail = "") {
  H.results.emplace_back(name, ok);
  std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.empty() ? "" : " -- ", detail.c_str());
  std::fflush(stdout);
}

// ---- watcher ---------------------------------------------------------------
void watcher_method(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    // Spec: the argument is a bus name (object at /StatusNotifierItem); Ayatana
    // passes an object path instead, meaning "the sender, at this path".
    std::string entry = arg[0] == '/' ? std::string(sender) + arg : std::string(arg) + "/StatusNotifierItem";
    H.items.push_back(entry);
    std::printf("watcher: item registered: %s\n", entry.c_str());
    std::fflush(stdout);
    g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", entry.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* watcher_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer) {
  if (std::strcmp(prop, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (auto& i : H.items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
  if (std::strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

bool start_watcher() {
  GError* err = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &err);
  static const GDBusInterfaceVTable vt = {watcher_method, watcher_get, nullptr, {}};
  guint id = g_dbus_connection_register_object(H.bus, "/StatusNotifierWatcher", info->interfaces[0], &vt, nullptr, nullptr, &err);
  g_dbus_node_info_unref(info);
  if (!id) { std::fprintf(stderr, "register_object: %s\n", err->message); return false; }
  GVariant* r = g_dbus_connection_call_sync(H.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /*DO_NOT_QUEUE*/),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!r) { std::fprintf(stderr, "RequestName: %s\n", err->message); return false; }
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  std::printf("watcher: RequestName -> %u (1 = primary owner)\n", code);
  std::fflush(stdout);
  return code == 1;
}

// ---- host ------------------------------------------------------------------
GVariant* call(const std::string& bus, const std::string& path, const char* iface, const char* method, GVariant* args,
               const char* reply_type, std::string* error = nullptr) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(H.bus, bus.c_str(), path.c_str(), iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (!r && error) *error = err->message;
  if (err) g_error_free(err);
  return r;
}

std::vector<std::string> registered_items() {
  if (H.own_watcher) return H.items;
  std::vector<std::string> out;
  GVariant* r = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), "(v)");
  if (!r) return out;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  GVariantIter it;
  const gchar* s;
  g_variant_iter_init(&it, v);
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::string prop_string(GVariant* dict, const char* key) {
  GVariant* v = g_variant_lookup_value(dict, key, nullptr);
  if (!v) return "";
  std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                      ? g_variant_get_string(v, nullptr) : "";
  g_variant_unref(v);
  return s;
}

// Flatten the dbusmenu layout: children of the root, in order.
std::string flatten_menu(GVariant* layout, std::vector<std::pair<int, std::string>>* ids) {
  gint32 id;
  GVariant *props, *children;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  std::string out;
  GVariantIter it;
  GVariant* child;
  g_variant_iter_init(&it, children);
  while (g_variant_iter_next(&it, "v", &child)) {
    gint32 cid;
    GVariant *cp, *cc;
    g_variant_get(child, "(i@a{sv}@av)", &cid, &cp, &cc);
    if (!out.empty()) out += " | ";
    std::string label = prop_string(cp, "label"), type = prop_string(cp, "type"), toggle = prop_string(cp, "toggle-type");
    gboolean enabled = TRUE, visible = TRUE;
    gint32 tstate = 0;
    g_variant_lookup(cp, "enabled", "b", &enabled);
    g_variant_lookup(cp, "visible", "b", &visible);
    g_variant_lookup(cp, "toggle-state", "i", &tstate);
    if (!visible) {
    } else if (type == "separator") {
      out += "---";
    } else {
      // dbusmenu uses '_' for mnemonics; GTK labels here have none.
      out += label;
      if (!enabled) out += " (disabled)";
      if (!toggle.empty()) out += tstate == 1 ? " [x]" : " [ ]";
      if (ids) ids->emplace_back(cid, label);
    }
    g_variant_unref(cp);
    g_variant_unref(cc);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

std::string read_menu(std::vector<std::pair<int, std::string>>* ids = nullptr) {
  const gchar* none[] = {nullptr};
  GVariant* r = call(H.item_bus, H.menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (!r) return "<GetLayout failed>";
  guint32 rev;
  GVariant* layout;
  g_variant_get(r, "(u@(ia{sv}av))", &rev, &layout);
  std::string s = flatten_menu(layout, ids);
  g_variant_unref(layout);
  g_variant_unref(r);
  return s;
}

bool name_has_owner(const std::string& name) {
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
  gboolean b = FALSE;
  if (r) { g_variant_get(r, "(b)", &b); g_variant_unref(r); }
  return b;
}

void finish() {
  int pass = 0, fail = 0;
  for (auto& r : H.results) (r.second ? pass : fail)++;
  std::printf("%d passed, %d failed\n", pass, fail);
  std::fflush(stdout);
  g_main_loop_quit(H.loop);
}

gboolean tick(gpointer) {
  gint64 now = g_get_monotonic_time();
  if (now > H.deadline) {
    const char* what[] = {"an item registered", "item properties", "the next step", "", "item gone"};
    check(std::string("timed out waiting for ") + what[H.state], false, H.last_menu);
    finish();
    return G_SOURCE_REMOVE;
  }
  switch (H.state) {
    case 0: {  // wait for an item to register
      auto items = registered_items();
      if (items.empty()) return G_SOURCE_CONTINUE;
      const std::string& e = items.front();
      size_t slash = e.find('/');
      H.item_bus = slash == std::string::npos ? e : e.substr(0, slash);
      H.item_path = slash == std::string::npos ? "/StatusNotifierItem" : e.substr(slash);
      check("item registered", true, e);
      H.state = 1;
      return G_SOURCE_CONTINUE;
    }
    case 1: {  // item properties
      std::string err;
      GVariant* r = call(H.item_bus, H.item_path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})", &err);
      if (!r) { check("GetAll org.kde.StatusNotifierItem", false, err); finish(); return G_SOURCE_REMOVE; }
      GVariant* d = g_variant_get_child_value(r, 0);
      std::string id = prop_string(d, "Id"), title = prop_string(d, "Title"), status = prop_string(d, "Status"), icon = prop_string(d, "IconName");
      H.menu_path = prop_string(d, "Menu");
      g_variant_unref(d);
      g_variant_unref(r);
      std::printf("item: Id=%s Title=%s Status=%s IconName=%s Menu=%s\n", id.c_str(), title.c_str(), status.c_str(), icon.c_str(), H.menu_path.c_str());
      if (!H.expect_title.empty()) check("item Title", title == H.expect_title, title);
      check("item Status Active with a Menu", status == "Active" && !H.menu_path.empty(), status + " " + H.menu_path);
      H.state = 2;
      return G_SOURCE_CONTINUE;
    }
    case 2: {  // the steps, in order: expected menus are polled for until they hold
      H.last_menu = read_menu();
      if (H.step == H.steps.size()) {
        std::printf("MENU: %s\n", H.last_menu.c_str());
        H.state = 4;
        return G_SOURCE_CONTINUE;
      }
      const Host::Step& step = H.steps[H.step];
      if (step.kind == Host::Step::Menu) {
        if (H.last_menu != step.text) return G_SOURCE_CONTINUE;
        check("menu over dbusmenu #" + std::to_string(H.step + 1), true, H.last_menu);
        ++H.step;
        return G_SOURCE_CONTINUE;
      }
      if (step.kind == Host::Step::Entry) {
        const std::string menu = " | " + H.last_menu + " | ";
        if (menu.find(" | " + step.text + " | ") == std::string::npos) return G_SOURCE_CONTINUE;
        check("entry '" + step.text + "' over dbusmenu", true);
        ++H.step;
        return G_SOURCE_CONTINUE;
      }
      if (step.kind == Host::Step::Line) {  // without blocking: the watcher keeps answering
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 0) <= 0) return G_SOURCE_CONTINUE;
        char c = 0;
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
        ++H.step;
        return G_SOURCE_CONTINUE;
      }
      std::vector<std::pair<int, std::string>> ids;
      read_menu(&ids);
      int id = -1;
      for (auto& p : ids) if (p.second == step.text) id = p.first;
      std::string err;
      GVariant* r = id < 0 ? nullptr
                           : call(H.item_bus, H.menu_path, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, &err);
      check("clicked '" + step.text + "' via dbusmenu Event", r != nullptr, id < 0 ? "no such label" : err);
      if (r) g_variant_unref(r);
      ++H.step;
      return G_SOURCE_CONTINUE;
    }
    case 4: {
      if (H.expect_gone && name_has_owner(H.item_bus)) return G_SOURCE_CONTINUE;
      if (H.expect_gone) check("item's process left the bus", true);
      finish();
      return G_SOURCE_REMOVE;
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  int timeout_s = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--watcher") H.own_watcher = true;
    else if (a == "--timeout") timeout_s = std::atoi(next().c_str());
    else if (a == "--expect-title") H.expect_title = next();
    else if (a == "--expect-menu") H.steps.push_back({Host::Step::Menu, next()});
    else if (a == "--expect-entry") H.steps.push_back({Host::Step::Entry, next()});
    else if (a == "--click") H.steps.push_back({Host::Step::Click, next()});
    else if (a == "--await-line") H.steps.push_back({Host::Step::Line, ""});
    else if (a == "--expect-gone") H.expect_gone = true;
    else { std::fprintf(stderr, "unknown argument %s\n", a.c_str()); return 2; }
  }
  GError* err = nullptr;
  H.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!H.bus) { std::fprintf(stderr, "no session bus: %s\n", err->message); return 1; }
  if (H.own_watcher && !start_watcher()) return 1;
  std::printf("READY\n");
  std::fflush(stdout);
  H.loop = g_main_loop_new(nullptr, FALSE);
  H.deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_s) * 1000000;
  g_timeout_add(100, tick, nullptr);
  g_main_loop_run(H.loop);
  for (auto& r : H.results) if (!r.second) return 1;
  return H.results.empty() ? 1 : 0;
}
