// Test helper: watches what reaches the X server of $DISPLAY. A borderless window
// covers the whole screen and holds the keyboard focus, so that every synthetic key and
// button event lands in it; each event is recorded as a short word ("down Alt_L",
// "up Tab", "press 1", "release 3").
#pragma once

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <poll.h>

// Xlib's macros that would rename names of ours.
#undef Status
#undef None
#undef Bool

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace test_support {

class XEvents {
public:
    XEvents() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no X display");
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask;
        window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                                static_cast<unsigned>(DisplayWidth(display_, screen)),
                                static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display_, window_);
        // The first Expose says the window is viewable; only then can it take the focus.
        XEvent event;
        XWindowEvent(display_, window_, ExposureMask, &event);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    ~XEvents() {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    XEvents(const XEvents&) = delete;
    XEvents& operator=(const XEvents&) = delete;

    // The events seen until `count` have arrived in all, or until the deadline.
    std::vector<std::string> wait_for(std::size_t count,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (seen_.size() < count) {
            while (XPending(display_) && seen_.size() < count) record();
            if (seen_.size() >= count) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
        return seen_;
    }

    // Everything that arrived within `quiet` (to show that nothing else came).
    std::vector<std::string> settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
        XSync(display_, False);
        return wait_for(static_cast<std::size_t>(-1), quiet);
    }

    // Whether `word` arrives before the deadline (events before it are kept too).
    bool wait_for_word(const std::string& word, std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (std::size_t checked = 0;;) {
            for (; checked < seen_.size(); ++checked) {
                if (seen_[checked] == word) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_for(seen_.size() + 1, left);
        }
    }

    void clear() { seen_.clear(); }

    // Names of the keys the server holds down now.
    std::vector<std::string> held_keys() {
        char keys[32];
        XQueryKeymap(display_, keys);
        std::vector<std::string> held;
        for (int code = 8; code < 256; ++code) {
            if (keys[code / 8] & (1 << (code % 8))) held.push_back(name(static_cast<KeyCode>(code)));
        }
        return held;
    }

private:
    std::string name(KeyCode code) {
        const KeySym sym = XkbKeycodeToKeysym(display_, code, 0, 0);
        const char* text = XKeysymToString(sym);
        return text ? text : std::to_string(code);
    }

    void record() {
        XEvent event;
        XNextEvent(display_, &event);
        switch (event.type) {
            case KeyPress: seen_.push_back("down " + name(static_cast<KeyCode>(event.xkey.keycode))); break;
            case KeyRelease: seen_.push_back("up " + name(static_cast<KeyCode>(event.xkey.keycode))); break;
            case ButtonPress: seen_.push_back("press " + std::to_string(event.xbutton.button)); break;
            case ButtonRelease: seen_.push_back("release " + std::to_string(event.xbutton.button)); break;
            default: break;
        }
    }

    Display* display_;
    Window window_ = 0;
    std::vector<std::string> seen_;
};

// The pointer as `xdotool getmouselocation` sees it, as "x,y".
inline std::string xdotool_location() {
    auto out = platform::process::output_of("xdotool", {"getmouselocation", "--shell"});
    if (!out) return "xdotool: " + out.error();
    auto value = [&](const char* key) {
        const auto at = out->find(key);
        if (at == std::string::npos) return std::string("?");
        const auto from = at + 2;
        return out->substr(from, out->find('\n', from) - from);
    };
    return value("X=") + "," + value("Y=");
}

}  // namespace test_support
