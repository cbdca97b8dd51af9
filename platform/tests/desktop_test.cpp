// The desktop framework for real: GTK on a private X server, WebKitGTK pages, the tray as a
// panel on a private session bus sees it. The event loop owns the main thread; the tests
// run on a second thread and reach the loop the way the application's threads do.
#include "platform/desktop.h"
#include "platform/desktop_probe.h"
#include "platform/process.h"
#include "platform/single_instance.h"

#include "output.h"
#include "temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace desktop = platform::desktop;
namespace probe = platform::desktop::probe;
using namespace std::chrono_literals;

namespace {

// The error text of a result, or "" when it succeeded.
template <class Result>
std::string error_of(const Result& result) {
    return result ? std::string() : result.error();
}


constexpr std::string_view test_page = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>page</body></html>";

// What the running application saw, for the tests to read.
struct Seen {
    std::mutex mutex;
    std::vector<std::optional<int>> exit_requests;
    std::vector<std::string> commands;
    std::vector<std::string> clicks;
    bool off_main = false;  // a handler ran on a thread other than the main thread
    std::thread::id main_thread;

    void note_thread() {
        if (std::this_thread::get_id() != main_thread) off_main = true;
    }
};

Seen seen;
std::optional<desktop::App> the_app;

// The page commands of these tests: answers now, later from a worker, errors and drops.
bool invoke(desktop::App, desktop::Call call) {
    {
        std::lock_guard lock(seen.mutex);
        seen.note_thread();
        seen.commands.push_back(call.command() + " " + call.args() + " @" + call.window());
    }
    const std::string command = call.command();
    if (command == "now") {
        call.resolve(R"({"answer":"now"})");
    } else if (command == "echo") {
        std::thread([call = std::move(call)]() mutable {
            std::this_thread::sleep_for(20ms);
            const std::string args = call.args();
            call.resolve(args);
        }).detach();
    } else if (command == "fail") {
        std::thread([call = std::move(call)]() mutable { call.reject("it failed"); }).detach();
    } else if (command == "drop") {
        std::thread([call = std::move(call)]() mutable { auto dropped = std::move(call); }).detach();
    } else if (command == "twice") {
        call.resolve("1");
        call.resolve("2");
    } else {
        return false;
    }
    return true;
}

desktop::App app() { return *the_app; }

// Opens a window on the test page and waits for it to load.
desktop::Window open(const std::string& label) {
    auto window = app().create_window({label, "Test " + label, 320, 240, "index.html"});
    EXPECT_TRUE(window.has_value()) << window.error();
    EXPECT_TRUE(probe::loaded(*window).has_value());
    return *window;
}

std::string eval(const desktop::Window& window, std::string_view body) {
    auto result = probe::evaluate(window, body);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or("<failed>");
}

// Polls a script until it gives `expected`, for at most a minute.
std::string eval_until(const desktop::Window& window, std::string_view body, const std::string& expected) {
    std::string last;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        last = eval(window, body);
        if (last == expected) break;
        std::this_thread::sleep_for(20ms);
    }
    return last;
}

// The page's view of one call: {"ok": answer} or {"error": text}.
constexpr std::string_view invoke_js = R"(
  try { return {ok: await window.__DESKTOP__.invoke(%CMD%)}; }
  catch (e) { return {error: e && e.message !== undefined ? e.message : String(e)}; })";

std::string call_from_page(const desktop::Window& window, const std::string& args) {
    std::string body(invoke_js);
    body.replace(body.find("%CMD%"), 5, args);
    return eval(window, body);
}

TEST(MainThread, RunsHandedWorkAndNestedWorkAtOnce) {
    std::thread::id ran_on;
    bool nested = false;
    ASSERT_TRUE(app().run_on_main([&] {
        ran_on = std::this_thread::get_id();
        nested = app().run_on_main([] {});  // already on the main thread: no deadlock
    }));
    EXPECT_EQ(ran_on, seen.main_thread);
    EXPECT_TRUE(nested);
}

