// The program itself, as a desktop session meets it: a panel reads its tray over the
// session bus and clicks the entries, or an old-style tray docks its icon; the session, a
// service manager or a terminal ends it with a signal, while the session's gnome-keyring
// holds its sign-in token. Each case starts the program afresh, with a settings folder of
// its own.
#include "build_settings.h"
#include "config/config.h"
#include "platform/credentials.h"
#include "platform/process.h"
#include "platform/single_instance.h"

#include "eventually.h"
#include "support/page.h"
#include "support/panel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_opener.h"
#include "fd_probe.h"
#include "file_text.h"
#include "temp_folder.h"
#include "local_server.h"
#include "output.h"
#include "processes.h"
#include "signing.h"
#include "support/account_server.h"
#include "support/fake_camera.h"
#include "update_host.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's macros that would rename names of ours.
#undef Status
#undef None
#undef Bool

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::process::Child;
using platform::process::Stdio;
using kv_test::eventually;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A settings folder of the program's own, removed with this. On a first run the
// settings window opens by itself.
class Settings {
public:
    explicit Settings(bool first_run = false) {
        fs::create_directories(dir());
        if (!first_run) std::ofstream(dir() / ".welcomed");
    }

    const fs::path& home() const { return home_.path(); }
    fs::path dir() const { return home_ / varnello::build::identifier; }
    std::string file() const { return read_file(dir() / "config.json"); }
    void write(std::string_view text) const { std::ofstream(dir() / "config.json", std::ios::binary) << text; }

private:
    const kv_test::TempFolder home_{"kv-program"};
};

// How the program is started: as a desktop starts it, or by a launcher that leaves signals
// ignored, as `nohup` leaves SIGHUP (an ignored signal stays so through exec), adds to its
// environment (`env`), or leaves a descriptor of its own open in it (the pipe from which it
// reads the program's standard error, again as descriptor 3).
struct Launcher {
    std::vector<int> ignored;
    std::vector<std::string> environment;  // NAME=value
    bool leaving_a_descriptor = false;
};

// The environment that preloads `library` into the program. (The sanitizers' runtime, in a
// sanitized build, is told that a preloaded library comes before it.)
std::vector<std::string> preloading(const std::string& library) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + library, std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

// The program, started with every environment variable it reads set here (but the
// camera's, a test_support::FakeCamera's while one lives), and what it has written on
// standard error so far. It runs in a session of its own, as a terminal runs it in a
// process group of its own.
class Program {
public:
    Program(const Settings& settings, const std::string& server, const std::string& update_url,
            const Launcher& launcher = {}, const std::string& file = KV_PROGRAM) {
        ::setenv("XDG_CONFIG_HOME", settings.home().c_str(), 1);
        ::setenv("KV_VARNELLO_SERVER", server.c_str(), 1);
        ::setenv("KV_UPDATE_URL", update_url.c_str(), 1);
        ::setenv("KV_LOG", "info", 1);
        ::setenv("KV_LOG_STYLE", "never", 1);
        for (const char* name : {"KV_FFMPEG", "KV_HANDS_MODEL"}) ::unsetenv(name);
        std::vector<std::string> command{file};
        if (!launcher.ignored.empty() || !launcher.environment.empty()) {
            std::vector<std::string> env{"env"};
            for (const int signal : launcher.ignored) env.push_back(std::string("--ignore-signal=") + sigabbrev_np(signal));
            env.insert(env.end(), launcher.environment.begin(), launcher.environment.end());
            command.insert(command.begin(), env.begin(), env.end());
        }
        if (launcher.leaving_a_descriptor) command.insert(command.begin(), {"/bin/sh", "-c", "exec \"$@\" 3>&2", "sh"});
        auto child = Child::spawn(command.front(), {command.begin() + 1, command.end()}, {.err = Stdio::Pipe, .detached = true});
        if (!child) {
            ADD_FAILURE() << "the program did not start: " << child.error();
            return;
        }
        ::fcntl(child->stderr_fd(), F_SETFL, O_NONBLOCK);
        child_ = std::move(*child);
    }

    bool started() const { return child_.has_value(); }
    pid_t pid() const { return child_->pid(); }
    void signal(int number) const { ::kill(child_->pid(), number); }
    // A signal to its process group, as a terminal sends Ctrl+C (SIGINT) or its hang-up.
    void signal_group(int number) const { ::kill(-child_->pid(), number); }
    std::optional<platform::process::Exit> wait_for_end() { return child_->wait_for(60s); }

    std::string log() {
        char buffer[4096];
        for (ssize_t got; (got = ::read(child_->stderr_fd(), buffer, sizeof buffer)) > 0;) {
            log_.append(buffer, static_cast<std::size_t>(got));
        }
        return log_;
    }
    bool logs(std::string_view line) {
        return eventually([&] { return log().find(line) != std::string::npos; });
    }

private:
    std::optional<Child> child_;
    std::string log_;
};

