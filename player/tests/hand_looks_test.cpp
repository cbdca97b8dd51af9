// The hand-tracking thread "kv-hands". Its rules about time (pacing, the face gate, the
// retry after a failed load) run on a hand-moved clock with simulated model loads and
// tracking steps, so each is checked at its exact boundary; two tests at the end run the
// real models in real time, one of them behind a real camera program.
#include "kv_player/camera/hand_looks.h"

#include "manual_clock.h"
#include "shared_data.h"

#include <gtest/gtest.h>
#include <platform/log.h>
#include <platform/process.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace kv_player;
using namespace kv_player::camera;
using namespace std::chrono_literals;
using kv_test::ManualClock;
using platform::time::Duration;

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

HubOptions options(const char* mode, std::uint8_t sensing = 0, std::uint64_t max_hands = 1) {
    HubOptions o;
    o.mode = mode;
    o.sensing = sensing;
    o.max_hands = max_hands;
    return o;
}

// What a simulated tracking step does: how long it takes, whether it sees a hand, or
// how it fails.
struct Outcome {
    Duration took = 10ms;
    bool hand = false;
    std::optional<std::string> error;
};

// A kv-hands thread on a hub without other threads and on a hand-moved clock. Its model
// loads are instant, its landmark timing gives `median_ms_`, and each tracking step takes
// the simulated time `outcome_` says; the test publishes pictures as capture does, and
// with `camera_runs_` a newer picture also comes during every step.
class Looks : public ::testing::Test {
protected:
    // One tracking step as the thread ran it.
    struct Look {
        Duration at;  // since the hub's start
        std::uint64_t max_hands;
        std::uint32_t palm_every;
        bool lite;
    };

    void TearDown() override { finish(); }

    void start(HubOptions options, bool slow_device = false) {
        hub_ = std::make_shared<Hub>(clock_, slow_device, std::move(options), [this](Event event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::get<Event::Hands>(std::move(event.value)));
        });
        HandLooksSetup setup;
        setup.load = [this](bool lite) -> std::expected<hands::Models, std::string> {
            std::lock_guard lock(mutex_);
            loads_.emplace_back(lite, since_start());
            if (load_error_) return std::unexpected(*load_error_);
            return hands::Models{.load_ms = lite ? 7.6 : 20.4, .lite = lite};
        };
        setup.time_landmarks = [this](hands::Tracker& tracker) -> std::expected<double, std::string> {
            std::lock_guard lock(mutex_);
            timed_.push_back(tracker.models.lite);
            return median_ms_;
        };
        setup.step = [this](hands::Tracker& tracker, hands::geom::Picture, std::uint64_t, std::uint64_t) {
            return step(tracker);
        };
        thread_ = std::thread([hub = hub_, setup = std::move(setup)] { hand_looks(hub, setup); });
    }

    // Stops the hub; a step under way ends at once.
    void finish() {
        if (!thread_.joinable()) return;
        hub_->stop();
        { std::lock_guard lock(mutex_); }
        step_end_.notify_all();
        thread_.join();
    }

    // Finishes the thread and forgets what it did, for the next case of a table.
    void restart(HubOptions options, bool slow_device = false) {
        finish();
        loads_.clear();
        timed_.clear();
        looks_.clear();
        events_.clear();
        start(std::move(options), slow_device);
    }

    std::expected<hands::FrameResult, std::string> step(const hands::Tracker& tracker) {
        Outcome outcome;
        {
            std::lock_guard lock(mutex_);
            looks_.push_back({since_start(), tracker.max_hands, tracker.palm_every, tracker.models.lite});
            outcome = outcome_(looks_.size() - 1, looks_.back().at);
        }
        if (camera_runs_) publish();
        {
            std::unique_lock lock(mutex_);
            step_end_.wait_until(lock, clock_.now() + outcome.took, [&] { return hub_->stopping(); });
        }
        if (outcome.error) return std::unexpected(*outcome.error);
        hands::FrameResult result;
        if (outcome.hand) result.hands.push_back({.label = "Right", .landmarks = {}, .score = 0.9f, .presence = 0.95f});
        return result;
    }

    Duration since_start() const { return clock_.now() - hub_->start_time; }

    // Publishes a picture as capture does, taken now or `at` after the hub's start.
    void publish(std::optional<Duration> at = {}) {
        hub_->frame.set(Frame{.width = 640, .height = 480, .seq = ++seq_, .coverage = 1.0, .pixels = pixels_,
                              .time = at ? hub_->start_time + *at : clock_.now()});
        hub_->frame_ready.notify_all();
    }

    void run_until(Duration since_start) { clock_.advance_to(hub_->start_time + since_start); }

    void set_options(const std::function<void(HubOptions&)>& change) { hub_->options.with(change); }

    // The spacing between the starts of consecutive looks, in ms.
    std::vector<double> gaps() {
        std::lock_guard lock(mutex_);
        std::vector<double> gaps;
        for (std::size_t i = 1; i < looks_.size(); ++i) gaps.push_back(ms(looks_[i].at - looks_[i - 1].at));
        return gaps;
    }

    template <class T>
    T locked(const T& value) {
        std::lock_guard lock(mutex_);
        return value;
    }

    ManualClock clock_{1};  // kv-hands is the one thread on it
    HubRef hub_;
    std::thread thread_;
    platform::time::Condition step_end_{clock_};
    const SharedBytes pixels_ = std::make_shared<const Bytes>(640 * 480 * 3, std::uint8_t{0});
    std::atomic<std::uint64_t> seq_{0};
    std::atomic<bool> camera_runs_{false};

    std::mutex mutex_;  // guards everything below
    std::function<Outcome(std::size_t look, Duration at)> outcome_ = [](std::size_t, Duration) { return Outcome{}; };
    std::optional<std::string> load_error_;
    double median_ms_ = 12.0;
    std::vector<std::pair<bool, Duration>> loads_;  // lite or not, and when
    std::vector<bool> timed_;                       // the landmark timings, of a lite pair or not
    std::vector<Look> looks_;
    std::vector<Event::Hands> events_;
};

