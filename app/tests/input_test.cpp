// Runs under scripts/with-x: a private Xvfb of 1920 x 1080.
#include "input/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/fake_device.h"
#include "support/x_events.h"

using varnello::gesture::Action;
namespace gesture = varnello::gesture;
using varnello::input::Input;
using varnello::input::to_pixel;

namespace {

// NaN and infinity check that to_pixel clamps non-finite fractions to a defined pixel instead of
// passing them to the device.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The log is shared so the test can read the calls after Input owns the device. It is declared
// before input because members are built in declaration order, and input's device needs it.
struct Faked {
    std::shared_ptr<test_support::DeviceLog> log = std::make_shared<test_support::DeviceLog>();
    Input input{std::make_unique<test_support::FakeDevice>(log)};
};

using Calls = std::vector<std::string>;

}  // namespace

// Each expected pixel is fraction × (pixels − 1), rounded with halves going away from zero. For
// example, 0.5 × 1919 = 959.5 gives 960, and −0.5 × 1919 gives −960. NaN gives 0, 1e12 and −inf
// saturate to the int32 limits, and zero pixels gives 1.0 × −1 = −1.
TEST(InputPixels, NearestPixelWithHalvesAwayFromZeroAndSaturation) {
    struct Case {
        double fraction;
        std::size_t pixels;
        std::int32_t expected;
    };
    for (const Case c : {Case{1.0, 1920, 1919}, Case{1.0, 1080, 1079}, Case{0.5, 1920, 960}, Case{0.5, 1080, 540},
                         Case{0.0, 1920, 0}, Case{-0.5, 1920, -960}, Case{kNaN, 1920, 0}, Case{1e12, 1920, 2147483647},
                         Case{-kInf, 1080, -2147483648}, Case{1.0, 0, -1}}) {
        EXPECT_EQ(to_pixel(c.fraction, c.pixels), c.expected) << c.fraction << " of " << c.pixels;
    }
}

// One Input runs every case, and take() empties the log after each one, so each comparison sees
// only that action's calls. Next and Prev succeed without touching the device. MoveTo{0.25, 1.0}
// lands on 0.25 × 1919 = 479.75, which rounds to 480.
TEST(InputActions, EachActionMakesItsDeviceCalls) {
    struct Case {
        Action action;
        Calls calls;
    };
    const Case cases[] = {
        {gesture::MoveTo{0.25, 1.0}, {"move 480,1079"}},
        {gesture::Click{}, {"click left"}},
        {gesture::RightClick{}, {"click right"}},
        {gesture::SwitchOpen{}, {"down Command", "down Tab", "up Tab"}},
        {gesture::SwitchStep{1}, {"down Tab", "up Tab"}},
        {gesture::SwitchStep{-1}, {"down Shift", "down Tab", "up Tab", "up Shift"}},
        {gesture::SwitchPick{}, {"up Command"}},
        {gesture::SwitchCancel{}, {"down Escape", "up Escape", "up Command"}},
        {gesture::Next{}, {}},
        {gesture::Prev{}, {}},
    };
    Faked f;
    for (const auto& c : cases) {
        EXPECT_TRUE(f.input.act(c.action));
        EXPECT_EQ(f.log->take(), c.calls) << c.action.index();
    }
}

// Each case builds a fresh Faked, so no failing set or held switcher carries over from the
// previous case. held_after shows that an open that fails partway still counts as holding the
// switcher.
TEST(InputActions, TheFirstFailingCallEndsTheActionWithItsText) {
    struct Case {
        Action action;
        std::string failing;
        Calls calls;
        bool held_after;
    };
    const Case cases[] = {
        {gesture::SwitchOpen{}, "down Command", {"down Command"}, true},
        {gesture::SwitchOpen{}, "down Tab", {"down Command", "down Tab"}, true},
        {gesture::SwitchStep{-1}, "down Shift", {"down Shift"}, false},
        // Shift stays down until the next release.
        {gesture::SwitchStep{-1}, "down Tab", {"down Shift", "down Tab"}, false},
        {gesture::SwitchPick{}, "up Command", {"up Command"}, false},
        // A cancel makes both key calls; the Escape error wins.
        {gesture::SwitchCancel{}, "down Escape", {"down Escape", "up Command"}, false},
        {gesture::SwitchCancel{}, "up Command", {"down Escape", "up Escape", "up Command"}, false},
        {gesture::Click{}, "click left", {"click left"}, false},
        {gesture::MoveTo{0, 0}, "move 0,0", {"move 0,0"}, false},
    };
    for (const auto& c : cases) {
        Faked f;
        f.log->failing = {c.failing};
        const auto result = f.input.act(c.action);
        ASSERT_FALSE(result) << c.failing;
        EXPECT_EQ(result.error(), "refused: " + c.failing);
        EXPECT_EQ(f.log->take(), c.calls) << c.failing;
        EXPECT_EQ(f.input.switcher_held(), c.held_after) << c.failing;
    }
}

