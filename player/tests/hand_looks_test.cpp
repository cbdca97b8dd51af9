#include "kv_player/camera/hand_looks.h"

#include "photo.h"

#include <gtest/gtest.h>
#include <platform/log.h>
#include <platform/process.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

namespace {

using namespace kv_player;
using namespace kv_player::camera;
using namespace std::chrono_literals;

TEST(HandLooksPacing, RestKeepsRateAndProcessorShare) {
    struct Case {
        const char* mode;
        bool slow;
        double step_ms, delay_ms;
        double rest_ms;
    };
    for (const Case& c : {
             Case{"normal", false, 5, 0, 1000.0 / 30 - 5},   // the rate decides: 30 a second
             Case{"low", false, 20, 0, 1000.0 / 15 - 20},    // 15 a second beats 35 %
             Case{"high", false, 40, 0, 40 / 0.9 - 40},      // 90 % of a processor
             Case{"normal", false, 100, 0, 100 / 0.6 - 100}, // 60 % of a processor
             Case{"", false, 5, 0, 1000.0 / 30 - 5},         // any other mode is normal
             Case{"normal", true, 5, 0, 1000.0 / 15 - 5},    // a slow device halves the rate
             Case{"low", true, 5, 0, 1000.0 / 10 - 5},
             Case{"normal", false, 5, 125, 120},             // a probe spacing wins
             Case{"normal", false, 300, 250, 200},
         }) {
        EXPECT_NEAR(rest_after(c.mode, c.slow, c.step_ms / 1000, c.delay_ms / 1000) * 1000, c.rest_ms, 1e-9)
            << c.mode << " " << c.step_ms;
    }
}

TEST(HandLooksPacing, FaceGateOverTime) {
    constexpr std::uint64_t applied = 1000;
    struct Case {
        std::uint64_t now_ms;
        std::optional<std::uint64_t> last_hand_ms;
        std::optional<std::uint64_t> gate_since;
        double step_ms;
        std::uint8_t gate;
        double probe_delay_ms;
    };
    const std::optional<std::uint64_t> never;
    for (const Case& c : {
             Case{5000, never, never, 10, 1, 0},              // not applied yet
             Case{1000, never, applied, 10, 1, 0},            // just applied: waiting
             Case{3999, never, applied, 10, 1, 0},
             Case{4000, never, applied, 10, 2, 125},          // after 3 s: probing
             Case{4000, never, applied, 60, 2, 180},          // three steps when longer
             Case{30999, never, applied, 10, 2, 125},
             Case{31000, never, applied, 10, 2, 250},         // 30 s without a hand
             Case{6000, 5000, applied, 10, 3, 0},             // a hand 1 s ago: following
             Case{6999, 5000, applied, 10, 3, 0},
             Case{7000, 5000, applied, 10, 2, 125},           // 2 s without: probing again
             Case{34999, 5000, applied, 10, 2, 125},          // 30 s counted from the hand
             Case{35000, 5000, applied, 10, 2, 250},
             Case{500, 900, applied, 10, 3, 0},               // a clock reading earlier counts as 0
         }) {
        EXPECT_EQ(face_gate(c.now_ms, c.last_hand_ms, c.gate_since), c.gate) << c.now_ms;
        EXPECT_EQ(probe_delay_ms(c.step_ms, c.now_ms, c.last_hand_ms, c.gate_since), c.probe_delay_ms) << c.now_ms;
    }
}

HubOptions options(const char* mode, std::uint8_t sensing = 0) {
    HubOptions o;
    o.mode = mode;
    o.sensing = sensing;
    return o;
}

// A hub without threads, a kv-hands thread on it, and what its sink receives.
class Looks : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        if (!std::filesystem::exists(KV_SHARED_DATA)) GTEST_SKIP() << "no shared data at " KV_SHARED_DATA;
        auto photo = kv_tools::read_photo(KV_SHARED_DATA "/photos/hand.jpg");
        ASSERT_TRUE(photo) << photo.error();
        hand_ = std::make_shared<const Bytes>(std::move(photo->rgb));
        width_ = photo->width;
        height_ = photo->height;
        empty_ = std::make_shared<const Bytes>(hand_->size(), std::uint8_t{0});
    }

    void TearDown() override {
        if (hub_) hub_->stop();
        if (thread_.joinable()) thread_.join();
    }

    // Starts the thread; `load` counts its calls and hands out the real pairs.
    void start(HubOptions options, std::function<std::expected<hands::Models, std::string>(bool)> load = {}) {
        hub_ = Hub::build(std::move(options), [this](Event event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::get<Event::Hands>(std::move(event.value)));
            received_.push_back(Clock::now());
            arrived_.notify_all();
        });
        HandLooksSetup setup;
        setup.load = [this, load = std::move(load)](bool lite) {
            {
                std::lock_guard lock(mutex_);
                loads_.push_back(lite);
            }
            return load ? load(lite) : real_pair(lite);
        };
        setup.retry_after = retry_after_;
        setup.lite_above_ms = lite_above_ms_;
        thread_ = std::thread([hub = hub_, setup] { hand_looks(hub, setup); });
    }

    static std::expected<hands::Models, std::string> real_pair(bool lite) {
        static const auto full = hands::Models::load(false);
        static const auto lite_pair = hands::Models::load(true);
        return lite ? lite_pair : full;
    }

    // Publishes a picture as the capture thread does, stamped `at` after the hub's start.
    void publish(const SharedBytes& pixels, std::optional<std::chrono::milliseconds> at = {}) {
        Frame frame{.width = width_, .height = height_, .seq = ++seq_, .coverage = 1.0, .pixels = pixels,
                    .time = at ? hub_->start_time + *at : Clock::now()};
        hub_->frame.set(std::move(frame));
        hub_->frame_ready.notify_all();
    }

    // Publishes pictures every 10 ms until `done` holds or the deadline passes.
    bool feed_until(const SharedBytes& pixels, std::chrono::milliseconds deadline, const std::function<bool()>& done) {
        const auto end = Clock::now() + deadline;
        while (Clock::now() < end) {
            publish(pixels);
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    bool wait_for_events(std::size_t count, std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, deadline, [&] { return events_.size() >= count; });
    }

    std::size_t event_count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    std::vector<bool> loads() {
        std::lock_guard lock(mutex_);
        return loads_;
    }

    std::vector<Event::Hands> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    HubRef hub_;
    std::thread thread_;
    SharedBytes hand_, empty_;
    std::uint64_t width_ = 0, height_ = 0, seq_ = 0;
    std::chrono::milliseconds retry_after_{30'000};
    double lite_above_ms_ = 40.0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Event::Hands> events_;
    std::vector<Clock::time_point> received_;
    std::vector<bool> loads_;  // the pairs asked for, lite or not
};

TEST_F(Looks, EveryLookSendsItsHandsWithIncreasingTimes) {
    start(options("normal"));
    ASSERT_TRUE(feed_until(hand_, 20s, [&] { return event_count() >= 3; }));
    ASSERT_TRUE(feed_until(empty_, 20s, [&] { return event_count() >= 6; }));
    hub_->stop();
    thread_.join();

    const auto seen = events();
    EXPECT_EQ(hub_->hand_runs.load(), seen.size());
    EXPECT_GT(hub_->hand_us.load(), 0u);
    EXPECT_EQ(seen.front().hands.size(), 1u);
    EXPECT_TRUE(seen.back().hands.empty());  // no hand in view: an empty list
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NEAR(seen[i].aspect, 640.0 / 426, 1e-12);
        EXPECT_FALSE(seen[i].gated);
        EXPECT_GT(seen[i].step_ms, 0);
        if (i > 0) {
            EXPECT_GT(seen[i].time_ms, seen[i - 1].time_ms);
        }
    }
    const auto state = hub_->state.get();
    EXPECT_EQ(state["status"], "on");
    EXPECT_EQ(state["delegate"], "cpu");
    EXPECT_TRUE(state["load_ms"].is_number_float());
    EXPECT_EQ(state["load_ms"].get<double>(), std::round(state["load_ms"].get<double>()));
    EXPECT_EQ(hub_->gate.get(), 0);
    const auto asked = loads();
    ASSERT_FALSE(asked.empty());
    EXPECT_FALSE(asked.front());  // the full pair first, then the timing test decides
    EXPECT_EQ(state["mode"], asked.back() ? "lite" : "full");
}

