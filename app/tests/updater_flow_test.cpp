/*
 * Exercises the updater: reading the KV_UPDATE_URL override, building from the built-in settings,
 * and full check-and-install runs against a local update host that serves a signed manifest and a
 * download. `UpdateFlow` writes a program file holding "old" and passes it as the executable, so
 * each test can tell whether an install replaced it with the release bytes or left it alone.
 * `Recorder` and `Background` drive the manual check and the background loop through callbacks on
 * a `ManualClock`. Timers fire only when a test advances that clock, so every count and timestamp
 * they record can be checked exactly.
 */
#include "updater/updater.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "local_server.h"
#include "manual_clock.h"
#include "signing.h"
#include "update_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace varnello::updater;
using platform::time::Duration;

// Null, empty and blank-only input all give "no override" rather than an error, and so does the
// lone "\xff" byte. Blanks around a real URL are trimmed. Only non-blank text that is not a URL is
// an error, and its message names the variable.
TEST(UpdateEndpoint, Override) {
    using Want = std::expected<std::optional<std::string>, std::string>;
    EXPECT_EQ(endpoint_override(nullptr), Want(std::nullopt));
    EXPECT_EQ(endpoint_override(""), Want(std::nullopt));
    EXPECT_EQ(endpoint_override(" \t\n"), Want(std::nullopt));
    EXPECT_EQ(endpoint_override("\xff"), Want(std::nullopt));
    EXPECT_EQ(endpoint_override("  http://127.0.0.1:9/latest.json \n"), Want("http://127.0.0.1:9/latest.json"));
    const auto bad = endpoint_override(" not an address ");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("KV_UPDATE_URL is not a URL: ")) << bad.error();
}

// A build failure prints the builder's error text next to the failed expectation.
TEST(UpdateEndpoint, TheBuiltInSettingsMakeAnUpdater) {
    const auto updater = builder_for(varnello::UpdaterConfig::built_in()).build();
    EXPECT_TRUE(updater) << updater.error();
}

// A local update host, a copy of the program to replace and the built-in-like settings.
class UpdateFlow : public ::testing::Test {
protected:
    void SetUp() override {
        program = signer.dir() / "app";
        kv_test::spit(program, "old");
        // owner_all sets read, write and execute for the owner and clears every other permission
        // bit.
        fs::permissions(program, fs::perms::owner_all);
    }

    // Payload and signature are passed separately so a test can pair a payload with a signature
    // that does not fit it.
    void offer(const std::string& payload, const std::string& signature) { host.offer("0.2.0", payload, signature); }

    // `key` picks which signer key's public half the updater trusts. Passing "other" while the
    // host's signature was made with "trusted" triggers the key-mismatch failure. The first
    // time-out comes from `check_limit`, which per-case tests shorten; the second is fixed at 10
    // minutes.
    Outcome check(const char* override_value, const std::string& endpoint, const std::string& key = "trusted") {
        auto builder = builder_for({{endpoint}, kv_test::base64(signer.public_key(key)), "passive"});
        builder.executable(program).timeouts(check_limit, 10min);
        return check_and_install(std::move(builder), override_value);
    }
    Outcome check(const char* override_value = nullptr) { return check(override_value, latest()); }
    std::string latest() const { return host.manifest_url(); }

    // A manifest that offers this machine's program at `url`, signed with `comment`.
    std::string manifest(const std::string& version, const std::string& url, const std::string& comment) {
        // The signature always covers `fresh`, whatever `version` and `url` say, so only the
        // caller's `comment` decides whether the trusted comment matches the offered version.
        const auto signature = kv_test::base64(signer.sign(fresh, "trusted", false, comment));
        return nlohmann::json{{"version", version},
                              {"platforms",
                               {{std::string(platform::updater::this_target()),
                                 {{"url", url}, {"signature", signature}}}}}}
            .dump();
    }

    kv_test::Signer signer;
    fs::path program;
    kv_test::UpdateHost host;
    const std::string fresh = kv_test::new_program();  // the release's program
    std::chrono::milliseconds check_limit = 30s;       // the check's time-out
};

