// The settings page in the real webview: views go in as "state" events and `get_state`
// answers, the DOM is read back, and every control's command is checked.
// With KV_SCREENSHOTS set to a folder, the page is also saved there in light and dark.
#include "lib/context.h"
#include "lib/tray.h"

#include "platform/desktop_probe.h"

#include "eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace desktop = platform::desktop;
namespace probe = platform::desktop::probe;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The application side of the page: records commands and answers them at once
// (`get_state` with `view`, the others with null), except the commands named in `hold`,
// whose calls wait in `held` until the test answers them.
struct Backend {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> commands;
    json view;
    std::set<std::string, std::less<>> hold;
    std::vector<desktop::Call> held;

    bool invoke(desktop::Call call) {
        std::lock_guard lock(mutex);
        commands.emplace_back(call.command(), json::parse(call.args()));
        if (hold.contains(call.command())) {
            held.push_back(std::move(call));
        } else {
            call.resolve(call.command() == "get_state" ? view.dump() : "null");
        }
        return true;
    }
    std::size_t count(std::string_view command) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(commands.begin(), commands.end(), [&](const auto& c) { return c.first == command; }));
    }
};

Backend backend;
std::optional<desktop::App> the_app;

json base_view() {
    return json::parse(R"({"version":"0.1.0","os":"linux","hand_control":true,"hands":"","hands_failed":false,
        "accessibility":true,
        "server_url":"https://server.test","account":null,"signing_in":false,"code":null,"address":null,"error":null,
        "update":"","slideshow":""})");
}

// Everything the page shows that a view decides.
constexpr std::string_view read_page = R"(
  const $ = (id) => document.getElementById(id);
  const out = {};
  for (const id of ['ver', 'hands', 'show', 'code', 'address', 'who', 'email', 'ws', 'plan', 'err', 'update'])
    out[id] = $(id)?.textContent ?? null;
  for (const id of ['ax', 'signed-out', 'waiting', 'no-browser', 'signed-in', 'open-plan', 'err'])
    out[id + ' hidden'] = $(id)?.hidden ?? null;
  out['hand-on'] = $('hand-on').checked;
  out['check disabled'] = $('check').disabled;
  return out;)";

json field(const json& page, const std::string& key) { return page.is_object() && page.contains(key) ? page.at(key) : json(); }

json eval(const desktop::Window& window, std::string_view body) {
    auto result = probe::evaluate(window, body);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? json::parse(*result) : json();
}

// Polls until the page's fields match `expected` (a subset), for at most a minute; gives the page.
json page_until(const desktop::Window& window, const json& expected) {
    json page;
    kv_test::eventually([&] {
        page = eval(window, read_page);
        bool all = page.is_object();
        for (const auto& [key, value] : expected.items()) all = all && field(page, key) == value;
        return all;
    });
    return page;
}

// The settings window as the shell makes it, on the embedded page.
struct SettingsWindow {
    desktop::Window window;
    SettingsWindow() : window(*the_app->create_window(varnello::settings_window_options())) {
        EXPECT_TRUE(probe::loaded(window).has_value());
    }
    ~SettingsWindow() { (void)window.close(); }
};

// Asks for the inner width `width`, as a user who drags the window's edge; waits until the
// page has it, or the narrowest width the window allows, and gives that.
int narrow_to(const desktop::Window& window, int width) {
    EXPECT_TRUE(probe::resize(window, width, 640).has_value());
    const json allowed = std::max(width, varnello::settings_window_options().min_width);
    json seen;
    kv_test::eventually([&] {
        seen = eval(window, "return window.innerWidth;");
        return seen == allowed;
    });
    EXPECT_EQ(seen, allowed) << "asked for " << width;
    return seen.is_number() ? seen.get<int>() : 0;
}

// Sends `view` as the application does, marked with a version of its own: as a "state"
// event and as the answer to the page's later `get_state` calls. Waits until it shows.
json show(const desktop::Window& window, json view) {
    static int sequence = 0;
    view["version"] = "seq" + std::to_string(++sequence);
    {
        std::lock_guard lock(backend.mutex);
        backend.view = view;
    }
    EXPECT_TRUE(the_app->emit_to("settings", "state", view.dump()).has_value());
    return page_until(window, {{"ver", "v" + view["version"].get<std::string>()}});
}