TEST(Registry, HoldsOneRecordPerType) {
    struct Counter {
        int value = 7;
    };
    struct Other {};
    auto counter = std::make_shared<Counter>();
    EXPECT_EQ(app().try_state<Counter>(), nullptr);
    app().manage(counter);
    EXPECT_EQ(app().state<Counter>(), counter);
    EXPECT_EQ(app().try_state<Other>(), nullptr);
}

TEST(ConfigDir, FollowsXdgThenHome) {
    const std::string saved_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;  // null: no folder
    } cases[] = {
        {"/x/config", "/home/u", "/x/config/org.example.desktop-test"},
        {"relative", "/home/u", "/home/u/.config/org.example.desktop-test"},
        {nullptr, "/home/u", "/home/u/.config/org.example.desktop-test"},
        {nullptr, "", nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        auto dir = app().config_dir();
        if (c.expected) {
            EXPECT_EQ(dir.value_or("<none>"), c.expected);
        } else {
            EXPECT_EQ(error_of(dir), "no home folder");
        }
    }
    setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    setenv("HOME", saved_home.c_str(), 1);
}

TEST(Bridge, AnswersValuesAndErrorsFromAnyThread) {
    auto window = open("settings");
    EXPECT_EQ(call_from_page(window, "'now'"), R"({"ok":{"answer":"now"}})");
    EXPECT_EQ(call_from_page(window, R"('echo', {page: "a\"b"})"), R"({"ok":{"page":"a\"b"}})");
    EXPECT_EQ(call_from_page(window, "'echo', {on: true}"), R"({"ok":{"on":true}})");
    EXPECT_EQ(call_from_page(window, "'echo'"), R"({"ok":{}})");
    EXPECT_EQ(call_from_page(window, "'fail'"), R"({"error":"it failed"})");
    EXPECT_EQ(call_from_page(window, "'drop'"), R"({"error":"command drop gave no answer"})");
    EXPECT_EQ(call_from_page(window, "'twice'"), R"({"ok":1})");
    EXPECT_EQ(call_from_page(window, "'nope'"), R"({"error":"unknown command nope"})");
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_FALSE(seen.off_main);
        EXPECT_EQ(seen.commands.front(), "now {} @settings");
    }
    EXPECT_TRUE(window.close().has_value());
}

TEST(Bridge, EventsReachListenersWithTheirPayload) {
    auto window = open("settings");
    eval(window, R"(
      window.got = [];
      await window.__DESKTOP__.listen('state', (e) => window.got.push(e));
      const off = await window.__DESKTOP__.listen('other', (e) => window.got.push(e));
      off();)");
    const std::string payload = "{\"text\":\"a \\\"quote\\\" </script> \u2028 ' ` ${x}\",\"n\":1}";
    ASSERT_TRUE(app().emit_to("settings", "other", "{}").has_value());
    ASSERT_TRUE(app().emit_to("settings", "state", payload).has_value());
    const std::string expected = "[[\"state\"," + payload + "]]";
    EXPECT_EQ(eval_until(window, "return window.got.map((e) => [e.event, e.payload]);", expected), expected);
    EXPECT_EQ(error_of(app().emit_to("elsewhere", "state", "{}")), "window elsewhere is closed");
    EXPECT_TRUE(window.close().has_value());
}

TEST(Bridge, PagesOfOtherOriginsOrWindowsGetNothing) {
    auto window = open("settings");
    ASSERT_TRUE(probe::load_html(window, "<p>remote</p>", "http://127.0.0.1:9/").has_value());
    EXPECT_EQ(eval(window, "return typeof window.__DESKTOP__;"), "\"undefined\"");
    const auto before = [&] {
        std::lock_guard lock(seen.mutex);
        return seen.commands.size();
    }();
    EXPECT_EQ(eval(window, R"(
      try { await window.webkit.messageHandlers.desktop.postMessage({cmd: 'now', args: '{}'}); return 'answered'; }
      catch (e) { return String(e && e.message !== undefined ? e.message : e); })"),
              "\"command now not allowed\"");
    EXPECT_EQ(error_of(app().emit_to("settings", "state", "{}")), "window settings shows a foreign page");
    EXPECT_TRUE(window.close().has_value());

    auto other = open("other");  // our own page, in a window that may not invoke
    EXPECT_EQ(call_from_page(other, "'now'"), R"({"error":"command now not allowed"})");
    EXPECT_TRUE(other.close().has_value());
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.commands.size(), before);
}