TEST_F(Looks, TheNextLookComesExactlyWhenTheRestEnds) {
    struct Case {
        const char* mode;
        bool slow;
        Duration step;
        double gap_ms;  // from one look's start to the next
    };
    for (const Case& c : {
             Case{"normal", false, 5ms, 1000.0 / 30},  // at most 30 looks a second
             Case{"high", false, 40ms, 40 / 0.9},      // 90 % of a processor
             Case{"normal", false, 100ms, 100 / 0.6},  // 60 % of a processor
             Case{"low", true, 5ms, 1000.0 / 10},      // a slow device halves the rate
         }) {
        restart(options(c.mode), c.slow);
        outcome_ = [&](std::size_t, Duration) { return Outcome{.took = c.step}; };
        camera_runs_ = true;
        publish();
        run_until(1s);
        const auto spacing = gaps();
        ASSERT_GE(spacing.size(), 5u) << c.mode;
        for (const double gap : spacing) EXPECT_NEAR(gap, c.gap_ms, 1e-5) << c.mode << " " << ms(c.step);

        // Without newer pictures the last one is looked at once, then nothing more.
        camera_runs_ = false;
        const std::size_t looked = locked(looks_).size();
        run_until(3s);
        EXPECT_EQ(locked(looks_).size(), looked + 1) << c.mode;

        // Every look is sent once, with its step's duration and strictly later times.
        const auto sent = locked(events_);
        EXPECT_EQ(sent.size(), looked + 1);
        EXPECT_EQ(hub_->hand_runs.load(), sent.size());
        EXPECT_EQ(hub_->hand_us.load(), static_cast<std::uint64_t>(c.step / 1us));
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].step_ms, ms(c.step));
            EXPECT_EQ(sent[i].aspect, 640.0 / 480);
            EXPECT_FALSE(sent[i].gated);
            EXPECT_TRUE(sent[i].hands.empty());  // no hand in view: an empty list
            if (i > 0) {
                EXPECT_GT(sent[i].time_ms, sent[i - 1].time_ms);
            }
        }
        EXPECT_EQ(hub_->gate.get(), 0);
    }
}

TEST_F(Looks, EventTimesAreThePicturesAndStrictlyIncrease) {
    start(options("normal"));
    publish(-1s);  // from before the hub's start: 0, made later than the 0 before it
    run_until(100ms);
    publish(500ms);
    run_until(200ms);
    publish(500ms);  // captured at the same instant as the last
    run_until(300ms);
    publish(200ms);  // and one from earlier still
    run_until(400ms);
    std::vector<double> times;
    for (const auto& e : locked(events_)) times.push_back(e.time_ms);
    EXPECT_EQ(times, (std::vector<double>{0.001, 500.0, 500.0 + 0.001, 500.0 + 0.001 + 0.001}));
}

