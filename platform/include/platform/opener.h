// Opens an address (a web page, a settings pane) with the desktop's default handler,
// `xdg-open`, started without a shell. Nothing it starts is tied to this program's life:
// its standard streams are /dev/null (what it writes is lost) and it runs in a session
// of its own, so a browser it starts outlives the program. The process's reaper reaps
// it whenever it ends: at once, after it has tried one handler after another, or only
// when the browser it started ends.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace platform::opener {

// Told what went wrong when xdg-open fails: "xdg-open exited with status 3", "xdg-open was
// ended by signal 9", or "xdg-open ended, but how is not known" (someone else reaped it,
// so no open can be vouched for). It runs on the process's reaper thread: it must be short.
using Failed = std::move_only_function<void(std::string failure)>;

// Starts xdg-open and returns at once; whenever xdg-open fails, `failed` is told, once.
// An xdg-open that exits with 0, or runs on as long as the browser it started, is no
// failure. Fails with a text when the address is empty or begins with "-" (it would be
// read as an option), or when the program cannot be started; `failed` is then never told.
std::expected<void, std::string> open(const std::string& address, Failed failed);

// As above, for a caller that does not wait to hear: a failure is logged.
std::expected<void, std::string> open(const std::string& address);

}  // namespace platform::opener
