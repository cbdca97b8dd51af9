#include "platform/input.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>
#include <fmt/format.h>

namespace platform::input {
namespace {

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

std::expected<DisplayPtr, std::string> open_with_xtest() {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return std::unexpected(fmt::format("cannot open the X display \"{}\"", XDisplayName(nullptr)));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
        return std::unexpected(std::string(kNoXTest));
    }
    return display;
}

// XTest carries root coordinates as 16-bit values: clamp, so that a far-off point lands
// on the nearest edge instead of wrapping around.
int to_wire(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, -32768, 32767)); }

bool holds(const Rect& r, Point p) {
    const std::int64_t dx = std::int64_t{p.x} - r.origin.x;
    const std::int64_t dy = std::int64_t{p.y} - r.origin.y;
    return dx >= 0 && dy >= 0 && static_cast<std::uint64_t>(dx) < r.size.width &&
           static_cast<std::uint64_t>(dy) < r.size.height;
}

// Monitors are listed by XRandR 1.5 and later.
bool lists_monitors(Display* d) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 5));
}

class XDevice final : public Device {
public:
    explicit XDevice(DisplayPtr display) : display_(std::move(display)) {
        Display* d = display_.get();
        screen_ = DefaultScreen(d);
        root_ = RootWindow(d, screen_);
        const std::array<KeySym, 4> syms = {XK_Alt_L, XK_Tab, XK_Shift_L, XK_Escape};
        for (std::size_t i = 0; i < syms.size(); ++i) keycodes_[i] = XKeysymToKeycode(d, syms[i]);
        lists_monitors_ = lists_monitors(d);
    }

    Size screen_size() override {
        main_ = read_main_display();
        return main_->size;
    }

    Done move_to(Point at) override {
        const Point origin = known_main().origin;
        return sent(XTestFakeMotionEvent(display_.get(), screen_, to_wire(std::int64_t{origin.x} + at.x),
                                         to_wire(std::int64_t{origin.y} + at.y), CurrentTime),
                    "pointer move");
    }

    std::expected<Point, std::string> location() override {
        const auto at = pointer();
        if (!at) return std::unexpected("the pointer is not on the main screen");
        if (!main_) main_ = read_main_display(at);
        return Point{at->x - main_->origin.x, at->y - main_->origin.y};
    }

    Done click(Button button) override {
        const unsigned number = button == Button::Left ? Button1 : Button3;
        Display* d = display_.get();
        if (!XTestFakeButtonEvent(d, number, True, CurrentTime)) return failed("button press");
        return sent(XTestFakeButtonEvent(d, number, False, CurrentTime), "button release");
    }

    Done key_down(Key key) override { return key_event(key, true); }
    Done key_up(Key key) override { return key_event(key, false); }

private:
    // The main display as last read.
    const Rect& known_main() {
        if (!main_) main_ = read_main_display();
        return *main_;
    }

    // The main display in root coordinates, read now; `at` is the pointer when known.
    Rect read_main_display(std::optional<Point> at = std::nullopt) {
        read_monitors();
        // The pointer decides only between several monitors, none of them primary.
        const bool by_pointer = monitors_.size() > 1 && std::ranges::none_of(monitors_, &Monitor::primary);
        if (by_pointer && !at) at = pointer();
        if (auto chosen = platform::input::main_display(monitors_, at)) return *chosen;
        return whole_screen();
    }

    void read_monitors() {
        monitors_.clear();
        if (!lists_monitors_) return;
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(display_.get(), root_, True, &count);
        if (!info) return;
        for (int i = 0; i < count; ++i) {
            const XRRMonitorInfo& m = info[i];
            monitors_.push_back({.area = {.origin = {m.x, m.y},
                                          .size = {static_cast<std::size_t>(std::max(m.width, 0)),
                                                   static_cast<std::size_t>(std::max(m.height, 0))}},
                                 .primary = m.primary != 0});
        }
        XRRFreeMonitors(info);
    }

    Rect whole_screen() {
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(display_.get(), root_, &root, &x, &y, &width, &height, &border, &depth)) return {};
        return {.origin = {0, 0}, .size = {width, height}};
    }

    // The pointer in root coordinates; none when it is on another screen.
    std::optional<Point> pointer() {
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_.get(), root_, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask))
            return std::nullopt;
        return Point{root_x, root_y};
    }

    Done key_event(Key key, bool down) {
        const KeyCode code = keycodes_[static_cast<std::size_t>(key)];
        if (code == 0) return std::unexpected("the keyboard map has no key for this key");
        return sent(XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime),
                    down ? "key press" : "key release");
    }

    static Done failed(const char* what) { return std::unexpected(fmt::format("the X server refused the {}", what)); }

    // Waits until the server has handled the event, so that it has taken effect when
    // the call returns.
    Done sent(int status, const char* what) {
        if (!status) return failed(what);
        XSync(display_.get(), False);
        return {};
    }

    DisplayPtr display_;
    int screen_ = 0;
    Window root_ = 0;
    std::array<KeyCode, 4> keycodes_{};
    bool lists_monitors_ = false;
    std::vector<Monitor> monitors_;  // of the last read; kept to reuse its storage
    std::optional<Rect> main_;       // the main display as `screen_size` last read it
};

}  // namespace

std::optional<Rect> main_display(std::span<const Monitor> monitors, std::optional<Point> pointer) {
    const Monitor* first = nullptr;
    const Monitor* holding = nullptr;
    for (const Monitor& m : monitors) {
        if (m.area.size.width == 0 || m.area.size.height == 0) continue;
        if (m.primary) return m.area;
        if (!first) first = &m;
        if (!holding && pointer && holds(m.area, *pointer)) holding = &m;
    }
    if (holding) return holding->area;
    if (first) return first->area;
    return std::nullopt;
}

Done Device::key_click(Key key) {
    if (auto down = key_down(key); !down) return down;
    return key_up(key);
}

void init_threads() { XInitThreads(); }

// An X server does not take XTest away, so a display once found usable stays usable:
// later checks of the same display cost no new connection (the hand-control thread
// asks on every camera frame).
bool is_trusted() {
    static std::mutex mutex;
    static std::optional<std::string> trusted_display;
    const char* name = std::getenv("DISPLAY");
    std::string display = name ? name : "";
    {
        std::lock_guard lock(mutex);
        if (trusted_display == display) return true;
    }
    if (!open_with_xtest()) return false;
    std::lock_guard lock(mutex);
    trusted_display = std::move(display);
    return true;
}

std::expected<std::unique_ptr<Device>, std::string> open() {
    auto display = open_with_xtest();
    if (!display) return std::unexpected(display.error());
    return std::make_unique<XDevice>(std::move(*display));
}

}  // namespace platform::input
