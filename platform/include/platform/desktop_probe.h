// For tests and developer tools: look into a window's page from a thread other than the
// main thread. Each function waits for the page at most `limit`.
#pragma once

#include "platform/desktop.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace platform::desktop::probe {

using namespace std::chrono_literals;

// Runs `body` as the body of an async function in the page (it may `await`) and gives
// the JSON of what it returns ("null" for undefined).
std::expected<std::string, std::string> evaluate(const Window& window, std::string_view body,
                                                 std::chrono::milliseconds limit = 60s);

// Loads `html` as if it came from `base_uri`, or reloads the current page; returns when loaded.
std::expected<void, std::string> load_html(const Window& window, std::string_view html, std::string_view base_uri,
                                           std::chrono::milliseconds limit = 60s);
std::expected<void, std::string> reload(const Window& window, std::chrono::milliseconds limit = 60s);
// Waits until the current page has finished loading.
std::expected<void, std::string> loaded(const Window& window, std::chrono::milliseconds limit = 60s);

// Writes what the page shows as a PNG file.
std::expected<void, std::string> snapshot(const Window& window, const std::filesystem::path& png,
                                          std::chrono::milliseconds limit = 60s);

// Asks for a new inner size of the window, as a user who drags its edges does; the window
// keeps to the smallest size it allows. The page sees the new size a moment later.
std::expected<void, std::string> resize(const Window& window, int width, int height,
                                        std::chrono::milliseconds limit = 60s);

// Runs `tests` on a second thread while the event loop runs on this one, then ends the
// loop with their result and returns it. Exit requests without a code are refused.
int run_beside(App app, std::function<int()> tests);

// Asks for the dark (or light) appearance of the whole application.
void prefer_dark(const App& app, bool dark);

// The pages of windows opened from now on run `script` at the start of every load, after
// the bridge and before their own scripts (to stand in for what a page takes from its
// surroundings, such as its timers); an empty script ends this.
void start_script(const App& app, std::string script);

}  // namespace platform::desktop::probe
