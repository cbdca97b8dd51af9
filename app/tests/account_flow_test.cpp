#include "account/flows.h"

#include "platform/credentials.h"
#include "platform/log.h"
#include "platform/opener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "fake_opener.h"
#include "manual_clock.h"
#include "support/account_server.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace varnello;
using namespace varnello::account;
using Answer = kv_test::AccountServer::Answer;

// What the page saw with one "state" event.
struct Event {
    bool signing_in;
    std::optional<std::string> code;
    std::optional<std::string> address;  // shown when no browser opened it
    std::optional<std::string> error;
    bool operator==(const Event&) const = default;
};

std::string started_body(std::uint64_t expires_in = 60) {
    return fmt::format(R"({{"code":"K-1","poll_secret":"ps-secret","verify_path":"/connect?x=1","expires_in":{},"interval":1}})",
                       expires_in);
}
const std::string ok_body = std::string(R"({"status":"ok","token":"tok-1","me":)") + kv_test::me_json + "}";

// The shell around the flows: a real settings file with the session's credential store,
// a recording page and browser, and a scripted account server.
class AccountFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("KV_VARNELLO_SERVER");
        dir = kv_test::make_temp_folder("kv-account");
        keyring = platform::credentials::secret_service("com.kestrelvane.varnello.test", "Kestrelvane Varnello test");
        const auto cleared = keyring->remove(config::token_item);
        ASSERT_TRUE(cleared) << "the credential store of the session bus: " << cleared.error();
        config = config::Config::open(dir, keyring, store_clock);
        use_server(server.origin());
    }
    void TearDown() override { fs::remove_all(dir); }

    void use_server(const std::string& origin) {
        config->update([&](config::Settings& s) { s.server_url = origin; });
    }

    Shell shell() {
        return {
            .config = config,
            .change_ui =
                [this](const std::function<void(UiState&)>& change) {
                    const std::lock_guard lock(mutex);
                    change(ui);
                },
            .changed =
                [this] {
                    const std::lock_guard lock(mutex);
                    events.push_back({ui.signing_in, ui.code, ui.address, ui.error});
                },
            .open_browser =
                [this](const std::string& address, platform::opener::Failed) -> std::expected<void, std::string> {
                    const std::lock_guard lock(mutex);
                    opened.push_back(address);
                    if (!browser_works) return std::unexpected(std::string("no browser"));
                    return {};
                },
            .timers = clock,
        };
    }

    // The shell with the real opener, xdg-open from PATH, whose failures `watch` hears too.
    Shell with_xdg_open(kv_test::OpenerWatch& watch) {
        auto with = shell();
        with.open_browser = [&watch](const std::string& address, platform::opener::Failed failed) {
            return platform::opener::open(address, watch.failed(std::move(failed)));
        };
        return with;
    }

    // Starts a sign-in: the login and the browser now, the polling on the clock. True
    // once it has ended.
    std::shared_ptr<bool> start_sign_in(const Shell& with) {
        auto ended = std::make_shared<bool>(false);
        sign_in(with, [ended] { *ended = true; });
        return ended;
    }
    std::shared_ptr<bool> start_sign_in() { return start_sign_in(shell()); }

    // Runs what the sign-in hands to the runtime when xdg-open fails, once it has (a task
    // due now, where the polling's are due a period on): true when it came.
    bool run_the_failure() {
        if (!kv_test::eventually([&] { return clock->deadline() == clock->now(); })) return false;
        clock->next();
        return true;
    }

    // How many of the page's "state" events showed an address, from the `from`th on.
    std::size_t addresses_shown(std::size_t from) {
        const auto all = seen();
        return static_cast<std::size_t>(
            std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(),
                          [](const Event& event) { return event.address.has_value(); }));
    }

    // Signs in to the end.
    void sign_in_to_the_end() {
        const auto ended = start_sign_in();
        while (!*ended) clock->next();  // throws when the polling has stopped without an end
    }

    std::vector<Event> seen() {
        const std::lock_guard lock(mutex);
        return events;
    }
    Event last() { return seen().back(); }

    void store_account() {
        config->update([](config::Settings& s) {
            s.account = config::Account{"tok-9", "Old", "old@example.org", "w0", "Old", "free", false, 1};
        });
    }

    std::string file_text() {
        std::ifstream in(dir / "config.json");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    kv_test::ManualClock store_clock;  // the settings' credential thread runs on it
    fs::path dir;
    std::shared_ptr<platform::credentials::Store> keyring;
    std::shared_ptr<config::Config> config;
    kv_test::AccountServer server;
    std::shared_ptr<kv_test::ManualClock> clock = std::make_shared<kv_test::ManualClock>(0);  // the polling's timers

    std::mutex mutex;
    UiState ui;
    std::vector<Event> events;
    std::vector<std::string> opened;
    bool browser_works = true;
};

