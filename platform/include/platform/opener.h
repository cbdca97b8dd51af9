// Opens an address (a web page, a settings pane) with the desktop's default handler,
// `xdg-open`, started without a shell. Nothing it starts is tied to this program's life:
// its standard streams are /dev/null (what it writes is lost) and it runs in a session
// of its own, so a browser it starts outlives the program. The process's reaper reaps
// it whenever it ends (it may stay as long as the browser it started); a failure that no
// caller waited for is logged.
#pragma once

#include "platform/clock.h"

#include <chrono>
#include <expected>
#include <string>

namespace platform::opener {

// How long `open_and_check` gives xdg-open to fail.
inline constexpr std::chrono::seconds check_time{2};

// Starts xdg-open and returns at once. Fails with a text when the address is empty or
// begins with "-" (it would be read as an option), or when the program cannot be started.
std::expected<void, std::string> open(const std::string& address);

// As `open`, then waits on `clock` up to `check_time` for xdg-open to fail: an exit other
// than 0 within that time fails ("xdg-open exited with status 3"), and so does an end
// that cannot be told because someone else reaped it ("xdg-open ended, but how is not
// known"); an exit with 0, or a program still running, succeeds. It blocks its caller: not for the main thread.
std::expected<void, std::string> open_and_check(const std::string& address, time::Clock& clock = time::steady());

}  // namespace platform::opener