void expect_subset(const json& page, const json& expected, const std::string& label) {
    ASSERT_TRUE(page.is_object()) << label;
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(field(page, key), value) << label << ": " << key;
}

TEST(Page, ShowsItsStaticContentUntilTheFirstAnswer) {
    {
        std::lock_guard lock(backend.mutex);
        backend.hold = {"get_state"};
    }
    SettingsWindow settings;
    const json page = eval(settings.window, read_page);
    expect_subset(page,
                  {{"ver", ""}, {"hands", "—"}, {"ax hidden", true}, {"show", ""}, {"signed-out hidden", false},
                   {"waiting hidden", true}, {"signed-in hidden", true}, {"err hidden", true}, {"code", "······"},
                   {"update", "Updates install by themselves when no slideshow is playing."},
                   {"check disabled", false}},
                  "before the first answer");
    EXPECT_EQ(eval(settings.window, "return document.title;"), "Kestrelvane Varnello");
    EXPECT_EQ(eval(settings.window, "return [window.innerWidth, window.innerHeight];"), json({460, 640}));
    std::lock_guard lock(backend.mutex);
    backend.hold.clear();
    backend.held.clear();  // a failed get_state is ignored by the page
}

TEST(Page, RendersEveryViewRule) {
    {
        std::lock_guard lock(backend.mutex);
        backend.view = base_view();
    }
    SettingsWindow settings;
    const auto account = [](json patch = json::object()) {
        json a = {{"name", "Ann"}, {"email", "ann@example.test"}, {"workspace", "Studio"}, {"plan", "pro"},
                  {"entitled", false}};
        a.update(patch);
        return a;
    };
    struct Case {
        const char* label;
        json patch;     // top-level fields that replace the base view's
        json expected;  // page fields
    };
    const Case cases[] = {
        {"starting", {{"hands", ""}}, {{"hands", "Starting…"}, {"hand-on", true}}},
        {"hands prefix", {{"hands", "Hands: ☝️ pointing"}}, {{"hands", "☝️ pointing"}}},
        {"one prefix only", {{"hands", "Hands: Hands: x"}}, {{"hands", "Hands: x"}}},
        {"off", {{"hand_control", false}, {"hands", "Hands: hand in view"}},
         {{"hands", "Off — switch on to use your hands."}, {"hand-on", false}}},
        {"ax on macos", {{"accessibility", false}, {"os", "macos"}}, {{"ax hidden", false}}},
        {"ax granted", {{"accessibility", true}, {"os", "macos"}}, {{"ax hidden", true}}},
        {"ax elsewhere", {{"accessibility", false}, {"os", "linux"}}, {{"ax hidden", true}}},
        {"slide", {{"slideshow", "Keynote — slide 3 of 12"}}, {{"show", "Keynote — slide 3 of 12"}}},
        {"idle", {{"slideshow", "No slideshow playing"}}, {{"show", ""}}},
        {"no answer yet", {{"slideshow", ""}}, {{"show", ""}}},
        {"six", {{"signing_in", true}, {"code", "ABC123"}},
         {{"code", "ABC 123"}, {"waiting hidden", false}, {"signed-out hidden", true}, {"signed-in hidden", true}}},
        {"four", {{"signing_in", true}, {"code", "ABCD"}}, {{"code", "ABCD"}}},
        {"seven", {{"signing_in", true}, {"code", "ABCDEFG"}}, {{"code", "ABCDEFG"}}},
        {"null code", {{"signing_in", true}}, {{"code", "······"}}},
        {"empty code", {{"signing_in", true}, {"code", ""}}, {{"code", "······"}}},
        {"a browser opened", {{"signing_in", true}, {"code", "ABC123"}},
         {{"no-browser hidden", true}, {"address", ""}}},
        {"no browser",
         {{"signing_in", true}, {"code", "ABC123"}, {"address", "https://server.test/connect?code=ABC123"}},
         {{"no-browser hidden", false}, {"address", "https://server.test/connect?code=ABC123"},
          {"waiting hidden", false}}},
        {"an address is text, never markup",
         {{"signing_in", true}, {"address", "https://server.test/?a=<b>x</b>&amp;"}},
         {{"address", "https://server.test/?a=<b>x</b>&amp;"}}},
        {"signed in after no browser", {{"account", account()}}, {{"no-browser hidden", true}, {"address", ""}}},
        {"signed in", {{"account", account()}},
         {{"who", "Ann"}, {"email", "ann@example.test"}, {"ws", "Studio"}, {"plan", "Pro"}, {"open-plan hidden", false},
          {"signed-in hidden", false}, {"signed-out hidden", true}, {"waiting hidden", true}}},
        {"signing in over an account", {{"account", account()}, {"signing_in", true}},
         {{"signed-in hidden", true}, {"signed-out hidden", true}, {"waiting hidden", false}}},
        {"no name", {{"account", account({{"name", ""}, {"plan", "weird"}, {"entitled", true}})}},
         {{"who", "ann@example.test"}, {"email", ""}, {"plan", "weird"}, {"open-plan hidden", true}}},
        {"no plan", {{"account", account({{"plan", ""}})}}, {{"plan", "—"}}},
        {"plan named like a built-in", {{"account", account({{"plan", "toString"}})}}, {{"plan", "toString"}}},
        {"signed out", {{"account", nullptr}},
         {{"signed-out hidden", false}, {"signed-in hidden", true}, {"who", "Ann"}}},  // hidden block keeps its text
        {"error", {{"error", "Sign-in failed"}}, {{"err hidden", false}, {"err", "Sign-in failed"}}},
        {"empty error", {{"error", ""}}, {{"err hidden", true}}},
        {"null error", json::object(), {{"err hidden", true}, {"err", ""}}},
        {"checking", {{"update", "Checking…"}}, {{"update", "Checking…"}, {"check disabled", true}}},
        {"empty update keeps the line", json::object(), {{"update", "Checking…"}, {"check disabled", false}}},
        {"checked", {{"update", "Up to date"}}, {{"update", "Up to date"}, {"check disabled", false}}},
    };
    for (const auto& c : cases) {
        json view = base_view();
        view.update(c.patch);  // top-level keys replaced; a null stays null
        expect_subset(show(settings.window, view), c.expected, c.label);
    }
}