TEST_F(Looks, PicturesWithOneTimeGetDistinctTimes) {
    start(options("low"));
    publish(empty_, 500ms);
    ASSERT_TRUE(wait_for_events(1, 20s));
    publish(empty_, 500ms);
    ASSERT_TRUE(wait_for_events(2, 5s));
    const auto seen = events();
    EXPECT_EQ(seen[0].time_ms, 500.0);
    EXPECT_EQ(seen[1].time_ms, 500.001);
}

TEST_F(Looks, ModelChoice) {
    struct Case {
        const char* env;
        const char* mode;
        bool lite;
        const char* state_mode;
    };
    for (const Case& c : {
             Case{"lite", "normal", true, "lite"},
             Case{"full", "low", false, "full"},
             Case{"Lite", "low", true, "lite"},   // not the exact word: the mode decides
             Case{" lite", "low", true, "lite"},
             Case{nullptr, "low", true, "lite"},
         }) {
        if (c.env) {
            ::setenv("KV_HANDS_MODEL", c.env, 1);
        } else {
            ::unsetenv("KV_HANDS_MODEL");
        }
        loads_.clear();  // no thread runs here
        start(options(c.mode));
        ASSERT_TRUE(feed_until(empty_, 20s, [&] { return event_count() >= 1; })) << c.mode;
        hub_->stop();
        thread_.join();
        // No timing test: exactly one load of the chosen pair.
        EXPECT_EQ(loads(), std::vector<bool>{c.lite}) << (c.env ? c.env : "unset");
        EXPECT_EQ(hub_->state.get()["mode"], c.state_mode);
        events_.clear();
    }
    ::unsetenv("KV_HANDS_MODEL");
}

