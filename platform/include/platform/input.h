// Synthetic input on the X server of $DISPLAY, through the XTest extension: absolute
// pointer moves and the pointer's location on the main display, left and right clicks,
// and press, release and click of four keys. `Key::Command` is the left Alt key, since
// Alt+Tab is the application switcher of Linux desktops.
//
// The main display is one monitor of the default screen as XRandR lists them (see
// `main_display`), so that a laptop beside a projector is not taken for one wide display;
// the whole screen when XRandR lists no monitor.
//
// A `Device` holds its own connection to the server and is used from one thread at a
// time. The interface is abstract so that tests can put a recording fake in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform::input {

enum class Button { Left, Right };

enum class Key { Command, Tab, Shift, Escape };

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The main display's size in pixels.
struct Size {
    std::size_t width = 0;
    std::size_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// A rectangle of the screen in root-window pixels.
struct Rect {
    Point origin;  // top-left corner
    Size size;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
    Rect area;
    bool primary = false;
};

// The main display among the screen's monitors: the first primary one; else the first
// that holds `pointer` (in root coordinates); else the first. Monitors of no area are
// passed over; none when no monitor is left.
std::optional<Rect> main_display(std::span<const Monitor> monitors, std::optional<Point> pointer);

using Done = std::expected<void, std::string>;

class Device {
public:
    virtual ~Device() = default;

    // Reads which monitor is the main display and its size, live at each call (a resized
    // or newly chosen display is seen at once); {0, 0} when unknown.
    virtual Size screen_size() = 0;
    // Moves and locations are in pixels from the top-left corner of the main display as
    // `screen_size` last read it (read once here when it was never read), so that a
    // caller's pixels and the display they were computed for always go together.
    virtual Done move_to(Point at) = 0;
    virtual std::expected<Point, std::string> location() = 0;
    virtual Done click(Button button) = 0;
    virtual Done key_down(Key key) = 0;
    virtual Done key_up(Key key) = 0;
    // Press then release.
    virtual Done key_click(Key key);
};

// The error text of `open` when the X server does not let programs make input.
inline constexpr const char* kNoXTest = "the X server does not offer synthetic input (XTEST)";

// Makes Xlib safe for use from several threads: the desktop framework's main thread and
// the thread that makes synthetic input each talk to the X server. Call it first in
// main, before anything opens a display (recent Xlib does this on its own; older or
// differently built ones do not).
void init_threads();

// Whether synthetic input can be made: the display opens and offers XTest.
bool is_trusted();

// A device on the default display; `kNoXTest` when the display has no XTest, or a text
// that names the display when it does not open.
std::expected<std::unique_ptr<Device>, std::string> open();

}  // namespace platform::input