// Without a browser, the sign-in's address is text the user can select whole and copy, to
// open it elsewhere, under a line that says why.
TEST(Page, TheSignInAddressCanBeSelectedWithoutABrowser) {
    SettingsWindow settings;
    const std::string address = "https://server.test/varnello/connect?code=K7Q2M9";
    json view = base_view();
    view.update({{"signing_in", true}, {"code", "K7Q2M9"}, {"address", address}});
    show(settings.window, view);
    EXPECT_EQ(eval(settings.window, R"(
      const address = document.getElementById('address');
      const style = getComputedStyle(address);
      window.getSelection().selectAllChildren(address);
      const said = document.getElementById('no-browser').innerText;
      return {line: said.slice(0, said.indexOf('.') + 1), select: style.webkitUserSelect || style.userSelect,
              selected: window.getSelection().toString(), visible: address.getClientRects().length > 0};)"),
              json({{"line", "No browser could be opened."}, {"select", "all"}, {"selected", address},
                    {"visible", true}}));
}

// Keynote and PowerPoint do not run on Linux: the card that tells of slide taps says so.
TEST(Page, TheHandSignsSayThatATapAlwaysClicksHere) {
    SettingsWindow settings;
    EXPECT_EQ(eval(settings.window, R"(
      return document.querySelector('.signs').textContent.includes(
        'Keynote and PowerPoint do not run on Linux: here a tap always clicks.');)"),
              json(true));
}

TEST(Page, EachControlSendsItsCommand) {
    {
        std::lock_guard lock(backend.mutex);
        backend.view = base_view();
        backend.commands.clear();
    }
    SettingsWindow settings;
    page_until(settings.window, {{"ver", "v0.1.0"}, {"hand-on", true}});
    eval(settings.window, R"(
      for (const id of ['hand-on', 'open-ax', 'sign-in', 'cancel', 'sign-out', 'open-plan', 'check'])
        document.getElementById(id).click();
      document.getElementById('hand-on').click();
      return null;)");
    const std::vector<std::pair<std::string, json>> expected = {
        {"hand_control", {{"on", false}}}, {"open_page", {{"page", "accessibility"}}}, {"sign_in", json::object()},
        {"cancel_sign_in", json::object()}, {"sign_out", json::object()}, {"open_page", {{"page", "plan"}}},
        {"check_updates", json::object()}, {"hand_control", {{"on", true}}},
    };
    std::vector<std::pair<std::string, json>> sent;
    kv_test::eventually([&] {
        std::lock_guard lock(backend.mutex);
        sent.clear();
        for (const auto& c : backend.commands)
            if (c.first != "get_state") sent.push_back(c);
        return sent.size() >= expected.size();
    });
    EXPECT_EQ(sent, expected);
}