// Frames inside our own page see the webview's message handler too: none of them may
// call, neither of another origin nor of our own; the main frame still may.
TEST(Bridge, OnlyTheMainFrameOfOurOwnPageMayCall) {
    auto window = open("settings");
    // Each frame posts straight to the handler and tells the page what came back.
    const std::string frame_script =
        "<script>const h = window.webkit && window.webkit.messageHandlers.desktop;"
        "const say = (x) => parent.postMessage(x, '*');"
        "if (!h) say('no handler'); else h.postMessage({cmd: 'now', args: '{}'})"
        ".then(() => say('answered'), (e) => say(String(e && e.message !== undefined ? e.message : e)));"
        "</script>";
    const std::string page = "<script>window.said = []; addEventListener('message', (e) => said.push(e.data));</script>"
                             "<iframe sandbox=\"allow-scripts\" srcdoc=\"" + frame_script + "\"></iframe>"
                             "<iframe srcdoc=\"" + frame_script + "\"></iframe>";
    const auto before = [&] {
        std::lock_guard lock(seen.mutex);
        return seen.commands.size();
    }();
    ASSERT_TRUE(probe::load_html(window, page, "app://localhost/frames.html").has_value());
    const std::string refused = R"(["command now not allowed","command now not allowed"])";
    EXPECT_EQ(eval_until(window, "return said;", refused), refused);
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.commands.size(), before);
    }
    EXPECT_EQ(call_from_page(window, "'now'"), R"({"ok":{"answer":"now"}})");
    EXPECT_TRUE(window.close().has_value());
}

TEST(Bridge, AReloadStartsThePageAfresh) {
    auto window = open("settings");
    eval(window, "window.count = 0; await window.__DESKTOP__.listen('state', () => {});");
    ASSERT_TRUE(probe::reload(window).has_value());
    eval(window,
         "window.count = 0; window.marks = 0; await window.__DESKTOP__.listen('state', () => window.count++);"
         "await window.__DESKTOP__.listen('mark', () => window.marks++);");
    ASSERT_TRUE(app().emit_to("settings", "state", "{}").has_value());
    ASSERT_TRUE(app().emit_to("settings", "mark", "{}").has_value());
    // Events arrive in order: once the mark is in, so is every delivery of "state".
    EXPECT_EQ(eval_until(window, "return window.marks;", "1"), "1");
    EXPECT_EQ(eval(window, "return window.count;"), "1");
    EXPECT_TRUE(window.close().has_value());
}

TEST(Windows, LookUpOperateAndCloseByLabel) {
    auto window = open("settings");
    EXPECT_EQ(error_of(app().create_window({"settings", "again", 100, 100, "index.html"})),
              "a window labelled settings exists");
    ASSERT_TRUE(app().window("settings").has_value());
    EXPECT_FALSE(app().window("elsewhere").has_value());
    EXPECT_TRUE(window.restore().has_value());
    EXPECT_TRUE(window.show().has_value());
    EXPECT_TRUE(window.focus().has_value());
    EXPECT_FALSE(window.is_minimized());
    EXPECT_EQ(eval(window, "return [window.innerWidth, window.innerHeight];"), "[320,240]");

    const auto requests_before = [&] {
        std::lock_guard lock(seen.mutex);
        return seen.exit_requests.size();
    }();
    ASSERT_TRUE(window.close().has_value());
    EXPECT_FALSE(app().window("settings").has_value());
    EXPECT_EQ(error_of(window.focus()), "window settings is closed");
    // The last window closing asks to exit without a code; the handler refused, so the loop runs on.
    EXPECT_TRUE(app().run_on_main([] {}));
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.exit_requests.size(), requests_before + 1);
    EXPECT_EQ(seen.exit_requests.back(), std::nullopt);
}

using test_support::wait_for_line;

