/*
 * Reads and writes config.json and keeps the credential store's token item in step with the
 * settings on a thread the Config owns. open reads the file leniently and moves an unusable file
 * aside. It then applies the server from the environment, makes a missing device id and starts
 * keep_credentials. update and save write the whole file with the token blanked. keep_credentials
 * first reads a pending token, then writes or removes the item whenever held_ differs from
 * token_of(settings_). mutex_ guards all of this and is released around each store call by
 * call_store; wake_ signals work and answered_ signals a finished call.
 */
#include "config/config.h"

#include "build_settings.h"
#include "kv_player/store.h"
#include "platform/text.h"
#include "platform/log.h"
#include "platform/url.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace varnello::config {
namespace {

constexpr std::string_view log_target = "kestrelvane_varnello::config";

using json = nlohmann::json;

bool read_text(const json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool read_bool(const json& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

// A JSON integer within the signed 64-bit range; fractions and exponents are floats.
bool read_int64(const json& value, std::int64_t& out) {
    // nlohmann stores non-negative integers as unsigned, so those above the int64 maximum are
    // refused instead of wrapping: 9223372036854775808 fails.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(number);
        return true;
    }
    // What remains is a negative integer; floats such as 1.0 fail is_number_integer.
    if (!value.is_number_integer()) return false;
    out = value.get<std::int64_t>();
    return true;
}

// Account members in file order: six required texts, then `entitled` and `checked_at`.
std::optional<Account> account_from(const json& value) {
    // texts and text_keys are parallel: index i names the same member in both forms.
    Account account;
    std::string* texts[] = {&account.token, &account.name, &account.email, &account.workspace_id,
                            &account.workspace_name, &account.plan};
    constexpr const char* text_keys[] = {"token", "name", "email", "workspace_id", "workspace_name", "plan"};

    if (value.is_array()) {
        // An array needs the six texts and may add entitled and then checked_at by position;
        // missing ones stay false and 0.
        if (value.size() < 6 || value.size() > 8) return std::nullopt;
        for (std::size_t i = 0; i < 6; ++i) {
            if (!read_text(value[i], *texts[i])) return std::nullopt;
        }
        if (value.size() > 6 && !read_bool(value[6], account.entitled)) return std::nullopt;
        if (value.size() > 7 && !read_int64(value[7], account.checked_at)) return std::nullopt;
        return account;
    }
    if (!value.is_object()) return std::nullopt;
    // An object needs all six text keys; unknown keys are ignored, and an absent entitled or
    // checked_at keeps its default.
    for (std::size_t i = 0; i < 6; ++i) {
        const auto member = value.find(text_keys[i]);
        if (member == value.end() || !read_text(*member, *texts[i])) return std::nullopt;
    }
    if (const auto member = value.find("entitled"); member != value.end() && !read_bool(*member, account.entitled)) {
        return std::nullopt;
    }
    if (const auto member = value.find("checked_at");
        member != value.end() && !read_int64(*member, account.checked_at)) {
        return std::nullopt;
    }
    return account;
}

bool read_account(const json& value, std::optional<Account>& out) {
    // A null account means signed out and is accepted; any other value must be a full account, or
    // the whole settings are refused.
    if (value.is_null()) {
        out.reset();
        return true;
    }
    out = account_from(value);
    return out.has_value();
}

[[noreturn]] void random_source_failed(int error) {
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(error));
    std::exit(101);
}

std::string new_device_id() {
    std::array<std::uint8_t, 16> bytes{};
    // getentropy fills all 16 bytes in one call; any failure ends the process with the error's
    // text on stderr.
    if (::getentropy(bytes.data(), bytes.size()) != 0) random_source_failed(errno);
    return uuid_v4_hex(bytes);
}

// A settings file that is there but cannot be used is moved aside before the defaults
// replace it, so that its content (hand control, device identifier, server address)
// can still be recovered: one copy, the latest, readable by its owner only.
void keep_rejected(const std::filesystem::path& path) {
    std::error_code error;
    // symlink_status lets a dangling link count as present; nothing there means a first run with
    // nothing to keep.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return;  // a first run
    auto kept = path;
    kept += ".rejected";
    // On POSIX, rename replaces an earlier ".rejected" copy, so only the latest is kept.
    std::filesystem::rename(path, kept, error);
    if (!error) {
        std::filesystem::permissions(kept, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     error);
    }
    if (error) {
        platform::log::warn(log_target, "settings file {} cannot be read and could not be kept ({}): starting from the defaults",
                            path.string(), error.message());
        return;
    }
    platform::log::warn(log_target, "settings file {} cannot be read: kept as {}, starting from the defaults",
                        path.string(), kept.string());
}

// The token the credential store's item should hold; none: no item.
std::optional<std::string> token_of(const Settings& settings) {
    // Any account, whatever its token, asks for a written item; only no account asks for removal.
    if (!settings.account) return std::nullopt;
    return settings.account->token;
}

std::expected<void, std::string> put_token(platform::credentials::Store& store, const std::optional<std::string>& token) {
    return token ? store.write(token_item, *token) : store.remove(token_item);
}

}  // namespace

