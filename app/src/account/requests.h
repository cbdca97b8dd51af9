// The account server's requests: login and polling for the sign-in, the account check
// and the logout. Each sequence of requests builds its own client. The bearer token and
// the poll secret go into headers only: no log line or failure text carries them.
#pragma once

#include "account/client.h"
#include "account/records.h"
#include "config/config.h"
#include "platform/runtime.h"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace varnello::account {

// The login request's body: compact JSON, keys sorted.
std::string login_body(std::string_view device_id, std::string_view device_name);

// Sends the login request ("{server_url}/api/varnello/login"). Failures: what went wrong
// with the exchange in plain words ("The Kestrelvane account server did not answer within
// 15 s.", "The answer of the Kestrelvane account server could not be understood.": the
// client's or the reader's own words go to the log), or "Kestrelvane refused the sign-in
// (400 Bad Request)".
std::expected<Started, std::string> start_sign_in(const std::string& server_url, const std::string& device_id);

// The confirmation page: the server's `verify_path` when it begins with "/", else
// "{server_url}/varnello/connect?code={code}".
std::string browser_address(const std::string& server_url, const Started& started);

// The poll period in the server's seconds: `interval` clamped to 1..10.
std::uint64_t poll_period(std::uint64_t interval);

// The failure that marks a sign-in cancelled by the user; never shown.
inline constexpr std::string_view cancelled = "cancelled";

using SignInOutcome = std::expected<config::Account, std::string>;

// Polls "{server_url}/api/varnello/login/{code}" once a period on `timers` (the runtime's
// in the program) until the code is confirmed, declined or expired, or `cancel` is set
// (seen after each wait); then calls `done` once, from a timer, with the account or the
// failure text (an answer that cannot be read is told as the login's are). The code
// expires `expires_in` seconds after this call on `timers`' clock.
void poll_sign_in(platform::runtime::Timers& timers, std::string server_url, Started started,
                  std::shared_ptr<std::atomic<bool>> cancel, std::function<void(SignInOutcome)> done);

// The server no longer accepts the token (401 or 403).
struct Revoked {
    bool operator==(const Revoked&) const = default;
};

// Sends the account request ("{server_url}/api/varnello/me") with the token. A failure,
// for the log only, is the client's or the reader's description, or "HTTP {status}".
std::expected<std::variant<Me, Revoked>, std::string> fetch_me(const std::string& server_url, const std::string& token);

// Sends the logout request and waits for it to end; its outcome is of no interest.
void logout(const std::string& server_url, const std::string& token);

}  // namespace varnello::account