// The X server as a user at the desk meets it: what shows on the screen, the pointer and
// the keyboard.
class Desk {
public:
    Desk() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) ADD_FAILURE() << "no X display: run under scripts/with-desktop";
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window looked into may have gone
    }
    ~Desk() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    int width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
    int height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

    // Whether a window titled `title` shows.
    bool shows_window(const std::string& title) const {
        return shows([&](::Window window) { return titled(window, title); });
    }

    // Where the middle of what shows in `colour` (0xRRGGBB) in the window titled
    // `title` is on the screen; none while nothing shows in that colour there.
    std::optional<std::pair<int, int>> find(const std::string& title, unsigned long colour) const {
        std::optional<std::pair<int, int>> found;
        shows([&](::Window window) {
            XWindowAttributes attributes{};
            if (!titled(window, title) || XGetWindowAttributes(display_, window, &attributes) == 0) return false;
            XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
            if (image == nullptr) return false;
            long xs = 0;
            long ys = 0;
            long count = 0;
            for (int y = 0; y < attributes.height; ++y) {
                for (int x = 0; x < attributes.width; ++x) {
                    if ((XGetPixel(image, x, y) & 0xffffff) != colour) continue;
                    xs += x;
                    ys += y;
                    ++count;
                }
            }
            XDestroyImage(image);
            int x = 0;
            int y = 0;
            ::Window child = 0;
            if (count == 0 || XTranslateCoordinates(display_, window, DefaultRootWindow(display_),
                                                    static_cast<int>(xs / count), static_cast<int>(ys / count), &x,
                                                    &y, &child) == 0) {
                return false;
            }
            found = {x, y};
            return true;
        });
        return found;
    }

    // Whether a popped-up menu shows.
    bool shows_menu() const {
        const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
        const Atom popup_menu = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
        return shows([&](::Window window) {
            Atom got_type = 0;
            int format = 0;
            unsigned long count = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            const bool menu = XGetWindowProperty(display_, window, type, 0, 1, False, XA_ATOM, &got_type, &format,
                                                 &count, &after, &data) == Success &&
                              count == 1 && *reinterpret_cast<Atom*>(data) == popup_menu;
            if (data != nullptr) XFree(data);
            return menu;
        });
    }

    // The deepest window at a point of the screen.
    ::Window window_at(int x, int y) const {
        const ::Window root = DefaultRootWindow(display_);
        ::Window found = root;
        for (::Window inner = root; inner != 0;) {
            found = inner;
            int inner_x = 0;
            int inner_y = 0;
            if (XTranslateCoordinates(display_, root, found, x, y, &inner_x, &inner_y, &inner) == 0) return 0;
        }
        return found;
    }

    void press(int x, int y) const {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XSync(display_, False);
    }
    void release() const {
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }
    void key(KeySym symbol) const {
        const auto code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }

    void click(int x, int y) const {
        press(x, y);
        release();
    }

