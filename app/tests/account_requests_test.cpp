/*
 * Tests the account requests against a local test server whose answers each test queues: starting
 * a sign-in, polling for its confirmation, checking the account and logging out. Polling runs on a
 * ManualClock. The fixture's poll helper moves that clock by hand until the outcome callback
 * fires, then reports how much clock time passed. The tests fix the request each call sends, the
 * plain text shown for each failure, what goes to the log and what must never reach it.
 */
#include "account/requests.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <future>

#include "manual_clock.h"
#include "support/account_server.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace varnello::account;

using kv_test::me_json;
using kv_test::unreachable_origin;
using Answer = kv_test::AccountServer::Answer;
using platform::time::Duration;
// The text an expiry ends with, whether it comes from a 404, a 410 or the deadline.
const std::string expired = "The sign-in code expired. Try again.";

class AccountServer : public ::testing::Test {
protected:
    // Queued answers go out one per request, in order. Once they run out, every request gets then,
    // which is a 202 by default.
    void answers(std::deque<Answer> next, Answer then = {202, ""}) { server.answers(std::move(next), then); }
    std::vector<kv_test::AccountServer::Seen> requests() { return server.requests(); }

    // Starts the polling on the hand-moved clock.
    std::shared_ptr<std::optional<SignInOutcome>> start_poll(Started started,
                                                             std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                                                             const std::string& origin = {}) {
        // The outcome lives in shared storage because poll_sign_in reports through the callback
        // later, after this function has returned.
        if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
        auto outcome = std::make_shared<std::optional<SignInOutcome>>();
        poll_sign_in(clock, origin.empty() ? server.origin() : origin, std::move(started), cancel,
                     [outcome](SignInOutcome o) { *outcome = std::move(o); });
        return outcome;
    }
    // Runs the polling to its end; gives its outcome and when it ended.
    std::pair<SignInOutcome, Duration> poll(Started started, std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                                            const std::string& origin = {}) {
        // Each clock.next() runs the next timer. The elapsed time is read from the manual clock,
        // not from wall time.
        const auto start = clock.now();
        const auto outcome = start_poll(std::move(started), std::move(cancel), origin);
        while (!*outcome) clock.next();  // throws when the polling has stopped without an end
        return {std::move(**outcome), clock.now() - start};
    }

    kv_test::ManualClock clock{0};  // the polling's timers run on the test's thread
    kv_test::AccountServer server;
};

TEST_F(AccountServer, LoginSendsTheDeviceAndReadsTheCode) {
    answers({{201, R"({"code":"AB-12","poll_secret":"ps","verify_path":"/v","interval":1})"}});
    // A 201 is accepted like a 200, and expires_in takes its default of 600 when absent.
    const auto started = start_sign_in(server.origin(), "dev-1");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, (Started{"AB-12", "ps", "/v", 600, 1}));
    const auto sent = requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/api/varnello/login");
    EXPECT_EQ(sent.user_agent, "KestrelvaneVarnello/0.1.0");
    EXPECT_EQ(sent.content_type, "application/json");
    EXPECT_EQ(sent.authorization, "");
    // The body carries the app version, the given device id, device_name() and the OS. A sign-in
    // start sends no authorization.
    EXPECT_EQ(sent.body, R"({"app_version":"0.1.0","device_id":"dev-1","device_name":")" + device_name() +
                             R"(","os":"linux"})");
}

