/*
 * Builds and sends the account server's requests: a login that yields a sign-in code, polling that
 * code until the sign-in settles, the account check and the logout. The Started that start_sign_in
 * returns feeds both browser_address and poll_sign_in. poll_sign_in hands it to a Poller that
 * lives only through the shared_ptr copies its timer callbacks capture, so it lasts until done_ is
 * called. Sign-in failures are logged in detail and handed back in plain words; fetch_me hands
 * back the raw description instead.
 */
#include "account/requests.h"

#include "build_settings.h"
#include "platform/http.h"
#include "platform/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace varnello::account {
namespace {

using platform::http::Failure;
using platform::http::Request;

// The server's code as one path segment or query value: anything but letters, digits,
// "-", "_" and "~" is percent-encoded (dots too), so that no code leads a request elsewhere.
std::string encoded(std::string_view text) {
    std::string out;
    // Iterating as unsigned char keeps bytes of 0x80 and above positive, so each one formats as
    // exactly two hex digits.
    for (const unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Every other byte, UTF-8 bytes included, becomes "%" and two upper-case hex digits:
            // "a b" gives "a%20b" and "." gives "%2E".
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// A sign-in that failed in its exchange with the account server, as the user is told it;
// what went wrong, in the words of whoever found it (libcurl, the answer's reader), goes
// to the log.
std::string sign_in_failed(const Failure& failure) {
    // Only the detail goes to the log; plain_words builds the returned text from the failure's
    // kind and account_server.
    platform::log::info(log_target, "sign-in failed: {}", failure.detail);
    return platform::http::plain_words(failure, account_server);
}

// Wraps a reader's error as an Unexpected failure, so an answer that cannot be read is told the
// way a failed exchange is.
Failure unreadable(std::string why) { return {Failure::Kind::Unexpected, std::move(why)}; }

// now + `seconds`, or the end of time when that cannot be represented.
platform::time::Instant after_seconds(platform::time::Instant now, std::uint64_t seconds) {
    using platform::time::Instant;
    constexpr std::chrono::seconds second(1);
    // room is the whole seconds left before Instant::max(). Testing against it first keeps the
    // addition from overflowing: with 100 s of room, 100 or more gives max and 99 gives now + 99
    // s.
    const auto room = static_cast<std::uint64_t>((Instant::max() - now) / second);
    if (seconds >= room) return Instant::max();
    return now + second * static_cast<std::chrono::seconds::rep>(seconds);
}

// One sign-in's polling: each turn tests the deadline, waits a period on a timer, looks
// at the cancel flag and sends one poll. Turns follow each other, never overlap.
class Poller : public std::enable_shared_from_this<Poller> {
public:
    // The deadline is taken from the timers' clock at construction, so expires_in counts from
    // poll_sign_in's call. The address and secret stay fixed for every poll.
    Poller(platform::runtime::Timers& timers, std::string server_url, Started started,
           std::shared_ptr<std::atomic<bool>> cancel, std::function<void(SignInOutcome)> done)
        : timers_(timers),
          address_(fmt::format("{}/api/varnello/login/{}", server_url, encoded(started.code))),
          secret_(std::move(started.poll_secret)),
          cancel_(std::move(cancel)),
          done_(std::move(done)),
          period_(std::chrono::seconds(poll_period(started.interval))),
          deadline_(after_seconds(timers.now(), started.expires_in)) {}

    // The deadline is tested before each wait, so an expired code ends without a last poll. The
    // callback's shared_ptr keeps this Poller alive until it runs, which needs the Poller to be
    // owned by a shared_ptr.
    void turn() {
        if (timers_.now() >= deadline_) return done_(std::unexpected(expired()));
        timers_.after(period_, [self = shared_from_this()] { self->poll(); });
    }

private:
    static std::string expired() { return "The sign-in code expired. Try again."; }

    void poll() {
        // The flag is read only after a wait and before a send, so a cancel set during a send is
        // seen one period later.
        if (cancel_->load()) return done_(std::unexpected(std::string(cancelled)));
        // The client is made once, on the first poll, and reused; failing to make it ends the
        // sign-in with no retry.
        if (!client_) {
            auto made = client();
            if (!made) return done_(std::unexpected(sign_in_failed({.detail = made.error()})));
            client_.emplace(std::move(*made));
        }
        const auto answer = client_->send(Request::get(address_).header("X-Pair-Secret", secret_));
        // A settled outcome ends the polling; otherwise turn schedules the next wait, so at most
        // one poll is ever in flight.
        if (auto outcome = settle(answer)) return done_(std::move(*outcome));
        turn();
    }

    // What one answer decides; none: poll again.
    static std::optional<SignInOutcome> settle(const std::expected<platform::http::Response, Failure>& answer) {
        // A failed exchange, such as a timeout, is logged and treated as pending, so polling
        // continues until the deadline.
        if (!answer) {
            platform::log::info(log_target, "sign-in poll: {}", answer.error().detail);
            return std::nullopt;
        }
        // 200 carries a body to read and 202 means not yet confirmed. 403 ends as declined and 404
        // or 410 as expired; any other status is logged and polled again.
        switch (answer->status) {
            case 200: break;
            case 202: return std::nullopt;
            case 403: return std::unexpected(std::string("The sign-in was declined."));
            case 404:
            case 410: return std::unexpected(expired());
            default:
                platform::log::info(log_target, "sign-in poll: HTTP {}", answer->status);
                return std::nullopt;
        }
        if (!answer->body) return std::unexpected(sign_in_failed(answer->body.error()));
        auto poll = read_poll(*answer->body);
        if (!poll) return std::unexpected(sign_in_failed(unreadable(poll.error())));
        // A 200 whose body says pending keeps polling. "ok" needs both token and me, and any other
        // body ends the sign-in.
        if (poll->status == "pending") return std::nullopt;
        if (poll->status == "ok" && poll->token && poll->me) return account_from(std::move(*poll->token), *poll->me);
        return std::unexpected(std::string("unexpected answer from Kestrelvane"));
    }

    platform::runtime::Timers& timers_;
    const std::string address_;
    const std::string secret_;
    const std::shared_ptr<std::atomic<bool>> cancel_;
    const std::function<void(SignInOutcome)> done_;
    const platform::time::Duration period_;
    const platform::time::Instant deadline_;
    std::optional<platform::http::Client> client_;  // made by the first poll, used by every turn
};

}  // namespace

std::string login_body(std::string_view device_id, std::string_view device_name) {
    const nlohmann::json body = {
        {"app_version", build::version},
        {"device_id", device_id},
        {"device_name", device_name},
        {"os", "linux"},
    };
    // nlohmann::json's default object keeps its keys sorted. dump(-1) is compact, and replace
    // substitutes invalid UTF-8 in the device strings instead of throwing.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Started, std::string> start_sign_in(const std::string& server_url, const std::string& device_id) {
    auto http = client();
    if (!http) return std::unexpected(sign_in_failed({.detail = http.error()}));
    const auto answer = http->send(
        Request::post(fmt::format("{}/api/varnello/login", server_url)).json(login_body(device_id, device_name())));
    if (!answer) return std::unexpected(sign_in_failed(answer.error()));
    // Any status outside 2xx is refused with its status text, while exchange and body failures go
    // through sign_in_failed.
    if (answer->status < 200 || answer->status > 299) {
        return std::unexpected(
            fmt::format("Kestrelvane refused the sign-in ({})", platform::http::status_text(answer->status)));
    }
    if (!answer->body) return std::unexpected(sign_in_failed(answer->body.error()));
    auto started = read_started(*answer->body);
    if (!started) return std::unexpected(sign_in_failed(unreadable(started.error())));
    return started;
}

std::string browser_address(const std::string& server_url, const Started& started) {
    // Any other verify_path, the empty one included, falls back to the connect page with the
    // encoded code.
    if (started.verify_path.starts_with('/')) return server_url + started.verify_path;
    return fmt::format("{}/varnello/connect?code={}", server_url, encoded(started.code));
}

// Example: 0 gives 1, 4 stays 4 and 30 gives 10.
std::uint64_t poll_period(std::uint64_t interval) { return std::clamp<std::uint64_t>(interval, 1, 10); }

void poll_sign_in(platform::runtime::Timers& timers, std::string server_url, Started started,
                  std::shared_ptr<std::atomic<bool>> cancel, std::function<void(SignInOutcome)> done) {
    // Returns once the first turn has scheduled its wait, or has already called done on an expired
    // deadline.
    std::make_shared<Poller>(timers, std::move(server_url), std::move(started), std::move(cancel), std::move(done))
        ->turn();
}

std::expected<std::variant<Me, Revoked>, std::string> fetch_me(const std::string& server_url, const std::string& token) {
    auto http = client();
    if (!http) return std::unexpected(http.error());
    const auto answer = http->send(Request::get(fmt::format("{}/api/varnello/me", server_url))
                                       .bearer(token)
                                       .header("X-App-Version", build::version));
    if (!answer) return std::unexpected(answer.error().detail);
    // 401 and 403 are tested before the 200 check, so a refused token is Revoked rather than an
    // HTTP error.
    if (answer->status == 401 || answer->status == 403) return Revoked{};
    if (answer->status != 200) return std::unexpected(fmt::format("HTTP {}", answer->status));
    if (!answer->body) return std::unexpected(answer->body.error().detail);
    auto me = read_me(*answer->body);
    if (!me) return std::unexpected(me.error());
    return std::move(*me);
}

void logout(const std::string& server_url, const std::string& token) {
    // A client that cannot be made and a failed send are both dropped.
    if (auto http = client()) {
        (void)http->send(Request::post(fmt::format("{}/api/varnello/logout", server_url)).bearer(token));
    }
}

}  // namespace varnello::account