private:
    bool titled(::Window window, const std::string& title) const {
        char* name = nullptr;
        const bool same = XFetchName(display_, window, &name) != 0 && name != nullptr && title == name;
        if (name != nullptr) XFree(name);
        return same;
    }

    // Whether a viewable top-level window passes `test`.
    template <class Test>
    bool shows(Test test) const {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        bool found = false;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) != 0) {
            for (unsigned int i = 0; i < count && !found; ++i) {
                XWindowAttributes attributes{};
                found = XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
                        attributes.map_state == IsViewable && test(children[i]);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    Display* display_;
};

// The account server's answer to the start of a sign-in: the browser is to open at /connect.
constexpr const char* sign_in_started =
    R"({"code":"K7Q2M9","poll_secret":"ps","verify_path":"/connect","expires_in":600})";

// Clicks "Sign in…" in the settings window, once it shows: the one thing in the page's
// accent colour.
bool click_sign_in(const Desk& desk) {
    std::optional<std::pair<int, int>> sign_in;
    if (!eventually([&] { return (sign_in = desk.find(varnello::build::product_name, 0x4f46e5)); })) return false;
    desk.click(sign_in->first, sign_in->second);
    return true;
}

std::expected<Child, std::string> start_panel(const std::vector<std::string>& steps) {
    std::vector<std::string> args{"--timeout", "300", "--expect-title", varnello::build::product_name};
    args.insert(args.end(), steps.begin(), steps.end());
    return varnello::testing::start_panel(SNI_HOST, args);
}

// Every entry of the tray answers a panel's click: the slide steps reach the slideshow
// control (with nothing playing, its log line), the settings window opens, and Quit ends
// the program with exit code 0 while the panel waits.
TEST(Program, EveryTrayEntryAnswersAPanelsClick) {
    const std::string quit = std::string("Quit ") + varnello::build::product_name;
    auto panel = start_panel({"--expect-entry", quit,
                              "--click", "Hand control", "--expect-entry", "Hand control [ ]",
                              "--click", "Next slide", "--click", "Previous slide",
                              "--click", "Check for Updates\u2026", "--expect-entry", "Check for Updates\u2026 (up to date)",
                              "--click", "Settings\u2026", "--await-line",
                              "--click", quit, "--expect-gone"});
    ASSERT_TRUE(panel) << panel.error();
    const Settings settings;
    const kv_test::UpdateHost updates;  // offers nothing
    Program program(settings, kv_test::unreachable_origin(), updates.manifest_url());
    ASSERT_TRUE(program.started());

    const Desk desk;
    EXPECT_TRUE(eventually([&] { return desk.shows_window(varnello::build::product_name); }))
        << "Settings… opened no window";
    EXPECT_TRUE(program.logs("Next: no slideshow playing")) << program.log();
    EXPECT_TRUE(program.logs("Prev: no slideshow playing")) << program.log();
    EXPECT_TRUE(eventually([&] { return settings.file().find("\"hand_control\": false") != std::string::npos; }))
        << settings.file();

    ASSERT_EQ(::write(panel->stdin_fd(), "\n", 1), 1);  // now Quit
    const auto exit = program.wait_for_end();
    ASSERT_TRUE(exit) << "Quit did not end the program";
    EXPECT_EQ(exit->code, 0);
    const auto seen = varnello::testing::finish_panel(*panel);
    EXPECT_TRUE(seen) << seen.error();
}

// The browser that "Sign in…" opens outlives the program, however the program ends: by
// the signal a session sends as it ends, or by Ctrl+C in the terminal that started it,
// which reaches the program's whole process group. It is the browser that xdg-open
// starts when none was running, and it writes on its standard output and error all
// along, as browsers write their warnings.
TEST(Program, TheBrowserThatSignInOpensOutlivesTheProgram) {
    const struct {
        const char* label;
        bool to_group;
        int signal;
    } cases[] = {{"the session ends it", false, SIGTERM}, {"Ctrl+C in its terminal", true, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        kv_test::FakeOpener xdg_open;
        xdg_open.start_browser();
        kv_test::AccountServer server;
        server.answers({{201, sign_in_started}});
        const Settings settings(/*first_run=*/true);
        settings.write(R"({"device_id":"abc","hand_control":false})");  // on, its switch shares the button's colour
        Program program(settings, server.origin(), kv_test::unreachable_origin());
        ASSERT_TRUE(program.started());

        const Desk desk;
        ASSERT_TRUE(click_sign_in(desk)) << "no Sign in… button showed";
        ASSERT_TRUE(eventually([&] { return xdg_open.browser_writes() > 0; }))
            << "Sign in… started no browser\n" << program.log();
        EXPECT_EQ(xdg_open.recorded(), server.origin() + "/connect\n");

        if (c.to_group) {
            program.signal_group(c.signal);
        } else {
            program.signal(c.signal);
        }
        const auto exit = program.wait_for_end();
        ASSERT_TRUE(exit) << "the signal did not end the program";
        EXPECT_EQ(exit->code, 0) << program.log();
        // Two more writes on both streams: at least one whole one after the end.
        const auto written = xdg_open.browser_writes();
        EXPECT_TRUE(eventually([&] {
            return xdg_open.browser_writes() >= written + 2 || !xdg_open.browser_running();
        }));
        const auto status = xdg_open.browser_status();
        EXPECT_TRUE(xdg_open.browser_running()) << "the browser ended with the program, "
                                                << (status.empty() ? "and took xdg-open with it" : "status " + status);
    }
}

// Started with SIGHUP ignored, as `nohup` starts it, the program keeps it so: a closed
// terminal's hang-up leaves it running, its tray still answers, and a SIGTERM ends it as
// usual.
TEST(Program, AHangUpIgnoredAtTheStartStaysIgnored) {
    auto panel = start_panel({"--expect-entry", "Next slide", "--await-line", "--click", "Next slide", "--expect-gone"});
    ASSERT_TRUE(panel) << panel.error();
    const Settings settings;
    Program program(settings, kv_test::unreachable_origin(), kv_test::unreachable_origin(), {.ignored = {SIGHUP}});
    ASSERT_TRUE(program.started());
    std::string seen;
    // The tray is made by the setup, after the program's signals have their handling.
    ASSERT_TRUE(test_support::wait_for_line(panel->stdout_fd(), "PASS entry 'Next slide'", seen, 60s)) << seen;

    program.signal(SIGHUP);
    ASSERT_EQ(::write(panel->stdin_fd(), "\n", 1), 1);  // now Next slide
    EXPECT_TRUE(program.logs("Next: no slideshow playing")) << program.log();
    program.signal(SIGTERM);
    const auto exit = program.wait_for_end();
    ASSERT_TRUE(exit) << "SIGTERM did not end the program";
    EXPECT_EQ(exit->code, 0);
    const auto report = varnello::testing::finish_panel(*panel);
    EXPECT_TRUE(report) << report.error();
}

// Whether the signal mask `field` ("SigCgt": caught, "SigIgn": ignored) of a process's
// status text (/proc/<pid>/status) holds `signal`.
bool in_mask(const std::string& status, std::string_view field, int signal) {
    const auto at = status.find("\n" + std::string(field) + ":\t");
    if (at == std::string::npos) return false;
    const auto mask = std::strtoull(status.c_str() + at + field.size() + 3, nullptr, 16);
    return ((mask >> (signal - 1)) & 1) != 0;
}

std::string status_of(pid_t pid) { return kv_test::file_text("/proc/" + std::to_string(pid) + "/status"); }

// The process that listens on the single-instance socket; 0 when none does.
pid_t single_instance_listener() {
    const auto path = platform::single_instance::socket_path(varnello::build::identifier);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return 0;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const platform::fd::Owned peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ucred listener{};
    socklen_t size = sizeof listener;
    if (!peer || ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0) {
        return 0;
    }
    return listener.pid;
}

// A session that ends while the program starts (a logout right after login, with the
// program in its autostart) ends it as it ends it later: with exit code 0, whichever
// stage of its start the signal finds it in. Before the application is built (among
// others, while its launch waits for a running instance that holds the lock and takes no
// launch, as one on its way out) it ends at once, and what it leaves behind keeps no
// later launch from starting as the first instance. The signal comes at a call of the
// start (the program sends it to itself from a preloaded helper), or from here: once the
// program takes it and a while later, or once it has written its first line.
TEST(Program, AnEndingSignalDuringTheStartEndsItWith0) {
    enum class From { Call, Here, HereAtFirstLine, HereWhileWaiting };
    struct Moment {
        const char* label;
        From from;
        const char* call = "";                      // From::Call: the call before which the signal comes
        std::chrono::milliseconds after = 0ms;      // From::Here: after the program takes it
    };
    const Moment moments[] = {
        {"as main begins", From::Call, "XInitThreads"},
        {"as the single-instance claim listens", From::Call, "listen"},
        {"while the launch waits for the running instance", From::HereWhileWaiting},
        {"as GTK starts", From::Call, "gtk_init_check"},
        {"as the event loop starts", From::Call, "g_main_loop_run"},
        {"as soon as the program takes it", From::Here},
        {"100 ms after", From::Here, "", 100ms},
        {"300 ms after", From::Here, "", 300ms},
        {"600 ms after", From::Here, "", 600ms},
        {"at its first line", From::HereAtFirstLine},
    };
    const Settings settings;
    const auto origin = kv_test::unreachable_origin();
    for (const auto& moment : moments) {
        for (const int signal : {SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(moment.label) + ", " + sigabbrev_np(signal));
            // A running instance that holds the lock and takes no launch.
            std::optional<platform::single_instance::Claim> running;
            if (moment.from == From::HereWhileWaiting) {
                running = platform::single_instance::claim(platform::single_instance::socket_path(varnello::build::identifier),
                                                           {{"running"}, "/"}, [](platform::single_instance::Launch) {})
                              .value_or(platform::single_instance::Unusable{"no claim"});
                const auto* listener = std::get_if<std::unique_ptr<platform::single_instance::Listener>>(&*running);
                ASSERT_NE(listener, nullptr) << "the test could not hold the single instance";
                (*listener)->close();
            }
            Launcher launcher;
            if (moment.from == From::Call) {
                launcher.environment = preloading(KV_SIGNAL_AT_CALL);
                launcher.environment.push_back(std::string("KV_SIGNAL_AT=") + moment.call);
                launcher.environment.push_back("KV_SIGNAL=" + std::to_string(signal));
            }
            Program program(settings, origin, origin, launcher);
            ASSERT_TRUE(program.started());
            switch (moment.from) {
            case From::Call:
                break;
            case From::Here:
                ASSERT_TRUE(eventually([&] { return in_mask(status_of(program.pid()), "SigCgt", signal); }))
                    << "the program never took the signal\n" << program.log();
                std::this_thread::sleep_for(moment.after);
                program.signal(signal);
                break;
            case From::HereAtFirstLine:
                ASSERT_TRUE(program.logs("\n")) << program.log();
                program.signal(signal);
                break;
            case From::HereWhileWaiting:
                ASSERT_TRUE(program.logs("single instance: waiting for the running instance")) << program.log();
                program.signal(signal);
                break;
            }
            const auto exit = program.wait_for_end();
            ASSERT_TRUE(exit) << "the signal did not end the program";
            EXPECT_EQ(exit->code, 0) << (exit->signal ? "ended by the signal\n" : "") << program.log();
            running.reset();

            Program next(settings, origin, origin);
            ASSERT_TRUE(next.started());
            EXPECT_TRUE(eventually([&] { return single_instance_listener() == next.pid(); }))
                << "the next launch did not start as the first instance\n" << next.log();
            next.signal(SIGTERM);
            const auto next_exit = next.wait_for_end();
            ASSERT_TRUE(next_exit) << "SIGTERM did not end the next launch";
            EXPECT_EQ(next_exit->code, 0) << next.log();
        }
    }
}

// Started by a launcher that leaves SIGCHLD ignored (an ignored signal stays so through
// exec), the program still learns how the programs it starts end: a browser opener that
// exits with 3 when "Sign in…" is clicked is taken for what it is, a browser that did not
// open (the page then shows the address to open elsewhere), as it is when the program is
// started as a desktop starts it. Ignored, the kernel would reap it unseen.
TEST(Program, ABrowserThatDoesNotOpenIsSeenHoweverTheProgramWasStarted) {
    // The launcher does leave it so.
    const auto launched = platform::process::output_of("env", {"--ignore-signal=CHLD", "cat", "/proc/self/status"});
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_TRUE(in_mask(*launched, "SigIgn", SIGCHLD)) << *launched;

    const struct {
        const char* label;
        Launcher launcher;
    } cases[] = {{"as a desktop starts it", {}}, {"with SIGCHLD ignored", {.ignored = {SIGCHLD}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        kv_test::FakeOpener xdg_open;
        xdg_open.exit_with(3);
        kv_test::AccountServer server;
        server.answers({{201, sign_in_started}});
        const Settings settings(/*first_run=*/true);
        settings.write(R"({"device_id":"abc","hand_control":false})");  // on, its switch shares the button's colour
        Program program(settings, server.origin(), kv_test::unreachable_origin(), c.launcher);
        ASSERT_TRUE(program.started());

        const Desk desk;
        ASSERT_TRUE(eventually([&] { return desk.find(varnello::build::product_name, 0x4f46e5).has_value(); }))
            << "no Sign in… button showed";
        ASSERT_TRUE(click_sign_in(desk));
        EXPECT_EQ(xdg_open.recorded(), server.origin() + "/connect\n");
        EXPECT_TRUE(eventually([&] {
            return program.log().find("no browser could be opened (xdg-open exited with status 3)") != std::string::npos;
        })) << "the browser's failure was not seen\n" << program.log();

        program.signal(SIGTERM);
        const auto exit = program.wait_for_end();
        ASSERT_TRUE(exit) << "SIGTERM did not end the program";
        EXPECT_EQ(exit->code, 0) << program.log();
    }
}

// Without a StatusNotifier host the tray falls back to an old-style icon, docked in the
// screen's tray: a click pops its menu up, and the keyboard chooses an entry there (the
// last is Quit, the third from the end "Settings…"). The entries answer there as well.
// (GTK docks such an icon twice as it starts, the first one only for a moment: a press
// that the first one took with it is made again on the one in its place.)
TEST(Program, TheOldStyleTrayAnswersToo) {
    auto tray = varnello::testing::start_tray_host(XEMBED_TRAY, {});
    ASSERT_TRUE(tray) << tray.error();
    const Settings settings;
    Program program(settings, kv_test::unreachable_origin(), kv_test::unreachable_origin());
    ASSERT_TRUE(program.started());
    std::string out;
    ASSERT_TRUE(test_support::wait_for_line(tray->stdout_fd(), "docked\n", out, 60s)) << "no icon docked: " << out;

    const Desk desk;
    const int x = desk.width() - 12;  // the middle of the tray's slot
    const int y = desk.height() - 12;
    const auto choose = [&](int ups) {
        EXPECT_TRUE(eventually([&] { return !desk.shows_menu(); }));
        bool popped_up = false;
        for (int pressed = 0; !popped_up && pressed < 5; ++pressed) {
            const ::Window icon = desk.window_at(x, y);
            desk.press(x, y);
            popped_up = eventually([&] { return desk.shows_menu() || desk.window_at(x, y) != icon; }) &&
                        desk.shows_menu();
            if (!popped_up) desk.release();
        }
        for (int i = 0; i < ups; ++i) desk.key(XK_Up);
        desk.key(XK_Return);
        desk.release();
        return popped_up;
    };
    ASSERT_TRUE(choose(3)) << "no menu popped up";
    EXPECT_TRUE(eventually([&] { return desk.shows_window(varnello::build::product_name); }))
        << "Settings… opened no window";
    ASSERT_TRUE(choose(1)) << "no menu popped up";
    const auto exit = program.wait_for_end();
    ASSERT_TRUE(exit) << "Quit did not end the program";
    EXPECT_EQ(exit->code, 0);
}

// The session's gnome-keyring, stopped while the program's call to it is owed: a store
// slow to answer, at the moment of the signal.
class Keyring {
public:
    Keyring() {
        const auto owner = platform::process::output_of(
            "gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"});
        if (owner) pid_ = std::atoi(owner->c_str() + owner->find(' ') + 1);  // "(uint32 1234,)"
        EXPECT_GT(pid_, 0) << "no gnome-keyring on the session bus: run under scripts/with-desktop";
    }
    ~Keyring() { resume(); }
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    void stop() const {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void resume() const {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

    std::optional<std::string> token() const {
        const auto held = store_->read(varnello::config::token_item);
        EXPECT_TRUE(held) << held.error();
        return held.value_or(std::nullopt);
    }
    void hold(const std::optional<std::string>& token) const {
        const auto done = token ? store_->write(varnello::config::token_item, *token)
                                : store_->remove(varnello::config::token_item);
        EXPECT_TRUE(done) << done.error();
    }

private:
    pid_t pid_ = 0;
    std::shared_ptr<platform::credentials::Store> store_ =
        platform::credentials::secret_service(varnello::build::identifier, "Kestrelvane Varnello test");
};

// An account server that answers the account check with `status` (the account, for 200),
// once `before` has run.
class CheckServer {
public:
    CheckServer(std::function<void()> before, int status) {
        server_.http.Get("/api/varnello/me", [before = std::move(before), status](const httplib::Request&,
                                                                                  httplib::Response& res) {
            before();
            res.status = status;
            res.set_content(status == 200 ? kv_test::me_json : "", "application/json");
        });
        server_.start();
    }
    std::string origin() const { return server_.origin(); }

private:
    kv_test::LocalServer server_;
};

std::string settings_with_account(std::string_view token) {
    return std::string(R"({"device_id":"abc","hand_control":false,"account":{"token":")") + std::string(token) +
           R"(","name":"Ada","email":"ada@example.org","workspace_id":"w1","workspace_name":"Lab","plan":"pro"}})";
}

// A signal ends the program as Quit does: the keyring first gets the sign-in or sign-out
// of a moment ago, whose call the keyring has not answered yet (it is stopped), and the
// program exits with 0. A session's end sends SIGTERM and then SIGHUP: the second, sent
// while the way out is under way or a moment before, does not cut it short. A keyring that
// never answers holds the way out no longer than its time limit. The sign-out is the
// start-up account check's, which finds the sign-in revoked; the sign-in is an account
// whose token has not reached the keyring yet, which the account check stores again.
TEST(Program, ASignalEndsItAsQuitDoesKeepingTheLastSignInOrSignOut) {
    struct Case {
        const char* label;
        std::vector<int> signals;         // sent one after the other, `apart`
        std::chrono::milliseconds apart;
        std::optional<std::string> kept;  // in the keyring before the start; none: the token is in the file
        int me_status;                    // 401: revoked, signed out; 200: the account is stored
        bool answers;                     // the keyring answers again once the signals are sent
        std::string_view changed;         // what the file shows once the change is made
        std::optional<std::string> item;  // in the keyring once the program has ended (when it answers)
    };
    const Case cases[] = {
        {"sign-out, then SIGTERM", {SIGTERM}, 0ms, "tok-7", 401, true, R"("account": null)", std::nullopt},
        {"sign-out, then SIGTERM and SIGHUP at once", {SIGTERM, SIGHUP}, 0ms, "tok-7", 401, true,
         R"("account": null)", std::nullopt},
        {"sign-out, then SIGTERM and SIGHUP 1 ms apart", {SIGTERM, SIGHUP}, 1ms, "tok-7", 401, true,
         R"("account": null)", std::nullopt},
        {"sign-out, then SIGTERM and SIGHUP 5 ms apart", {SIGTERM, SIGHUP}, 5ms, "tok-7", 401, true,
         R"("account": null)", std::nullopt},
        {"sign-in, then SIGHUP", {SIGHUP}, 0ms, std::nullopt, 200, true, R"("token": "")", "tok-7"},
        {"sign-out, then SIGINT, with a keyring that never answers", {SIGINT}, 0ms, "tok-7", 401, false,
         R"("account": null)", std::nullopt},
    };
    const Keyring keyring;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        keyring.hold(c.kept);
        const Settings settings;
        settings.write(settings_with_account(c.kept ? "" : "tok-7"));
        // A kept token is read at the start, before the account check asks the server.
        if (!c.kept) keyring.stop();
        const CheckServer server([&] { keyring.stop(); }, c.me_status);
        Program program(settings, server.origin(), kv_test::unreachable_origin());
        ASSERT_TRUE(program.started());

        const bool changed = eventually([&] { return settings.file().find(c.changed) != std::string::npos; });
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(c.apart);
            program.signal(c.signals[i]);
        }
        if (c.answers) keyring.resume();
        ASSERT_TRUE(changed) << settings.file() << "\n" << program.log();
        const auto exit = program.wait_for_end();
        keyring.resume();
        ASSERT_TRUE(exit) << "the signal did not end the program";
        EXPECT_EQ(exit->code, 0) << program.log();
        if (c.answers) {
            EXPECT_EQ(keyring.token(), c.item) << program.log();
        } else {
            // config.json was saved: only the token's removal waits, for the next start.
            EXPECT_NE(program.log().find("the sign-in token's removal waits for the next start (the settings file does "
                                         "not wait for it): the credential store did not answer\n"),
                      std::string::npos)
                << program.log();
            EXPECT_EQ(program.log().find("settings not saved"), std::string::npos) << program.log();
        }
    }
}