TEST(Tray, APanelReadsTheMenuAndClicksEntries) {
    auto panel = platform::process::Child::spawn(
        SNI_HOST, {"--watcher", "--timeout", "90", "--expect-title", "Desktop tray",
                   "--expect-menu", "Title (disabled) | --- | Hand control [x] | Next slide | Quit",
                   "--click", "Title", "--click", "Next slide", "--click", "Quit",
                   "--expect-menu", "Changed (disabled) | --- | Hand control [ ] | Next slide (disabled) | Quit"},
        {.in = platform::process::Stdio::Null, .out = platform::process::Stdio::Pipe,
         .err = platform::process::Stdio::Inherit});
    ASSERT_TRUE(panel.has_value()) << panel.error();
    std::string out;
    ASSERT_TRUE(wait_for_line(panel->stdout_fd(), "READY\n", out, 60s)) << out;

    auto title = app().text_item("title", "Title", false);
    auto sep = app().separator();
    auto hands = app().check_item("hands_on", "Hand control", true, true);
    auto next = app().text_item("next", "Next slide", true);
    auto quit = app().text_item("quit", "Quit", true);  // handed to the tray alone
    ASSERT_TRUE(title && sep && hands && next && quit);
    EXPECT_TRUE(hands->checked());
    const desktop::Icon icon{std::vector<std::uint8_t>(16 * 16 * 4, 200), 16, 16};
    ASSERT_TRUE(app()
                    .create_tray({"desktop-test", "Desktop tray", icon, {{*title, *sep, *hands, *next, *std::move(quit)}},
                                  [items = std::vector{*title, *hands, *next}](desktop::App, const std::string& id) {
                                      {
                                          std::lock_guard lock(seen.mutex);
                                          seen.note_thread();
                                          seen.clicks.push_back(id);
                                      }
                                      if (id != "next") return;
                                      // Changes from another thread, carried out on the main thread.
                                      std::thread([items] {
                                          (void)items[0].set_text("Changed");
                                          (void)items[1].set_checked(false);  // not a click
                                          (void)items[2].set_enabled(false);
                                      }).detach();
                                  }})
                    .has_value());
    EXPECT_EQ(error_of(app().create_tray({"again", "", std::nullopt, {}, nullptr})), "the tray icon exists already");

    auto exit = panel->wait_for(120s);
    wait_for_line(panel->stdout_fd(), "failed", out, 2s);
    ASSERT_TRUE(exit.has_value()) << out;
    EXPECT_TRUE(exit->success()) << out;
    EXPECT_FALSE(hands->checked());
    EXPECT_EQ(hands->set_text("x").has_value(), true);
    EXPECT_EQ(error_of(next->set_checked(true)), "entry next is not a check entry");
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.clicks, (std::vector<std::string>{"next", "quit"}));
    EXPECT_FALSE(seen.off_main);
}

TEST(Launch, ASecondLaunchEndsWith0AndReachesTheFirst) {
    using platform::process::Stdio;
    const std::string id = "org.example.launch-" + std::to_string(::getpid());
    auto first = platform::process::Child::spawn(LAUNCH_PROBE, {id, "one"}, {.out = Stdio::Pipe});
    ASSERT_TRUE(first.has_value()) << first.error();
    std::string out;
    ASSERT_TRUE(wait_for_line(first->stdout_fd(), "first\n", out, 60s)) << out;
    auto second = platform::process::Child::spawn(LAUNCH_PROBE, {id, "x", "y z"}, {.out = Stdio::Pipe});
    ASSERT_TRUE(second.has_value()) << second.error();
    const auto second_exit = second->wait_for(60s);
    ASSERT_TRUE(second_exit.has_value());
    EXPECT_EQ(second_exit->code, 0);
    std::string second_out;
    wait_for_line(second->stdout_fd(), "\n", second_out, 100ms);
    EXPECT_EQ(second_out, "");  // neither its loop nor its setup ran
    EXPECT_TRUE(wait_for_line(first->stdout_fd(), "launch:|" + id + "|x|y z\n", out, 60s)) << out;
    const auto first_exit = first->wait_for(60s);
    ASSERT_TRUE(first_exit.has_value());
    EXPECT_EQ(first_exit->code, 0);
}

