// What the account flows share: the HTTP client with its settings, the device name sent
// at sign-in, and the stored account built from a server answer.
#pragma once

#include "account/records.h"
#include "config/config.h"
#include "platform/http.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace varnello::account {

inline constexpr std::chrono::seconds request_timeout{15};

// The log target of the exchanges with the account server.
inline constexpr std::string_view log_target = "kestrelvane_varnello::account";

// The account server as a user is told of it.
inline constexpr std::string_view account_server = "the Kestrelvane account server";

// "KestrelvaneVarnello/0.1.0".
std::string user_agent();

// A new client with the 15 s total time-out and the user agent; when that cannot be
// built, a client with the defaults alone. The error comes only when neither can be.
std::expected<platform::http::Client, std::string> client();

// The name of this computer from `hostname` (blocks until it ends); never empty.
std::string device_name();

// The device-name rule on `hostname`'s output (none: it did not run): Unicode white
// space trimmed, every trailing ".local" removed, "Mac" for nothing.
std::string device_name_from(std::optional<std::string_view> output);

// The account to store: the token and the answer's details, checked now.
config::Account account_from(std::string token, const Me& me,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace varnello::account