// The log capture starts after the first check, so only the install's lines are counted. The one
// expected line shows the updater treating its own version as 0.1.0.
TEST_F(UpdateFlow, NoUpdateThenAnInstalledOne) {
    EXPECT_EQ(check(), Outcome(NoUpdate{}));

    platform::log::Capture log;
    offer(fresh, signer.sign(fresh));
    EXPECT_EQ(check(), Outcome(Installed{"0.2.0"}));
    EXPECT_EQ(kv_test::slurp(program), fresh);
    EXPECT_EQ(log.count("update 0.1.0 → 0.2.0: downloading"), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(UpdateFlow, FailureTexts) {
    offer(fresh, signer.sign(fresh));
    const auto closed = "http://127.0.0.1:" + std::to_string(kv_test::closed_port()) + "/latest.json";
    const auto failed = [](const Outcome& outcome) { return std::get<Failed>(outcome).text; };

    EXPECT_TRUE(failed(check("no address")).starts_with("KV_UPDATE_URL is not a URL: "));
    EXPECT_EQ(failed(check("ftp://127.0.0.1/latest.json")), "ftp://127.0.0.1/latest.json is not an http or https address");
    // The host's signature was made with "trusted", but this check trusts "other"'s public key.
    EXPECT_TRUE(failed(check(nullptr, latest(), "other"))
                    .starts_with("The update to 0.2.0 could not be installed: the signature was made with key"));
    // An older build, validly signed as what it is, offered as 0.2.0.
    offer(fresh, signer.sign(fresh, "trusted", false, kv_test::release_comment("0.0.9")));
    // The trusted comment must equal release_comment of the offered version. Here it carries 0.0.9
    // while the manifest says 0.2.0.
    EXPECT_EQ(failed(check()), "The update to 0.2.0 could not be installed: the signature's trusted comment is \"" +
                                   kv_test::release_comment("0.0.9") + "\", not \"" +
                                   kv_test::release_comment("0.2.0") + "\"");
    // The signature is over `fresh` but the served bytes are `fresh` + "tampered". Verification
    // fails before anything is written, so the program still reads "old".
    offer(fresh + "tampered", signer.sign(fresh));
    EXPECT_EQ(failed(check()), "The update to 0.2.0 could not be installed: the signature does not match the file");
    EXPECT_EQ(kv_test::slurp(program), "old");

    // An unusable key makes the build fail. check_and_install reports that as a Failed outcome
    // whose text wraps the builder's error.
    auto broken = builder_for({{latest()}, "not a key", "passive"});
    broken.executable(program);
    EXPECT_EQ(failed(check_and_install(std::move(broken), nullptr)),
              "The updater is not available in this build: the update public key cannot be used: not a minisign public key");
}

// What went wrong with the update host reaches the user in plain words, naming the update
// server; the updater's own words, which quote the transfer library's, go to the log.
TEST_F(UpdateFlow, TheHostsFailuresInPlainWordsTheirDetailsInTheLog) {
    // `silent` never answers, so with a 200 ms limit the check times out. The shown text gives the
    // limit in seconds: 200 ms becomes "0.2 s".
    const kv_test::SilentPort silent;
    const auto closed = "http://127.0.0.1:" + std::to_string(kv_test::closed_port()) + "/latest.json";
    const auto missing = latest() + ".missing";
    const auto no_download = manifest("0.2.0", host.download_url() + ".missing", kv_test::release_comment("0.2.0"));
    struct Case {
        const char* label;
        std::string endpoint;
        std::string manifest;  // served at latest(); empty: none
        std::chrono::milliseconds limit;
        std::string shown;
        std::string logged;  // the start of a log line
    };
    // Order matters: the host keeps whatever was served last, so "not a manifest" serves "<html>"
    // and "no download there" replaces it. Earlier cases with an empty manifest leave the host as
    // it is.
    const Case cases[] = {
        {"no answer", silent.origin() + "/latest.json", "", 200ms, "The update server did not answer within 0.2 s.",
         "The update check failed: " + silent.origin() +
             "/latest.json could not be reached: Operation timed out after "},
        {"nothing listens", closed, "", 30s, "The update server could not be reached.",
         "The update check failed: " + closed + " could not be reached: Failed to connect to 127.0.0.1 port "},
        {"no manifest there", missing, "", 30s, "The update server answered with an error (404 Not Found).",
         "The update check failed: " + missing + " answered 404 Not Found"},
        {"not a manifest", latest(), "<html>", 30s, "The answer of the update server could not be understood.",
         "The update check failed: " + latest() + ": the manifest is not JSON"},
        {"no download there", latest(), no_download, 30s,
         "The update to 0.2.0 could not be downloaded. The update server answered with an error (404 Not Found).",
         "The update to 0.2.0 could not be installed: the download answered 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.manifest.empty()) host.serve(c.manifest, fresh);
        check_limit = c.limit;
        platform::log::Capture log;
        const auto outcome = check(nullptr, c.endpoint);
        // ASSERT stops the loop here, because std::get on a non-Failed outcome would throw.
        ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
        EXPECT_EQ(std::get<Failed>(outcome).text, c.shown);
        const auto lines = log.lines();
        // The detail must appear on an Info line under the updater's log target. Other lines may
        // come before or after it.
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const platform::log::Line& line) {
            return line.message.starts_with(c.logged) && line.level == platform::log::Level::Info &&
                   line.target == "kestrelvane_varnello::updater";
        })) << c.logged;
    }
    // None of the failures touched the program file.
    EXPECT_EQ(kv_test::slurp(program), "old");
}

