#include "kv_player/camera/hub.h"
#include "kv_player/camera/watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kv_player::camera::Event;
using kv_player::camera::Hub;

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
    auto hub = Hub::build({}, [](Event) {});
    // Pictures keep arriving: the wait still lasts its full length.
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        while (!done) {
            hub->frame.set(kv_player::camera::Frame{});
            hub->frame_ready.notify_all();
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    hub->wait_stop(0, 300'000'000);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    done = true;
    publisher.join();

    // Stop during a long wait ends it at once; a stopped hub does not wait at all.
    auto waiting = std::async(std::launch::async, [&] { hub->wait_stop(30, 0); });
    std::this_thread::sleep_for(50ms);
    hub->stop();
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
    const auto again = std::chrono::steady_clock::now();
    hub->wait_stop(30, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
    hub->stop();  // a second stop changes nothing
}

std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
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
    auto deadline = std::chrono::steady_clock::now() + 10s;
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
    deadline = std::chrono::steady_clock::now() + 10s;
    while (hub.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(hub.use_count(), 1) << "a hub thread still holds the hub";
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

}  // namespace