TEST_F(AccountFlow, SignInThroughServerErrorsToAStoredAccount) {
    platform::log::Capture log;
    server.answers({{201, started_body()}, {500, ""}, {202, ""}, {200, R"({"status":"pending"})"}, {200, ok_body}});
    sign_in_to_the_end();

    EXPECT_EQ(seen(), (std::vector<Event>{{true, {}, {}, {}}, {true, "K-1", {}, {}}, {false, {}, {}, {}}}));
    EXPECT_EQ(opened, std::vector<std::string>{server.origin() + "/connect?x=1"});
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(log.count("sign-in poll: HTTP 500"), 1u);
    EXPECT_EQ(log.count("signed in: ada@example.org (Lab, pro)"), 1u);
    EXPECT_EQ(log.count("ps-secret") + log.count("tok-1"), 0u);

    const auto account = config->get().account;
    ASSERT_TRUE(account);
    EXPECT_EQ(account->token, "tok-1");
    EXPECT_EQ(account->workspace_name, "Lab");
    EXPECT_EQ(file_text().find("tok-1"), std::string::npos);
    store_clock.settle();
    const auto stored = keyring->read(config::token_item);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, std::optional<std::string>("tok-1"));
}

TEST_F(AccountFlow, FailedSignInsShowTheirReason) {
    struct Case {
        std::deque<Answer> answers;
        const char* error;
        std::size_t requests;
    };
    const Case cases[] = {
        {{{400, "bad"}}, "Kestrelvane refused the sign-in (400 Bad Request)", 1},
        {{{201, started_body(0)}}, "The sign-in code expired. Try again.", 1},
        {{{201, started_body()}, {202, ""}, {403, ""}}, "The sign-in was declined.", 3},
        {{{201, started_body()}, {410, ""}}, "The sign-in code expired. Try again.", 2},
        {{{201, started_body()}, {200, R"({"status":"ok","token":"t"})"}}, "unexpected answer from Kestrelvane", 2},
    };
    for (const auto& c : cases) {
        const auto before = server.requests().size();
        server.answers(c.answers);
        sign_in_to_the_end();
        EXPECT_EQ(last(), (Event{false, {}, {}, c.error})) << c.error;
        EXPECT_EQ(server.requests().size() - before, c.requests) << c.error;
        EXPECT_FALSE(config->get().account);
    }

    use_server(kv_test::unreachable_origin());
    sign_in_to_the_end();
    EXPECT_EQ(last(), (Event{false, {}, {}, "The Kestrelvane account server could not be reached."}));
}

// Without a browser the sign-in goes on: the page shows the address the browser would
// have had, and the code confirmed from elsewhere signs the user in.
TEST_F(AccountFlow, WithoutABrowserThePageShowsTheAddressAndTheSignInGoesOn) {
    platform::log::Capture log;
    browser_works = false;
    server.answers({{201, started_body()}, {202, ""}, {200, ok_body}});
    sign_in_to_the_end();
    const auto address = server.origin() + "/connect?x=1";
    EXPECT_EQ(opened, std::vector<std::string>{address});
    EXPECT_EQ(seen(), (std::vector<Event>{{true, {}, {}, {}},
                                          {true, "K-1", {}, {}},
                                          {true, "K-1", address, {}},
                                          {false, {}, {}, {}}}));
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(log.count("sign-in: no browser could be opened (no browser)"), 1u);
    ASSERT_TRUE(config->get().account);
    EXPECT_EQ(config->get().account->token, "tok-1");
}

