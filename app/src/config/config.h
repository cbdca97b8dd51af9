// The settings file config.json in the app config folder: what survives a restart.
// Read once, leniently, at start; written whole (owner-only, atomically) after every
// change. The account's bearer token lives in the credential store, not in the file.
#pragma once

#include "platform/credentials.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

class Config {
public:
    // Opens (or creates) config.json in `dir`. Never fails: an unreadable file gives the
    // defaults. A new device identifier is saved at once.
    static std::unique_ptr<Config> open(const std::filesystem::path& dir,
                                        std::shared_ptr<platform::credentials::Store> credentials);

    Settings get() const;
    // Applies `change`, saves, and gives the settings after the change.
    Settings update(const std::function<void(Settings&)>& change);
    // Writes the current settings; a failure is logged.
    void save();

    const std::filesystem::path& path() const { return path_; }

private:
    Config(std::filesystem::path path, Settings settings, std::shared_ptr<platform::credentials::Store> credentials,
           std::optional<std::optional<std::string>> stored_token);

    // Brings the credential store in line with the account; a failure is logged.
    void sync_credentials(const Settings& settings);

    const std::filesystem::path path_;
    const std::shared_ptr<platform::credentials::Store> credentials_;

    mutable std::mutex mutex_;  // the settings; held only to copy or change them
    Settings settings_;

    std::mutex save_mutex_;  // one save at a time, from taking the copy to the rename
    // What the credential store's item is known to hold (outer none: not known).
    std::optional<std::optional<std::string>> stored_token_;
};

}  // namespace varnello::config