// Launch probes on an identifier of their own, each with a fresh folder of mode 0700 as its
// XDG_RUNTIME_DIR (or the one given), whatever the environment of the test run.
struct ProbeLaunches {
    std::string id = "org.example.probe-" + std::to_string(::getpid());
    std::string base;
    std::string runtime_dir;
    // Where launches meet without a usable runtime folder.
    std::string tmp_folder = "/tmp/org_example_probe_" + std::to_string(::getpid()) + "-" + std::to_string(::getuid());

    // `within`: the runtime folder's name in the fresh folder (made with mode 0700), if it
    // is not the fresh folder itself.
    explicit ProbeLaunches(const std::string& within = "") {
        base = kv_test::make_temp_folder("kv-runtime").string();
        runtime_dir = base;
        if (!within.empty()) {
            runtime_dir += "/" + within;
            EXPECT_EQ(::mkdir(runtime_dir.c_str(), 0700), 0);
        }
    }
    ~ProbeLaunches() {
        std::filesystem::remove_all(base);
        std::filesystem::remove_all(tmp_folder);
    }

    // `through`: a program, with its arguments, that runs the probe.
    std::expected<platform::process::Child, std::string> start(std::vector<std::string> args,
                                                               std::vector<std::string> through = {}) const {
        through.insert(through.end(), {"env", "XDG_RUNTIME_DIR=" + runtime_dir, LAUNCH_PROBE, id});
        args.insert(args.begin(), through.begin() + 1, through.end());
        return platform::process::Child::spawn(
            through.front(), args, {.out = platform::process::Stdio::Pipe, .err = platform::process::Stdio::Pipe});
    }
    // The socket the first probe listens on, and its lock.
    std::string socket() const { return platform::single_instance::socket_path(id, runtime_dir.c_str()); }
    std::string lock() const { return std::filesystem::path(socket()).replace_extension(".lock").string(); }

    // Starts a first probe with `first_args`, runs `meanwhile`, then starts a second probe:
    // the second ends with 0 and the first reports the second's arguments.
    void expect_second_launch_reaches_first(const std::vector<std::string>& first_args = {},
                                            const std::function<void()>& meanwhile = [] {}) const {
        auto first = start(first_args);
        ASSERT_TRUE(first.has_value()) << first.error();
        std::string out;
        ASSERT_TRUE(wait_for_line(first->stdout_fd(), "first\n", out, 60s)) << out;
        meanwhile();
        auto second = start({"again"});
        ASSERT_TRUE(second.has_value()) << second.error();
        const auto second_exit = second->wait_for(60s);
        ASSERT_TRUE(second_exit.has_value());
        EXPECT_EQ(second_exit->code, 0);
        EXPECT_TRUE(wait_for_line(first->stdout_fd(), "launch:|" + id + "|again\n", out, 60s)) << out;
    }
};

