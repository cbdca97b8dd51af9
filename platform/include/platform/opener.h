// Opens an address (a web page, a settings pane) with the desktop's default handler,
// `xdg-open`, started without a shell. The caller never waits for the handler: it is
// reaped on a thread of its own, and an exit other than 0 is logged.
#pragma once

#include <expected>
#include <string>

namespace platform::opener {

// Fails with a text when the address is empty or begins with "-" (it would be read as an
// option), or when the program cannot be started.
std::expected<void, std::string> open(const std::string& address);

}  // namespace platform::opener