// A launch made while the program is on its way out (a signal has ended its loop, and the
// keyring holds up the sign-out's store call) is not taken and then dropped: it waits for
// the program to end, and then starts as the first instance, which a later launch reaches.
TEST(Program, ALaunchDuringTheWayOutStartsTheNextInstanceOnceTheProgramHasEnded) {
    const Keyring keyring;
    keyring.hold("tok-7");
    const Settings settings;
    settings.write(settings_with_account(""));
    const CheckServer server([&] { keyring.stop(); }, 401);
    Program program(settings, server.origin(), kv_test::unreachable_origin());
    ASSERT_TRUE(program.started());
    const bool signed_out = eventually([&] { return settings.file().find(R"("account": null)") != std::string::npos; });
    program.signal(SIGTERM);
    ASSERT_TRUE(signed_out) << settings.file() << "\n" << program.log();
    const auto socket = platform::single_instance::socket_path(varnello::build::identifier);
    EXPECT_TRUE(eventually([&] { return !fs::exists(socket); })) << "the way out still takes launches: " << socket;

    Program next(settings, server.origin(), kv_test::unreachable_origin());
    ASSERT_TRUE(next.started());
    ASSERT_TRUE(next.logs("single instance: waiting for the running instance"))
        << "the launch did not wait for the program's end:\n" << next.log();
    keyring.resume();
    const auto exit = program.wait_for_end();
    ASSERT_TRUE(exit) << "the signal did not end the program";
    EXPECT_EQ(exit->code, 0) << program.log();
    EXPECT_EQ(keyring.token(), std::nullopt) << program.log();

    Program later(settings, server.origin(), kv_test::unreachable_origin());
    ASSERT_TRUE(later.started());
    const auto later_exit = later.wait_for_end();
    ASSERT_TRUE(later_exit) << "the later launch did not end";
    EXPECT_EQ(later_exit->code, 0) << later.log();
    const Desk desk;
    EXPECT_TRUE(eventually([&] { return desk.shows_window(varnello::build::product_name); }))
        << "the later launch opened no settings window:\n" << next.log();
    next.signal(SIGTERM);
    const auto next_exit = next.wait_for_end();
    ASSERT_TRUE(next_exit);
    EXPECT_EQ(next_exit->code, 0) << next.log();
}

