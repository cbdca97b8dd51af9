/*
 * Tests the settings store that keeps user settings in a JSON file and the sign-in token in a
 * credential store. The JSON tests check which documents are accepted, the exact text written,
 * owner-only file modes, unusable files being moved aside, and the server override taken from the
 * environment. The credential tests use FakeStore, which counts calls, records calling threads,
 * detects overlapping calls and can be made to fail. Every store call happens on a credential
 * thread driven by a ManualClock, so a test changes settings, calls settle, and only then checks
 * the store. A failed call is retried 5 s of clock time later, and finish_credentials makes any
 * owed call at once.
 */
#include "config/config.h"

#include "build_settings.h"
#include "manual_clock.h"
#include "platform/desktop.h"
#include "platform/log.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using varnello::config::Account;
using varnello::config::Config;
using varnello::config::Settings;
using namespace std::chrono_literals;

// Reads the whole file in binary. A file that cannot be opened gives an empty string, so a missing
// file compares unequal to any expected text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary ofstream creates or truncates the file and closes it at the end of the statement.
// Binary mode writes the bytes exactly as given.
void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A credential store that fails every call, or records what it holds, which threads
// called it and whether two calls ever overlapped. `during` runs inside each call.
class FakeStore final : public platform::credentials::Store {
public:
    // Atomic because the test thread flips it while the credential thread reads it inside call().
    std::atomic<bool> fail = false;
    // What the store holds; nullopt means no item is stored, which is different from a failed
    // call.
    std::optional<std::string> item;
    // Counts every call, including failed ones. Tests compare counts before and after to prove no
    // extra call was made.
    int calls = 0;
    // Lets a test check that the thread that opened the config never touched the store.
    std::set<std::thread::id> callers;
    // Runs while busy_ is set, so blocking in it keeps a call under way for as long as the test
    // wants.
    std::function<void()> during = [] {};
    // Set when a call starts while another is still inside call(), that is, when two store calls
    // overlap.
    std::atomic<bool> overlapped = false;

    // On failure the error string is returned and item is not read. Otherwise item is returned,
    // and nullopt means "no token stored".
    std::expected<std::optional<std::string>, std::string> read(const std::string&) override {
        if (auto failed = call()) return std::unexpected(*failed);
        return item;
    }
    // A failed write leaves item unchanged, which is how tests see an older token such as
    // "tok-kept" survive.
    std::expected<void, std::string> write(const std::string&, const std::string& secret) override {
        if (auto failed = call()) return std::unexpected(*failed);
        item = secret;
        return {};
    }
    // Like write: only a successful call clears the item.
    std::expected<void, std::string> remove(const std::string&) override {
        if (auto failed = call()) return std::unexpected(*failed);
        item.reset();
        return {};
    }

private:
    // Marks busy first, then counts, records the thread and runs `during`, and only after clearing
    // busy decides whether to fail. Failed calls are therefore counted and recorded like
    // successful ones. A true result from exchange means another call was already inside, so
    // overlapped is set.
    std::optional<std::string> call() {
        if (busy_.exchange(true)) overlapped = true;
        ++calls;
        callers.insert(std::this_thread::get_id());
        during();
        busy_ = false;
        if (fail) return "no provider";
        return std::nullopt;
    }
    std::atomic<bool> busy_ = false;
};

// The default token "tok-secret" is the string tests search for in the file and the log to prove
// it never appears there. checked_at is negative to show that the sign survives writing.
Account sample_account(std::string token = "tok-secret") {
    return {.token = std::move(token), .name = "Ada", .email = "ada@example.com", .workspace_id = "w1",
            .workspace_name = "Lab", .plan = "pro", .entitled = true, .checked_at = -5};
}

class ConfigTest : public ::testing::Test {
protected:
    // The variable is unset so an override set by one test cannot leak into the next. The "app"
    // folder is not created here, so open() sees a first run unless put() has made it.
    void SetUp() override {
        ::unsetenv("KV_VARNELLO_SERVER");
        dir_ = kv_test::make_temp_folder("kv-config") / "app";
        store_ = std::make_shared<FakeStore>();
    }
    // Removes the parent temp folder, so any copy kept aside goes as well.
    void TearDown() override { fs::remove_all(dir_.parent_path()); }

