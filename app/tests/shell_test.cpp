// The shell in its real surroundings: the desktop framework on a private X server, a
// private session bus with a keyring, a throw-away HOME, and a fake `xdg-open` first in
// PATH. The event loop runs on the test's main thread; the checks run on a second thread
// and drive the page through its real bridge.
#include "build_settings.h"
#include "hands/hands.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/state.h"
#include "lib/tray.h"
#include "lib/watcher.h"
#include "platform/desktop_probe.h"
#include "platform/log.h"
#include "platform/process.h"

#include "eventually.h"
#include "manual_clock.h"
#include "support/fake_camera.h"
#include "support/page.h"
#include "support/panel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::desktop::App;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using kv_test::eventually;

class Page {
public:
    explicit Page(platform::desktop::Window window) : window_(std::move(window)) {}

    // What the async function body returns, as JSON; "error: ..." when it could not run.
    std::string run(std::string_view body) {
        auto result = platform::desktop::probe::evaluate(window_, body);
        return result ? *result : "error: " + result.error();
    }
    std::string invoke(std::string_view command, std::string_view args = "{}") {
        return varnello::testing::invoke(window_, command, args);
    }

private:
    platform::desktop::Window window_;
};

struct Environment {
    fs::path config_dir;
    fs::path opened;  // what the fake xdg-open was asked to open, one per line
    fs::path bin;     // holds the fake xdg-open

    void remove() const {
        fs::remove_all(bin);
        fs::remove(opened);
    }

    static Environment make() {
        const char* config_home = std::getenv("XDG_CONFIG_HOME");
        EXPECT_NE(config_home, nullptr) << "run under scripts/with-session-bus";
        Environment env{fs::path(config_home ? config_home : "/tmp") / varnello::build::identifier,
                        fs::temp_directory_path() / ("kv-opened-" + std::to_string(::getpid())),
                        fs::temp_directory_path() / ("kv-bin-" + std::to_string(::getpid()))};
        const auto& bin = env.bin;
        fs::create_directories(bin);
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << env.opened.string() << "'\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
        return env;
    }
};