// Ends the program as a session's end does, with SIGTERM: it exits with 0. Then the
// panel's report.
void end_with_its_panel(Program& program, Child& panel) {
    program.signal(SIGTERM);
    const auto exit = program.wait_for_end();
    ASSERT_TRUE(exit) << "SIGTERM did not end the program";
    EXPECT_EQ(exit->code, 0) << program.log();
    const auto seen = varnello::testing::finish_panel(panel);
    EXPECT_TRUE(seen) << seen.error();
}

// Whatever the program starts gets its three streams and nothing else of the program's:
// not the descriptor that its launcher left open in it, nor one that a library in it
// opened without O_CLOEXEC. `hostname` and xdg-open (at a sign-in) and the camera
// program (once the tray's "Hand control" is on) say what they were handed.
TEST(Program, WhatItStartsGetsNoDescriptorOfItsOwn) {
    auto panel = start_panel({"--expect-entry", "Hand control [ ]", "--await-line", "--click", "Hand control"});
    ASSERT_TRUE(panel) << panel.error();
    const kv_test::FdProbes probes;
    probes.stand_in("hostname");
    probes.stand_in("xdg-open");
    const test_support::FakeCamera camera("exec " + probes.command("ffmpeg"));
    kv_test::AccountServer server;
    server.answers({{201, R"({"code":"K7Q2M9","poll_secret":"ps","verify_path":"/connect","expires_in":600})"}});
    const Settings settings(/*first_run=*/true);
    settings.write(R"({"device_id":"abc","hand_control":false})");  // on, its switch shares the button's colour
    Program program(settings, server.origin(), kv_test::unreachable_origin(), {.leaving_a_descriptor = true});
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(eventually([&] { return kv_test::descriptors_of(program.pid())[3].starts_with("pipe:"); }))
        << "the launcher left no descriptor in the program";

    const Desk desk;
    std::optional<std::pair<int, int>> sign_in;
    ASSERT_TRUE(eventually([&] { return (sign_in = desk.find(varnello::build::product_name, 0x4f46e5)); }))
        << "no Sign in… button showed";
    desk.click(sign_in->first, sign_in->second);
    ASSERT_TRUE(eventually([&] { return !probes.runs("xdg-open").empty(); })) << "no browser opened\n" << program.log();
    ASSERT_EQ(::write(panel->stdin_fd(), "\n", 1), 1);  // now Hand control
    ASSERT_TRUE(eventually([&] { return !probes.runs("ffmpeg").empty(); })) << "no camera program ran\n"
                                                                             << program.log();
    for (const char* name : {"hostname", "xdg-open", "ffmpeg"}) {
        SCOPED_TRACE(name);
        const auto runs = probes.runs(name);
        EXPECT_FALSE(runs.empty());
        for (const auto& run : runs) EXPECT_EQ(kv_test::beyond_the_streams(run), "");
    }

    end_with_its_panel(program, *panel);
}