// The window opens at 460 × 640, and the end of the account card and the update line lie
// near or below its bottom edge. What appears in answer to a click is brought into view;
// what arrives while no click awaits it leaves the page where the user put it.
TEST(Page, BringsTheAnswerToAClickIntoView) {
    {
        std::lock_guard lock(backend.mutex);
        backend.hold = {"sign_in", "sign_out", "check_updates"};  // they answer when they end
    }
    SettingsWindow settings;
    const json account = {{"name", "Ann"}, {"email", "ann@example.test"}, {"workspace", "Studio"}, {"plan", "pro"},
                          {"entitled", false}};
    const json starting = {{"signing_in", true}};
    const json code = {{"signing_in", true}, {"code", "K7Q2M9"}};
    const json no_browser = {{"signing_in", true}, {"code", "K7Q2M9"},
                             {"address", "https://server.test/varnello/connect?code=K7Q2M9"}};
    const json no_answer = {{"error", "The Kestrelvane account server did not answer within 15 s."}};
    const json no_host = {{"update", "The update server could not be found: check the network connection."}};
    struct Case {
        const char* label;
        json before;                // what the page shows when the user clicks (over the base view)
        const char* click;          // the control the user clicks, or none
        std::vector<json> answers;  // what the application shows meanwhile (each over `before`)
        const char* answer;         // the element the test looks at
        bool in_view;               // whether it lies inside the window at the end
    };
    const Case cases[] = {
        {"the code", json::object(), "sign-in", {starting, code}, "waiting", true},
        {"a browser that does not open", json::object(), "sign-in", {starting, code, no_browser}, "address", true},
        {"a server that does not answer", json::object(), "sign-in", {starting, no_answer}, "err", true},
        {"signed in", json::object(), "sign-in", {starting, code, {{"account", account}}}, "signed-in", true},
        {"signed out", {{"account", account}}, "sign-out", {{{"account", nullptr}}}, "signed-out", true},
        {"an update check that fails", json::object(), "check", {{{"update", "Checking…"}}, no_host}, "update", true},
        {"a failure with no click", json::object(), nullptr, {no_answer}, "err", false},
    };
    const auto element = [](const char* id) { return "document.getElementById('" + std::string(id) + "')"; };
    // Where the element `id` lies in the window: its top and bottom edges, and the window's height.
    const auto place = [&](const char* id) {
        return eval(settings.window, "const box = " + element(id) + ".getBoundingClientRect();"
                                     "return [box.top, box.bottom, document.documentElement.clientHeight];");
    };
    const auto inside = [](const json& box) {
        return box.is_array() && box[0] >= 0 && box[1] <= box[2] && box[0] < box[1];
    };
    for (const int width : {460, 320}) {  // the window's first width, and its narrowest
        narrow_to(settings.window, width);
        for (const auto& c : cases) {
            json before = base_view();
            before.update(c.before);
            show(settings.window, before);
            eval(settings.window, "window.scrollTo(0, 0); return null;");
            if (c.click) {
                // The user scrolls just far enough to see the control, and clicks it.
                eval(settings.window, element(c.click) + ".scrollIntoView({block: 'nearest'}); return null;");
                EXPECT_TRUE(inside(place(c.click))) << width << " px, " << c.label << ": " << place(c.click);
                eval(settings.window, element(c.click) + ".click(); return null;");
                EXPECT_TRUE(kv_test::eventually([] {
                    std::lock_guard lock(backend.mutex);
                    return backend.held.size() == 1;
                })) << width << " px, " << c.label;
            }
            for (const auto& answer : c.answers) {
                json view = before;
                view.update(answer);
                show(settings.window, view);
            }
            // The command ends; once the page has the answer of a later one, it has this one's too.
            std::vector<desktop::Call> ended;
            {
                std::lock_guard lock(backend.mutex);
                ended.swap(backend.held);
            }
            for (auto& call : ended) call.resolve("null");
            eval(settings.window, "await window.__DESKTOP__.invoke('mark'); return null;");
            EXPECT_EQ(inside(place(c.answer)), c.in_view) << width << " px, " << c.label << ": " << place(c.answer);
        }
    }
    std::lock_guard lock(backend.mutex);
    backend.hold.clear();
}