void check_first_run(const Environment& env, App app) {
    ASSERT_TRUE(eventually([&] { return app.window("settings").has_value(); })) << "no settings window on first run";

    const auto text = read_file(env.config_dir / "config.json");
    EXPECT_TRUE(text.starts_with("{\n  \"server_url\": \"" + std::string(varnello::build::default_server_origin) +
                                 "\",\n  \"device_id\": \""))
        << text;
    EXPECT_TRUE(text.ends_with("\",\n  \"hand_control\": true,\n  \"account\": null\n}")) << text;
    struct stat st {};
    ASSERT_EQ(::stat((env.config_dir / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    EXPECT_TRUE(fs::exists(env.config_dir / ".welcomed"));
}

void check_commands(const Environment& env, App app, Page& page) {
    const auto shared = app.state<varnello::Shared>();
    const auto control = app.state<varnello::hands::HandControl>();

    // The fake camera cannot be opened: the view says so as a failure, which the page shows
    // in the error line's red.
    std::string view;
    EXPECT_TRUE(eventually([&] {
        view = page.invoke("get_state");
        return view.find(R"("hands":"Hands: the camera could not be opened","hands_failed":true,)") != std::string::npos;
    })) << view;
    EXPECT_TRUE(eventually([&] {
        return page.run("return getComputedStyle(document.getElementById('hands')).color;") == "\"rgb(220, 38, 38)\"";
    }));
    EXPECT_TRUE(view.starts_with(R"({"version":"0.1.0","os":"linux","hand_control":true,)")) << view;
    EXPECT_NE(view.find(R"(,"slideshow":)"), std::string::npos) << view;
    EXPECT_EQ(view.find(R"("slideshow":)"), view.rfind(R"("slideshow":)"));
    EXPECT_EQ(view.substr(view.rfind(',') + 1, 12), R"("slideshow":)") << "slideshow is the last key: " << view;

    // A mistyped argument changes nothing.
    EXPECT_TRUE(page.invoke("hand_control", "{on: 'no'}").starts_with("rejected:")) << "hand_control with a text";
    EXPECT_TRUE(shared->config->get().hand_control);

    // The page's switch: flag, saved setting, tick and a "state" event agree.
    page.run("window.__states = []; await window.__DESKTOP__.listen('state', e => window.__states.push(e.payload));");
    EXPECT_EQ(page.invoke("hand_control", "{on: false}"), "null");
    EXPECT_FALSE(control->on());
    EXPECT_FALSE(shared->config->get().hand_control);
    EXPECT_NE(read_file(env.config_dir / "config.json").find("\"hand_control\": false"), std::string::npos);
    EXPECT_FALSE(shared->hands_on.checked());
    EXPECT_TRUE(eventually([&] {
        return page.run("return window.__states.some(s => s.hand_control === false && s.hands === 'Hands: off');") ==
               "true";
    })) << "no state event with hand control off";

    // The tray's entry flips the live flag, whatever its own tick says.
    control->set(false);
    (void)shared->hands_on.set_checked(true);
    app.run_on_main([&] { varnello::tray_menu_event(app, "hands_on"); });
    EXPECT_TRUE(control->on());
    EXPECT_TRUE(shared->hands_on.checked());
    EXPECT_TRUE(shared->config->get().hand_control);

    EXPECT_EQ(page.invoke("open_page", "{page: 'Plan'}"), "rejected: unknown page Plan");
    EXPECT_TRUE(page.invoke("open_page", "{}").starts_with("rejected:"));
    EXPECT_EQ(page.invoke("open_page", "{page: 'help'}"), "null");
    EXPECT_TRUE(eventually([&] { return fs::exists(env.opened); }));
    EXPECT_EQ(read_file(env.opened), std::string(varnello::build::default_server_origin) + "/download#varnello\n");

    EXPECT_EQ(page.invoke("cancel_sign_in"), "null");
    EXPECT_TRUE(page.invoke("no_such_command").starts_with("rejected:"));
}

void check_watcher(App app, Page& page) {
    using namespace varnello::slideshow_status;
    // Hand control off and reported, so that nothing else sends "state" meanwhile.
    app.run_on_main([&] { varnello::set_hand_control(app, false); });
    ASSERT_TRUE(eventually([&] {
        return page.invoke("get_state").find(R"("hands":"Hands: off")") != std::string::npos;
    }));

    varnello::State state;
    auto status = app.text_item("status", "Starting…", false);
    auto notes = app.text_item("notes", "Notes: —", false);
    ASSERT_TRUE(status && notes);
    varnello::SlideshowStatus answer = Playing{.app = varnello::SlideApp::Keynote, .index = 3, .count = 12, .notes = "a"};
    const varnello::Watcher watcher{.ask = [&] { return answer; }};
    const auto events = [&] { return page.run("return window.__states.length;"); };

    const platform::log::Capture log;
    EXPECT_TRUE(varnello::probe_once(app, state, *status, *notes, watcher));  // the first answer always counts
    const auto after_first = events();
    EXPECT_FALSE(varnello::probe_once(app, state, *status, *notes, watcher));
    std::get<Playing>(answer).notes = "b";  // the same slide with edited notes
    EXPECT_TRUE(varnello::probe_once(app, state, *status, *notes, watcher));
    EXPECT_TRUE(eventually([&] { return std::stoi(events()) == std::stoi(after_first) + 1; }));
    EXPECT_EQ(log.count(R"({"state":"playing","app":"keynote","index":3,"count":12,"notes":"a"})"), 1U);
    EXPECT_EQ(log.count(R"({"state":"playing")"), 2U);

    // Tray steps with nothing playing in the registered state: only a log line.
    app.run_on_main([&] { varnello::tray_menu_event(app, "next"); });
    EXPECT_EQ(log.count("Next: no slideshow playing"), 1U);
}

// The watcher's loop on a hand-moved clock: each question 400 ms after the end of the one
// before, however long an answer takes. A question that throws ends the loop.
void check_watcher_pace(App app) {
    struct Done {};
    kv_test::ManualClock clock;  // the watcher thread
    std::mutex mutex;
    std::vector<platform::time::Duration> asked;  // when each question began
    const varnello::Watcher watcher{
        .ask =
            [&]() -> varnello::SlideshowStatus {
                std::size_t turn = 0;
                {
                    const std::lock_guard lock(mutex);
                    asked.push_back(clock.elapsed());
                    turn = asked.size();
                }
                if (turn == 2) clock.sleep_for(1s);  // an application slow to answer
                if (turn == 3) throw Done{};
                return varnello::slideshow_status::Idle{};
            },
        .clock = &clock,
    };
    auto status = app.text_item("status", "Starting…", false);
    auto notes = app.text_item("notes", "Notes: —", false);
    ASSERT_TRUE(status && notes);
    std::thread probe([&] {
        try {
            varnello::probe_loop(app, std::make_shared<varnello::State>(), *status, *notes, watcher);
        } catch (const Done&) {
        }
    });
    const auto seen = [&] {
        const std::lock_guard lock(mutex);
        return asked;
    };
    using V = std::vector<platform::time::Duration>;
    clock.advance(399ms);
    EXPECT_EQ(seen(), V{0ms});
    clock.advance(1ms);
    EXPECT_EQ(seen(), (V{0ms, 400ms}));
    clock.advance(1399ms);  // the answer came at 1400 ms
    EXPECT_EQ(seen(), (V{0ms, 400ms}));
    clock.set_threads(0);  // the thread ends with the next question
    clock.advance(1ms);
    probe.join();
    EXPECT_EQ(seen(), (V{0ms, 400ms, 1800ms}));
}

void check_window_and_second_launch(App app) {
    auto window = app.window("settings");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->close());
    ASSERT_TRUE(eventually([&] { return !app.window("settings"); }));
    EXPECT_TRUE(app.run_on_main([] {})) << "closing the window ended the program";

    auto second = platform::process::Child::spawn(KV_PROGRAM, {});
    ASSERT_TRUE(second) << second.error();
    const auto exit = second->wait_for(60s);
    ASSERT_TRUE(exit) << "the second launch did not end";
    EXPECT_EQ(exit->code, 0);
    EXPECT_TRUE(eventually([&] { return app.window("settings").has_value(); })) << "no window after a second launch";
}

// A panel on the session bus (a StatusNotifierWatcher) reads the tray menu as a desktop
// shows it, with a camera that cannot be opened, and clicks "Hand control".
std::expected<platform::process::Child, std::string> start_panel() {
    const std::string menu =
        "Kestrelvane Varnello 0.1.0 (experimental) (disabled) | --- | No slideshow playing (disabled) | "
        "Notes: \u2014 (disabled) | --- | Hands: the camera could not be opened (disabled) | Hand control [x] | --- | "
        "Next slide | Previous slide | --- | Settings\u2026 | Check for Updates\u2026 | Quit Kestrelvane Varnello";
    const std::string after_click =
        "Kestrelvane Varnello 0.1.0 (experimental) (disabled) | --- | No slideshow playing (disabled) | "
        "Notes: \u2014 (disabled) | --- | Hands: off (disabled) | Hand control [ ] | --- | "
        "Next slide | Previous slide | --- | Settings\u2026 | Check for Updates\u2026 | Quit Kestrelvane Varnello";
    return varnello::testing::start_panel(SNI_HOST, {"--timeout", "90", "--expect-title", "Kestrelvane Varnello",
                                                     "--expect-menu", menu, "--click", "Hand control",
                                                     "--expect-menu", after_click});
}

void check_tray(App app, platform::process::Child& panel) {
    const auto seen = varnello::testing::finish_panel(panel);
    EXPECT_TRUE(seen) << "the panel did not see the expected menus:\n" << (seen ? "" : seen.error());
    const auto shared = app.state<varnello::Shared>();
    EXPECT_FALSE(shared->config->get().hand_control);
    EXPECT_FALSE(app.state<varnello::hands::HandControl>()->on());
    app.run_on_main([&] { varnello::set_hand_control(app, true); });
}

TEST(Shell, RunsAsTheUserMeetsIt) {
    const auto env = Environment::make();
    const test_support::FakeCamera camera("exit 1");
    auto panel = start_panel();
    ASSERT_TRUE(panel) << panel.error();
    auto app = varnello::build_app(std::make_shared<varnello::State>());
    ASSERT_TRUE(app) << app.error();

    std::thread checks([&, app = *app] {
        check_first_run(env, app);
        check_tray(app, *panel);
        if (auto window = app.window("settings"); window && platform::desktop::probe::loaded(*window)) {
            Page page(*window);
            check_commands(env, app, page);
            check_watcher(app, page);
            check_watcher_pace(app);
        } else {
            ADD_FAILURE() << "the settings page did not load";
        }
        check_window_and_second_launch(app);
        app.run_on_main([&] { varnello::tray_menu_event(app, "quit"); });  // Quit ends the loop with 0
    });
    const int code = app->run(varnello::on_run_event);
    checks.join();
    env.remove();
    EXPECT_EQ(code, 0);
}

}  // namespace