// The program's file, copied into a folder of its own, trusting the test's signing key:
// in the copy's bytes the built-in public key gives way to the test's (padded with NULs,
// which end the text where the key ends). The same bytes, signed, make an update that
// installs over the copy.
class TrustingCopy {
public:
    explicit TrustingCopy(const kv_test::Signer& signer) : bytes_(kv_test::slurp(KV_PROGRAM)) {
        const std::string built_in = varnello::build::update_pubkey;
        std::string key = kv_test::base64(signer.public_key());
        EXPECT_LE(key.size(), built_in.size());
        key.resize(built_in.size(), '\0');
        std::size_t replaced = 0;
        for (auto at = bytes_.find(built_in); at != std::string::npos; at = bytes_.find(built_in, at)) {
            bytes_.replace(at, key.size(), key);
            ++replaced;
        }
        EXPECT_GT(replaced, 0u) << "the built-in key is not in the program's file";
        kv_test::spit(path(), bytes_);
        fs::permissions(path(), fs::perms::owner_all);
        first_ = inode(path());
    }
    std::string path() const { return (folder_ / "kestrelvane-varnello").string(); }
    const std::string& bytes() const { return bytes_; }
    // Whether process `pid` runs the file that an update put in the first copy's place.
    bool updated_runs_in(pid_t pid) const {
        const auto running = inode(kv_test::proc_of(pid) / "exe");
        return running != 0 && running != first_ && running == inode(path());
    }

private:
    static ino_t inode(const fs::path& path) {
        struct stat file{};
        return ::stat(path.c_str(), &file) == 0 ? file.st_ino : 0;
    }

