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
#include <unistd.h>

#include <csignal>
#include <cstdlib>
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
#include "local_server.h"
#include "output.h"
#include "support/account_server.h"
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
using platform::process::Options;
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
        char folder[] = "/tmp/kv-program-XXXXXX";
        if (::mkdtemp(folder) != nullptr) home_ = folder;
        fs::create_directories(dir());
        if (!first_run) std::ofstream(dir() / ".welcomed");
    }
    ~Settings() { fs::remove_all(home_); }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const fs::path& home() const { return home_; }
    fs::path dir() const { return home_ / varnello::build::identifier; }
    std::string file() const { return read_file(dir() / "config.json"); }
    void write(std::string_view text) const { std::ofstream(dir() / "config.json", std::ios::binary) << text; }

private:
    fs::path home_;
};

// How the program is started: as a desktop starts it, or as `nohup` does, with SIGHUP ignored.
enum class HangUp { Default, Ignored };

// The program, started with every environment variable it reads set here, and what it
// has written on standard error so far. It runs in a session of its own, as a terminal
// runs it in a process group of its own.
class Program {
public:
    Program(const Settings& settings, const std::string& server, const std::string& update_url,
            HangUp hang_up = HangUp::Default) {
        ::setenv("XDG_CONFIG_HOME", settings.home().c_str(), 1);
        ::setenv("KV_VARNELLO_SERVER", server.c_str(), 1);
        ::setenv("KV_UPDATE_URL", update_url.c_str(), 1);
        ::setenv("KV_LOG", "info", 1);
        ::setenv("KV_LOG_STYLE", "never", 1);
        for (const char* name : {"KV_CAMERA", "KV_FFMPEG", "KV_HANDS_MODEL"}) ::unsetenv(name);
        const Options options{.err = Stdio::Pipe, .detached = true};
        auto child = hang_up == HangUp::Ignored
                         ? Child::spawn("/bin/sh", {"-c", "trap '' HUP; exec \"$0\"", KV_PROGRAM}, options)
                         : Child::spawn(KV_PROGRAM, {}, options);
        if (!child) {
            ADD_FAILURE() << "the program did not start: " << child.error();
            return;
        }
        ::fcntl(child->stderr_fd(), F_SETFL, O_NONBLOCK);
        child_ = std::move(*child);
    }

    bool started() const { return child_.has_value(); }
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
        server.answers({{201, R"({"code":"K7Q2M9","poll_secret":"ps","verify_path":"/connect","expires_in":600})"}});
        const Settings settings(/*first_run=*/true);
        settings.write(R"({"device_id":"abc","hand_control":false})");  // on, its switch shares the button's colour
        Program program(settings, server.origin(), kv_test::unreachable_origin());
        ASSERT_TRUE(program.started());

        // The "Sign in…" button is the one thing in the page's accent colour.
        const Desk desk;
        std::optional<std::pair<int, int>> sign_in;
        ASSERT_TRUE(eventually([&] { return (sign_in = desk.find(varnello::build::product_name, 0x4f46e5)); }))
            << "no Sign in… button showed";
        desk.click(sign_in->first, sign_in->second);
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
    Program program(settings, kv_test::unreachable_origin(), kv_test::unreachable_origin(), HangUp::Ignored);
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

}  // namespace