    fs::path file() const { return dir_ / "config.json"; }
    // Every handle shares the same store and clock, so opening again behaves like a restart that
    // finds what the last run stored.
    std::unique_ptr<Config> open() { return Config::open(dir_, store_, clock_); }
    // Waits until the credential thread of each of `handles` open handles has done what
    // the settings ask of the store, or waits to try again.
    void settle(std::size_t handles = 1) {
        clock_.set_threads(handles);
        clock_.settle();
    }
    // Creates the folder first, because SetUp only names it.
    void put(std::string_view text) {
        fs::create_directories(dir_);
        write_file(file(), text);
    }

    kv_test::ManualClock clock_{0};  // the credential threads run on it
    fs::path dir_;
    std::shared_ptr<FakeStore> store_;
};

// Checks the exact bytes of a first-run file, the form of the new identifier and the file's
// permission bits.
TEST_F(ConfigTest, FirstOpenWritesDefaultsWithANewIdentifier) {
    const auto config = open();
    const auto text = read_file(file());
    const std::string id = config->get().device_id;
    // The keys appear in a fixed order with two-space indent, account is null, and there is no
    // trailing newline.
    EXPECT_EQ(text, "{\n  \"server_url\": \"" + std::string(varnello::build::default_server_origin) +
                        "\",\n  \"device_id\": \"" + id + "\",\n  \"hand_control\": true,\n  \"account\": null\n}");
    // The identifier is a version-4 UUID in 32 lowercase hex digits without dashes. Digit 12 is
    // the high nibble of byte 6 and holds the version. Digit 16 is the high nibble of byte 8,
    // whose top bits 10 leave only 8, 9, a or b.
    ASSERT_EQ(id.size(), 32U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // Masks the mode to its permission bits: the file is owner read and write only.
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
}

// Checks settings_from against a table of JSON texts, where one bad known field rejects the whole
// document instead of falling back field by field.
TEST_F(ConfigTest, ReadingRules) {
    const auto defaults = Settings::defaults();
    // Copies the defaults and applies one edit, giving the expected result for a case.
    auto with = [&](auto edit) {
        auto s = defaults;
        edit(s);
        return std::optional<Settings>(s);
    };
    // Builds the account that `fields` describes, with optional changes on top.
    auto account = [](auto edit) {
        Account a{.token = "t", .name = "n", .email = "e", .workspace_id = "w", .workspace_name = "W", .plan = "p"};
        edit(a);
        return a;
    };
    // The six text fields every account needs, spliced into object-form cases.
    const std::string fields = R"("token":"t","name":"n","email":"e","workspace_id":"w","workspace_name":"W","plan":"p")";
    // Object form: unknown keys are ignored, keys are case-sensitive, and a duplicate key keeps
    // its last value. The array form is positional and accepts at most four entries. A wrong type,
    // a null server_url, or a top level that is neither object nor array rejects everything.
    struct Case {
        std::string text;
        std::optional<Settings> settings;  // none: rejected as a whole
    };
    // An account may be null, an object or an array. Each needs the six strings, and entitled and
    // checked_at are optional but must be a boolean and an integer. checked_at accepts both int64
    // limits but rejects a fraction, 1e9 (a float once parsed) and 2^63. An array account takes
    // six to eight entries, with every position typed.
    const Case cases[] = {
        {"{}", defaults},
        {R"({"device_id":"abc","other":12})", with([](Settings& s) { s.device_id = "abc"; })},
        {R"(["x","abc"])", with([](Settings& s) { s.server_url = "x", s.device_id = "abc"; })},
        {"[]", defaults},
        {R"(["x","abc",false,null,1])", std::nullopt},
        {R"({"hand_control":"yes","device_id":"abc"})", std::nullopt},
        {R"({"server_url":null})", std::nullopt},
        {R"({"device_id":"a","device_id":"b"})", with([](Settings& s) { s.device_id = "b"; })},
        {R"({"Device_ID":"a"})", defaults},
        {"42", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"account":[]})", std::nullopt},
        {R"({"account":null})", defaults},
        {R"({"account":true})", std::nullopt},
        // accounts: six texts required, entitled and checked_at optional and typed
        {"{\"account\":{" + fields + "}}", with([&](Settings& s) { s.account = account([](Account&) {}); })},
        {R"({"account":{"token":"t","name":"n","email":"e","workspace_id":"w","workspace_name":"W"}})", std::nullopt},
        {"{\"account\":{" + fields + ",\"checked_at\":-5,\"entitled\":true,\"x\":[]}}",
         with([&](Settings& s) { s.account = account([](Account& a) { a.checked_at = -5, a.entitled = true; }); })},
        {"{\"account\":{" + fields + ",\"checked_at\":1.5}}", std::nullopt},
        {"{\"account\":{" + fields + ",\"checked_at\":1e9}}", std::nullopt},
        {"{\"account\":{" + fields + ",\"checked_at\":9223372036854775807}}",
         with([&](Settings& s) { s.account = account([](Account& a) { a.checked_at = INT64_MAX; }); })},
        {"{\"account\":{" + fields + ",\"checked_at\":9223372036854775808}}", std::nullopt},
        {"{\"account\":{" + fields + ",\"checked_at\":-9223372036854775808}}",
         with([&](Settings& s) { s.account = account([](Account& a) { a.checked_at = INT64_MIN; }); })},
        {"{\"account\":{" + fields + ",\"entitled\":null}}", std::nullopt},
        {R"({"account":["t","n","e","w","W","p"]})", with([&](Settings& s) { s.account = account([](Account&) {}); })},
        {R"({"account":["t","n","e","w","W","p",true,7]})",
         with([&](Settings& s) { s.account = account([](Account& a) { a.entitled = true, a.checked_at = 7; }); })},
        {R"({"account":["t","n","e","w","W"]})", std::nullopt},
        {R"({"account":["t","n","e","w","W","p",true,7,0]})", std::nullopt},
        {R"({"account":["t","n","e","w","W",5]})", std::nullopt},
    };
    // Parsing happens here with nlohmann, so each case tests settings_from alone. The text is
    // printed with any case that fails.
    for (const auto& c : cases) {
        EXPECT_EQ(varnello::config::settings_from(nlohmann::json::parse(c.text)), c.settings) << c.text;
    }
}