TEST_F(Looks, FailingStepIsLoggedAndSendsNothingAndKeepsThePacing) {
    platform::log::Capture log;
    outcome_ = [](std::size_t look, Duration) {
        return look == 1 ? Outcome{.error = "the landmark model ran out"} : Outcome{};
    };
    camera_runs_ = true;
    start(options("normal"));
    publish();
    run_until(80ms);
    // A 10 ms step and 23.3 ms of rest; the failed step leaves no rest of its own.
    const auto spacing = gaps();
    ASSERT_EQ(spacing.size(), 3u);
    EXPECT_NEAR(spacing[0], 1000.0 / 30, 1e-5);
    EXPECT_NEAR(spacing[1], 10, 1e-5);
    EXPECT_NEAR(spacing[2], 1000.0 / 30, 1e-5);
    EXPECT_EQ(locked(events_).size(), 2u);
    EXPECT_EQ(hub_->hand_runs.load(), 2u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "hands: a look failed: the landmark model ran out");
    EXPECT_EQ(lines[0].level, platform::log::Level::Warn);
    EXPECT_EQ(lines[0].target, "kv_player::camera");
}

TEST_F(Looks, ModelChoice) {
    struct Case {
        const char* env;
        const char* mode;
        bool slow;
        std::uint64_t max_hands;
        bool lite;
        bool timed;
        std::uint32_t palm_every;
        std::uint64_t tracker_hands;
    };
    for (const Case& c : {
             Case{"lite", "normal", false, 1, true, false, 4, 1},
             Case{"full", "low", false, 1, false, false, 1, 1},
             Case{"Lite", "low", false, 1, true, false, 4, 1},  // not the exact word: the mode decides
             Case{" lite", "normal", false, 1, false, true, 1, 1},
             Case{nullptr, "low", false, 0, true, false, 4, 1},
             Case{nullptr, "normal", false, 5, false, true, 1, 2},
             Case{nullptr, "high", true, 2, false, true, 4, 2},  // a slow device detects palms sparsely
         }) {
        const char* env = c.env ? c.env : "unset";
        if (c.env) {
            ::setenv("KV_HANDS_MODEL", c.env, 1);
        } else {
            ::unsetenv("KV_HANDS_MODEL");
        }
        restart(options(c.mode, 0, c.max_hands), c.slow);
        publish();
        clock_.settle();
        ASSERT_EQ(locked(loads_).size(), 1u) << env;
        EXPECT_EQ(locked(loads_)[0].first, c.lite) << env;
        EXPECT_EQ(locked(timed_).size(), c.timed ? 1u : 0u) << env;
        const auto looks = locked(looks_);
        ASSERT_EQ(looks.size(), 1u) << env;
        EXPECT_EQ(looks[0].palm_every, c.palm_every) << env;
        EXPECT_EQ(looks[0].max_hands, c.tracker_hands) << env;
        const auto state = hub_->state.get();
        EXPECT_EQ(state, (nlohmann::json{{"status", "on"}, {"mode", c.lite ? "lite" : "full"}, {"delegate", "cpu"},
                                         {"load_ms", c.lite ? 8.0 : 20.0}}))
            << env;
        EXPECT_TRUE(state["load_ms"].is_number_float());
    }
    ::unsetenv("KV_HANDS_MODEL");
}

TEST_F(Looks, FullLandmarkModelSlowerThan40MsGivesWayToTheLitePair) {
    ::unsetenv("KV_HANDS_MODEL");
    struct Case {
        double median_ms;
        std::vector<bool> loads;
        const char* mode;
        double load_ms;
        const char* line;
    };
    for (const Case& c : {
             Case{40.0, {false}, "full", 20.0, nullptr},
             Case{40.5, {false, true}, "lite", 8.0,  // the lite pair's own load time
                  "hands: the full landmark model takes 40 ms here; running the lite pair"},
         }) {
        platform::log::Capture log;
        median_ms_ = c.median_ms;
        restart(options("normal"));
        publish();
        clock_.settle();
        std::vector<bool> lite;
        for (const auto& [pair, at] : locked(loads_)) lite.push_back(pair);
        EXPECT_EQ(lite, c.loads) << c.median_ms;
        EXPECT_EQ(locked(timed_), std::vector<bool>{false}) << "the full pair is timed";
        EXPECT_EQ(hub_->state.get()["mode"], c.mode);
        EXPECT_EQ(hub_->state.get()["load_ms"], c.load_ms);
        EXPECT_EQ(locked(looks_).at(0).lite, std::string(c.mode) == "lite");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.line ? 1u : 0u) << c.median_ms;
        if (c.line) {
            EXPECT_EQ(lines[0].message, c.line);
            EXPECT_EQ(lines[0].level, platform::log::Level::Info);
        }
    }
}