// The real opener, with xdg-open from PATH. The sign-in polls without waiting for it;
// whenever xdg-open fails while the sign-in runs (at once, or once it has tried one handler
// after another), the page shows the address, and the sign-in goes on. An xdg-open that
// opened a browser shows none.
TEST_F(AccountFlow, ThePageShowsTheAddressWheneverXdgOpenFailsWhileTheSignInRuns) {
    const struct {
        int status;
        bool late;  // xdg-open ends only once the sign-in has polled
    } cases[] = {{3, false}, {3, true}, {0, false}, {0, true}};
    const auto address = server.origin() + "/connect?x=1";
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("status {}{}", c.status, c.late ? ", late" : ""));
        kv_test::FakeOpener xdg_open;
        xdg_open.exit_with(c.status);
        if (c.late) xdg_open.stay();
        kv_test::OpenerWatch watch;
        platform::log::Capture log;
        const auto before = seen().size();
        server.answers({{201, started_body()}}, {200, R"({"status":"pending"})"});
        const auto ended = start_sign_in(with_xdg_open(watch));
        EXPECT_EQ(xdg_open.recorded(), address + "\n");
        if (c.late) {
            clock->advance(1s);
            EXPECT_EQ(server.requests().back().path, "/api/varnello/login/K-1");
            EXPECT_EQ(last(), (Event{true, "K-1", {}, {}}));
            xdg_open.release();
        }
        if (c.status != 0) {
            ASSERT_TRUE(run_the_failure()) << "the failure of xdg-open was not heard";
            EXPECT_EQ(last(), (Event{true, "K-1", address, {}}));
        }
        ASSERT_TRUE(watch.let_go()) << "xdg-open was not seen to end";

        server.answers({{200, ok_body}});  // the code is confirmed, in a browser or elsewhere
        while (!*ended) clock->next();
        EXPECT_EQ(last(), (Event{false, {}, {}, {}}));
        EXPECT_EQ(addresses_shown(before), c.status != 0 ? 1u : 0u);
        EXPECT_EQ(log.count("sign-in: no browser could be opened (xdg-open exited with status 3); the page shows the address"),
                  c.status != 0 ? 1u : 0u);
        EXPECT_EQ(log.count("xdg-open"), c.status != 0 ? 1u : 0u);
        ASSERT_TRUE(config->get().account);
        config->update([](config::Settings& s) { s.account.reset(); });
    }
}

// xdg-open fails once the sign-in is over: cancelled (the sign-in has yet to see it) or
// ended. The page stays as it is; the log says what came too late.
TEST_F(AccountFlow, AFailureOfXdgOpenOnceTheSignInIsOverChangesNothing) {
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "ended");
        kv_test::FakeOpener xdg_open;
        xdg_open.exit_with(3);
        xdg_open.stay();
        kv_test::OpenerWatch watch;
        platform::log::Capture log;
        server.answers({{201, started_body()}, {200, ok_body}});
        const auto ended = start_sign_in(with_xdg_open(watch));
        EXPECT_EQ(xdg_open.recorded(), server.origin() + "/connect?x=1\n");
        if (cancelled) {
            const std::lock_guard lock(mutex);  // what `cancel_sign_in` does
            ui.cancel->store(true);
        } else {
            while (!*ended) clock->next();
        }
        const auto shown = seen().size();
        xdg_open.release();
        if (cancelled) {
            ASSERT_TRUE(run_the_failure()) << "the failure of xdg-open was not heard";
        }
        ASSERT_TRUE(watch.let_go()) << "xdg-open was not seen to end";
        EXPECT_EQ(seen().size(), shown);
        EXPECT_EQ(log.count("sign-in: no browser could be opened (xdg-open exited with status 3); the sign-in is over"), 1u);
        EXPECT_EQ(log.count("xdg-open"), 1u);

        EXPECT_EQ(*ended, !cancelled);
        while (!*ended) clock->next();
        EXPECT_EQ(last(), (Event{false, {}, {}, {}}));
        EXPECT_EQ(addresses_shown(0), 0u);
        config->update([](config::Settings& s) { s.account.reset(); });
    }
}