// A readable file that already has an identifier is not rewritten, so its unknown key and spacing
// stay byte for byte.
TEST_F(ConfigTest, AFileWithAnIdentifierIsNotRewritten) {
    put(R"({"device_id": "abc", "extra": 1})");
    const auto config = open();
    EXPECT_EQ(config->get().device_id, "abc");
    EXPECT_EQ(read_file(file()), R"({"device_id": "abc", "extra": 1})");
}

// A string where a boolean belongs rejects the file, so a new identifier replaces "abc". The
// rewritten file reads back as exactly the settings in memory.
TEST_F(ConfigTest, ARejectedFileIsReplacedWithDefaults) {
    put(R"({"hand_control": "yes", "device_id": "abc", "account": null})");
    const auto config = open();
    const auto settings = config->get();
    EXPECT_NE(settings.device_id, "abc");
    EXPECT_TRUE(settings.hand_control);
    EXPECT_EQ(varnello::config::settings_from(nlohmann::json::parse(read_file(file()))), settings);
}

// What the user had (hand control, device identifier, server address) survives a file
// that cannot be read: it is moved aside, owner-only, before the defaults replace it.
TEST_F(ConfigTest, AnUnusableFileIsKeptAsideBeforeTheDefaultsReplaceIt) {
    // The single slot for an unusable file. Each later unusable file overwrites it.
    const fs::path kept = dir_ / "config.json.rejected";
    // The first text is valid JSON with a mistyped field; the second is not JSON at all.
    const std::string unusable[] = {R"({"server_url":"https://mine.example","device_id":"abc","hand_control":"off"})",
                                    R"({"device_id": "abc")"};
    for (const auto& text : unusable) {
        put(text);
        ::chmod(file().c_str(), 0644);
        // Captures log lines for its own lifetime, so each pass counts only what that open logs.
        const platform::log::Capture log;
        const auto config = open();
        EXPECT_EQ(read_file(kept), text);  // the one copy is the latest
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777U, 0600U);
        EXPECT_NE(config->get().device_id, "abc");
        // Exactly one line is logged per open, and it names both paths.
        EXPECT_EQ(log.count("settings file " + file().string() + " cannot be read: kept as " + kept.string()), 1U);
        EXPECT_EQ(log.lines().size(), 1U);
    }
    // After two passes the folder holds only config.json and one copy, because the second pass
    // overwrote the first copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // the file and one copy

    fs::remove_all(dir_);  // a first run keeps nothing and says nothing
    const platform::log::Capture log;
    // The handle is destroyed at the end of this statement; only the file and the log matter here.
    open();
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(log.lines().size(), 0U);
}