// A failed exchange is told in plain words that name the account server; what the client
// or the answer's reader said goes to the log.
TEST_F(AccountServer, LoginFailures) {
    const std::string not_understood = "The answer of the Kestrelvane account server could not be understood.";
    struct Case {
        Answer answer;
        std::string shown;
        std::string logged;  // "" for none
    };
    // A refusal by status shows the status with its reason phrase and logs nothing; 599 has no
    // phrase. An unreadable answer shows a generic text and logs the reader's detail, so an
    // overflow quotes at most 200 digits. A body of 64 MiB plus one byte is over the 67 108
    // 864-byte limit.
    const Case cases[] = {
        {{400, "no"}, "Kestrelvane refused the sign-in (400 Bad Request)", ""},
        {{503, ""}, "Kestrelvane refused the sign-in (503 Service Unavailable)", ""},
        {{599, ""}, "Kestrelvane refused the sign-in (599 <unknown status code>)", ""},
        {{200, R"({"code":"c","poll_secret":"s"})"}, not_understood, "missing field `verify_path` at $"},
        {{200, "{\"code\":\"c\",\"poll_secret\":\"s\",\"verify_path\":\"/v\"}\0{"s}, not_understood,
         "parse error at line 1, column 50: syntax error - unexpected NUL byte"},
        {{200, R"({"code":"c","poll_secret":"s","verify_path":"/v","interval":)" + std::string(10 << 20, '7') + "}"},
         not_understood, "number overflow parsing '" + std::string(200, '7') + "…'"},
        {{200, "", (std::size_t{64} << 20) + 1}, "The answer of the Kestrelvane account server was too large.",
         "the body is larger than 67108864 bytes"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so each count sees only that case's log lines.
        platform::log::Capture log;
        answers({c.answer});
        EXPECT_EQ(start_sign_in(server.origin(), "d"), std::unexpected(c.shown));
        // For refusals, logged is empty, so the count of the bare prefix must be 0: no "sign-in
        // failed" line at all.
        EXPECT_EQ(log.count("sign-in failed: " + c.logged), c.logged.empty() ? 0u : 1u) << c.logged;
    }
    platform::log::Capture log;
    EXPECT_EQ(start_sign_in(unreachable_origin(), "d"),
              std::unexpected(std::string("The Kestrelvane account server could not be reached.")));
    EXPECT_EQ(log.count("sign-in failed: Failed to connect to 127.0.0.1 port "), 1u);
}

TEST(AccountSignIn, BrowserAddressAndPeriod) {
    const std::string origin = "https://k.example";
    const std::pair<const char*, std::string> pages[] = {
        {"/connect?x=1", origin + "/connect?x=1"},
        {"", origin + "/varnello/connect?code=AB%2F1%3F%26"},
        {"connect", origin + "/varnello/connect?code=AB%2F1%3F%26"},
    };
    // A path starting with / is appended to the origin as it stands. An empty or relative path
    // falls back to /varnello/connect with the code percent-encoded, so AB/1?& becomes
    // AB%2F1%3F%26.
    for (const auto& [path, want] : pages) EXPECT_EQ(browser_address(origin, {"AB/1?&", "s", path}), want) << path;
    const std::pair<std::uint64_t, std::uint64_t> periods[] = {{0, 1}, {1, 1}, {7, 7}, {10, 10}, {11, 10}, {UINT64_MAX, 10}};
    // poll_period clamps the interval to between 1 and 10 seconds: 0 gives 1, and 11 or UINT64_MAX
    // give 10.
    for (const auto& [interval, period] : periods) EXPECT_EQ(poll_period(interval), period) << interval;
}

TEST_F(AccountServer, PollingGoesOnThroughErrorsUntilTheCodeIsConfirmed) {
    platform::log::Capture log;
    answers({{500, ""}, {202, ""}, {200, R"({"status":"pending"})"},
             {200, std::string(R"({"status":"ok","token":"tok","me":)") + me_json + "}"}});
    // The 500, 202 and pending answers keep the polling going. The first poll waits one period, so
    // the fourth poll succeeds at 4 × 3 s = 12 s.
    const auto [outcome, took] = poll({"AB 12", "secret-1", "/v", 60, 3});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(took, 12s);  // one poll every 3 s
    EXPECT_EQ(outcome->token, "tok");
    EXPECT_EQ(outcome->email, "ada@example.org");
    EXPECT_EQ(outcome->workspace_id, "w1");
    EXPECT_TRUE(outcome->entitled);

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& s : sent) {
        EXPECT_EQ(s.method, "GET");
        EXPECT_EQ(s.path, "/api/varnello/login/AB 12");  // sent as AB%2012
        EXPECT_EQ(s.secret, "secret-1");
        EXPECT_EQ(s.user_agent, "KestrelvaneVarnello/0.1.0");
    }
    // Only the 500 is logged, since 202 and pending are ordinary waits. Neither the poll secret
    // nor the token may appear in the log.
    EXPECT_EQ(log.count("sign-in poll: HTTP 500"), 1u);
    EXPECT_EQ(log.count("sign-in poll"), 1u);
    EXPECT_EQ(log.count("secret-1") + log.count("tok"), 0u);
}

TEST_F(AccountServer, PollingEndsOnTheseAnswers) {
    // A 403 declines, and a 404 or 410 means expiry. An ok answer without a token or without me,
    // or a status in other letter case, is unexpected. Anything but white space after the value
    // cannot be understood. Each case ends after the first poll, at 1 s.
    const std::pair<Answer, const char*> cases[] = {
        {{403, ""}, "The sign-in was declined."},
        {{404, ""}, "The sign-in code expired. Try again."},
        {{410, ""}, "The sign-in code expired. Try again."},
        {{200, R"({"status":"ok","me":{"user":{},"workspace":["w"]}})"}, "unexpected answer from Kestrelvane"},
        {{200, R"({"status":"ok","token":"t"})"}, "unexpected answer from Kestrelvane"},
        {{200, R"({"status":"Pending"})"}, "unexpected answer from Kestrelvane"},
        {{200, R"({"status":"pending"} x)"}, "The answer of the Kestrelvane account server could not be understood."},
        {{200, "{\"status\":\"pending\"}\0{{{ not json"s},
         "The answer of the Kestrelvane account server could not be understood."},
    };
    for (const auto& [answer, error] : cases) {
        answers({answer});
        const auto [outcome, took] = poll({"c", "s", "/v", 60, 1});
        ASSERT_FALSE(outcome) << error;
        EXPECT_TRUE(outcome.error().starts_with(error)) << outcome.error();
        EXPECT_EQ(took, 1s) << error;
    }
}