// However long what the host sends is, a failure text and the log quote only its start.
TEST_F(UpdateFlow, FailureTextsQuoteLittleOfWhatTheHostSent) {
    const std::string mib(1 << 20, 'a');
    const auto release = kv_test::release_comment("0.2.0");
    const auto long_comment = release + std::string(4000, 'a');  // minisign signs up to 8 KiB
    // A failure text's quote: the first 48 characters, then "…".
    const auto cut = [](const std::string& sent) { return sent.substr(0, 48) + "…"; };
    // A 1 MiB version makes the manifest unreadable, and that text quotes nothing. A version that
    // merely starts with "1.0.0-" passes parsing, so its quoted pieces are cut. A long ftp URL and
    // an over-long trusted comment are each quoted only up to the cut.
    const std::pair<std::string, std::string> cases[] = {
        {manifest(mib, host.download_url(), release), "The answer of the update server could not be understood."},
        {manifest("1.0.0-" + mib, host.download_url(), release),
         "The update to " + cut("1.0.0-" + mib) + " could not be installed: the signature's trusted comment is \"" +
             release + "\", not \"kestrelvane-varnello " + cut("1.0.0-" + mib) + " " +
             std::string(platform::updater::this_target()) + "\""},
        {manifest("0.2.0", "ftp://" + mib, release),
         "The update to 0.2.0 could not be installed: " + cut("ftp://" + mib) + " is not an http or https address"},
        {manifest("0.2.0", host.download_url(), long_comment),
         "The update to 0.2.0 could not be installed: the signature's trusted comment is \"" + cut(long_comment) +
             "\", not \"" + release + "\""},
    };
    for (const auto& [served, text] : cases) {
        platform::log::Capture log;
        host.serve(served, fresh);
        const auto outcome = check();
        ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << text;
        EXPECT_EQ(std::get<Failed>(outcome).text, text);
        // size() counts bytes, so each log line, including its quoted part, stays under 200 bytes.
        for (const auto& line : log.lines()) EXPECT_LT(line.message.size(), 200u) << line.message.substr(0, 200);
    }
    EXPECT_EQ(kv_test::slurp(program), "old");
}

TEST_F(UpdateFlow, TheOverrideIsTheOnlyEndpoint) {
    offer(fresh, signer.sign(fresh));
    const auto closed = "http://127.0.0.1:" + std::to_string(kv_test::closed_port()) + "/latest.json";
    // The configured endpoint is unreachable; the override, blanks and all, is used alone.
    EXPECT_EQ(check((" " + latest() + " ").c_str(), closed), Outcome(Installed{"0.2.0"}));
    // Blank: the configured endpoint.
    kv_test::spit(program, "old");
    EXPECT_EQ(check("   ", latest()), Outcome(Installed{"0.2.0"}));
}

