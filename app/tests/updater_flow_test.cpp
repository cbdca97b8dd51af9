#include "updater/updater.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "local_server.h"
#include "signing.h"
#include "update_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace varnello::updater;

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
        fs::permissions(program, fs::perms::owner_all);
    }

    void offer(const std::string& payload, const std::string& signature) { host.offer("0.2.0", payload, signature); }

    Outcome check(const char* override_value, const std::string& endpoint, const std::string& key = "trusted") {
        auto builder = builder_for({{endpoint}, kv_test::base64(signer.public_key(key)), "passive"});
        builder.executable(program);
        return check_and_install(std::move(builder), override_value);
    }
    Outcome check(const char* override_value = nullptr) { return check(override_value, latest()); }
    std::string latest() const { return host.manifest_url(); }

    kv_test::Signer signer;
    fs::path program;
    kv_test::UpdateHost host;
};

TEST_F(UpdateFlow, NoUpdateThenAnInstalledOne) {
    EXPECT_EQ(check(), Outcome(NoUpdate{}));

    platform::log::Capture log;
    offer("new", signer.sign("new"));
    EXPECT_EQ(check(), Outcome(Installed{"0.2.0"}));
    EXPECT_EQ(kv_test::slurp(program), "new");
    EXPECT_EQ(log.count("update 0.1.0 → 0.2.0: downloading"), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(UpdateFlow, FailureTexts) {
    offer("new", signer.sign("new"));
    const auto closed = "http://127.0.0.1:" + std::to_string(kv_test::closed_port()) + "/latest.json";
    const auto failed = [](const Outcome& outcome) { return std::get<Failed>(outcome).text; };

    EXPECT_TRUE(failed(check(nullptr, closed)).starts_with("The update check failed: " + closed + " could not be reached"));
    EXPECT_TRUE(failed(check("no address")).starts_with("KV_UPDATE_URL is not a URL: "));
    EXPECT_EQ(failed(check("ftp://127.0.0.1/latest.json")), "ftp://127.0.0.1/latest.json is not an http or https address");
    EXPECT_TRUE(failed(check(nullptr, latest(), "other"))
                    .starts_with("The update to 0.2.0 could not be installed: the signature was made with key"));
    offer("new and tampered", signer.sign("new"));
    EXPECT_EQ(failed(check()), "The update to 0.2.0 could not be installed: the signature does not match the file");
    EXPECT_EQ(kv_test::slurp(program), "old");

    auto broken = builder_for({{latest()}, "not a key", "passive"});
    broken.executable(program);
    EXPECT_EQ(failed(check_and_install(std::move(broken), nullptr)),
              "The updater is not available in this build: the update public key cannot be used: not a minisign public key");
}

TEST_F(UpdateFlow, TheOverrideIsTheOnlyEndpoint) {
    offer("new", signer.sign("new"));
    const auto closed = "http://127.0.0.1:" + std::to_string(kv_test::closed_port()) + "/latest.json";
    // The configured endpoint is unreachable; the override, blanks and all, is used alone.
    EXPECT_EQ(check((" " + latest() + " ").c_str(), closed), Outcome(Installed{"0.2.0"}));
    // Blank: the configured endpoint.
    kv_test::spit(program, "old");
    EXPECT_EQ(check("   ", latest()), Outcome(Installed{"0.2.0"}));
}

// A manual check's view of the tray and the page.
struct Recorder {
    std::mutex mutex;
    varnello::UiState ui;
    std::vector<std::pair<std::string, bool>> items;
    int changes = 0;
    int checks = 0;
    int restarts = 0;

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
        };
    }
};

TEST(ManualUpdateCheck, LinesAndTrayTextsForEachOutcome) {
    using Item = std::pair<std::string, bool>;
    const std::tuple<Outcome, const char*, Item, int> cases[] = {
        {NoUpdate{}, "You have the newest version (0.1.0).", {"Check for Updates… (up to date)", true}, 0},
        {Failed{"The update check failed: x"}, "The update check failed: x",
         {"Check for Updates… (failed — see Settings)", true}, 0},
        {Installed{"0.2.0"}, "Updated to 0.2.0 — restarting.", {"Restarting…", false}, 1},
    };
    for (const auto& [outcome, line, item, restarts] : cases) {
        Recorder r;
        manual_update_check(r.surface([outcome] { return outcome; }), 1ms);
        EXPECT_EQ(r.ui.update, line);
        EXPECT_EQ(r.items, (std::vector<Item>{{"Checking for updates…", false}, item}));
        EXPECT_EQ(r.changes, 2);
        EXPECT_EQ(r.restarts, restarts);
    }
}

TEST(ManualUpdateCheck, ASecondCheckWhileOneRunsDoesNothing) {
    Recorder r;
    std::mutex gate;
    std::condition_variable cv;
    bool inside = false, release = false;
    const auto surface = r.surface([&] {
        std::unique_lock lock(gate);
        inside = true;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return release; });
        return Outcome(NoUpdate{});
    });
    std::thread first([&] { manual_update_check(surface, 1ms); });
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside; }));
    }
    manual_update_check(surface, 1ms);  // returns at once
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
    EXPECT_EQ(r.changes, 2);
}

// Collects what the background loop did, with a deadline for each wait.
struct LoopLog {
    std::mutex mutex;
    std::condition_variable cv;
    int playing_asked = 0;
    std::vector<std::chrono::steady_clock::time_point> checks;
    int restarts = 0;

    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return pred(); });
    }
};

TEST(BackgroundUpdater, PutsLooksOffWhileASlideshowPlays) {
    platform::runtime::Runtime runtime(2);
    LoopLog log;
    platform::log::Capture lines;
    const auto start = std::chrono::steady_clock::now();
    const Waits waits{120ms, 300ms, 50ms};
    background_loop(
        runtime,
        [&] {  // plays for the first three looks
            const std::lock_guard lock(log.mutex);
            return ++log.playing_asked <= 3;
        },
        [&] {
            const std::lock_guard lock(log.mutex);
            log.checks.push_back(std::chrono::steady_clock::now());
            log.cv.notify_all();
            return log.checks.size() < 3 ? Outcome(NoUpdate{}) : Outcome(Failed{"The update check failed: down"});
        },
        [&] { ++log.restarts; }, waits);
    ASSERT_TRUE(log.wait([&] { return log.checks.size() >= 4; }));  // the third one has been logged
    const std::lock_guard lock(log.mutex);
    EXPECT_GE(log.checks[0] - start, 120ms + 3 * 300ms);  // 1020 "seconds" after start
    EXPECT_GE(log.checks[1] - log.checks[0], 50ms);
    EXPECT_EQ(log.restarts, 0);
    EXPECT_GE(lines.count("The update check failed: down"), 1u);
}

TEST(BackgroundUpdater, AnInstallRestartsWithoutWaiting) {
    platform::runtime::Runtime runtime(2);
    LoopLog log;
    platform::log::Capture lines;
    background_loop(
        runtime, [] { return false; }, [] { return Outcome(Installed{"0.2.0"}); },
        [&] {
            const std::lock_guard lock(log.mutex);
            ++log.restarts;
            log.cv.notify_all();
        },
        Waits{1ms, 1ms, 1ms});
    ASSERT_TRUE(log.wait([&] { return log.restarts == 1; }));
    EXPECT_EQ(lines.count("updated to 0.2.0; restarting"), 1u);
}

}  // namespace
