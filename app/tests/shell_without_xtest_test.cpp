// The shell on an X server that does not offer the XTest extension (scripts/with-desktop
// --without-xtest), with a private session bus and a throw-away HOME: hand control waits
// for synthetic input, and the tray's hands line, read by a panel over D-Bus, and the
// settings page say what is missing, in words that hold on Linux.
#include "lib/app.h"
#include "lib/state.h"
#include "platform/desktop_probe.h"
#include "platform/log.h"

#include "eventually.h"
#include "support/page.h"
#include "support/panel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

using kv_test::eventually;

// What the user sees: the hands line in the page, no macOS warning, and the view behind.
void check_page(const platform::desktop::App& app) {
    // The first run opens the settings window.
    ASSERT_TRUE(eventually([&] { return app.window("settings").has_value(); })) << "no settings window";
    const auto window = *app.window("settings");
    ASSERT_TRUE(platform::desktop::probe::loaded(window));
    const nlohmann::json expected = {{"hands", "the X server does not offer synthetic input (XTEST)"},
                                     {"failed", true},
                                     {"warning", false}};
    nlohmann::json page;
    EXPECT_TRUE(eventually([&] {
        const auto seen = platform::desktop::probe::evaluate(window, R"(
          const $ = (id) => document.getElementById(id);
          return {hands: $('hands').textContent, failed: $('hands').classList.contains('failed'),
                  warning: !$('ax').hidden};)");
        page = seen ? nlohmann::json::parse(*seen) : nlohmann::json();
        return page == expected;
    })) << page;
    const auto view = varnello::testing::invoke(window, "get_state");
    EXPECT_NE(view.find(R"("os":"linux")"), std::string::npos) << view;
    EXPECT_NE(view.find(R"("accessibility":false)"), std::string::npos) << view;
}

TEST(ShellWithoutXTest, TheTrayAndThePageSayThatTheXServerOffersNoSyntheticInput) {
    const platform::log::Capture log;
    auto panel = varnello::testing::start_panel(
        SNI_HOST,
        {"--timeout", "90", "--expect-menu",
         "Kestrelvane Varnello 0.1.0 (experimental) (disabled) | --- | No slideshow playing (disabled) | "
         "Notes: \u2014 (disabled) | --- | Hands: the X server does not offer synthetic input (XTEST) (disabled) | "
         "Hand control [x] | --- | Next slide | Previous slide | --- | Settings\u2026 | Check for Updates\u2026 | "
         "Quit Kestrelvane Varnello"});
    ASSERT_TRUE(panel) << panel.error();
    auto app = varnello::build_app(std::make_shared<varnello::State>());
    ASSERT_TRUE(app) << app.error();

    std::thread checks([&, app = *app] {
        check_page(app);
        const auto seen = varnello::testing::finish_panel(*panel);
        EXPECT_TRUE(seen) << "the panel did not see the expected menu:\n" << (seen ? "" : seen.error());
        EXPECT_GE(log.count("input not ready: the X server does not offer synthetic input (XTEST)"), 1U);
        app.exit(0);
    });
    EXPECT_EQ(app->run(varnello::on_run_event), 0);
    checks.join();
}

}  // namespace
