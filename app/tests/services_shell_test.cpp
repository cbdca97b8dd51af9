// Sign-in, sign-out and the update check as the user meets them: the real program's
// framework on a private X server and session bus, the settings page driven through its
// bridge, a local account server and a local update host.
#include "build_settings.h"
#include "lib/app.h"
#include "lib/state.h"
#include "lib/tray.h"
#include "platform/credentials.h"
#include "platform/desktop_probe.h"

#include "eventually.h"
#include "support/page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/account_server.h"
#include "update_host.h"

namespace {

using namespace std::chrono_literals;
using platform::desktop::App;
namespace fs = std::filesystem;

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

void check_sign_in_and_out(App app, const platform::desktop::Window& window, kv_test::AccountServer& server,
                           const fs::path& opened) {
    server.answers({{201, R"({"code":"K-7","poll_secret":"ps","verify_path":"","expires_in":30,"interval":1})"},
                    {200, std::string(R"({"status":"ok","token":"tok-7","me":)") + kv_test::me_json + "}"}});
    EXPECT_EQ(invoke(window, "sign_in"), "null");  // answers when the sign-in has ended
    const auto state = page_state(window);
    EXPECT_EQ(state["signing_in"], false);
    EXPECT_EQ(state["error"], nullptr);
    EXPECT_EQ(state["account"]["email"], "ada@example.org");
    EXPECT_EQ(state["account"]["workspace"], "Lab");
    EXPECT_EQ(state.dump().find("tok-7"), std::string::npos);
    std::ifstream in(opened);
    std::string address;
    std::getline(in, address);
    EXPECT_EQ(address, server.origin() + "/varnello/connect?code=K-7");
    EXPECT_EQ(app.state<varnello::Shared>()->config->get().account->token, "tok-7");

    server.answers({{200, ""}});
    EXPECT_EQ(invoke(window, "sign_out"), "null");
    EXPECT_EQ(page_state(window)["account"], nullptr);
    EXPECT_EQ(server.requests().back().path, "/api/varnello/logout");
    EXPECT_EQ(server.requests().back().authorization, "Bearer tok-7");
}

TEST(ServicesShell, SignInSignOutAndUpdateCheckThroughThePage) {
    kv_test::AccountServer server;
    kv_test::UpdateHost updates;  // offers nothing: this program is never replaced here
    ::setenv("KV_VARNELLO_SERVER", server.origin().c_str(), 1);
    ::setenv("KV_UPDATE_URL", (" " + updates.manifest_url() + " ").c_str(), 1);
    const auto bin = fs::temp_directory_path() / ("kv-services-bin-" + std::to_string(::getpid()));
    const auto opened = bin / "opened";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

    auto app = varnello::build_app(std::make_shared<varnello::State>());
    ASSERT_TRUE(app) << app.error();
    std::thread checks([&, app = *app] {
        // The first run opens the settings window.
        if (eventually([&] { return app.window("settings").has_value(); }) &&
            platform::desktop::probe::loaded(*app.window("settings"))) {
            const auto window = *app.window("settings");
            check_updates(app, window);
            check_sign_in_and_out(app, window, server, opened);
        } else {
            ADD_FAILURE() << "the settings page did not load";
        }
        app.run_on_main([&] { varnello::tray_menu_event(app, "quit"); });
    });
    EXPECT_EQ(app->run(varnello::on_run_event), 0);
    checks.join();
    fs::remove_all(bin);
}

}  // namespace
