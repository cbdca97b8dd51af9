// The account flows of the shell: sign-in (the page's `sign_in`), the one account check
// at start-up, and sign-out (the page's `sign_out`). Each reports through `UiState`, the
// settings and the "state" event only.
#pragma once

#include "account/requests.h"
#include "config/config.h"
#include "lib/state.h"
#include "platform/desktop.h"
#include "platform/opener.h"
#include "platform/runtime.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace varnello::account {

// What the flows reach in the shell; `shell(app)` makes it for the application.
struct Shell {
    std::shared_ptr<config::Config> config;
    std::function<void(const std::function<void(UiState&)>&)> change_ui;  // under the UiState lock
    std::function<void()> changed;
    // Starts the browser on `address`; `failed` hears, from any thread, when it fails later.
    std::function<std::expected<void, std::string>(const std::string& address, platform::opener::Failed failed)>
        open_browser;
    std::shared_ptr<platform::runtime::Timers> timers;  // the sign-in's polling and page changes run on them
};
Shell shell(const platform::desktop::App& app);

// Logs in, shows the code, opens the confirmation page and polls until the sign-in ends;
// then updates the page's lines, stores the account on success and calls `done`. The
// polling starts at once; whenever the browser fails while the sign-in runs (at once, or
// minutes later), the page shows the confirmation page's address for the user to open
// elsewhere, and the polling goes on. A second sign-in while one runs calls `done` at once
// and changes nothing.
void sign_in(const Shell& shell, std::function<void()> done);
void sign_in(platform::desktop::App app, platform::desktop::Call call);

// Refreshes the stored account from the server, or forgets it when the server refused its
// token; other failures are only logged. The answer is stored only while the account it
// is about (the same token) is still the stored one. Nothing at all without a stored
// account, nor while the credential store cannot give its token (waits for the store's
// first answer).
void check_account(const Shell& shell);
void check_account(const platform::desktop::App& app);

// Forgets the account at once (logged, by its e-mail address), shows it, then tells the
// server (whose answer is ignored), when the credential store could give the token.
void sign_out(const Shell& shell);
void sign_out(platform::desktop::App app, platform::desktop::Call call);

}  // namespace varnello::account