TEST_F(Looks, FailedLoadIsRetriedAfter30SOrAtOnceForAnotherMode) {
    platform::log::Capture log;
    load_error_ = "no such model";
    start(options("low"));
    publish();
    run_until(1s);
    const nlohmann::json error = {{"status", "error"}, {"detail", "the hand models could not be loaded: no such model"}};
    EXPECT_EQ(hub_->state.get(), error);
    EXPECT_EQ(log.count("hands: the hand models could not be loaded: no such model; again in 30 s"), 1u);

    run_until(1234ms);
    publish();  // left in the slot until the 30 s have passed
    run_until(29999ms);
    EXPECT_EQ(locked(loads_).size(), 1u);
    run_until(30s);
    const auto loads = locked(loads_);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1], std::pair(true, Duration(30s)));

    // Another mode tries at once; the failed one's wait does not hold it.
    run_until(31s);
    set_options([](HubOptions& o) { o.mode = "normal"; });
    publish();
    clock_.settle();
    ASSERT_EQ(locked(loads_).size(), 3u);
    EXPECT_EQ(locked(loads_)[2], std::pair(false, Duration(31s)));
    EXPECT_EQ(log.count("hands: the hand models could not be loaded: no such model; again in 30 s"), 3u);
    EXPECT_TRUE(locked(events_).empty());
    EXPECT_TRUE(locked(looks_).empty());
}

TEST_F(Looks, StandbyReleasesTheModelsAndLooksAtNothing) {
    start(options("normal", 2));
    publish();
    run_until(1s);
    EXPECT_TRUE(locked(loads_).empty());
    EXPECT_EQ(hub_->gate.get(), 4);
    EXPECT_TRUE(hub_->state.get().is_null());

    set_options([](HubOptions& o) { o.sensing = 0; });
    publish();
    run_until(2s);
    EXPECT_EQ(locked(loads_).size(), 1u);
    EXPECT_EQ(locked(events_).size(), 1u);
    EXPECT_EQ(hub_->state.get()["status"], "on");
    EXPECT_EQ(hub_->gate.get(), 0);

    // Back in standby the next picture only releases the models; later ones stay unused.
    set_options([](HubOptions& o) { o.sensing = 2; });
    for (auto at : {3s, 4s, 5s}) {
        publish();
        run_until(at);
        EXPECT_TRUE(hub_->state.get().is_null());
        EXPECT_EQ(hub_->gate.get(), 4);
    }
    EXPECT_EQ(locked(events_).size(), 1u);
    EXPECT_EQ(locked(looks_).size(), 1u);

    set_options([](HubOptions& o) { o.sensing = 0; });
    publish();
    run_until(6s);
    EXPECT_EQ(locked(loads_).size(), 2u) << "leaving standby loads the models anew";
    EXPECT_EQ(locked(events_).size(), 2u);
}