TEST_F(ConfigTest, WritesTheExactFileWithTheTokenLeftOut) {
    Settings settings{.server_url = "https://a.example", .device_id = "id\"\\\n\x01é", .hand_control = false,
                      .account = sample_account()};
    EXPECT_EQ(varnello::config::file_text(settings),
              "{\n"
              "  \"server_url\": \"https://a.example\",\n"
              "  \"device_id\": \"id\\\"\\\\\\n\\u0001é\",\n"
              "  \"hand_control\": false,\n"
              "  \"account\": {\n"
              "    \"token\": \"\",\n"
              "    \"name\": \"Ada\",\n"
              "    \"email\": \"ada@example.com\",\n"
              "    \"workspace_id\": \"w1\",\n"
              "    \"workspace_name\": \"Lab\",\n"
              "    \"plan\": \"pro\",\n"
              "    \"entitled\": true,\n"
              "    \"checked_at\": -5\n"
              "  }\n"
              "}");
}

// normal_url reduces text to an origin. It trims whitespace, lowercases scheme and host, drops
// user info, path, query, fragment and a default port (443 for https, 80 for http), and keeps
// other ports and bracketed IPv6 hosts. Only http and https with a host are accepted.
TEST_F(ConfigTest, NormalUrl) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"  HTTPS://Api.Example.COM:443/some/path?x=1 \n", "https://api.example.com"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"http://h.example:80", "http://h.example"},
        {"https://user:pw@h.example:8443#f", "https://h.example:8443"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        {"ftp://h.example", std::nullopt},
        {"h.example", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const auto& [text, origin] : cases) EXPECT_EQ(varnello::config::normal_url(text), origin) << text;
}

