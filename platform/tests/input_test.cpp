// Runs under scripts/with-x: a private Xvfb of 1920 x 1080.
#include "platform/input.h"

// Before the helper, which takes back Xlib's macros that would rename names of ours.
#include <X11/extensions/Xrandr.h>

#include "support/x_events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace input = platform::input;
using input::Button;
using input::Key;
using input::Point;

namespace {

std::unique_ptr<input::Device> open_device() {
    auto device = input::open();
    if (!device) throw std::runtime_error(device.error());
    return std::move(*device);
}

// A monitor of the private X server's screen, listed by XRandR while it lives. (It has
// no output: enough for the server to list it with the others.)
class ExtraMonitor {
public:
    ExtraMonitor(int x, int y, int width, int height, bool primary) : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no X display");
        XRRMonitorInfo* m = XRRAllocateMonitor(display_, 0);
        name_ = XInternAtom(display_, "KV-PROJECTOR", False);
        m->name = name_;
        m->x = x, m->y = y, m->width = width, m->height = height, m->mwidth = 400, m->mheight = 300;
        m->primary = primary;
        XRRSetMonitor(display_, DefaultRootWindow(display_), m);
        XRRFreeMonitors(m);
        XSync(display_, False);
    }
    ~ExtraMonitor() {
        XRRDeleteMonitor(display_, DefaultRootWindow(display_), name_);
        XCloseDisplay(display_);
    }
    ExtraMonitor(const ExtraMonitor&) = delete;
    ExtraMonitor& operator=(const ExtraMonitor&) = delete;

private:
    Display* display_;
    Atom name_ = 0;
};

}  // namespace

TEST(Input, MainDisplayIsThePrimaryMonitorElseTheOneHoldingThePointer) {
    using input::Monitor;
    using input::Rect;
    const Rect laptop{{0, 0}, {1920, 1080}};
    const Rect projector{{1920, 0}, {1280, 720}};
    const Rect above{{0, -768}, {1024, 768}};
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        std::optional<Point> pointer;
        std::optional<Rect> main;
    };
    const Case cases[] = {
        {"primary projector", {{laptop, false}, {projector, true}}, Point{100, 100}, projector},
        {"the first of two primaries", {{laptop, true}, {projector, true}}, Point{2000, 100}, laptop},
        {"pointer on the projector", {{laptop, false}, {projector, false}}, Point{2000, 700}, projector},
        {"pointer on the laptop", {{laptop, false}, {projector, false}}, Point{1919, 1079}, laptop},
        {"left edge of the projector", {{laptop, false}, {projector, false}}, Point{1920, 0}, projector},
        {"pointer below the projector", {{laptop, false}, {projector, false}}, Point{2000, 720}, laptop},
        {"pointer above the laptop", {{laptop, false}, {above, false}}, Point{10, -1}, above},
        {"pointer unknown", {{projector, false}, {laptop, false}}, std::nullopt, projector},
        {"a primary of no area", {{laptop, false}, {Rect{{1920, 0}, {0, 720}}, true}}, Point{1920, 10}, laptop},
        {"one monitor", {{laptop, false}}, Point{5000, 5000}, laptop},
        {"no monitor", {}, Point{0, 0}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(input::main_display(c.monitors, c.pointer), c.main) << c.name;
}

// The private server's screen is 1920 x 1080; a primary monitor inside it becomes the
// main display: its size, and moves and locations from its corner.
TEST(Input, ThePrimaryMonitorIsTheMainDisplay) {
    auto device = open_device();
    {
        const ExtraMonitor projector(1000, 300, 800, 600, true);
        const auto size = device->screen_size();
        EXPECT_EQ(size.width, 800u);
        EXPECT_EQ(size.height, 600u);
        struct Case {
            Point to;
            std::string lands;  // in root coordinates
        };
        for (const Case& c : {Case{{0, 0}, "1000,300"}, Case{{799, 599}, "1799,899"}, Case{{400, 300}, "1400,600"}}) {
            ASSERT_TRUE(device->move_to(c.to));
            EXPECT_EQ(test_support::xdotool_location(), c.lands);
            const auto at = device->location();
            ASSERT_TRUE(at) << at.error();
            EXPECT_EQ(*at, c.to);
        }
    }
    // Without it, the screen's own monitor.
    const auto size = device->screen_size();
    EXPECT_EQ(size.width, 1920u);
    EXPECT_EQ(size.height, 1080u);
    ASSERT_TRUE(device->move_to({0, 0}));
    EXPECT_EQ(test_support::xdotool_location(), "0,0");
}

TEST(Input, OpensOnTheDisplayWithTheScreenSize) {
    EXPECT_TRUE(input::is_trusted());
    auto device = open_device();
    const auto size = device->screen_size();
    EXPECT_EQ(size.width, 1920u);
    EXPECT_EQ(size.height, 1080u);
}

TEST(Input, WithoutADisplayItIsNotTrusted) {
    const std::string saved = std::getenv("DISPLAY");
    ::setenv("DISPLAY", ":4999", 1);
    const bool trusted = input::is_trusted();
    auto device = input::open();
    ::setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_FALSE(trusted);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "cannot open the X display \":4999\"");
}

TEST(Input, MovesLandWhereAskedAndFarPointsOnTheEdge) {
    auto device = open_device();
    struct Case {
        Point to;
        Point lands;
    };
    for (const Case c : {Case{{0, 0}, {0, 0}}, Case{{1919, 1079}, {1919, 1079}}, Case{{960, 540}, {960, 540}},
                         Case{{-7, 300}, {0, 300}}, Case{{2'000'000'000, 5000}, {1919, 1079}},
                         Case{{12, -2'000'000'000}, {12, 0}}}) {
        SCOPED_TRACE(testing::Message() << c.to.x << "," << c.to.y);
        ASSERT_TRUE(device->move_to(c.to));
        const auto at = device->location();
        ASSERT_TRUE(at) << at.error();
        EXPECT_EQ(*at, c.lands);
        EXPECT_EQ(test_support::xdotool_location(), std::to_string(c.lands.x) + "," + std::to_string(c.lands.y));
    }
}

TEST(Input, ClicksAndKeysArriveInOrder) {
    test_support::XEvents events;
    auto device = open_device();
    ASSERT_TRUE(device->move_to({100, 100}));
    ASSERT_TRUE(device->click(Button::Left));
    ASSERT_TRUE(device->click(Button::Right));
    ASSERT_TRUE(device->key_down(Key::Command));
    ASSERT_TRUE(device->key_click(Key::Tab));
    ASSERT_TRUE(device->key_down(Key::Shift));
    ASSERT_TRUE(device->key_up(Key::Shift));
    ASSERT_TRUE(device->key_click(Key::Escape));
    ASSERT_TRUE(device->key_up(Key::Command));
    const std::vector<std::string> expected = {"press 1",   "release 1",   "press 3",     "release 3",
                                               "down Alt_L", "down Tab",   "up Tab",      "down Shift_L",
                                               "up Shift_L", "down Escape", "up Escape",  "up Alt_L"};
    EXPECT_EQ(events.wait_for(expected.size()), expected);
    EXPECT_EQ(events.settle(), expected);
    EXPECT_TRUE(events.held_keys().empty());
}