TEST_F(AccountFlow, CancelAndASecondSignInWhileOneRuns) {
    server.answers({{201, started_body()}}, {200, R"({"status":"pending"})"});
    const auto first = start_sign_in();
    clock->advance(1s);
    ASSERT_EQ(server.requests().size(), 2u) << "the first poll is due a period after the browser opened";

    const auto events_before = seen().size();
    EXPECT_TRUE(*start_sign_in());  // a second one ends at once
    EXPECT_EQ(seen().size(), events_before);

    clock->advance(500ms);
    {  // what `cancel_sign_in` does
        const std::lock_guard lock(mutex);
        ui.cancel->store(true);
    }
    clock->advance(499ms);
    EXPECT_FALSE(*first);
    clock->advance(1ms);
    EXPECT_TRUE(*first);
    EXPECT_EQ(last(), (Event{false, {}, {}, {}}));
    EXPECT_EQ(seen().size(), events_before + 1);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(AccountFlow, AccountCheck) {
    check_account(shell());  // nothing stored: nothing sent, nothing shown
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(seen().empty());

    struct Case {
        Answer answer;
        bool kept_as_it_was;
        bool removed;
        const char* log;
    };
    const Case cases[] = {
        {{500, ""}, true, false, "account check: HTTP 500"},
        {{200, R"({"user":{}})"}, true, false, "account check: missing field `workspace` at $"},
        {{200, kv_test::me_json}, false, false, nullptr},
        {{401, ""}, false, true, "the sign-in was revoked on the server; signed out"},
        {{403, ""}, false, true, "the sign-in was revoked on the server; signed out"},
    };
    for (const auto& c : cases) {
        store_account();
        const auto stored = config->get().account;
        const auto events_before = seen().size();
        platform::log::Capture log;
        server.answers({c.answer});
        const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        check_account(shell());
        EXPECT_EQ(seen().size(), events_before + 1);
        EXPECT_EQ(server.requests().back().authorization, "Bearer tok-9");
        const auto now = config->get().account;
        if (c.kept_as_it_was) {
            EXPECT_EQ(now, stored) << c.answer.status;
        } else if (c.removed) {
            EXPECT_FALSE(now) << c.answer.status;
        } else {
            ASSERT_TRUE(now);
            EXPECT_EQ(now->token, "tok-9");
            EXPECT_EQ(now->email, "ada@example.org");
            EXPECT_TRUE(now->entitled);
            EXPECT_GE(now->checked_at, before);
        }
        if (c.log) {
            EXPECT_EQ(log.count(c.log), 1u) << c.log;
        }
    }
}

// The check's answer comes after the user signed out, or in with another account: what
// the user did stays, in the settings and in the credential store.
TEST_F(AccountFlow, AccountCheckAnsweredLateLeavesWhatTheUserDidMeanwhile) {
    const struct {
        Answer me;
        bool sign_in;  // meanwhile; else a sign-out
    } cases[] = {
        {{200, kv_test::me_json}, false},
        {{401, ""}, false},
        {{200, kv_test::me_json}, true},
        {{403, ""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} after a sign-{}", c.me.status, c.sign_in ? "in" : "out"));
        store_account();
        server.answers({c.me, {201, started_body()}, {200, ok_body}});
        server.hold("/api/varnello/me");
        std::thread check([&] { check_account(shell()); });
        EXPECT_TRUE(server.holding());
        if (c.sign_in) {
            sign_in_to_the_end();
        } else {
            sign_out(shell());
        }
        server.release();
        check.join();

        const auto want = c.sign_in ? std::optional<std::string>("tok-1") : std::nullopt;
        const auto account = config->get().account;
        EXPECT_EQ(account ? std::optional(account->token) : std::nullopt, want);
        store_clock.settle();
        const auto stored = keyring->read(config::token_item);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(*stored, want);
    }
}

TEST_F(AccountFlow, SignOutForgetsTheAccountBeforeTellingTheServer) {
    store_account();
    platform::log::Capture log;
    auto watched = shell();
    bool gone_before_the_request = false;
    watched.changed = [&, changed = watched.changed] {
        gone_before_the_request = !config->get().account && server.requests().empty();
        changed();
    };
    sign_out(watched);
    EXPECT_TRUE(gone_before_the_request);
    EXPECT_FALSE(config->get().account);
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_EQ(server.requests().at(0).path, "/api/varnello/logout");
    EXPECT_EQ(server.requests().at(0).authorization, "Bearer tok-9");
    store_clock.settle();
    const auto stored = keyring->read(config::token_item);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, std::nullopt);

    sign_out(shell());  // no account: saved and shown, nothing sent, nobody signed out
    EXPECT_EQ(seen().size(), 2u);
    EXPECT_EQ(server.requests().size(), 1u);
    // The sign-out is logged as the sign-in is, by the account's address, never its token.
    const auto lines = log.lines();
    EXPECT_EQ(std::ranges::count_if(lines, [](const platform::log::Line& line) {
                  return line.message == "signed out: old@example.org" && line.level == platform::log::Level::Info &&
                         line.target == "kestrelvane_varnello";
              }),
              1);
    EXPECT_EQ(log.count("signed out"), 1u);
    EXPECT_EQ(log.count("tok-9"), 0u);

    store_account();
    use_server(kv_test::unreachable_origin());
    sign_out(shell());  // answers once the request has failed
    EXPECT_FALSE(config->get().account);
}

}  // namespace
