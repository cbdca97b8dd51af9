#include "kv_player/camera/hub.h"
#include "kv_player/camera/watch.h"

#include <gtest/gtest.h>
#include <file_text.h>
#include <manual_clock.h>
#include <platform/log.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kv_player::camera::Event;
using kv_player::camera::Hub;
using kv_player::camera::HubRef;
using kv_test::ManualClock;

// Waits in real time, with a deadline, until every hub thread has let go of the hub.
bool released(const HubRef& hub) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (hub.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return hub.use_count() == 1;
}

TEST(SlowDevice, RecognisesThePi4Family) {
    struct Case {
        const char* model;
        bool slow;
    } cases[] = {
        {"Raspberry Pi 4 Model B Rev 1.4", true},
        {"Raspberry Pi 400 Rev 1.0", true},
        {"Raspberry Pi Compute Module 4 Rev 1.0", true},
        {"Raspberry Pi 5 Model B Rev 1.0", false},
        {"Raspberry Pi 3 Model B Plus Rev 1.3", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kv_player::camera::is_slow_board(c.model), c.slow) << c.model;
    EXPECT_FALSE(kv_player::camera::slow_device_at("/nonexistent/device-tree/model"));
}

TEST(Hub, WaitStopOutlastsPicturesAndEndsAtStop) {
    ManualClock clock(1);
    auto hub = Hub::build({}, [](Event) {}, clock);
    // Pictures keep arriving: the wait still lasts its full length.
    auto waiting = std::async(std::launch::async, [&] {
        hub->wait_stop(0, 300'000'000);
        return clock.elapsed();
    });
    for (int i = 0; i < 2; ++i) {
        clock.advance(100ms);
        hub->frame.set(kv_player::camera::Frame{});
        hub->frame_ready.notify_all();
    }
    clock.advance(99ms);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    clock.set_threads(0);
    clock.advance(1ms);
    EXPECT_EQ(waiting.get(), 300ms);

    // Stop ends a long wait at once, without the clock moving.
    clock.set_threads(1);
    auto long_wait = std::async(std::launch::async, [&] {
        hub->wait_stop(30, 0);
        return clock.elapsed();
    });
    clock.settle();
    hub->stop();
    EXPECT_EQ(long_wait.get(), 300ms);
    // A stopped hub does not wait at all.
    auto stopped = std::async(std::launch::async, [&] { hub->wait_stop(30, 0); });
    const bool at_once = stopped.wait_for(60s) == std::future_status::ready;
    clock.set_threads(0);
    clock.advance(30s);  // releases a wait that should not have begun
    EXPECT_TRUE(at_once);
    hub->stop();  // a second stop changes nothing
}

std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto name = kv_test::file_text(task.path() / "comm");  // "" for a thread that has just ended
        if (!name.empty()) names.insert(name.substr(0, name.find('\n')));
    }
    return names;
}

TEST(Hub, StartsFiveNamedThreadsThatEndAfterStop) {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("KV_CAMERA", "/dev/kv-no-such-camera", 1);
    ::setenv("PATH", "/nonexistent", 1);  // the camera program is missing: capture just waits
    auto hub = Hub::start({}, [](Event) {});
    const std::multiset<std::string> expected = {"kv-camera", "kv-faces", "kv-hands", "kv-camera-watch",
                                                 "kv-booth-faces"};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::multiset<std::string> named;
    do {
        // Each thread names itself when it starts.
        named.clear();
        for (const auto& name : thread_names()) {
            if (name.starts_with("kv-")) named.insert(name);
        }
    } while (named != expected && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(named, expected);
    hub->stop();
    EXPECT_TRUE(released(hub)) << "a hub thread still holds the hub";
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("KV_CAMERA");
}

TEST(Hub, SetStatusSendsAnObject) {
    std::vector<nlohmann::json> seen;
    auto hub = Hub::build({}, [&](Event e) { seen.push_back(std::get<Event::Status>(e.value).value); });
    hub->set_status("error", "v4l2", "the camera stopped");
    hub->set_status("starting", std::nullopt, std::nullopt);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].dump(), R"({"detail":"the camera stopped","fps":null,"source":"v4l2","status":"error"})");
    EXPECT_EQ(seen[1].dump(), R"({"detail":null,"fps":null,"source":null,"status":"starting"})");
}

