/*
 * Tests the log filter, the style words and the capture of log lines. Filter::parse turns a spec
 * string into a filter whose allows(target, level) decides whether a line passes; parse_style maps
 * a word to a Style; a Capture collects each line logged while it exists.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

namespace {

using platform::log::Filter;
using platform::log::Level;

TEST(LogFilter, LongestTargetPrefixWins) {
    struct Case {
        std::string_view spec;
        std::string_view target;
        Level level;
        bool allowed;
    };
    // Worked case: with "warn,kestrelvane_varnello=info,kestrelvane_varnello::config=error",
    // target kestrelvane_varnello::config at Warn is refused by the longer config item, while
    // kestrelvane_varnello::configx falls back to the info item.
    const Case cases[] = {
        {"info", "kv_player::camera", Level::Info, true},
        {"info", "kv_player::camera", Level::Debug, false},
        {"", "kestrelvane_varnello", Level::Warn, false},  // nothing set: errors only
        {"", "kestrelvane_varnello", Level::Error, true},
        {"warn,kestrelvane_varnello=info", "kestrelvane_varnello::hands", Level::Info, true},
        {"warn,kestrelvane_varnello=info", "kv_player::camera", Level::Info, false},
        {"warn,kestrelvane_varnello=info,kestrelvane_varnello::config=error",
         "kestrelvane_varnello::config", Level::Warn, false},
        {"warn,kestrelvane_varnello=info,kestrelvane_varnello::config=error",
         "kestrelvane_varnello::configx", Level::Info, true},  // not a `::` boundary
        {"kv_player::camera=debug", "kv_player::camera::x", Level::Debug, true},
        {"kv_player::camera", "kv_player::camera", Level::Trace, true},  // bare target: all
        {"info,kv_player=bogus", "kv_player", Level::Debug, false},      // bad item skipped
        {" WARNING , kv_player = Debug ", "kv_player", Level::Debug, true},
        {"off", "kv_player", Level::Error, false},
        {"info,x=off", "x", Level::Error, false},
    };
    // Each spec is parsed afresh, so no case depends on another.
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.spec).allows(c.target, c.level), c.allowed)
            << "spec '" << c.spec << "' target " << c.target;
    }
}

TEST(LogFilter, StyleWords) {
    using platform::log::Style;
    EXPECT_EQ(platform::log::parse_style("always"), Style::Always);
    EXPECT_EQ(platform::log::parse_style("never"), Style::Never);
    // A capitalised word gives Auto here, unlike the filter spec, which accepts " WARNING " and
    // "Debug".
    EXPECT_EQ(platform::log::parse_style("Always"), Style::Auto);
    EXPECT_EQ(platform::log::parse_style(nullptr), Style::Auto);
}

TEST(LogCapture, RecordsFormattedLines) {
    // The capture is made before the warn call, so it receives that line; count matches a message
    // that contains the text, as "settings not saved" is only its start.
    const platform::log::Capture capture;
    platform::log::warn("kestrelvane_varnello::config", "settings not saved: {}", "disk full");
    ASSERT_EQ(capture.lines().size(), 1U);
    EXPECT_EQ(capture.lines()[0].target, "kestrelvane_varnello::config");
    EXPECT_EQ(capture.lines()[0].message, "settings not saved: disk full");
    EXPECT_EQ(capture.count("settings not saved"), 1U);
}

}  // namespace