// The override is normalised and used in memory at once, but the file changes only when a later
// update saves.
TEST_F(ConfigTest, ServerOverrideIsSavedOnlyWithTheNextSave) {
    put(R"({"server_url": "https://old.example", "device_id": "abc"})");
    ::setenv("KV_VARNELLO_SERVER", " HTTPS://New.Example:443/x ", 1);
    const auto config = open();
    EXPECT_EQ(config->get().server_url, "https://new.example");
    EXPECT_NE(read_file(file()).find("https://old.example"), std::string::npos);

    // Any update writes the whole file, carrying the override's server.
    config->update([](Settings& s) { s.hand_control = false; });
    EXPECT_NE(read_file(file()).find("\"server_url\": \"https://new.example\""), std::string::npos);

    ::setenv("KV_VARNELLO_SERVER", "\xff", 1);  // not UTF-8: ignored
    // The invalid override is ignored, so the value comes from the file saved above.
    EXPECT_EQ(open()->get().server_url, "https://new.example");
}

// A token found in the file is used at once, and the next save moves it into the store and blanks
// it in the file.
TEST_F(ConfigTest, TokenMovesFromTheFileIntoTheCredentialStore) {
    put(R"({"device_id":"abc","account":{"token":"from-file","name":"n","email":"e","workspace_id":"w","workspace_name":"W","plan":"p"}})");
    auto config = open();
    ASSERT_TRUE(config->get().account);
    EXPECT_EQ(config->get().account->token, "from-file");

    config->update([](Settings& s) { s.hand_control = false; });
    // The store is written on the credential thread, not inside update, so the test waits before
    // checking.
    settle();
    EXPECT_EQ(store_->item, "from-file");
    EXPECT_NE(read_file(file()).find("\"token\": \"\""), std::string::npos);
    EXPECT_EQ(read_file(file()).find("from-file"), std::string::npos);

    // Read back from the store at the next start; a save that changes no account
    // leaves the store alone.
    config = open();
    settle();
    EXPECT_EQ(config->get().account->token, "from-file");
    // A save that leaves the account as it was must make no store call, so the count must not
    // grow.
    const int calls = store_->calls;
    config->update([](Settings& s) { s.hand_control = true; });
    settle();
    EXPECT_EQ(store_->calls, calls);

    // Sign-out: no item, account null.
    config->update([](Settings& s) { s.account.reset(); });
    settle();
    EXPECT_EQ(store_->item, std::nullopt);
    EXPECT_NE(read_file(file()).find("\"account\": null"), std::string::npos);
}

// The fake store holds no item, so the empty token cannot be filled in. The account is dropped in
// memory and the file is rewritten with null.
TEST_F(ConfigTest, AnEmptyTokenWithoutAStoredItemMeansSignedOut) {
    put(R"({"device_id":"abc","account":{"token":"","name":"n","email":"e","workspace_id":"w","workspace_name":"W","plan":"p"}})");
    const auto config = open();
    settle();
    EXPECT_EQ(config->get().account, std::nullopt);
    // with_token returns an expected; value_or turns an error into a default Settings, so only a
    // successful result with no account passes.
    EXPECT_EQ(config->with_token().value_or(Settings{}).account, std::nullopt);
    EXPECT_NE(read_file(file()).find("\"account\": null"), std::string::npos);
}

// A store that cannot answer (a keyring still locked, no provider yet) is not a store
// without the token: the account stays, in memory and in the file, and waits for its
// token. Start-up never waits for the store.
TEST_F(ConfigTest, AStoreThatFailsKeepsTheAccountAndIsAskedAgainLater) {
    put(R"({"device_id":"abc","account":{"token":"","name":"n","email":"e","workspace_id":"w","workspace_name":"W","plan":"p"}})");
    // The store holds a token but fails every call, so the account must wait instead of being
    // dropped.
    store_->item = "tok-kept";
    store_->fail = true;
    const platform::log::Capture log;
    const auto config = open();
    settle();
    ASSERT_TRUE(config->get().account);
    EXPECT_EQ(config->get().account->name, "n");
    EXPECT_EQ(config->get().account->token, "");  // not known yet
    // Instead of an account with an empty token, with_token reports the store's error.
    EXPECT_EQ(config->with_token(), std::unexpected(std::string("no provider")));
    EXPECT_EQ(log.count("sign-in token not read from the credential store, the account stays: no provider; "
                        "trying again in 5 s"),
              1U);
    // Every store call came from the credential thread, so open() did not block on the store.
    EXPECT_FALSE(store_->callers.contains(std::this_thread::get_id()));

    config->update([](Settings& s) { s.hand_control = false; });  // saved with the account, token left alone
    settle();
    const auto saved = varnello::config::settings_from(nlohmann::json::parse(read_file(file())));
    ASSERT_TRUE(saved && saved->account);
    EXPECT_EQ(saved->account->name, "n");
    // The save neither wrote nor removed the stored token.
    EXPECT_EQ(store_->item, "tok-kept");

    store_->fail = false;
    // The failed read at clock time 0 is retried at 5000 ms, so 4999 ms is not yet due and the
    // next 1 ms triggers it.
    clock_.advance(4999ms);
    EXPECT_EQ(config->get().account->token, "");
    clock_.advance(1ms);
    EXPECT_EQ(config->get().account->token, "tok-kept");
    const auto known = config->with_token();
    ASSERT_TRUE(known);
    EXPECT_EQ(known->account->token, "tok-kept");
}

// Whatever the store held before this process knew it, a save without an account
// leaves no token behind: a token the server still accepts must not outlive the account.
TEST_F(ConfigTest, ASaveWithoutAnAccountLeavesNoTokenInTheStore) {
    // An account whose token is "t", used for the case where the removal fails.
    const std::string account_file =
        R"({"device_id":"abc","account":{"token":"t","name":"n","email":"e","workspace_id":"w","workspace_name":"W","plan":"p"}})";
    struct Case {
        const char* label;
        std::optional<std::string> file;  // none: no file
        std::function<void(Config&)> before;  // what happens after open, before the save
    };
    const auto nothing = [](Config&) {};
    // In each case the store starts with "stale-token", a token this process never wrote, and the
    // file has no account to keep it.
    const Case cases[] = {
        {"no file", std::nullopt, nothing},
        {"rejected file", R"({"hand_control":"yes"})", nothing},
        {"no account in the file", R"({"device_id":"abc","account":null})", nothing},
        {"after a failed removal", account_file,
         [this](Config& config) {
             // The removal fails once, then the store recovers, so the retry due 5 s later can
             // succeed.
             store_->fail = true;
             config.update([](Settings& s) { s.account.reset(); });
             settle();
             store_->fail = false;
         }},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so no earlier file carries over.
        fs::remove_all(dir_);
        if (c.file) put(*c.file);
        store_->item = "stale-token";
        const auto config = open();
        settle();
        c.before(*config);
        // A save that changes only hand_control, with no account present.
        config->update([](Settings& s) { s.hand_control = false; });
        settle();
        clock_.advance(5s);  // a failed call is tried again after 5 s
        EXPECT_EQ(store_->item, std::nullopt) << c.label;
        EXPECT_FALSE(config->get().account) << c.label;
    }
}

// The file is written all the same, and the log says what waits for the store: the
// token's storing or its removal, never the settings file.
TEST_F(ConfigTest, AFailingCredentialStoreStillWritesTheFile) {
    // The sign-in case leaves "tok-secret" owed to the store, and the sign-out case then owes its
    // removal.
    const struct {
        const char* label;
        std::function<void(Settings&)> change;
        std::string_view file_holds;
        const char* logged;
    } cases[] = {
        {"sign-in", [](Settings& s) { s.account = sample_account(); }, "\"name\": \"Ada\"",
         "the sign-in token waits to be stored in the credential store (the settings file does not wait for it): "
         "no provider; trying again in 5 s"},
        {"sign-out", [](Settings& s) { s.account.reset(); }, "\"account\": null",
         "the sign-in token's removal waits for the credential store (the settings file does not wait for it): "
         "no provider; trying again in 5 s"},
    };
    put(R"({"device_id":"abc"})");
    const auto config = open();
    settle();
    for (const auto& c : cases) {
        // The store fails only for this update; the retry below runs with it working again.
        store_->fail = true;
        const platform::log::Capture log;
        config->update(c.change);
        settle();
        // One log line says what waits for the store and when it will be tried again.
        EXPECT_EQ(log.count(c.logged), 1U) << c.label;
        // The settings file is still written; the failing store does not hold it back.
        EXPECT_EQ(log.count("settings not saved"), 0U) << c.label;
        EXPECT_NE(read_file(file()).find(c.file_holds), std::string::npos) << c.label;
        // The token must appear in no log line, whatever the failure.
        for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("tok-secret"), std::string::npos);
        store_->fail = false;
        // Lets the retry succeed so the next case starts with the store in step.
        clock_.advance(5s);  // the call is made again
        settle();
    }
    // After the sign-in was stored and then removed, nothing is left.
    EXPECT_EQ(store_->item, std::nullopt);
}