// Changing the fake's size between the two moves proves the size is read on each move. With 800 ×
// 600, a fraction of 1.0 lands on 799,599.
TEST(InputActions, MovesReadTheScreenSizeEachTime) {
    Faked f;
    EXPECT_TRUE(f.input.act(gesture::MoveTo{1.0, 1.0}));
    f.log->size = {800, 600};
    EXPECT_TRUE(f.input.act(gesture::MoveTo{1.0, 1.0}));
    EXPECT_EQ(f.log->take(), (Calls{"move 1919,1079", "move 799,599"}));
}

// With nothing held, release only lets go of Shift. With the switcher open, it sends the whole
// cancel even when every call fails, and then reports nothing held. Up Escape is absent because
// its down failed.
TEST(InputRelease, LetsGoOfWhatTheSwitcherHoldsAndIgnoresFailures) {
    {
        Faked f;
        f.input.release();
        EXPECT_EQ(f.log->take(), Calls{"up Shift"});
    }
    {
        Faked f;
        ASSERT_TRUE(f.input.act(gesture::SwitchOpen{}));
        f.log->take();
        f.log->failing = {"down Escape", "up Command", "up Shift"};
        f.input.release();
        EXPECT_FALSE(f.input.switcher_held());
        EXPECT_EQ(f.log->take(), (Calls{"down Escape", "up Command", "up Shift"}));
    }
    {
        // The log outlives both Inputs so the calls made on destruction can still be read.
        auto log = std::make_shared<test_support::DeviceLog>();
        {
            Input input{std::make_unique<test_support::FakeDevice>(log)};
            ASSERT_TRUE(input.act(gesture::SwitchOpen{}));
            // After the move, take() drops the open's calls. The single cancel logged afterwards
            // comes from destroying the moved-to Input; the moved-from one adds nothing.
            Input moved = std::move(input);
            log->take();
        }
        EXPECT_EQ(log->take(), (Calls{"down Escape", "up Escape", "up Command", "up Shift"}));
    }
}

// This runs against the real display. Each landing point is checked both through the device and
// through xdotool. A NaN axis lands on 0, and 0.25 × 1079 = 269.75 rounds to 270.
TEST(InputOnX, MovesLandOnTheNearestPixel) {
    auto input = Input::create();
    ASSERT_TRUE(input) << input.error();
    struct Case {
        double x, y;
        platform::input::Point lands;
    };
    for (const Case c : {Case{1.0, 1.0, {1919, 1079}}, Case{0.5, 0.5, {960, 540}}, Case{0, 0, {0, 0}},
                         Case{kNaN, 0.25, {0, 270}}, Case{0.75, kNaN, {1439, 0}}}) {
        ASSERT_TRUE(input->act(gesture::MoveTo{c.x, c.y}));
        EXPECT_EQ(input->device().location(), c.lands) << c.x << "," << c.y;
        EXPECT_EQ(test_support::xdotool_location(), std::to_string(c.lands.x) + "," + std::to_string(c.lands.y));
    }
}

TEST(InputOnX, ClicksAndTheSwitcherSequencesArriveAndReleaseHoldsNothing) {
    // The recorder is created before the input so it still sees the events sent while the input is
    // destroyed.
    test_support::XEvents events;
    {
        auto input = Input::create();
        ASSERT_TRUE(input) << input.error();
        for (const Action& a : std::initializer_list<Action>{gesture::MoveTo{0.5, 0.5}, gesture::Click{}, gesture::RightClick{},
                                                              gesture::SwitchOpen{}, gesture::SwitchStep{1},
                                                              gesture::SwitchStep{-1}, gesture::SwitchPick{}}) {
            ASSERT_TRUE(input->act(a));
        }
        // On X, Command arrives as Alt_L, Shift as Shift_L, and the left and right clicks as
        // buttons 1 and 3. The move makes no entry here.
        const Calls expected = {"press 1",    "release 1",    "press 3",   "release 3",  "down Alt_L",
                                "down Tab",   "up Tab",       "down Tab",  "up Tab",     "down Shift_L",
                                "down Tab",   "up Tab",       "up Shift_L", "up Alt_L"};
        EXPECT_EQ(events.wait_for(expected.size()), expected);
        events.clear();

        // Left open, the switcher is let go when the input goes away.
        ASSERT_TRUE(input->act(gesture::SwitchOpen{}));
        EXPECT_EQ(events.wait_for(3), (Calls{"down Alt_L", "down Tab", "up Tab"}));
        EXPECT_EQ(events.held_keys(), Calls{"Alt_L"});
        events.clear();
    }
    // (The server drops the release of Shift, which is not down.)
    EXPECT_EQ(events.wait_for(3), (Calls{"down Escape", "up Escape", "up Alt_L"}));
    // After destruction, no key is left down.
    EXPECT_TRUE(events.held_keys().empty());
}