TEST(Watchdog, StallRule) {
    struct Case {
        kv_player::camera::StallCheck check;
        std::optional<std::uint64_t> age;
    } cases[] = {
        // one picture, then silence: reported once more than 3000 ms have passed
        {{.now_ms = 4000, .last_frame_ms = 1000, .opened_ms = 900, .frames_since_open = 1}, std::nullopt},
        {{.now_ms = 4999, .last_frame_ms = 1000, .opened_ms = 900, .frames_since_open = 1}, 3999},
        // never a picture: 20 s after the open
        {{.now_ms = 20900, .last_frame_ms = 900, .opened_ms = 900, .frames_since_open = 0}, std::nullopt},
        {{.now_ms = 20901, .last_frame_ms = 900, .opened_ms = 900, .frames_since_open = 0}, 20001},
        // network: 10 s of silence, whether or not a picture came
        {{.now_ms = 11000, .last_frame_ms = 1000, .frames_since_open = 5, .network = true}, std::nullopt},
        {{.now_ms = 11001, .last_frame_ms = 1000, .frames_since_open = 0, .network = true}, 10001},
        // a picture stamped after the check's clock reading counts as age 0
        {{.now_ms = 100, .last_frame_ms = 200, .frames_since_open = 3}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv_player::camera::stalled_for(c.check), c.age) << c.check.now_ms;
    }
}

// The watchdog alone on a hand-moved clock, watching a source whose condition the test
// sets as capture would, with a real program in the child slot.
TEST(Watchdog, LooksOnceASecondAndKillsASilentSource) {
    struct Case {
        const char* name;
        bool open;
        bool network;
        std::uint64_t frames;         // pictures since the open (at 0 ms)
        std::uint64_t last_frame_ms;
        std::optional<int> stall_at;  // the look, in s, that finds the stall
        int age;                      // the silence the line gives, in whole s
    } cases[] = {
        {"silent after a picture", true, false, 1, 1000, 5, 4},  // 3000 ms at the 4 s look is not more than 3 s
        {"silent for 3999 ms", true, false, 1, 1, 4, 3},
        {"never a picture", true, false, 0, 0, 21, 21},
        {"network camera", true, true, 5, 0, 11, 11},
        {"no source open", false, false, 1, 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock(1);
        kv_player::camera::HubOptions options;
        if (c.network) options.network = kv_player::input_stream::NetworkSource{"rtsp://cam/1", {}, {}};
        auto hub = Hub::build(options, [](Event) {}, clock);
        auto program = platform::process::Child::spawn("sleep", {"600"});
        ASSERT_TRUE(program) << program.error();
        hub->child.set(std::move(*program));
        hub->last_frame_ms = c.last_frame_ms;
        hub->frames_since_open = c.frames;
        hub->camera_open = c.open;
        platform::log::Capture log;
        kv_player::camera::spawn(hub, "kv-camera-watch", kv_player::camera::watch);

        const int quiet = c.stall_at.value_or(31) - 1;
        for (int look = 1; look <= quiet; ++look) clock.advance(1s);
        EXPECT_EQ(log.count("camera: no picture for"), 0u) << "before the look at " << quiet + 1 << " s";
        EXPECT_FALSE(hub->reopen.load());
        if (c.stall_at) {
            clock.advance(1s);
            EXPECT_EQ(log.count(fmt::format("camera: no picture for {} s; opening the camera again", c.age)), 1u);
            EXPECT_TRUE(hub->reopen.load());
            EXPECT_EQ(hub->last_frame_ms.load(), static_cast<std::uint64_t>(*c.stall_at) * 1000);
            // While capture has not opened again, the watchdog looks on but does nothing.
            clock.advance(30s);
            EXPECT_EQ(log.count("camera: no picture for"), 1u);
        }
        // A stalled program is killed but left in the slot: capture takes it out and reaps it.
        auto left = hub->child.take();
        ASSERT_TRUE(left);
        if (c.stall_at) {
            const auto exit = left->wait_for(60s);
            ASSERT_TRUE(exit) << "the silent program was not killed";
            EXPECT_EQ(exit->signal, std::optional(SIGKILL));
        } else {
            EXPECT_FALSE(left->try_wait()) << "killed without a stall";
        }

        hub->stop();
        clock.set_threads(0);
        clock.advance(1s);  // stop does not cut the watchdog's sleep short
        EXPECT_TRUE(released(hub));
    }
}

}  // namespace