// A connection to `path`, or -1.
int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A runtime folder too long for a socket's name is no usable one: launches meet in the
// user's own folder in /tmp, made with mode 0700. When another user has taken that
// folder, a launch runs without single instance and its log says why.
TEST(Launch, WithoutAUsableRuntimeFolderLaunchesMeetInTheUsersFolderInTmp) {
    const ProbeLaunches probes(std::string(100, 'x'));
    probes.expect_second_launch_reaches_first();
    struct stat folder{};
    ASSERT_EQ(::lstat(probes.tmp_folder.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    if (::getuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user (uid 65534)";
    ASSERT_EQ(::chown(probes.tmp_folder.c_str(), 65534, 65534), 0);
    auto launch = probes.start({});
    ASSERT_TRUE(launch.has_value()) << launch.error();
    std::string out;
    std::string err;
    EXPECT_TRUE(wait_for_line(launch->stdout_fd(), "first\n", out, 60s)) << out;
    EXPECT_TRUE(wait_for_line(launch->stderr_fd(),
                              "single instance: " + probes.tmp_folder +
                                  " is not a folder of this user's own with mode 0700; running without it",
                              err, 60s))
        << err;
}

// Where the lock cannot be taken at all (a file system without locks, such as an NFS /tmp
// without a lock daemon), the program runs without single instance, and its log says why.
TEST(Launch, WhereTheLockCannotBeTakenTheProgramRunsWithoutSingleInstance) {
    for (const int error : {ENOLCK, EINVAL, EOPNOTSUPP}) {
        SCOPED_TRACE(std::strerror(error));
        const ProbeLaunches probes;
        auto launch = probes.start({}, {FLOCK_FAILS, std::to_string(error)});
        ASSERT_TRUE(launch.has_value()) << launch.error();
        std::string out;
        std::string err;
        EXPECT_TRUE(wait_for_line(launch->stdout_fd(), "first\n", out, 60s)) << out;
        EXPECT_TRUE(wait_for_line(launch->stderr_fd(),
                                  fmt::format("single instance: lock {}: {}; running without it", probes.lock(),
                                              std::strerror(error)),
                                  err, 60s))
            << err;
    }
}

// The restarted program takes the lock anew: it is the first instance again.
TEST(Launch, ARestartedInstanceIsTheFirstOneStill) {
    const ProbeLaunches probes;
    probes.expect_second_launch_reaches_first({"--restart"});
}

TEST(Launch, AClientThatSendsSlowlyDoesNotKeepASecondLaunchWaiting) {
    const ProbeLaunches probes;
    int drip = -1;
    std::mutex mutex;
    std::condition_variable stop_dripping;
    bool stopped = false;
    std::thread dripping;
    // A program of the same user that sends one byte a second and never finishes.
    probes.expect_second_launch_reaches_first({}, [&] {
        drip = connect_to(probes.socket());
        ASSERT_GE(drip, 0);
        ASSERT_EQ(::send(drip, "/", 1, MSG_NOSIGNAL), 1);
        dripping = std::thread([&] {
            std::unique_lock lock(mutex);
            while (!stop_dripping.wait_for(lock, 1s, [&] { return stopped; })) (void)::send(drip, "x", 1, MSG_NOSIGNAL);
        });
    });
    {
        std::lock_guard lock(mutex);
        stopped = true;
    }
    stop_dripping.notify_all();
    if (dripping.joinable()) dripping.join();
    ::close(drip);
}

TEST(Launch, ARestartExecutesTheProgramAnewWithItsArguments) {
    auto probe = platform::process::Child::spawn(LAUNCH_PROBE, {"--restart", "a", "b c"},
                                                 {.out = platform::process::Stdio::Pipe});
    ASSERT_TRUE(probe.has_value()) << probe.error();
    std::string out;
    EXPECT_TRUE(wait_for_line(probe->stdout_fd(), "restarted:|--restart|a|b c\n", out, 60s)) << out;
    const auto exit = probe->wait_for(60s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
}

// The signals that end a desktop program ask its loop to exit with code 0. The way out that
// follows (the probe's lasts until its input ends) runs to its end through a SIGTERM or a
// SIGHUP, which a session's end sends one after the other; a further SIGINT, someone
// pressing Ctrl+C again, ends it at once.
TEST(Launch, AnEndingSignalExitsWith0AndOnlyASecondInterruptCutsTheWayOutShort) {
    using platform::process::Stdio;
    struct Case {
        int first;
        std::vector<int> then;  // during the way out
        bool cut_short;         // the way out ends before its input does
    };
    const Case cases[] = {
        {SIGTERM, {}, false},
        {SIGINT, {}, false},
        {SIGHUP, {}, false},
        {SIGTERM, {SIGHUP}, false},
        {SIGHUP, {SIGTERM, SIGHUP}, false},
        {SIGINT, {SIGTERM}, false},
        {SIGTERM, {SIGINT}, true},
        {SIGINT, {SIGINT}, true},
    };
    for (const auto& c : cases) {
        std::string label = sigabbrev_np(c.first);
        for (const int signal : c.then) label += std::string(", then ") + sigabbrev_np(signal);
        SCOPED_TRACE(label);
        auto probe = platform::process::Child::spawn(LAUNCH_PROBE, {"--signals"}, {.in = Stdio::Pipe, .out = Stdio::Pipe});
        ASSERT_TRUE(probe.has_value()) << probe.error();
        std::string out;
        ASSERT_TRUE(wait_for_line(probe->stdout_fd(), "running\n", out, 60s)) << out;
        ::kill(probe->pid(), c.first);
        ASSERT_TRUE(wait_for_line(probe->stdout_fd(), "way out 0\n", out, 60s)) << out;
        for (const int signal : c.then) ::kill(probe->pid(), signal);
        if (!c.cut_short) {
            probe->close_stdin();
            EXPECT_TRUE(wait_for_line(probe->stdout_fd(), "way out done\n", out, 60s)) << out;
        }
        const auto exit = probe->wait_for(60s);
        ASSERT_TRUE(exit.has_value()) << "the way out did not end";
        EXPECT_EQ(exit->code, 0);
    }
}

// Once the application is built, a signal that comes before its loop runs waits for the
// loop, which takes it as an exit request with code 0 as soon as it runs. An exit request
// that has gone through before the setup leaves the setup unrun: nothing is set up only
// to be dropped on the way out.
TEST(Launch, AnEndingSignalOrAnExitBeforeTheLoopRunsIsTakenAsItStarts) {
    using platform::process::Stdio;
    struct Case {
        const char* how;
        bool setup_may_run;  // the signal goes through GLib's worker thread: either comes first
    };
    for (const auto& c : {Case{"--raise", true}, Case{"--exit", false}}) {
        SCOPED_TRACE(c.how);
        auto probe = platform::process::Child::spawn(LAUNCH_PROBE, {"--signals", c.how}, {.out = Stdio::Pipe});
        ASSERT_TRUE(probe.has_value()) << probe.error();
        std::string out;
        EXPECT_TRUE(wait_for_line(probe->stdout_fd(), "way out done\n", out, 60s)) << out;
        if (!c.setup_may_run) {
            EXPECT_EQ(out, "way out 0\nway out done\n");
        }
        const auto exit = probe->wait_for(60s);
        ASSERT_TRUE(exit.has_value()) << "the loop did not end";
        EXPECT_EQ(exit->code, 0);
    }
}

TEST(Launch, AFailedSetupOrASecondRecordOfOneTypeEndsTheProgram) {
    using platform::process::Stdio;
    auto failed = platform::process::Child::spawn(LAUNCH_PROBE, {"--fail-setup"}, {.err = Stdio::Pipe});
    ASSERT_TRUE(failed.has_value());
    std::string err;
    EXPECT_TRUE(wait_for_line(failed->stderr_fd(), "setup failed: no tray", err, 60s)) << err;
    auto exit = failed->wait_for(60s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 1);

    auto twice = platform::process::Child::spawn(LAUNCH_PROBE, {"--twice"}, {.err = Stdio::Pipe});
    ASSERT_TRUE(twice.has_value());
    err.clear();
    EXPECT_TRUE(wait_for_line(twice->stderr_fd(), "is registered already", err, 60s)) << err;
    exit = twice->wait_for(60s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_FALSE(exit->success());
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    desktop::Builder builder;
    builder.on_invoke(invoke);
    desktop::Context context;
    context.identifier = "org.example.desktop-test";
    context.product_name = "Desktop test";
    context.asset = [](std::string_view path) -> std::optional<std::string_view> {
        if (path == "/index.html") return test_page;
        return std::nullopt;
    };
    context.invoke_windows = {"settings"};
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
        return 1;
    }
    the_app = *app;
    seen.main_thread = std::this_thread::get_id();
    int result = 1;
    std::thread tests([&] {
        result = RUN_ALL_TESTS();
        app->exit(result);
    });
    const int code = app->run([](desktop::App, desktop::RunEvent& event) {
        std::lock_guard lock(seen.mutex);
        seen.exit_requests.push_back(event.code);
        if (!event.code) event.prevent();
    });
    tests.join();
    the_app.reset();
    return code == result ? code : 1;
}
