// The shell's shared records: the latest slideshow answer (`State`), and what the tray
// and the settings page share (`Shared`, with the page's changing lines in `UiState`).
#pragma once

#include "config/config.h"
#include "platform/desktop.h"
#include "slideshow/slideshow.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace varnello {

// Written only by the slideshow watcher; read by everything that needs the slideshow.
class State {
public:
    std::optional<SlideshowStatus> slideshow() const {
        const std::lock_guard lock(mutex_);
        return slideshow_;
    }
    // Stores the answer; true when it differs from the one stored before.
    bool store(SlideshowStatus answer) {
        const std::lock_guard lock(mutex_);
        const bool differs = slideshow_ != answer;
        slideshow_ = std::move(answer);
        return differs;
    }

private:
    mutable std::mutex mutex_;
    std::optional<SlideshowStatus> slideshow_;  // none until the first answer
};

struct UiState {
    std::string hands;
    bool hands_failed = false;  // `hands` says why hand control cannot work
    std::string update;
    std::optional<std::string> code;
    // The confirmation page's address while a sign-in runs without a browser that opened it.
    std::optional<std::string> address;
    std::optional<std::string> error;
    // Replaced by each sign-in; `cancel_sign_in` sets the one held at that moment.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    bool signing_in = false;
};

struct Shared {
    std::unique_ptr<config::Config> config;
    platform::desktop::MenuItem hands_on;
    platform::desktop::MenuItem update_item;

    std::mutex ui_mutex;  // guards `ui_state`; taken after the settings lock, before `State`'s
    UiState ui_state;

    template <class Change>
    void change_ui(Change change) {
        const std::lock_guard lock(ui_mutex);
        change(ui_state);
    }
};

}  // namespace varnello
