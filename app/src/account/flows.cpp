#include "account/flows.h"

#include "lib/view.h"
#include "platform/log.h"
#include "platform/opener.h"

#include <chrono>
#include <utility>

namespace varnello::account {
namespace {

constexpr std::string_view app_target = "kestrelvane_varnello";

// A running sign-in's confirmation page, for a browser that fails to open it. The sign-in's
// polling keeps it: a failure that comes once the sign-in has gone finds none.
struct Confirmation {
    Shell shell;
    std::shared_ptr<std::atomic<bool>> cancel;  // the sign-in's own flag: tells it from a later one
    std::string address;
};

void log_no_browser_after_the_end(const std::string& failure) {
    platform::log::info(log_target, "sign-in: no browser could be opened ({}); the sign-in is over", failure);
}

// Without a browser the user can still open the page elsewhere (another browser, another
// device): the page shows its address while its sign-in runs, neither cancelled nor ended
// (the next sign-in puts a flag of its own in `cancel`), and the sign-in goes on.
void show_address(const Confirmation& page, const std::string& failure) {
    bool shown = false;
    page.shell.change_ui([&](UiState& ui) {
        shown = ui.signing_in && ui.cancel == page.cancel && !page.cancel->load();
        if (shown) ui.address = page.address;
    });
    if (!shown) return log_no_browser_after_the_end(failure);
    platform::log::info(log_target, "sign-in: no browser could be opened ({}); the page shows the address", failure);
    page.shell.changed();
}

// The end of a sign-in, whatever its outcome: the page's lines, the account, the event.
void finish(const Shell& shell, const SignInOutcome& outcome) {
    shell.change_ui([&](UiState& ui) {
        ui.signing_in = false;
        ui.code.reset();
        ui.address.reset();
        if (!outcome && outcome.error() != cancelled) ui.error = outcome.error();
    });
    if (outcome) {
        platform::log::info(app_target, "signed in: {} ({}, {})", outcome->email, outcome->workspace_name, outcome->plan);
        shell.config->update([&](config::Settings& settings) { settings.account = *outcome; });
    }
    shell.changed();
}

}  // namespace

Shell shell(const platform::desktop::App& app) {
    auto shared = app.state<Shared>();
    return {
        .config = std::shared_ptr<config::Config>(shared, shared->config.get()),
        .change_ui = [shared](const std::function<void(UiState&)>& change) { shared->change_ui(change); },
        .changed = [app] { changed(app); },
        .open_browser = [](const std::string& address, platform::opener::Failed failed) {
            return platform::opener::open(address, std::move(failed));
        },
        .timers = app.state<platform::runtime::Runtime>(),
    };
}

void sign_in(const Shell& shell, std::function<void()> done) {
    const auto settings = shell.config->get();
    bool running = false;
    std::shared_ptr<std::atomic<bool>> cancel;
    shell.change_ui([&](UiState& ui) {
        running = ui.signing_in;
        if (running) return;
        ui.signing_in = true;
        ui.error.reset();
        ui.code.reset();
        ui.cancel = cancel = std::make_shared<std::atomic<bool>>(false);
    });
    if (running) return done();
    shell.changed();

    const auto end = [&](const SignInOutcome& outcome) {
        finish(shell, outcome);
        done();
    };
    auto started = start_sign_in(settings.server_url, settings.device_id);
    if (!started) return end(std::unexpected(started.error()));
    shell.change_ui([&](UiState& ui) { ui.code = started->code; });
    shell.changed();

    // xdg-open can fail at once or minutes later, as it tries one handler after another:
    // the polling starts without waiting for it. Its failure comes on the opener's reaper
    // thread, which must not wait: the page changes on the runtime.
    const auto page = std::make_shared<const Confirmation>(shell, cancel, browser_address(settings.server_url, *started));
    const auto opened = shell.open_browser(page->address, [weak = std::weak_ptr(page)](std::string failure) {
        const auto still = weak.lock();
        if (!still) return log_no_browser_after_the_end(failure);
        still->shell.timers->after(std::chrono::seconds(0), [still, failure = std::move(failure)] {
            show_address(*still, failure);
        });
    });
    if (!opened) show_address(*page, opened.error());
    poll_sign_in(*shell.timers, settings.server_url, std::move(*started), std::move(cancel),
                 [page, done = std::move(done)](SignInOutcome outcome) {
                     finish(page->shell, outcome);
                     done();
                 });
}

void sign_in(platform::desktop::App app, platform::desktop::Call call) {
    sign_in(shell(app), [call = std::make_shared<platform::desktop::Call>(std::move(call))] { call->resolve("null"); });
}

void check_account(const Shell& shell) {
    // An account kept from the last run has its token in the credential store.
    const auto settings = shell.config->with_token();
    if (!settings) {
        platform::log::info(app_target, "account check: {}", settings.error());
        return;
    }
    if (!settings->account) return;
    const auto& token = settings->account->token;
    const auto outcome = fetch_me(settings->server_url, token);
    // The answer speaks for this token only: when a sign-out or another sign-in came while
    // it was on its way, that stays and the answer is dropped. False: dropped.
    const auto store = [&](std::optional<config::Account> account) {
        bool current = false;
        shell.config->update([&](config::Settings& s) {
            current = s.account && s.account->token == token;
            if (current) s.account = std::move(account);
        });
        return current;
    };
    if (!outcome) {
        platform::log::info(app_target, "account check: {}", outcome.error());
    } else if (const auto* me = std::get_if<Me>(&*outcome)) {
        store(account_from(token, *me));
    } else if (store(std::nullopt)) {
        platform::log::info(app_target, "the sign-in was revoked on the server; signed out");
    }
    shell.changed();
}

void check_account(const platform::desktop::App& app) { check_account(shell(app)); }

void sign_out(const Shell& shell) {
    // The token tells the server; a store that cannot give it leaves the server alone.
    const auto settings = shell.config->with_token();
    std::optional<config::Account> gone;
    shell.config->update([&](config::Settings& s) { gone = std::exchange(s.account, std::nullopt); });
    if (gone) platform::log::info(app_target, "signed out: {}", gone->email);
    shell.changed();
    if (settings && settings->account) logout(settings->server_url, settings->account->token);
}

void sign_out(platform::desktop::App app, platform::desktop::Call call) {
    sign_out(shell(app));
    call.resolve("null");
}

}  // namespace varnello::account