// Quit ends every thread at once, so the way out first lets the store catch up: the call
// still owed is made at once, once, and the credential thread makes none afterwards.
TEST_F(ConfigTest, FinishingMakesTheStoreCallStillOwedAtOnce) {
    // An account whose token is blank in the file, so it must come from the store, which starts
    // each case with "tok-kept".
    const std::string account_file =
        R"({"device_id":"abc","account":{"token":"","name":"n","email":"e","workspace_id":"w","workspace_name":"W","plan":"p"}})";
    const auto sign_in = [](Config& config) { config.update([](Settings& s) { s.account = sample_account(); }); };
    const auto sign_out = [](Config& config) { config.update([](Settings& s) { s.account.reset(); }); };
    struct Case {
        const char* label;
        std::string file;
        // When true, the read at start-up fails too, leaving the token unread.
        bool failing;                          // the store fails the calls made before finishing
        std::function<void(Config&)> change;   // made after the first settle
        bool fails_at_the_end;                 // the store still fails while finishing
        int calls;                             // made by finishing
        std::optional<std::string> item;       // after finishing
        const char* logged = nullptr;          // what finishing logs
    };
    // A store already in step needs no call. A pending retry or a failing store costs exactly one
    // call. A token never read needs none, and "tok-kept" stays. When the store still fails, the
    // item is unchanged and one line is logged.
    const Case cases[] = {
        {"in step already", R"({"device_id":"abc"})", false, sign_in, false, 0, "tok-secret"},
        {"sign-in waiting to try again", R"({"device_id":"abc"})", true, sign_in, false, 1, "tok-secret"},
        {"sign-out waiting to try again", account_file, true, sign_out, false, 1, std::nullopt},
        {"token still unread", account_file, true, [](Config&) {}, false, 0, "tok-kept"},
        {"store still failing a sign-in", R"({"device_id":"abc"})", true, sign_in, true, 1, "tok-kept",
         "the sign-in token could not be stored in the credential store before the end (the settings file does not "
         "wait for it): no provider"},
        {"store still failing a sign-out", account_file, true, sign_out, true, 1, "tok-kept",
         "the sign-in token's removal waits for the next start (the settings file does not wait for it): "
         "no provider"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        put(c.file);
        store_->item = "tok-kept";
        // Sets whether the start-up read and the change's own call fail, so a retry may be owed
        // before finishing.
        store_->fail = c.failing;
        const auto config = open();
        settle();
        c.change(*config);
        settle();
        // Decides whether the owed call succeeds during finish_credentials.
        store_->fail = c.fails_at_the_end;
        const platform::log::Capture log;
        const int before = store_->calls;
        config->finish_credentials();  // the clock stands still: no waiting to try again
        EXPECT_EQ(store_->calls - before, c.calls) << c.label;
        EXPECT_EQ(store_->item, c.item) << c.label;
        EXPECT_EQ(log.lines().size(), c.logged ? 1U : 0U) << c.label;
        if (c.logged) {
            EXPECT_EQ(log.count(c.logged), 1U) << c.label;
        }
        store_->fail = false;
        // Ten minutes would cover many 5 s retries; the count must not move, so finishing stops
        // the credential thread's calls.
        clock_.advance(10min);
        EXPECT_EQ(store_->calls - before, c.calls) << c.label << ": a call after finishing";
    }
}

// A sign-in, and a second one while the store is still busy with the first: finishing
// waits for the call under way, then stores the newest token, never two calls at once.
TEST_F(ConfigTest, FinishingWaitsForTheCallUnderWayThenStoresTheNewest) {
    put(R"({"device_id":"abc"})");
    const auto config = open();
    settle();
    // entered tells the test the first call is inside the store; release lets that call go on.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    // Only the first store call blocks; exchange flips `first` so later calls pass straight
    // through.
    store_->during = [&] {
        if (!std::exchange(first, false)) return;
        entered.set_value();
        released.wait_for(60s);
    };
    // The store write for tok-1 starts on the credential thread and blocks in `during`.
    config->update([](Settings& s) { s.account = sample_account("tok-1"); });
    // Waiting here makes sure tok-1's call is under way before the second sign-in.
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
    config->update([](Settings& s) { s.account = sample_account("tok-2"); });

    std::optional<std::string> at_return;
    // Finishing runs on its own thread because it must wait for the blocked call. The item is read
    // as soon as it returns.
    std::thread quitting([&] {
        config->finish_credentials();
        at_return = store_->item;
    });
    release.set_value();
    quitting.join();
    // When finish_credentials returned, the newest token had been stored after tok-1's call.
    EXPECT_EQ(at_return, "tok-2");
    EXPECT_FALSE(store_->overlapped);
}

TEST_F(ConfigTest, AFailedWriteKeepsTheOldFileAndWarnsOncePerSave) {
    put(R"({"device_id":"abc"})");
    const auto config = open();
    // A directory at the temporary file's path makes the temporary file impossible to create.
    fs::create_directories(dir_ / "config.json.tmp" / "blocker");  // the temporary file cannot be made
    const platform::log::Capture log;
    config->update([](Settings& s) { s.hand_control = false; });
    config->update([](Settings& s) { s.account.reset(); });  // removing no account still saves
    // One warning for each of the two saves.
    EXPECT_EQ(log.count("settings not saved: "), 2U);
    // The old file is untouched because the write failed before anything replaced it.
    EXPECT_EQ(read_file(file()), R"({"device_id":"abc"})");
    // The change is still kept in memory even though it was not saved.
    EXPECT_FALSE(config->get().hand_control);
}

// Eight threads each make 20 updates, 160 saves in all, mixing sign-ins and sign-outs, while the
// file and the store must end in step.
TEST_F(ConfigTest, ConcurrentSavesLeaveOneCompleteSave) {
    put(R"({"device_id":"abc"})");
    const auto config = open();
    const platform::log::Capture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                config->update([&](Settings& s) {
                    s.hand_control = (t + i) % 2 == 0;
                    // Even-numbered threads sign in with their own token and odd-numbered ones
                    // sign out, so the final account depends on which save lands last.
                    if (t % 2 == 0) s.account = sample_account("tok-" + std::to_string(t));
                    else s.account.reset();
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    settle();
    EXPECT_EQ(log.count("settings not saved"), 0U);
    // The file never holds the token, so it is compared with the settings in memory after blanking
    // the token.
    const auto saved = varnello::config::settings_from(nlohmann::json::parse(read_file(file())));
    ASSERT_TRUE(saved);
    auto current = config->get();
    if (current.account) current.account->token.clear();
    EXPECT_EQ(saved, current);
    // The store holds the last account's token, or nothing when the last save signed out.
    EXPECT_EQ(store_->item, config->get().account ? std::optional(config->get().account->token) : std::nullopt);
}

// Uses the real credential store on the session bus. The test fails at the first assertion when
// there is none.
TEST_F(ConfigTest, RealCredentialStoreKeepsTheTokenAcrossStarts) {
    auto keyring = platform::credentials::secret_service("com.kestrelvane.varnello.test", "Kestrelvane Varnello test");
    // Clears any item left by an earlier run.
    const auto cleared = keyring->remove(varnello::config::token_item);
    ASSERT_TRUE(cleared) << "the credential store of the session bus: " << cleared.error();

    put(R"({"device_id":"abc"})");
    {
        // The inner scope destroys this handle before the store and file are checked.
        const auto config = Config::open(dir_, keyring, clock_);
        config->update([](Settings& s) { s.account = sample_account(); });
        settle();
    }
    EXPECT_EQ(read_file(file()).find("tok-secret"), std::string::npos);
    const auto stored = keyring->read(varnello::config::token_item);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, std::optional<std::string>("tok-secret"));

    // A new handle must read the token back from the real store.
    const auto config = Config::open(dir_, keyring, clock_);
    settle();
    ASSERT_TRUE(config->get().account);
    EXPECT_EQ(config->get().account->token, "tok-secret");
    config->update([](Settings& s) { s.account.reset(); });
    settle();
    const auto removed = keyring->read(varnello::config::token_item);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, std::nullopt);
}

// Quit a moment after a sign-in or a sign-out, the way the program ends: the real store
// still gets the change. Each quit is a process of its own, ended with every thread in it.
TEST_F(ConfigTest, RealCredentialStoreGetsTheChangeOfAMomentBeforeQuit) {
    // The store must start with the item the case expects, either the token present or no item.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the process starts afresh, no bus connection inherited
    auto keyring = platform::credentials::secret_service("com.kestrelvane.varnello.test", "Kestrelvane Varnello test");
    struct Case {
        const char* label;
        std::optional<std::string> item;  // before the start
        std::string file;
        std::function<void(Settings&)> change;
    };
    const Case cases[] = {
        {"sign-in", std::nullopt, R"({"device_id":"abc"})", [](Settings& s) { s.account = sample_account(); }},
        {"sign-out", "tok-secret",
         R"({"device_id":"abc","account":{"token":"","name":"n","email":"e","workspace_id":"w","workspace_name":"W","plan":"p"}})",
         [](Settings& s) { s.account.reset(); }},
    };
    for (const auto& c : cases) {
        // Runs the block in a child process and expects exit code 0 with any stderr. Each case's
        // change must reach the store before exit_now ends the process.
        EXPECT_EXIT(
            {
                const auto ready = c.item ? keyring->write(varnello::config::token_item, *c.item)
                                          : keyring->remove(varnello::config::token_item);
                if (!ready) {
                    std::fprintf(stderr, "the credential store of the session bus: %s\n", ready.error().c_str());
                    // Exit code 2 fails the test and leaves the store's error on stderr.
                    std::_Exit(2);
                }
                put(c.file);
                const auto config = Config::open(dir_, keyring);
                config->update(c.change);
                config->finish_credentials();
                fs::remove_all(dir_.parent_path());
                platform::desktop::exit_now(0);
            },
            ::testing::ExitedWithCode(0), "")
            << c.label;
        // Back in the parent, reads what the child left: the token after a sign-in, no item after
        // a sign-out.
        const auto stored = keyring->read(varnello::config::token_item);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(*stored, c.item ? std::nullopt : std::optional<std::string>("tok-secret")) << c.label;
    }
}

// Setting the version and variant changes only digits 12 and 16. With all bytes 0xFF, byte 6
// becomes 0x4f and byte 8 becomes 0xbf. With all zero bytes they become 0x40 and 0x80, and every
// other digit stays as it was.
TEST(Uuid, SetsVersionAndVariant) {
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    EXPECT_EQ(varnello::config::uuid_v4_hex(ones), "ffffffffffff4fffbfffffffffffffff");
    EXPECT_EQ(varnello::config::uuid_v4_hex({}), "00000000000040008000000000000000");
}

}  // namespace