TEST_F(Looks, SlowFullLandmarkModelGivesWayToTheLitePair) {
    ::unsetenv("KV_HANDS_MODEL");
    platform::log::Capture log;
    struct Case {
        double lite_above_ms;
        std::vector<bool> loads;
        const char* mode;
    };
    for (const Case& c : {Case{0.0, {false, true}, "lite"}, Case{1e9, {false}, "full"}}) {
        lite_above_ms_ = c.lite_above_ms;
        loads_.clear();  // no thread runs here
        start(options("normal"));
        ASSERT_TRUE(feed_until(empty_, 20s, [&] { return event_count() >= 1; }));
        hub_->stop();
        thread_.join();
        EXPECT_EQ(loads(), c.loads) << c.lite_above_ms;
        EXPECT_EQ(hub_->state.get()["mode"], c.mode);
        events_.clear();
    }
    ASSERT_EQ(log.count("hands: the full landmark model takes "), 1u);
    EXPECT_EQ(log.count(" ms here; running the lite pair"), 1u);
}

TEST_F(Looks, FailedLoadWaitsThenTriesAgain) {
    retry_after_ = 2s;
    platform::log::Capture log;
    start(options("low"), [](bool) { return std::unexpected(std::string("no such model")); });
    ASSERT_TRUE(feed_until(empty_, 5s, [&] { return log.count("no such model") >= 1; }));
    EXPECT_EQ(hub_->state.get().dump(), R"({"detail":"hand model: no such model","status":"error"})");
    // Pictures keep coming; within the wait none is looked at.
    feed_until(empty_, 300ms, [] { return false; });
    EXPECT_EQ(log.count("hands: hand model: no such model; again in 2 s"), 1u);
    // Then one new attempt.
    ASSERT_TRUE(feed_until(empty_, 5s, [&] { return log.count("no such model") >= 2; }));
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(Looks, FailingStepSendsNothing) {
    platform::log::Capture log;
    // A landmark model that takes another input shape fails every landmark run.
    start(options("low"), [](bool lite) -> std::expected<hands::Models, std::string> {
        auto models = real_pair(lite);
        if (models) models->landmarks = models->palm;
        return models;
    });
    ASSERT_TRUE(feed_until(hand_, 20s, [&] { return log.count("hands: a look failed: ") >= 2; }));
    EXPECT_EQ(event_count(), 0u);
    EXPECT_EQ(hub_->hand_runs.load(), 0u);
    EXPECT_EQ(hub_->state.get()["status"], "on");
}

TEST_F(Looks, StandbyReleasesTheModels) {
    start(options("low", 2));
    feed_until(hand_, 300ms, [] { return false; });
    EXPECT_TRUE(loads().empty());
    EXPECT_EQ(hub_->gate.get(), 4);
    EXPECT_TRUE(hub_->state.get().is_null());

    hub_->options.with([](HubOptions& o) { o.sensing = 0; });
    ASSERT_TRUE(feed_until(hand_, 20s, [&] { return event_count() >= 1; }));
    EXPECT_EQ(hub_->state.get()["status"], "on");
    EXPECT_EQ(hub_->gate.get(), 0);

    hub_->options.with([](HubOptions& o) { o.sensing = 2; });
    ASSERT_TRUE(feed_until(hand_, 5s, [&] { return hub_->state.get().is_null(); }));
    const std::size_t seen = event_count();
    feed_until(hand_, 300ms, [] { return false; });
    EXPECT_EQ(event_count(), seen);
    EXPECT_EQ(hub_->gate.get(), 4);
}

TEST_F(Looks, FaceGateProbesThenFollows) {
    platform::log::Capture log;
    start(options("low", 1));
    // Closed for 3 s: nothing looked at.
    ASSERT_TRUE(feed_until(empty_, 5s, [&] { return event_count() >= 1; }));
    EXPECT_GE(hub_->ms_since_start(received_.front()), 3000u);
    // Probes with no hand: their steps start at least 125 ms apart.
    ASSERT_TRUE(feed_until(empty_, 5s, [&] { return event_count() >= 4; }));
    EXPECT_EQ(hub_->gate.get(), 2);
    {
        std::lock_guard lock(mutex_);
        const auto started = [&](std::size_t i) {
            return received_[i] - std::chrono::duration<double, std::milli>(events_[i].step_ms);
        };
        // 125 ms less what a busy machine may add between a step's end and its event.
        for (std::size_t i = 1; i < received_.size(); ++i) EXPECT_GE(started(i) - started(i - 1), 100ms);
    }
    // A hand comes into view: found by a probe, then followed at full rate.
    ASSERT_TRUE(feed_until(hand_, 5s, [&] { return log.count("a hand found with the face gate closed") >= 1; }));
    const std::size_t before = event_count();
    ASSERT_TRUE(feed_until(hand_, 5s, [&] { return event_count() >= before + 5; }));
    EXPECT_EQ(hub_->gate.get(), 3);
    EXPECT_EQ(log.count("a hand found with the face gate closed"), 1u);
    const auto seen = events();
    EXPECT_TRUE(seen.back().gated);
    EXPECT_EQ(seen.back().hands.size(), 1u);
}

}  // namespace