TEST_F(Looks, FaceGateClosedFor3SThenProbesSpacedByStepAndTimeWithoutAHand) {
    // 10 ms steps, then 50 ms steps from 10 s to 30 s.
    outcome_ = [](std::size_t, Duration at) { return Outcome{.took = at >= 10s && at < 30s ? 50ms : 10ms}; };
    camera_runs_ = true;
    start(options("normal", 1));
    publish();
    run_until(1234ms);
    publish();  // a newer picture, also left
    run_until(2999ms);
    EXPECT_EQ(hub_->gate.get(), 1);
    EXPECT_TRUE(locked(loads_).empty()) << "the models load with the first look";
    EXPECT_TRUE(locked(looks_).empty());

    run_until(3s);
    ASSERT_EQ(locked(looks_).size(), 1u);
    EXPECT_EQ(hub_->gate.get(), 2);

    run_until(32s);
    const auto looks = locked(looks_);
    const auto spacing = gaps();
    for (std::size_t i = 0; i < spacing.size(); ++i) {
        // max(3 steps, 125 ms), and 250 ms once the step ends 30 s after the gate closed.
        const Duration step = looks[i].at >= 10s && looks[i].at < 30s ? 50ms : 10ms;
        const double expected = looks[i].at + step >= 30s ? 250 : ms(3 * step) > 125 ? ms(3 * step) : 125;
        ASSERT_NEAR(spacing[i], expected, 1e-5) << "after the look at " << ms(looks[i].at) << " ms";
    }
    EXPECT_NEAR(ms(looks.back().at), 31950, 1e-5);
    const auto sent = locked(events_);
    EXPECT_TRUE(std::ranges::all_of(sent, [](const auto& e) { return e.gated && e.hands.empty(); }));
    EXPECT_EQ(hub_->gate.get(), 2);
}

TEST_F(Looks, FaceGateFollowsAFoundHandUntil2SWithoutOne) {
    platform::log::Capture log;
    // A hand in view from 3.9 s to 5.95 s; every step takes 10 ms.
    outcome_ = [](std::size_t, Duration at) { return Outcome{.hand = at >= 3900ms && at < 5950ms}; };
    camera_runs_ = true;
    start(options("normal", 1));
    publish();
    run_until(3950ms);
    EXPECT_EQ(hub_->gate.get(), 2);
    EXPECT_EQ(log.lines().size(), 0u);
    run_until(5s);  // the probe at 4 s finds it
    EXPECT_EQ(log.count("hands: a hand found with the face gate closed; following it at full rate"), 1u);
    EXPECT_EQ(hub_->gate.get(), 3);
    run_until(10s);
    EXPECT_EQ(hub_->gate.get(), 2);
    EXPECT_EQ(log.count("a hand found with the face gate closed"), 1u) << "logged once, when a probe finds it";
    EXPECT_EQ(log.lines().size(), 1u);

    const auto looks = locked(looks_);
    const auto sent = locked(events_);
    const auto last_hand = std::ranges::find_if(sent.rbegin(), sent.rend(), [](const auto& e) { return !e.hands.empty(); });
    ASSERT_NE(last_hand, sent.rend());
    const std::size_t last = static_cast<std::size_t>(sent.rend() - last_hand) - 1;
    // When that look ended, in whole ms since the start.
    const auto ended_ms = [&](std::size_t i) { return static_cast<std::uint64_t>((looks[i].at + 10ms) / 1ms); };
    const std::uint64_t hand_ms = ended_ms(last);
    const auto spacing = gaps();
    for (std::size_t i = 0; i < spacing.size(); ++i) {
        if (looks[i].at < 4s) continue;
        // Full rate while a hand was seen within 2 s, then probes 125 ms apart.
        const bool following = i < last || ended_ms(i) - hand_ms < 2000;
        ASSERT_NEAR(spacing[i], following ? 1000.0 / 30 : 125, 1e-5) << "after the look at " << ms(looks[i].at) << " ms";
    }
    EXPECT_GT(looks.back().at, std::chrono::milliseconds(hand_ms) + 2s);
}

}  // namespace

