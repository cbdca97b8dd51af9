// Synthetic input on the X server of $DISPLAY, through the XTest extension: absolute
// pointer moves and the pointer's location on the default screen, left and right clicks,
// and press, release and click of four keys. `Key::Command` is the left Alt key, since
// Alt+Tab is the application switcher of Linux desktops.
//
// A `Device` holds its own connection to the server and is used from one thread at a
// time. The interface is abstract so that tests can put a recording fake in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace platform::input {

enum class Button { Left, Right };

enum class Key { Command, Tab, Shift, Escape };

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The main screen's size in pixels.
struct Size {
    std::size_t width = 0;
    std::size_t height = 0;
};

using Done = std::expected<void, std::string>;

class Device {
public:
    virtual ~Device() = default;

    // Read live at each call (a resized screen is seen at once); {0, 0} when unknown.
    virtual Size screen_size() = 0;
    virtual Done move_to(Point at) = 0;
    virtual std::expected<Point, std::string> location() = 0;
    virtual Done click(Button button) = 0;
    virtual Done key_down(Key key) = 0;
    virtual Done key_up(Key key) = 0;
    // Press then release.
    virtual Done key_click(Key key);
};

// The error text of `open` when input cannot be simulated.
inline constexpr const char* kNotTrusted = "the application does not have the permission to simulate input";

// Whether synthetic input can be made: the display opens and offers XTest.
bool is_trusted();

// A device on the default display; `kNotTrusted` when the display does not open or has
// no XTest.
std::expected<std::unique_ptr<Device>, std::string> open();

}  // namespace platform::input