// The page's timers, moved by the test: `__timers.advance(ms)` runs every timer that
// falls due on the way, in the order of their times.
constexpr std::string_view hand_moved_timers = R"((() => {
  let now = 0;
  let last = 0;
  const timers = new Map();
  const add = (fn, ms, args, repeat) => {
    const delay = Math.max(0, Number(ms) || 0);
    timers.set(++last, { due: now + delay, every: repeat ? Math.max(1, delay) : 0, fn, args });
    return last;
  };
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, args, false);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, args, true);
  window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
  window.__timers = {
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let id = 0;
        let next = null;
        for (const [i, t] of timers) if (t.due <= end && (!next || t.due < next.due)) [id, next] = [i, t];
        if (!next) break;
        now = next.due;
        if (next.every) next.due += next.every; else timers.delete(id);
        next.fn(...next.args);
      }
      now = end;
    },
  };
})();)";

TEST(Page, AsksForTheStateAtLoadAndEveryThreeSeconds) {
    {
        std::lock_guard lock(backend.mutex);
        backend.view = base_view();
        backend.commands.clear();
    }
    probe::start_script(*the_app, std::string(hand_moved_timers));
    SettingsWindow settings;
    probe::start_script(*the_app, "");
    page_until(settings.window, {{"ver", "v0.1.0"}});
    EXPECT_EQ(backend.count("get_state"), 1u) << "at load";

    // Moves the page's time, then sends a command of its own: once it is answered, every
    // command the page sent on the way has arrived.
    const auto advance = [&](int ms) {
        eval(settings.window, "__timers.advance(" + std::to_string(ms) +
                                  "); await window.__DESKTOP__.invoke('mark'); return null;");
    };
    std::size_t asked = 1;
    for (const std::string version : {"later", "later still"}) {
        {
            std::lock_guard lock(backend.mutex);
            backend.view["version"] = version;
        }
        advance(2999);
        EXPECT_EQ(backend.count("get_state"), asked) << "before " << version;
        advance(1);
        // The refresh brings the changed view without any event.
        EXPECT_EQ(field(page_until(settings.window, {{"ver", "v" + version}}), "ver"), "v" + version);
        EXPECT_EQ(backend.count("get_state"), ++asked) << "at " << version;
    }
}

