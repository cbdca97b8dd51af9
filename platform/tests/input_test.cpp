// Runs under scripts/with-x: a private Xvfb of 1920 x 1080.
#include "platform/input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/x_events.h"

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

}  // namespace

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
    EXPECT_EQ(device.error(), "the application does not have the permission to simulate input");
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