// A manual check's view of the tray and the page, on a hand-moved clock.
struct Recorder {
    // Held only while a `change_ui` callback edits `ui`. The counters and `items` are updated
    // without it.
    std::mutex mutex;
    varnello::UiState ui;
    std::vector<std::pair<std::string, bool>> items;
    int changes = 0;
    int checks = 0;
    int restarts = 0;
    int done = 0;
    // Shared with the surface as its timer source, so a delayed restart fires only when the test
    // advances the clock.
    std::shared_ptr<kv_test::ManualClock> clock = std::make_shared<kv_test::ManualClock>(0);

    // Wraps the given check so `checks` counts how often the surface actually ran one.
    Surface surface(std::function<Outcome()> check) {
        return {
            .change_ui =
                [this](const std::function<void(varnello::UiState&)>& change) {
                    const std::lock_guard lock(mutex);
                    change(ui);
                },
            .update_item = [this](const std::string& text, bool enabled) { items.emplace_back(text, enabled); },
            .changed = [this] { ++changes; },
            .check =
                [this, check = std::move(check)] {
                    ++checks;
                    return check();
                },
            .restart = [this] { ++restarts; },
            .timers = clock,
        };
    }
    std::function<void()> on_done() {
        return [this] { ++done; };
    }
};

// For both outcomes the tray first shows a disabled "Checking…" item and then an enabled result
// item, with two change notices and one on_done call. An hour on the clock brings no restart.
TEST(ManualUpdateCheck, LinesAndTrayTextsForEachOutcome) {
    using Item = std::pair<std::string, bool>;
    const std::tuple<Outcome, const char*, Item> cases[] = {
        {NoUpdate{}, "You have the newest version (0.1.0).", {"Check for Updates… (up to date)", true}},
        {Failed{"The update check failed: x"}, "The update check failed: x",
         {"Check for Updates… (failed — see Settings)", true}},
    };
    for (const auto& [outcome, line, item] : cases) {
        Recorder r;
        manual_update_check(r.surface([outcome] { return outcome; }), r.on_done());
        EXPECT_EQ(r.ui.update, line);
        EXPECT_EQ(r.items, (std::vector<Item>{{"Checking for updates…", false}, item}));
        EXPECT_EQ(r.changes, 2);
        EXPECT_EQ(r.done, 1);
        r.clock->advance(1h);
        EXPECT_EQ(r.restarts, 0);
    }
}

// Unlike the other outcomes, an install schedules a restart at 800 ms and never calls on_done. At
// 799 ms nothing has happened; one more millisecond brings exactly one restart.
TEST(ManualUpdateCheck, AnInstallRestarts800MsLaterAndLeavesThePageUnanswered) {
    Recorder r;
    manual_update_check(r.surface([] { return Outcome(Installed{"0.2.0"}); }), r.on_done());
    EXPECT_EQ(r.ui.update, "Updated to 0.2.0 — restarting.");
    EXPECT_EQ(r.items, (std::vector<std::pair<std::string, bool>>{{"Checking for updates…", false}, {"Restarting…", false}}));
    EXPECT_EQ(r.changes, 2);
    r.clock->advance(799ms);
    EXPECT_EQ(r.restarts, 0);
    r.clock->advance(1ms);
    EXPECT_EQ(r.restarts, 1);
    EXPECT_EQ(r.done, 0);
}

// The first check blocks inside its check callback until `release` is set. The 120 s waits turn a
// hang into a failure instead of a stuck test.
TEST(ManualUpdateCheck, ASecondCheckWhileOneRunsDoesNothing) {
    Recorder r;
    std::mutex gate;
    std::condition_variable cv;
    bool inside = false, release = false;
    const auto surface = r.surface([&] {
        std::unique_lock lock(gate);
        inside = true;
        cv.notify_all();
        cv.wait_for(lock, 120s, [&] { return release; });
        return Outcome(NoUpdate{});
    });
    std::thread first([&] { manual_update_check(surface, r.on_done()); });
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return inside; }));
    }
    // The second call runs no check and adds no tray item or change notice, yet still calls
    // on_done, so `done` is already 1. The single item and change so far come from the first
    // call's "Checking…" step.
    manual_update_check(surface, r.on_done());  // returns at once
    EXPECT_EQ(r.done, 1);
    EXPECT_EQ(r.checks, 1);
    EXPECT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.changes, 1);
    {
        const std::lock_guard lock(gate);
        release = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_EQ(r.checks, 1);
    // Once released, the first call adds its result item and notice and then calls on_done itself.
    EXPECT_EQ(r.changes, 2);
    EXPECT_EQ(r.done, 2);
}