namespace {

// The real models and the real tracking step in real time: the hand of a photo is found
// and followed, and an empty view gives looks with no hand. Deadlines are far above what
// the work needs.
TEST(LooksWithTheRealModels, FindTheHandThenNone) {
    KV_SKIP_WITHOUT_SHARED_DATA();
    auto photo = kv_test::shared_data::photo("photos/hand.jpg");
    ASSERT_TRUE(photo) << photo.error();
    const auto hand = std::make_shared<const Bytes>(std::move(photo->rgb));
    const auto empty = std::make_shared<const Bytes>(hand->size(), std::uint8_t{0});
    ::unsetenv("KV_HANDS_MODEL");

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Event::Hands> looks;
    auto hub = Hub::build(options("normal"), [&](Event event) {
        std::lock_guard lock(mutex);
        looks.push_back(std::get<Event::Hands>(std::move(event.value)));
        arrived.notify_all();
    });
    std::thread thread([hub] { hand_looks(hub); });
    std::uint64_t seq = 0;
    // Shows `pixels` to the thread, a new picture every 10 ms, until `count` looks came.
    const auto show = [&](const SharedBytes& pixels, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        std::unique_lock lock(mutex);
        while (looks.size() < count && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            hub->frame.set(Frame{photo->width, photo->height, ++seq, 1.0, pixels, std::chrono::steady_clock::now()});
            hub->frame_ready.notify_all();
            lock.lock();
            arrived.wait_for(lock, 10ms, [&] { return looks.size() >= count; });
        }
        return looks.size() >= count;
    };
    const bool found = show(hand, 3);
    std::size_t looked = 0;
    {
        std::lock_guard lock(mutex);
        looked = looks.size();
    }
    const bool lost = found && show(empty, looked + 6);  // the last of them surely on the empty view
    hub->stop();
    thread.join();
    ASSERT_TRUE(found && lost) << looks.size() << " looks";

    EXPECT_EQ(hub->hand_runs.load(), looks.size());
    EXPECT_GT(hub->hand_us.load(), 0u);
    EXPECT_EQ(looks.front().hands.size(), 1u);
    EXPECT_TRUE(looks.back().hands.empty());
    for (std::size_t i = 0; i < looks.size(); ++i) {
        EXPECT_NEAR(looks[i].aspect, 640.0 / 426, 1e-12);
        EXPECT_GT(looks[i].step_ms, 0);
        if (i > 0) {
            EXPECT_GT(looks[i].time_ms, looks[i - 1].time_ms);
        }
    }
    const auto state = hub->state.get();
    EXPECT_EQ(state["status"], "on");
    EXPECT_TRUE(state["mode"] == "full" || state["mode"] == "lite") << state;  // as this machine's timing decides
    EXPECT_TRUE(state["load_ms"].is_number_float());
    EXPECT_EQ(state["load_ms"].get<double>(), std::round(state["load_ms"].get<double>()));
}

// The whole road: ffmpeg reads a clip as a network camera, the capture thread publishes
// its pictures, and the kv-hands thread sends one event per look.
TEST(LooksOnACamera, EveryLookOfAClipReachesTheSink) {
    namespace fs = std::filesystem;
    KV_SKIP_WITHOUT_SHARED_DATA();
    const fs::path photo = kv_test::shared_data::file("photos/hand.jpg");
    const fs::path dir = fs::temp_directory_path() / ("kv-looks-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string clip = (dir / "clip.avi").string();
    // Two seconds of the hand, then as long of an empty black view.
    const auto made = platform::process::output_of(
        "ffmpeg", {"-v", "error", "-y", "-loop", "1", "-framerate", "30", "-t", "2", "-i", photo.string(), "-f",
                   "lavfi", "-i", "color=black:size=640x426:rate=30:duration=2", "-filter_complex",
                   "[0:v]setsar=1,format=yuvj420p[a];[1:v]setsar=1,format=yuvj420p[b];[a][b]concat=n=2:v=1[v]",
                   "-map", "[v]", "-c:v", "mjpeg", clip});
    ASSERT_TRUE(made) << "ffmpeg could not make the clip: " << made.error();
    // ffmpeg reads a file as fast as it can decode it, and the whole clip can pass between
    // two looks of a busy machine, each play showing the tracker only its first picture.
    // Played at its own pace, as a camera sends, each half stays in view for two seconds.
    const fs::path paced = dir / "ffmpeg";
    {
        std::ofstream script(paced);
        script << "#!/bin/sh\nexec ffmpeg -re \"$@\"\n";
    }
    fs::permissions(paced, fs::perms::owner_all);
    ::setenv("KV_FFMPEG", paced.c_str(), 1);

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
        EXPECT_TRUE(arrived.wait_for(lock, 120s, seen_both)) << looks.size() << " looks";
    }
    hub->stop();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (hub.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hub.use_count(), 1) << "a hub thread still runs";

    EXPECT_EQ(hub->hand_runs.load(), looks.size());
    for (std::size_t i = 1; i < looks.size(); ++i) EXPECT_GT(looks[i].time_ms, looks[i - 1].time_ms);
    EXPECT_EQ(hub->state.get()["mode"], "lite");
    ::unsetenv("KV_FFMPEG");
    fs::remove_all(dir);
}

}  // namespace