namespace {

// The whole road: ffmpeg reads a clip as a network camera, the capture thread publishes
// its pictures, and the kv-hands thread sends one event per look.
TEST(LooksOnACamera, EveryLookOfAClipReachesTheSink) {
    namespace fs = std::filesystem;
    const fs::path photo = KV_SHARED_DATA "/photos/hand.jpg";
    if (!fs::exists(photo)) GTEST_SKIP() << "no shared data at " KV_SHARED_DATA;
    const fs::path dir = fs::temp_directory_path() / ("kv-looks-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string clip = (dir / "clip.avi").string();
    // A second and a half of the hand, then as long of an empty black view.
    const auto made = platform::process::output_of(
        "ffmpeg", {"-v", "error", "-y", "-loop", "1", "-framerate", "30", "-t", "1.5", "-i", photo.string(), "-f",
                   "lavfi", "-i", "color=black:size=640x426:rate=30:duration=1.5", "-filter_complex",
                   "[0:v]setsar=1,format=yuvj420p[a];[1:v]setsar=1,format=yuvj420p[b];[a][b]concat=n=2:v=1[v]",
                   "-map", "[v]", "-c:v", "mjpeg", clip});
    ASSERT_TRUE(made) << "ffmpeg could not make the clip: " << made.error();

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Event::Hands> looks;
    HubOptions options;
    options.mode = "low";
    options.network = input_stream::NetworkSource{clip, std::nullopt, std::nullopt};
    auto hub = Hub::start(options, [&](Event event) {
        if (auto* hands = std::get_if<Event::Hands>(&event.value)) {
            std::lock_guard lock(mutex);
            looks.push_back(std::move(*hands));
            arrived.notify_all();
        }
    });
    const auto seen_both = [&] {
        return std::ranges::any_of(looks, [](const auto& l) { return l.hands.size() == 1; }) &&
               std::ranges::any_of(looks, [](const auto& l) { return l.hands.empty(); });
    };
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(arrived.wait_for(lock, 30s, seen_both)) << looks.size() << " looks";
    }
    hub->stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (hub.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hub.use_count(), 1) << "a hub thread still runs";

    EXPECT_EQ(hub->hand_runs.load(), looks.size());
    for (std::size_t i = 1; i < looks.size(); ++i) EXPECT_GT(looks[i].time_ms, looks[i - 1].time_ms);
    EXPECT_EQ(hub->state.get()["mode"], "lite");
    fs::remove_all(dir);
}

}  // namespace