TEST(Page, FollowsTheLightAndDarkAppearance) {
    {
        std::lock_guard lock(backend.mutex);
        backend.view = base_view();
        backend.view["hands"] = "Hands: ☝️ pointing";
        backend.view["slideshow"] = "Keynote — slide 3 of 12";
        backend.view["account"] = {{"name", "Ann Example"}, {"email", "ann@example.test"}, {"workspace", "Studio"},
                                   {"plan", "team"}, {"entitled", false}};
        backend.view["error"] = "The browser did not confirm in time.";
        backend.view["update"] = "Kestrelvane Varnello is up to date.";
    }
    SettingsWindow settings;
    page_until(settings.window, {{"ver", "v0.1.0"}, {"plan", "Team"}});
    const char* tokens = R"(
      const root = getComputedStyle(document.documentElement);
      return ['--bg', '--card', '--accent', '--accent-ink'].map((t) => root.getPropertyValue(t).trim())
        .concat([getComputedStyle(document.getElementById('err')).color]);)";
    const char* screens = std::getenv("KV_SCREENSHOTS");
    for (const bool dark : {false, true}) {
        probe::prefer_dark(*the_app, dark);
        const json expected = dark ? json({"#161616", "#1f1f1f", "#818cf8", "#111", "rgb(220, 38, 38)"})
                                   : json({"#f6f5f2", "#ffffff", "#4f46e5", "#ffffff", "rgb(220, 38, 38)"});
        json seen;
        kv_test::eventually([&] {
            seen = eval(settings.window, tokens);
            return seen == expected;
        });
        EXPECT_EQ(seen, expected) << (dark ? "dark" : "light");
        if (screens) {
            std::this_thread::sleep_for(300ms);  // the switch's transition
            const std::string name = std::string(screens) + (dark ? "/dark" : "/light");
            auto saved = probe::snapshot(settings.window, name + ".png");
            EXPECT_TRUE(saved.has_value()) << saved.error();
            eval(settings.window, "window.scrollTo(0, document.body.scrollHeight); return null;");
            std::this_thread::sleep_for(100ms);
            saved = probe::snapshot(settings.window, name + "-bottom.png");
            EXPECT_TRUE(saved.has_value()) << saved.error();
            eval(settings.window, "window.scrollTo(0, 0); return null;");
        }
    }
    probe::prefer_dark(*the_app, false);
    if (screens) {  // the warning and a sign-in in progress
        json view = base_view();
        view.update({{"os", "macos"}, {"accessibility", false}, {"hand_control", false}, {"signing_in", true},
                     {"code", "K7Q2M9"}, {"update", "Checking…"}});
        EXPECT_TRUE(the_app->emit_to("settings", "state", view.dump()).has_value());
        page_until(settings.window, {{"ver", "v0.1.0"}, {"code", "K7Q 2M9"}});
        std::this_thread::sleep_for(300ms);  // the switch's transition
        auto saved = probe::snapshot(settings.window, std::string(screens) + "/light-signing-in.png");
        EXPECT_TRUE(saved.has_value()) << saved.error();
        eval(settings.window, "document.getElementById('waiting').scrollIntoView(); return null;");
        std::this_thread::sleep_for(100ms);
        saved = probe::snapshot(settings.window, std::string(screens) + "/light-signing-in-bottom.png");
        EXPECT_TRUE(saved.has_value()) << saved.error();
    }
}

// A hands line that says why hand control cannot work is in the error line's red, in both
// appearances; the other lines, and the line of a switched-off hand control, stay muted.
TEST(Page, TheHandsLineOfAFailureLooksLikeAnError) {
    {
        std::lock_guard lock(backend.mutex);
        backend.view = base_view();
    }
    SettingsWindow settings;
    struct Case {
        const char* label;
        json patch;
        bool red;
    } cases[] = {
        {"watching", {{"hands", "Hands: watching — no hand in view"}}, false},
        {"a camera in use", {{"hands", "Hands: /dev/video0 is in use by another program"}, {"hands_failed", true}}, true},
        {"switched off", {{"hand_control", false}, {"hands", "Hands: no camera found"}, {"hands_failed", true}}, false},
        {"starting", {{"hands", ""}}, false},
    };
    constexpr std::string_view colours = R"(
      const hands = getComputedStyle(document.getElementById('hands')).color;
      return [hands, getComputedStyle(document.getElementById('err')).color,
              getComputedStyle(document.getElementById('show')).color];)";
    for (const bool dark : {false, true}) {
        probe::prefer_dark(*the_app, dark);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.label << (dark ? " (dark)" : " (light)"));
            json view = base_view();
            view.update(c.patch);
            show(settings.window, view);
            json seen;  // the hands line's colour, the error line's and a muted line's
            kv_test::eventually([&] {
                seen = eval(settings.window, colours);
                return seen.is_array() && seen[0] == (c.red ? seen[1] : seen[2]);
            });
            ASSERT_TRUE(seen.is_array());
            EXPECT_EQ(seen[0], c.red ? seen[1] : seen[2]);
            EXPECT_NE(seen[1], seen[2]);
        }
    }
    probe::prefer_dark(*the_app, false);
}