Settings Settings::defaults() { return Settings{.server_url = build::default_server_origin}; }

std::optional<Settings> settings_from(const json& value) {
    // Starting from the defaults means any member the file leaves out keeps its default.
    Settings settings = Settings::defaults();
    // The four members in file order, each with its reader.
    const std::function<bool(const json&)> readers[] = {
        [&](const json& v) { return read_text(v, settings.server_url); },
        [&](const json& v) { return read_text(v, settings.device_id); },
        [&](const json& v) { return read_bool(v, settings.hand_control); },
        [&](const json& v) { return read_account(v, settings.account); },
    };
    constexpr const char* keys[] = {"server_url", "device_id", "hand_control", "account"};

    if (value.is_array()) {
        if (value.size() > 4) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!readers[i](value[i])) return std::nullopt;
        }
        return settings;
    }
    if (!value.is_object()) return std::nullopt;
    // Unknown keys are ignored, but any present key that fails its reader rejects the whole file.
    for (std::size_t i = 0; i < 4; ++i) {
        const auto member = value.find(keys[i]);
        if (member != value.end() && !readers[i](*member)) return std::nullopt;
    }
    return settings;
}

std::expected<std::string, std::string> file_text(const Settings& settings) {
    nlohmann::ordered_json file;
    file["server_url"] = settings.server_url;
    file["device_id"] = settings.device_id;
    file["hand_control"] = settings.hand_control;
    // Setting account to null first fixes the key's place in ordered_json, and assigning the
    // account later keeps that place.
    file["account"] = nullptr;
    if (const auto& account = settings.account) {
        // The token is always written empty; open reads an account with an empty token back as
        // pending in the credential store.
        file["account"] = nlohmann::ordered_json{
            {"token", ""},
            {"name", account->name},
            {"email", account->email},
            {"workspace_id", account->workspace_id},
            {"workspace_name", account->workspace_name},
            {"plan", account->plan},
            {"entitled", account->entitled},
            {"checked_at", account->checked_at},
        };
    }
    try {
        // The strict handler makes dump throw on text that is not UTF-8; the exception's message
        // becomes the failure.
        return file.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& error) {
        return std::unexpected(error.what());
    }
}

std::optional<std::string> normal_url(std::string_view text) {
    const auto url = platform::url::parse(platform::text::trim(text));
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;
    return url->origin();
}