// The background updater on a hand-moved clock: what it asked and did, and when.
struct Background {
    kv_test::ManualClock clock{0};
    bool playing = false;
    std::vector<Duration> checks;
    std::vector<Duration> restarts;

    // Returns before any look. Looks and restarts happen only inside later clock.advance calls,
    // each stamped with the elapsed time at that moment.
    void start(std::function<Outcome()> outcome) {
        background_loop(
            clock, [this] { return playing; },
            [this, outcome = std::move(outcome)] {
                checks.push_back(clock.elapsed());
                return outcome();
            },
            [this] { restarts.push_back(clock.elapsed()); });
    }
};

// The second look fails, so the looks fall at 120 s, 21720 s and 43320 s. The advance computes
// exactly the step from 120 s to 43320 s.
TEST(BackgroundUpdater, LooksAfter120SThenEverySixHours) {
    platform::log::Capture log;
    Background b;
    int looks = 0;
    b.start([&] { return ++looks == 2 ? Outcome(Failed{"The update check failed: down"}) : Outcome(NoUpdate{}); });
    b.clock.advance(119s);
    EXPECT_TRUE(b.checks.empty());
    b.clock.advance(1s);
    EXPECT_EQ(b.checks, std::vector<Duration>{120s});
    b.clock.advance(120s + 21600s + 21600s - b.clock.elapsed());
    EXPECT_EQ(b.checks, (std::vector<Duration>{120s, 120s + 21600s, 120s + 2 * 21600s}));
    EXPECT_EQ(log.count("The update check failed: down"), 1u);
    EXPECT_EQ(log.lines().size(), 1u);  // nothing else is logged for a look without an update
    EXPECT_TRUE(b.restarts.empty());
}

// Worked: the look due at 120 s finds a slideshow playing (100 s to 820 s), so it moves to 420 s,
// then 720 s, then 1020 s, when nothing plays.
TEST(BackgroundUpdater, PutsLooksOffBy300SWhileASlideshowPlays) {
    Background b;
    b.start([] { return Outcome(NoUpdate{}); });
    // A slideshow plays for twelve minutes from 100 s after the start.
    b.clock.after(100s, [&] { b.playing = true; });
    b.clock.after(100s + 720s, [&] { b.playing = false; });
    b.clock.advance(1019s);
    EXPECT_TRUE(b.checks.empty());
    b.clock.advance(1s);
    EXPECT_EQ(b.checks, std::vector<Duration>{1020s});  // 120 s and three postponements

    // Playing when the next look is due: put off once more.
    b.clock.after(21599s, [&] { b.playing = true; });
    b.clock.after(21600s + 299s, [&] { b.playing = false; });
    b.clock.advance(21600s + 299s);
    EXPECT_EQ(b.checks.size(), 1u);
    b.clock.advance(1s);
    EXPECT_EQ(b.checks, (std::vector<Duration>{1020s, 1020s + 21600s + 300s}));
}

// In the background an install restarts in the same step as the look, with no 800 ms delay, and no
// further looks follow.
TEST(BackgroundUpdater, AnInstallRestartsWithoutWaiting) {
    platform::log::Capture log;
    Background b;
    b.start([] { return Outcome(Installed{"0.2.0"}); });
    b.clock.advance(120s);
    EXPECT_EQ(b.restarts, std::vector<Duration>{120s});
    EXPECT_EQ(log.count("updated to 0.2.0; restarting"), 1u);
    b.clock.advance(24h);  // no look after a restart
    EXPECT_EQ(b.checks.size(), 1u);
}

}  // namespace
