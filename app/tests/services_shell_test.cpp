// Sign-in, sign-out and the update check as the user meets them: the real program's
// framework on a private X server and session bus, the settings page driven through its
// bridge, a local account server and a local update host.
#include "build_settings.h"
#include "lib/app.h"
#include "lib/state.h"
#include "lib/tray.h"
#include "platform/credentials.h"
#include "platform/desktop_probe.h"
#include "platform/log.h"

#include "eventually.h"
#include "support/page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "fake_opener.h"
#include "support/account_server.h"
#include "update_host.h"

namespace {

using namespace std::chrono_literals;
using platform::desktop::App;

using kv_test::eventually;
using varnello::testing::invoke;

nlohmann::json page_state(const platform::desktop::Window& window) {
    return nlohmann::json::parse(invoke(window, "get_state"), nullptr, false);
}

void check_updates(App app, const platform::desktop::Window& window) {
    EXPECT_EQ(invoke(window, "check_updates"), "null");
    EXPECT_EQ(page_state(window)["update"], "You have the newest version (0.1.0).");

    // The tray's entry runs the same check without waiting for it.
    app.state<varnello::Shared>()->change_ui([](varnello::UiState& ui) { ui.update.clear(); });
    app.run_on_main([&] { varnello::tray_menu_event(app, "update"); });
    EXPECT_TRUE(eventually([&] { return page_state(window)["update"] == "You have the newest version (0.1.0)."; }));
}

const std::string ok_body = std::string(R"({"status":"ok","token":"tok-7","me":)") + kv_test::me_json + "}";

// The user clicks "Sign in…" and no browser opens: xdg-open exits 3, at once, or `late`,
// once the sign-in is polling (when it has tried one handler after another). The page
// shows the address the browser would have had, as text the user can select and copy,
// under a line that says so; xdg-open's words go to the log only. The code, confirmed
// elsewhere, still signs the user in.
void check_sign_in_without_a_browser(const platform::desktop::Window& window, kv_test::AccountServer& server,
                                     kv_test::FakeOpener& xdg_open, bool late) {
    SCOPED_TRACE(late ? "xdg-open fails late" : "xdg-open fails at once");
    const platform::log::Capture log;
    const std::string code = late ? "K-9" : "K-8";
    xdg_open.exit_with(3);
    if (late) xdg_open.stay();
    server.answers({{201, R"({"code":")" + code + R"(","poll_secret":"ps","verify_path":"/confirm?code=)" + code +
                              R"(","interval":1})"}});
    const auto polls = [&] {
        const auto requests = server.requests();
        return std::ranges::count(requests, "/api/varnello/login/" + code, &kv_test::AccountServer::Seen::path);
    };
    ASSERT_TRUE(platform::desktop::probe::evaluate(window, "document.getElementById('sign-in').click(); return null;"));
    const auto address = server.origin() + "/confirm?code=" + code;
    const auto read = [&] {
        const auto seen = platform::desktop::probe::evaluate(window, R"(
          const address = document.getElementById('address');
          const style = getComputedStyle(address);
          window.getSelection().selectAllChildren(address);
          const said = document.getElementById('no-browser').innerText;
          return {address: address.getClientRects().length > 0 ? address.textContent : null,
                  line: said.slice(0, said.indexOf('.') + 1),
                  selectable: (style.webkitUserSelect || style.userSelect) !== 'none',
                  selected: window.getSelection().toString(),
                  xdg_open: document.body.innerText.includes('xdg-open')};)");
        return seen ? nlohmann::json::parse(*seen) : nlohmann::json();
    };
    if (late) {
        ASSERT_TRUE(eventually([&] { return xdg_open.recorded() == address + "\n"; })) << "xdg-open did not start";
        ASSERT_TRUE(eventually([&] { return polls() > 0; })) << "the sign-in did not poll while xdg-open ran";
        EXPECT_EQ(read()["address"], nullptr);
        EXPECT_FALSE(xdg_open.ended());
        xdg_open.release();
    }
    nlohmann::json page;
    EXPECT_TRUE(eventually([&] { return (page = read()).is_object() && page["address"] == address; })) << page;
    EXPECT_EQ(page, nlohmann::json({{"address", address}, {"line", "No browser could be opened."}, {"selectable", true},
                                    {"selected", address}, {"xdg_open", false}}));
    EXPECT_EQ(xdg_open.recorded(), address + "\n");
    EXPECT_EQ(log.count("xdg-open exited with status 3"), 1u);
    xdg_open.exit_with(0);

    server.answers({{200, ok_body}});  // the code is confirmed in a browser elsewhere
    ASSERT_TRUE(eventually([&] { return page_state(window)["account"] != nullptr; })) << "the sign-in did not end";
    const auto state = page_state(window);
    EXPECT_EQ(state["account"]["email"], "ada@example.org");
    EXPECT_EQ(state["signing_in"], false);
    EXPECT_EQ(state["address"], nullptr);
    EXPECT_EQ(state["error"], nullptr);
    server.answers({{200, ""}});
    EXPECT_EQ(invoke(window, "sign_out"), "null");  // for the next sign-in
}

void check_sign_in_and_out(App app, const platform::desktop::Window& window, kv_test::AccountServer& server,
                           kv_test::FakeOpener& xdg_open) {
    const platform::log::Capture log;
    server.answers({{201, R"({"code":"K-7","poll_secret":"ps","verify_path":"","expires_in":30,"interval":1})"},
                    {200, ok_body}});
    EXPECT_EQ(invoke(window, "sign_in"), "null");  // answers when the sign-in has ended
    const auto state = page_state(window);
    EXPECT_EQ(state["signing_in"], false);
    EXPECT_EQ(state["error"], nullptr);
    EXPECT_EQ(state["account"]["email"], "ada@example.org");
    EXPECT_EQ(state["account"]["workspace"], "Lab");
    EXPECT_EQ(state.dump().find("tok-7"), std::string::npos);
    EXPECT_EQ(xdg_open.recorded(), server.origin() + "/varnello/connect?code=K-7\n");
    EXPECT_EQ(app.state<varnello::Shared>()->config->get().account->token, "tok-7");

    server.answers({{200, ""}});
    EXPECT_EQ(invoke(window, "sign_out"), "null");
    EXPECT_EQ(page_state(window)["account"], nullptr);
    EXPECT_EQ(server.requests().back().path, "/api/varnello/logout");
    EXPECT_EQ(server.requests().back().authorization, "Bearer tok-7");

    // The sign-in and the sign-out are both logged, as the program's own lines, without the token.
    const auto said = [&](std::string_view message) {
        const auto lines = log.lines();
        return std::ranges::count_if(lines, [&](const platform::log::Line& line) {
            return line.message == message && line.level == platform::log::Level::Info &&
                   line.target == "kestrelvane_varnello";
        });
    };
    EXPECT_EQ(said("signed in: ada@example.org (Lab, pro)"), 1);
    EXPECT_EQ(said("signed out: ada@example.org"), 1);
    EXPECT_EQ(log.count("tok-7"), 0u);
}

TEST(ServicesShell, SignInSignOutAndUpdateCheckThroughThePage) {
    kv_test::AccountServer server;
    kv_test::UpdateHost updates;  // offers nothing: this program is never replaced here
    kv_test::FakeOpener xdg_open;
    ::setenv("KV_VARNELLO_SERVER", server.origin().c_str(), 1);
    ::setenv("KV_UPDATE_URL", (" " + updates.manifest_url() + " ").c_str(), 1);

    auto app = varnello::build_app(std::make_shared<varnello::State>());
    ASSERT_TRUE(app) << app.error();
    std::thread checks([&, app = *app] {
        // The first run opens the settings window.
        if (eventually([&] { return app.window("settings").has_value(); }) &&
            platform::desktop::probe::loaded(*app.window("settings"))) {
            const auto window = *app.window("settings");
            check_updates(app, window);
            check_sign_in_without_a_browser(window, server, xdg_open, false);
            check_sign_in_without_a_browser(window, server, xdg_open, true);
            check_sign_in_and_out(app, window, server, xdg_open);
        } else {
            ADD_FAILURE() << "the settings page did not load";
        }
        app.run_on_main([&] { varnello::tray_menu_event(app, "quit"); });
    });
    EXPECT_EQ(app->run(varnello::on_run_event), 0);
    checks.join();
}

}  // namespace
