// The settings file config.json in the app config folder: what survives a restart.
// Read once, leniently, at start; written whole (owner-only, atomically) after every
// change. The account's bearer token lives in the credential store, not in the file.
#pragma once

#include "platform/clock.h"
#include "platform/credentials.h"

#include <nlohmann/json.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace varnello::config {

struct Account {
    std::string token;  // never shown, never logged, never written to the file
    std::string name;
    std::string email;
    std::string workspace_id;
    std::string workspace_name;
    std::string plan;
    bool entitled = false;
    std::int64_t checked_at = 0;

    bool operator==(const Account&) const = default;
};

struct Settings {
    std::string server_url;
    std::string device_id;
    bool hand_control = true;
    std::optional<Account> account;

    // Every member at its default, with this build's account-server origin.
    static Settings defaults();

    bool operator==(const Settings&) const = default;
};

// The settings of a file's JSON value, or none when the value breaks any reading rule.
std::optional<Settings> settings_from(const nlohmann::json& value);

// The file's text: pretty-printed, keys in order, "token" empty, no final line feed.
// Fails only on text that is not UTF-8.
std::expected<std::string, std::string> file_text(const Settings& settings);

// The origin ("https://host[:port]") of an http or https address, or none.
std::optional<std::string> normal_url(std::string_view text);

// 16 random bytes as a version-4 UUID: 32 lower-case hex digits, no hyphens.
std::string uuid_v4_hex(std::array<std::uint8_t, 16> bytes);

// The credential store item that holds the stored account's token.
inline constexpr const char* token_item = "account-token";

// The settings handle. The credential store's item follows the settings on a thread of
// the handle's own, so that no caller ever waits for the store: it first reads the token
// of an account kept from the last run (an item that does not exist signs the account
// out; a store that fails keeps the account, which waits for its token), then stores or
// removes the token after each change. A failed call is tried again after 5 s, 15 s,
// 1 min and then every 5 min, measured on the clock given to `open`. The process's way
// out calls `finish_credentials` first, so that a change made a moment before is kept.
class Config {
public:
    // Opens (or creates) config.json in `dir`. Never fails: an unreadable file gives the
    // defaults. A new device identifier is saved at once. Makes no call to the store.
    static std::unique_ptr<Config> open(const std::filesystem::path& dir,
                                        std::shared_ptr<platform::credentials::Store> credentials,
                                        platform::time::Clock& clock = platform::time::steady());
    // Stops the credential thread, once the store call it is making has ended.
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // The stored account's token is empty while it is still to be read.
    Settings get() const;
    // Applies `change`, saves, and gives the settings after the change.
    Settings update(const std::function<void(Settings&)>& change);
    // Writes the current settings; a failure is logged.
    void save();

    // The settings once the store has answered about the stored account's token: at once
    // when the token is known or no account is stored, else after the first read. When
    // the store failed, its error: the account stays and its token is read again later.
    std::expected<Settings, std::string> with_token();

    // For the way out of the process, which ends every thread at once: brings the store in
    // step with the settings before it returns. Waits for the store call in progress, then
    // makes the one still owed, at once and once, without waiting to try again; so it
    // waits at most two store calls, each bounded by the store's own time limit. A token
    // still unread needs no call. From then on the credential thread makes no call.
    void finish_credentials();

    const std::filesystem::path& path() const { return path_; }

private:
    Config(std::filesystem::path path, Settings settings, std::shared_ptr<platform::credentials::Store> credentials,
           platform::time::Clock& clock, bool token_pending);

    void keep_credentials();  // the credential thread
    bool in_step() const;     // the item holds what the settings say (mutex_ held)
    // Makes one credential store call, `call(store)`, with `lock` (on mutex_) released
    // meanwhile and `calling_` set; wakes the waiters on `answered_` when it ends.
    template <class Call>
    auto call_store(std::unique_lock<std::mutex>& lock, Call call);

    const std::filesystem::path path_;
    const std::shared_ptr<platform::credentials::Store> credentials_;
    platform::time::Clock& clock_;

    // The settings and what the credential thread shares; held only to copy or change them.
    mutable std::mutex mutex_;
    Settings settings_;
    bool token_pending_;                     // the account's token is still in the store, unread
    std::optional<std::string> read_error_;  // why the latest read failed, while it is pending
    std::optional<std::optional<std::string>> held_;  // what the item holds; outer none: not known
    bool calling_ = false;    // a store call is under way
    bool finishing_ = false;  // the process is ending: the credential thread starts no call
    bool stopping_ = false;
    platform::time::Condition wake_;   // work for the credential thread, on the clock
    std::condition_variable answered_;  // a store call ended (for `with_token` and `finish_credentials`)

    std::mutex save_mutex_;  // one save at a time, from taking the copy to the rename
    std::thread keeper_;
};

}  // namespace varnello::config