TEST_F(AccountServer, ThePollingDeadline) {
    // No time at all: expired before the first poll.
    EXPECT_EQ(poll({"c", "s", "/v", 0, 1}), std::make_pair(SignInOutcome(std::unexpected(expired)), Duration(0s)));
    EXPECT_TRUE(requests().empty());

    // Pending answers until the code runs out: one poll a second, the last at the deadline.
    answers({}, {200, R"({"status":"pending"})"});
    // With a 1 s period, the polls go at 1, 2, 3, 4 and 5 s, five requests in all. The pending
    // answer at the deadline ends the polling as expired.
    EXPECT_EQ(poll({"c", "s", "/v", 5, 1}), std::make_pair(SignInOutcome(std::unexpected(expired)), Duration(5s)));
    EXPECT_EQ(requests().size(), 5u);

    // The deadline passes during a wait: the poll after it is still sent and can succeed.
    answers({{202, ""}, {202, ""}, {200, std::string(R"({"status":"ok","token":"tok","me":)") + me_json + "}"}});
    // With a 2 s period, the polls go at 2, 4 and 6 s. The poll at 6 s comes after the 5 s
    // deadline, yet its ok answer still counts.
    const auto [late, took] = poll({"c", "s", "/v", 5, 2});
    EXPECT_TRUE(late) << late.error();
    EXPECT_EQ(took, 6s);

    // An unreachable server is only logged, turn after turn.
    platform::log::Capture log;
    EXPECT_EQ(poll({"c", "s", "/v", 3, 1}, nullptr, unreachable_origin()),
              std::make_pair(SignInOutcome(std::unexpected(expired)), Duration(3s)));
    // Each of the three failed polls, at 1, 2 and 3 s, logs one line.
    EXPECT_EQ(log.count("sign-in poll: "), 3u);
}

TEST_F(AccountServer, ACancelIsSeenAtTheEndOfTheWait) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The first poll goes at 2 s. The cancel set at 3 s takes effect only when the next wait ends
    // at 4 s, and no poll is sent then.
    const auto outcome = start_poll({"c", "s", "/v", 600, 2}, cancel);
    clock.advance(2s);
    ASSERT_EQ(requests().size(), 1u);
    clock.advance(1s);
    cancel->store(true);
    clock.advance(999ms);
    EXPECT_FALSE(*outcome);
    clock.advance(1ms);
    EXPECT_EQ(*outcome, SignInOutcome(std::unexpected(std::string(cancelled))));
    EXPECT_EQ(requests().size(), 1u);  // no poll after the cancel
}

TEST_F(AccountServer, AccountCheck) {
    // A 401 or 403 means the token is revoked. Any other failing status becomes HTTP plus the
    // code, and an unreadable body gives the reader's own text.
    const std::pair<Answer, std::expected<std::variant<Me, Revoked>, std::string>> cases[] = {
        {{200, me_json}, Me{{"Ada", "ada@example.org"}, {"w1", "Lab"}, "pro", true}},
        {{401, ""}, Revoked{}},
        {{403, ""}, Revoked{}},
        {{500, ""}, std::unexpected(std::string("HTTP 500"))},
        {{200, R"({"user":{}})"}, std::unexpected(std::string("missing field `workspace` at $"))},
    };
    for (const auto& [answer, want] : cases) {
        answers({answer});
        EXPECT_EQ(fetch_me(server.origin(), "tok-9"), want) << answer.status;
    }
    // The first request carries the token as a Bearer authorization, along with the app version.
    const auto sent = requests().at(0);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, "/api/varnello/me");
    EXPECT_EQ(sent.authorization, "Bearer tok-9");
    EXPECT_EQ(sent.app_version, "0.1.0");
    // An unreachable server gives a failure, not a Revoked.
    EXPECT_FALSE(fetch_me(unreachable_origin(), "t"));
}

TEST_F(AccountServer, Logout) {
    // logout returns nothing, so a 500 answer is not reported to the caller.
    answers({{500, ""}});
    logout(server.origin(), "tok-9");
    const auto sent = requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/api/varnello/logout");
    EXPECT_EQ(sent.authorization, "Bearer tok-9");
    logout(unreachable_origin(), "t");  // returns once the request failed
}

}  // namespace