    const kv_test::TempFolder folder_{"kv-copy"};
    std::string bytes_;
    ino_t first_ = 0;
};

// A restart after an update leaves nothing of the program before it: the children that
// it left (its web engine's processes, its camera program) are reaped once they end,
// and no descriptor of its, not even the one its launcher left, reaches the program that
// takes its place. Each camera program run by either gets only its three streams.
TEST(Program, ARestartAfterAnUpdateLeavesNothingOfTheProgramBeforeIt) {
    const std::string check = "Check for Updates\u2026";
    auto panel = start_panel({"--expect-entry", check, "--await-line", "--click", check});
    ASSERT_TRUE(panel) << panel.error();
    const kv_test::Signer signer;
    const TrustingCopy copy(signer);
    kv_test::UpdateHost updates;
    const kv_test::FdProbes probes;
    // A picture a second, until the program's end of the pipe is gone.
    const test_support::FakeCamera camera("exec " + probes.command("ffmpeg") +
                                          " sh -c 'while head -c 921600 /dev/zero; do sleep 1; done'");
    const Settings settings(/*first_run=*/true);
    settings.write(R"({"device_id":"abc","hand_control":true})");
    Program program(settings, kv_test::unreachable_origin(), updates.manifest_url(), {.leaving_a_descriptor = true},
                    copy.path());
    ASSERT_TRUE(program.started());
    const Desk desk;
    ASSERT_TRUE(eventually([&] { return desk.shows_window(varnello::build::product_name); }))
        << "the first start opened no settings window\n" << program.log();
    ASSERT_TRUE(eventually([&] { return !probes.runs("ffmpeg").empty(); })) << "no camera program ran\n"
                                                                             << program.log();

    const auto children = kv_test::children_of(program.pid());
    ASSERT_FALSE(children.empty()) << "the program had started no child";
    const auto descriptors = kv_test::descriptors_of(program.pid());
    updates.offer("0.2.0", copy.bytes(), signer.sign(copy.bytes()));
    ASSERT_EQ(::write(panel->stdin_fd(), "\n", 1), 1);  // now Check for Updates…
    ASSERT_TRUE(eventually([&] { return copy.updated_runs_in(program.pid()); }, 3min))
        << "the update did not restart the program\n" << program.log();

    const auto still_there = [&] {
        std::string listed;
        for (const pid_t child : children) {
            if (const char state = kv_test::process_state(child)) {
                listed += " " + std::to_string(child) + " (" + state + ")";
            }
        }
        return listed;
    };
    EXPECT_TRUE(eventually([&] { return still_there().empty(); }))
        << "children of the program before, still there:" << still_there();
    for (const auto& [number, held] : kv_test::descriptors_of(program.pid())) {
        if (number <= 2 || (!held.starts_with("pipe:") && !held.starts_with("socket:"))) continue;
        EXPECT_TRUE(std::ranges::none_of(descriptors, [&](const auto& before) { return before.second == held; }))
            << "descriptor " << number << " (" << held << ") of the program before";
    }
    ASSERT_TRUE(eventually([&] { return probes.runs("ffmpeg").size() >= 2; }))
        << "the restarted program ran no camera program\n" << program.log();
    for (const auto& run : probes.runs("ffmpeg")) EXPECT_EQ(kv_test::beyond_the_streams(run), "");

    end_with_its_panel(program, *panel);
}

}  // namespace