std::string uuid_v4_hex(std::array<std::uint8_t, 16> bytes) {
    // Byte 6's high nibble becomes 4 and byte 8's top two bits become 10: 0xFF becomes 0x4F and
    // 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (const auto byte : bytes) {
        // Each byte gives two digits, high nibble first: 0x4F gives "4f".
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

Config::Config(std::filesystem::path path, Settings settings, std::shared_ptr<platform::credentials::Store> credentials,
               platform::time::Clock& clock, bool token_pending)
    : path_(std::move(path)),
      credentials_(std::move(credentials)),
      clock_(clock),
      settings_(std::move(settings)),
      token_pending_(token_pending),
      wake_(clock) {}

std::unique_ptr<Config> Config::open(const std::filesystem::path& dir,
                                     std::shared_ptr<platform::credentials::Store> credentials,
                                     platform::time::Clock& clock) {
    std::error_code ignored;
    // A directory that cannot be made is ignored here; it shows later as a failed read or save.
    std::filesystem::create_directories(dir, ignored);
    auto path = dir / "config.json";

    Settings settings = Settings::defaults();
    const auto value = kv_player::store::read_json(path);
    // An unreadable file and a value that breaks the rules both reach keep_rejected, which does
    // nothing when no file exists.
    if (auto read = value ? settings_from(*value) : std::nullopt) {
        settings = std::move(*read);
    } else {
        keep_rejected(path);
    }
    // An account without a token in the file has it in the credential store.
    const bool token_pending = settings.account && settings.account->token.empty();

    // A valid server in the environment replaces the file's server_url and is written to the file
    // by the next save.
    if (const char* server = std::getenv("KV_VARNELLO_SERVER"); server != nullptr && platform::text::valid_utf8(server)) {
        if (auto origin = normal_url(server)) settings.server_url = std::move(*origin);
    }

    // An empty device id, in a new or old file, gets a fresh one that is saved at once so it lasts
    // across runs.
    const bool new_id = settings.device_id.empty();
    if (new_id) settings.device_id = new_device_id();

    std::unique_ptr<Config> config(
        new Config(std::move(path), std::move(settings), std::move(credentials), clock, token_pending));
    if (new_id) config->save();
    // The thread starts only once the object is fully built; the destructor joins it before the
    // members go.
    config->keeper_ = std::thread([keeper = config.get()] { keeper->keep_credentials(); });
    ::pthread_setname_np(config->keeper_.native_handle(), "varnello-keys");
    return config;
}

Config::~Config() {
    {
        // stopping_ is set under the mutex so no waiter misses it between its test and its wait;
        // both conditions are then woken.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    answered_.notify_all();
    if (keeper_.joinable()) keeper_.join();
}

Settings Config::get() const {
    const std::lock_guard lock(mutex_);
    return settings_;
}

Settings Config::update(const std::function<void(Settings&)>& change) {
    Settings copy;
    {
        const std::lock_guard lock(mutex_);
        // The account before and after change shows whether it was replaced or removed; a token
        // read still under way is then dropped.
        const auto before = settings_.account;
        change(settings_);
        // A replaced or removed account no longer waits for its unread token.
        if (settings_.account != before) token_pending_ = false;
        copy = settings_;
    }
    // The keeper is woken to bring the item in step; save runs after the lock is released and
    // takes its own copy.
    wake_.notify_all();
    save();
    return copy;
}

std::expected<Settings, std::string> Config::with_token() {
    std::unique_lock lock(mutex_);
    // with_token returns once the token is resolved, a read has failed or the Config is closing;
    // after a failure the account stays pending.
    answered_.wait(lock, [&] { return !token_pending_ || read_error_ || stopping_; });
    if (!token_pending_) return settings_;
    // read_error_ is reset when a read succeeds, so only the latest failure is reported.
    return std::unexpected(read_error_.value_or("the settings are closing"));
}

void Config::save() {
    // Serialized, and the copy taken inside: the last save writes the newest settings.
    const std::lock_guard saving(save_mutex_);
    // get takes mutex_ inside save_mutex_, so of two racing saves the later one writes the newer
    // copy.
    const Settings settings = get();
    const auto text = file_text(settings);
    if (!text) {
        platform::log::warn(log_target, "settings not saved: {}", text.error());
        return;
    }
    if (const auto written = kv_player::store::write_private(path_, *text); !written) {
        platform::log::warn(log_target, "settings not saved: {}", written.error());
    }
}

// An unknown held_ is never in step, so after a failed call the item is written again. Example: an
// empty held_ value and no account are in step.
bool Config::in_step() const { return held_ && *held_ == token_of(settings_); }

template <class Call>
auto Config::call_store(std::unique_lock<std::mutex>& lock, Call call) {
    // calling_ stays set through the unlocked call so finish_credentials can wait for it; the
    // state may change meanwhile, and callers test it again afterwards.
    calling_ = true;
    lock.unlock();
    auto result = call(*credentials_);
    lock.lock();
    calling_ = false;
    answered_.notify_all();
    return result;
}

void Config::finish_credentials() {
    std::unique_lock lock(mutex_);
    // finishing_ stops the keeper from starting any new call and is never cleared.
    finishing_ = true;
    // An unread token is in the store already; a call under way ends within the store's limit.
    answered_.wait(lock, [&] { return token_pending_ || !calling_; });
    // Nothing is owed when the token is still unread or the item already holds what the settings
    // say.
    if (token_pending_ || in_step()) return;
    const auto want = token_of(settings_);
    // One call with no retry; its error is only logged.
    const auto done = call_store(lock, [&](auto& store) { return put_token(store, want); });
    if (done) {
        held_ = want;
        return;
    }
    // After a failure, what the item holds is unknown.
    held_.reset();
    lock.unlock();
    // config.json never waits for the store: only the token's change is owed.
    if (want) {
        platform::log::warn(log_target,
                            "the sign-in token could not be stored in the credential store before the end (the "
                            "settings file does not wait for it): {}",
                            done.error());
    } else {
        platform::log::warn(log_target,
                            "the sign-in token's removal waits for the next start (the settings file does not wait "
                            "for it): {}",
                            done.error());
    }
}

void Config::keep_credentials() {
    using namespace std::chrono_literals;
    // The n-th failure in a row waits retry_delays[n-1], and the last delay repeats: 5, 15 and 60
    // s, then 300 s each time.
    constexpr platform::time::Duration retry_delays[] = {5s, 15s, 60s, 300s};
    std::size_t failures = 0;
    platform::time::Instant retry_at{};

    std::unique_lock lock(mutex_);
    const auto failed = [&](std::string_view what, const std::string& error) {
        // failures++ counts this failure, and min caps the index at 3: the fifth failure in a row
        // waits 300 s.
        const auto delay = retry_delays[std::min(failures++, std::size(retry_delays) - 1)];
        retry_at = clock_.now() + delay;
        // mutex_ is not held while logging.
        lock.unlock();
        platform::log::warn(log_target, "{}{}; trying again in {} s", what, error,
                            std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        lock.lock();
    };

    while (true) {
        // Sleeps until stopping, or, while not finishing, until a token read is pending or the
        // item is out of step.
        wake_.wait(lock, [&] { return stopping_ || (!finishing_ && (token_pending_ || !in_step())); });
        if (stopping_) return;
        // Inside a back-off it waits until retry_at unless stopping or finishing begins, then
        // loops to test everything again.
        if (clock_.now() < retry_at) {
            wake_.wait_until(lock, retry_at, [&] { return stopping_ || finishing_; });
            continue;
        }

        if (token_pending_) {
            auto read = call_store(lock, [](auto& store) { return store.read(token_item); });
            if (!read) {
                // read_error_ lets with_token return with the error instead of waiting for the
                // next try.
                read_error_ = read.error();
                failed("sign-in token not read from the credential store, the account stays: ", read.error());
                continue;
            }
            failures = 0;
            // The read tells what the item holds, whatever has become of the account.
            held_ = *read;
            if (!token_pending_) continue;  // the account changed meanwhile
            token_pending_ = false;
            read_error_.reset();
            // A token found fills the account in memory only; the file keeps it empty.
            if (*read) {
                settings_.account->token = std::move(**read);
                continue;
            }
            settings_.account.reset();  // no token: signed out
            lock.unlock();
            platform::log::info(log_target, "no sign-in token in the credential store: signed out");
            // save takes mutex_ itself through get, so it must run while the lock is released.
            save();
            lock.lock();
            continue;
        }

        // Reached when the token is known and the item is out of step: writes the token or removes
        // the item.
        const auto want = token_of(settings_);
        const auto done = call_store(lock, [&](auto& store) { return put_token(store, want); });
        if (done) {
            failures = 0;
            // Success resets the back-off and records what the item now holds.
            held_ = want;
        } else {
            // Until it is done, the token lasts only as long as this process (or stays behind);
            // config.json never waits for the store.
            held_.reset();
            failed(want ? "the sign-in token waits to be stored in the credential store (the settings file does "
                          "not wait for it): "
                        : "the sign-in token's removal waits for the credential store (the settings file does not "
                          "wait for it): ",
                   done.error());
        }
    }
}

}  // namespace varnello::config