// Long texts in every state of the page, the built-in update address among them, in
// light and dark, in the window's first width and in the narrowest it allows: no element
// reaches past the window's edges or spills out of its own box, and the page never
// scrolls sideways. With KV_SCREENSHOTS set, each state is saved there, top and bottom.
TEST(Page, NothingIsWiderThanTheWindowWithLongTexts) {
    {
        std::lock_guard lock(backend.mutex);
        backend.view = base_view();
    }
    SettingsWindow settings;
    const std::string address = "https://downloads.kestrelvane.example/kestrelvane/varnello/latest.json";
    const std::string word(120, 'W');
    const json long_account = {{"name", "Ann " + word}, {"email", "ann." + word + "@example.test"},
                               {"workspace", "Studio" + word}, {"plan", "plan-" + word}, {"entitled", false}};
    const json long_lines = {
        {"hands", "Hands: " + word},
        {"slideshow", "Keynote — " + word},
        {"update", "The update check failed: error sending request for url (" + address + "): Could not resolve host"},
        {"error", "The sign-in failed: error sending request for url (" + address + "?code=" + word + ")"},
    };
    struct State {
        const char* name;
        json patch;
    };
    const State states[] = {
        {"signed-out", long_lines},
        {"waiting", {{"signing_in", true}, {"code", word}, {"address", address + "?code=" + word}}},
        {"signed-in", {{"account", long_account}}},
        {"warning", {{"os", "macos"}, {"accessibility", false}, {"hand_control", false}}},
    };
    const char* screens = std::getenv("KV_SCREENSHOTS");
    for (const int asked : {460, 1}) {
        const int width = narrow_to(settings.window, asked);
        for (const bool dark : {false, true}) {
            probe::prefer_dark(*the_app, dark);
            for (const auto& state : states) {
                json view = base_view();
                view.update(long_lines);
                view.update(state.patch);
                show(settings.window, view);
                const std::string label = std::to_string(width) + "-" + (dark ? "dark-" : "light-") + state.name;
                EXPECT_EQ(eval(settings.window, R"(
                  const width = document.documentElement.clientWidth;
                  const wide = [];
                  for (const e of document.querySelectorAll('body *')) {
                    const box = e.getBoundingClientRect();
                    const spills = e.clientWidth > 0 && e.scrollWidth > e.clientWidth;  // content past its own box
                    if (box.width > 0 && (box.left < 0 || box.right > width || spills)) wide.push(e.id || e.className || e.tagName);
                  }
                  return {scrolls: document.documentElement.scrollWidth > width, wide};)"),
                          json({{"scrolls", false}, {"wide", json::array()}}))
                    << label;
                if (screens) {
                    std::this_thread::sleep_for(300ms);  // the switch's transition
                    const std::string name = std::string(screens) + "/long-" + label;
                    EXPECT_TRUE(probe::snapshot(settings.window, name + ".png").has_value());
                    eval(settings.window, "window.scrollTo(0, document.body.scrollHeight); return null;");
                    std::this_thread::sleep_for(100ms);
                    EXPECT_TRUE(probe::snapshot(settings.window, name + "-bottom.png").has_value());
                    eval(settings.window, "window.scrollTo(0, 0); return null;");
                }
            }
        }
    }
    probe::prefer_dark(*the_app, false);
}

// Only texts from outside may break inside a word: in a narrow window the header's words
// stay whole (each lies on one line), however its items share the width.
TEST(Page, TheHeaderKeepsItsWordsWholeInANarrowWindow) {
    {
        std::lock_guard lock(backend.mutex);
        backend.view = base_view();
    }
    SettingsWindow settings;
    page_until(settings.window, {{"ver", "v0.1.0"}});
    for (const int width : {360, 320}) {
        narrow_to(settings.window, width);
        EXPECT_EQ(eval(settings.window, R"(
          const broken = [];
          for (const e of document.querySelectorAll('header > *')) {
            const text = e.firstChild;
            for (const word of text.data.matchAll(/\S+/g)) {
              const range = document.createRange();
              range.setStart(text, word.index);
              range.setEnd(text, word.index + word[0].length);
              if (range.getClientRects().length !== 1) broken.push(word[0]);
            }
          }
          return broken;)"),
                  json::array())
            << width << " px";
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    auto context = varnello::create_context(varnello::AssetTable::embedded());
    desktop::Builder builder;
    builder.on_invoke([](desktop::App, desktop::Call call) { return backend.invoke(std::move(call)); });
    auto app = builder.build(context.desktop());
    if (!app) {
        std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
        return 1;
    }
    the_app = *app;
    const int result = probe::run_beside(*app, [] { return RUN_ALL_TESTS(); });
    the_app.reset();
    return result;
}
