// The hand-control thread with a fake hub (a hub without threads, fed by the test) or the
// real one reading a fake camera program, a recording input device, a switchable trust
// answer and recorded slide steps. The thread (and the real hub's) runs on a hand-moved
// clock: after each step of a test it is back in a wait, so what it did is complete, and
// every pause and time limit is checked at its exact boundary.
#include "hands/hands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "device_folder.h"
#include "gesture/engine.h"
#include "eventually.h"
#include "file_text.h"
#include "hand_poses.h"
#include "lib/tray.h"
#include "kv_player/camera/hand_looks.h"
#include "manual_clock.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "support/fake_camera.h"
#include "support/fake_device.h"

using namespace varnello;
using namespace std::chrono_literals;
using hands::Status;
using kv_player::camera::Event;
using nlohmann::json;
using Calls = std::vector<std::string>;
using Statuses = std::vector<std::string>;

namespace {

// Waits in real time for what another thread does outside the clock (slide-step threads,
// the real thread of `hands::start`).
using kv_test::eventually;

gesture::Hand hand(const test::Pose& pose) { return test::make_hand(pose, {.aspect = 4.0 / 3.0}); }

class Harness {
public:
    // With `real_hub`, the thread starts the hub the program starts, with its five threads,
    // listing the system's cameras in the folder `devices`.
    explicit Harness(bool on, bool trusted = true, bool real_hub = false, std::filesystem::path devices = "/dev")
        : trusted_(trusted), real_hub_(real_hub), devices_(std::move(devices)) {
        control.set(on);
    }
    ~Harness() { stop(); }

    // Starts the thread and lets it run until its first wait.
    void start() {
        hands::System system{
            .trusted = [this] { return trusted_.load(); },
            .make_input = [this]() -> std::expected<input::Input, std::string> {
                if (input_fails.load()) return std::unexpected(platform::input::kNoXTest);
                return input::Input(std::make_unique<test_support::FakeDevice>(device));
            },
            .start_hub =
                [this](kv_player::camera::HubOptions options, kv_player::camera::EventSink sink,
                       platform::time::Clock& on) {
                    auto hub = real_hub_ ? kv_player::camera::Hub::start(options, sink, on, devices_)
                                         : kv_player::camera::Hub::build(options, sink, on);
                    if (start_threads) start_threads(hub);
                    std::lock_guard lock(mutex_);
                    hubs_.push_back({hub, std::move(sink), std::move(options), &on});
                    return hub;
                },
            .step =
                [this](SlideStep step, SlideApp app) {
                    std::lock_guard lock(mutex_);
                    steps_.emplace_back(step, app);
                },
            .clock = &clock,
            .quit = quit_,
        };
        thread_ = std::thread([this, system] {
            hands::run(
                control,
                [this] {
                    std::lock_guard lock(mutex_);
                    return playing_;
                },
                [this](Status status) {
                    std::lock_guard lock(mutex_);
                    statuses_.push_back(std::move(status));
                },
                system);
        });
        clock.settle();
    }

    // Ends the thread: it sees the quit flag once its current wait (1 s at most) is over.
    // A real hub's threads end once they see the stop, the watchdog after its sleep.
    void stop() {
        if (!thread_.joinable()) return;
        clock.settle();
        quit_->store(true);
        clock.set_threads(0);
        clock.advance(1s);
        thread_.join();
        const auto let_go = [&] {
            std::lock_guard lock(mutex_);
            return std::ranges::all_of(hubs_, [](const Started& s) { return s.hub.use_count() == 1; });
        };
        EXPECT_TRUE(eventually([&] {
            if (let_go()) return true;
            clock.advance(1s);
            return false;
        })) << "a hub thread still runs";
    }

    void trust(bool yes) { trusted_.store(yes); }
    void play(std::optional<SlideApp> app) {
        std::lock_guard lock(mutex_);
        playing_ = app;
    }

    // Sends one hand result through the newest hub's sink and lets the thread take it.
    void send(const std::vector<gesture::Hand>& seen, double time_ms) {
        push(seen, time_ms);
        clock.settle();
    }
    // Sends the same hands every 33 ms of frame time over [from, to]; gives the next time.
    double send_for(const std::vector<gesture::Hand>& seen, double from, double to) {
        double t = from;
        for (; t <= to; t += 33) push(seen, t);
        clock.settle();
        return t;
    }

    // Sends one status object through a hub's sink (the newest one's by default) and lets
    // the thread take it.
    void send_status(json value, std::optional<std::size_t> hub = std::nullopt) {
        sink(hub)(Event{Event::Status{std::move(value)}});
        clock.settle();
    }

    Statuses statuses() {
        std::lock_guard lock(mutex_);
        Statuses texts;
        for (const auto& s : statuses_) texts.push_back(hands::debug_text(s));
        return texts;
    }
    // The hands lines the tray and the page showed, in turn.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const auto& s : statuses_) texts.push_back(hands_line(s));
        return texts;
    }
    std::size_t hub_count() {
        std::lock_guard lock(mutex_);
        return hubs_.size();
    }
    kv_player::camera::HubRef hub(std::size_t i = 0) {
        std::lock_guard lock(mutex_);
        return hubs_.at(i).hub;
    }
    kv_player::camera::HubOptions options() {
        std::lock_guard lock(mutex_);
        return hubs_.at(0).options;
    }
    bool hubs_run_on_the_clock() {
        std::lock_guard lock(mutex_);
        return std::ranges::all_of(hubs_, [&](const Started& s) { return s.clock == &clock; });
    }
    std::vector<std::pair<SlideStep, SlideApp>> steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }

    kv_test::ManualClock clock;  // the hands thread's; outlives the hubs
    hands::HandControl control;
    // Starts threads of the test's choice on each hub that is built without its own.
    std::function<void(const kv_player::camera::HubRef&)> start_threads;
    std::shared_ptr<test_support::DeviceLog> device = std::make_shared<test_support::DeviceLog>();
    std::atomic<bool> input_fails{false};

private:
    void push(const std::vector<gesture::Hand>& seen, double time_ms) {
        Event::Hands result;
        for (const auto& h : seen) {
            kv_player::hands::Hand tracked;
            std::copy(h.xyz.begin(), h.xyz.end(), tracked.landmarks.begin());
            result.hands.push_back(tracked);
        }
        result.time_ms = time_ms;
        result.aspect = 4.0 / 3.0;
        sink()(Event{std::move(result)});
    }
    kv_player::camera::EventSink sink(std::optional<std::size_t> hub = std::nullopt) {
        std::lock_guard lock(mutex_);
        if (hubs_.empty()) throw std::logic_error("no hub to send through");
        return hub ? hubs_.at(*hub).sink : hubs_.back().sink;
    }

    struct Started {
        kv_player::camera::HubRef hub;
        kv_player::camera::EventSink sink;
        kv_player::camera::HubOptions options;
        const platform::time::Clock* clock;
    };

    std::atomic<bool> trusted_;
    const bool real_hub_;
    const std::filesystem::path devices_;
    std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;
    std::vector<Status> statuses_;
    std::vector<Started> hubs_;
    std::vector<std::pair<SlideStep, SlideApp>> steps_;
    std::optional<SlideApp> playing_;
    std::thread thread_;
};

}  // namespace

TEST(HandsStatus, DebugTexts) {
    EXPECT_EQ(hands::debug_text(hands::status::Off{}), "Off");
    EXPECT_EQ(hands::debug_text(hands::status::Starting{}), "Starting");
    EXPECT_EQ(hands::debug_text(hands::status::Seeing{HandMode::Pointing}), "Seeing(Pointing)");
    EXPECT_EQ(hands::debug_text(hands::status::Seeing{HandMode::NoHand}), "Seeing(NoHand)");
    EXPECT_EQ(hands::debug_text(hands::status::NeedsAccessibility{}), "NeedsAccessibility");
    EXPECT_EQ(hands::debug_text(hands::status::Error{"no \"camera\"\n"}), R"(Error("no \"camera\"\n"))");
}

TEST(HandsStatus, OnlyAChangeIsReported) {
    platform::log::Capture log;
    std::vector<std::string> reported;
    const hands::StatusCallback report = [&](Status s) { reported.push_back(hands::debug_text(s)); };
    std::optional<Status> last;
    for (const Status& s : std::initializer_list<Status>{
             hands::status::Seeing{HandMode::Hand}, hands::status::Seeing{HandMode::Hand},
             hands::status::Seeing{HandMode::Pointing}, hands::status::Error{"a"}, hands::status::Error{"a"},
             hands::status::Error{"b"}, hands::status::Off{}, hands::status::Off{}}) {
        hands::set_status(last, report, s);
    }
    const std::vector<std::string> expected = {"Seeing(Hand)", "Seeing(Pointing)", "Error(\"a\")", "Error(\"b\")", "Off"};
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(log.count("hands: "), expected.size());
    EXPECT_EQ(log.count("hands: Seeing(Pointing)"), 1u);
}

TEST(HandsForward, SendsHandResultsAndCameraFailuresInOrderAndDropsWithoutAReceiver) {
    auto queue = std::make_shared<hands::DeliveryQueue>();
    const std::weak_ptr<hands::DeliveryQueue> sender = queue;
    kv_player::hands::Hand tracked;
    for (std::size_t i = 0; i < tracked.landmarks.size(); ++i) tracked.landmarks[i] = static_cast<float>(i) / 100;
    hands::forward_hands(sender, Event{Event::Status{json::object()}});
    hands::forward_hands(sender, Event{Event::Presence{0.5, 1.0}});
    hands::forward_hands(sender, Event{Event::Hands{{tracked, tracked}, 40.5, 3.0, 4.0 / 3.0, true}});
    hands::forward_hands(sender, Event{Event::Status{{{"status", "error"}, {"detail", "the camera stopped"}}}});
    hands::forward_hands(sender, Event{Event::Hands{{}, 73.0, 3.0, 16.0 / 9.0, false}});

    const auto now = [] { return std::chrono::steady_clock::now(); };  // no wait: the deliveries are queued
    auto first = queue->receive_until(now());
    ASSERT_TRUE(first && std::holds_alternative<hands::HandsFrame>(*first));
    const auto& frame = std::get<hands::HandsFrame>(*first);
    EXPECT_EQ(frame.time_ms, 40.5);
    EXPECT_EQ(frame.aspect, 4.0 / 3.0);
    ASSERT_EQ(frame.hands.size(), 2u);
    EXPECT_TRUE(std::equal(tracked.landmarks.begin(), tracked.landmarks.end(), frame.hands[1].xyz.begin()));
    auto second = queue->receive_until(now());
    ASSERT_TRUE(second && std::holds_alternative<hands::status::Error>(*second));
    EXPECT_EQ(std::get<hands::status::Error>(*second).text, "the camera stopped");
    auto third = queue->receive_until(now());
    ASSERT_TRUE(third && std::holds_alternative<hands::HandsFrame>(*third));
    EXPECT_TRUE(std::get<hands::HandsFrame>(*third).hands.empty());
    EXPECT_EQ(std::get<hands::HandsFrame>(*third).time_ms, 73.0);
    EXPECT_FALSE(queue->receive_until(now()));

    queue.reset();
    hands::forward_hands(sender, Event{Event::Hands{{tracked}, 99.0, 3.0, 1.0, false}});  // no receiver: dropped
}

// What the hub says of its camera, as the tray and the page show it, and in the log.
TEST(HandsCamera, TheHubsFailuresShowOnTheHandsLine) {
    struct Case {
        json status;
        std::optional<std::string> line;  // none: the line stays as it was
    };
    const json none;
    const Case cases[] = {
        {{{"status", "no_camera"}, {"source", none}, {"fps", none}, {"detail", none}}, "Hands: no camera found"},
        {{{"status", "no_camera"}, {"source", none}, {"fps", none}, {"detail", "the chosen camera is not connected"}},
         "Hands: the chosen camera is not connected"},
        {{{"status", "denied"}, {"source", "native"}, {"fps", none}, {"detail", "the camera is not allowed for this app"}},
         "Hands: the camera is not allowed for this app"},
        {{{"status", "unsupported"}, {"source", "v4l2"}, {"fps", none}, {"detail", "ffmpeg is not installed"}},
         "Hands: ffmpeg is not installed"},
        {{{"status", "error"}, {"source", "native"}, {"fps", none},
          {"detail", "the camera stopped sending pictures; opening it again"}},
         "Hands: the camera stopped sending pictures; opening it again"},
        {{{"status", "error"}, {"source", "v4l2"}, {"fps", none}, {"detail", none}}, "Hands: the camera could not be opened"},
        {{{"status", "starting"}, {"source", none}, {"fps", none}, {"detail", none}}, std::nullopt},
        {{{"status", "on"}, {"source", "v4l2"}, {"fps", none}, {"detail", none}, {"stalls", 0}}, std::nullopt},
        // The tracker's state rides on the camera's "on" objects.
        {{{"status", "on"}, {"source", "v4l2"}, {"hands", json{{"status", "loading"}, {"delegate", "cpu"}}}},
         std::nullopt},
        {{{"status", "on"},
          {"source", "v4l2"},
          {"hands", json{{"status", "error"}, {"detail", "the hand models could not be loaded: x"}}}},
         "Hands: the hand models could not be loaded: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.dump());
        platform::log::Capture log;
        Harness h(true);
        h.start();
        h.send_status(c.status);
        h.send_status(c.status);  // the hub tries again: nothing new to show or log
        std::vector<std::string> lines = {"Hands: starting the camera\u2026"};
        if (c.line) lines.push_back(*c.line);
        EXPECT_EQ(h.lines(), lines);
        const auto warnings = std::ranges::count(log.lines(), platform::log::Level::Warn, &platform::log::Line::level);
        EXPECT_EQ(warnings, c.line ? 1 : 0);
        if (c.line) {
            EXPECT_EQ(log.count("hands: " + h.statuses().back()), 1u);
        }

        h.send({}, 10);  // pictures again
        EXPECT_EQ(h.lines().back(), "Hands: watching \u2014 no hand in view");
    }
}

// A camera program that cannot be opened twice, then gives one picture, read by the real
// hub: the error shows at the first failure and stays through the retry 5 s later; the
// picture of the third opening brings the watching line.
TEST(HandsCamera, AFailedCameraShowsItsErrorUntilPicturesCome) {
    const test_support::FakeCamera camera(std::string("[ $n -ge 3 ] || exit 1\n") + test_support::kOneBlackPicture +
                                          "\nexec sleep 600");
    platform::log::Capture log;
    Harness h(true, true, true);
    h.start();
    // This thread and the hub's five: capture waits out its pause after the failed open.
    h.clock.set_threads(6);
    h.clock.settle();
    const std::string starting = "Hands: starting the camera\u2026", failed = "Hands: the camera could not be opened",
                      watching = "Hands: watching \u2014 no hand in view";
    EXPECT_EQ(h.lines(), (std::vector{starting, failed}));
    EXPECT_EQ(log.count("hands: Error(\"the camera could not be opened\")"), 1u);

    h.clock.advance(5s);  // the second opening fails the same way
    EXPECT_EQ(h.lines(), (std::vector{starting, failed}));
    EXPECT_EQ(log.count("hands: Error("), 1u) << "logged again at the retry";

    h.clock.advance(5s - 1ms);
    h.clock.set_threads(5);  // capture leaves the clock for the program's pipe
    h.clock.advance(1ms);
    EXPECT_TRUE(eventually([&] { return h.lines().back() == watching; })) << "no picture came through";
    EXPECT_EQ(h.lines(), (std::vector{starting, failed, watching}));
    EXPECT_EQ(h.hub_count(), 1u);
}

// Each way a camera cannot be opened, as a user meets it: the hands line gives the camera's
// own reason, logged once. ffmpeg reads the device that KV_CAMERA names: the real one, or a
// fake that writes a real ffmpeg's messages; without KV_CAMERA the system's cameras are
// those of a folder of devices the test makes. "the camera could not be opened" is left
// for a program that ended saying nothing.
TEST(HandsCamera, EachCameraThatCannotBeOpenedShowsItsOwnReason) {
    const std::string real_ffmpeg = "exec /usr/bin/ffmpeg \"$@\"";
    // A fake ffmpeg that writes these lines on its standard error and fails.
    const auto says = [](std::initializer_list<std::string> lines) {
        std::string script = "cat >&2 <<'EOF'\n";
        for (const auto& line : lines) script += line + "\n";
        return script + "EOF\nexit 1";
    };
    using Devices = kv_test::DeviceFolder;
    const auto nothing = [](const Devices&) -> std::expected<void, std::string> { return {}; };
    const auto no_driver = [](const Devices& dev) -> std::expected<void, std::string> {
        if (auto made = dev.node_without_driver("video0"); !made) return std::unexpected(made.error());
        return {};
    };
    const auto unreadable = [](const Devices& dev) -> std::expected<void, std::string> {
        dev.file("video0", 0000);
        return {};
    };
    const std::string video_group = " (on most systems the user must be in the video group or logged in at the seat)";
    struct Case {
        const char* label;
        std::optional<std::string> camera;  // KV_CAMERA ("{dev}": the test's folder); none: the system's list
        std::string ffmpeg;
        std::function<std::expected<void, std::string>(const Devices&)> arrange;  // an error skips the case
        bool plain_user;                                                           // run as a user, not as root
        std::string line;
    } cases[] = {
        {"a path that names nothing", "{dev}/video9", real_ffmpeg, nothing, false, "Hands: {dev}/video9 does not exist"},
        {"a file that is no camera", "{dev}/notes.txt", real_ffmpeg,
         [](const Devices& dev) -> std::expected<void, std::string> {
             dev.file("notes.txt", 0644, "hello");
             return {};
         },
         false, "Hands: {dev}/notes.txt is not a camera"},
        {"the null device", "/dev/null", real_ffmpeg, nothing, false, "Hands: /dev/null is not a camera"},
        {"a device with no driver behind it", "{dev}/video0", real_ffmpeg, no_driver, false,
         "Hands: {dev}/video0 has no camera behind it (no driver, or unplugged)"},
        {"a device this user may not use", "{dev}/video0", real_ffmpeg, unreadable, true,
         "Hands: this user may not use {dev}/video0" + video_group},
        {"a device another program holds", "/dev/video0",
         says({"[video4linux2,v4l2 @ 0x55d0c1a2b3c0] ioctl(VIDIOC_STREAMON): Device or resource busy",
               "/dev/video0: Device or resource busy"}),
         nothing, false, "Hands: /dev/video0 is in use by another program"},
        {"a video device that gives no pictures", "/dev/video1",
         says({"[video4linux2,v4l2 @ 0x55d0c1a2b3c0] Not a video capture device.", "/dev/video1: No such device"}),
         nothing, false, "Hands: /dev/video1 is not a camera"},
        {"what ffmpeg says in its own words", "/dev/video0",
         says({"[video4linux2,v4l2 @ 0x55d0c1a2b3c0] Cannot find a proper format for codec 'none' (id 0), pixel "
               "format 'none' (id -1)",
               "/dev/video0: Invalid argument"}),
         nothing, false, "Hands: /dev/video0: Invalid argument"},
        {"a megabyte of log", "/dev/video0", "head -c 1048576 /dev/zero | tr '\\000' x >&2\nexit 1", nothing, false,
         "Hands: " + std::string(120, 'x') + "\u2026"},
        {"a program that says nothing", "/dev/video0", "exit 1", nothing, false, "Hands: the camera could not be opened"},
        {"an empty KV_CAMERA is unset", "", "exit 1", nothing, false, "Hands: no camera found"},
        {"no camera in the system's list", std::nullopt, "", nothing, false, "Hands: no camera found"},
        {"a listed device with no driver behind it", std::nullopt, "", no_driver, false,
         "Hands: {dev}/video0 has no camera behind it (no driver, or unplugged)"},
        {"a listed device this user may not use", std::nullopt, "", unreadable, true,
         "Hands: this user may not use {dev}/video0" + video_group},
    };
    std::string skipped;  // the cases this machine cannot make, and why
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Devices dev;
        if (auto arranged = c.arrange(dev); !arranged) {
            skipped += fmt::format("\n  {}: {}", c.label, arranged.error());
            continue;
        }
        const auto in_folder = [&](const std::string& text) {
            return fmt::format(fmt::runtime(text), fmt::arg("dev", dev.path().string()));
        };
        const auto run = [&] {
            std::optional<test_support::FakeCamera> camera;
            if (c.camera) camera.emplace(c.ffmpeg, in_folder(*c.camera));
            platform::log::Capture log;
            Harness h(true, true, true, dev.path());
            h.start();
            h.clock.set_threads(6);  // this thread and the hub's five: capture waits out its pause
            h.clock.settle();
            EXPECT_EQ(h.lines(), (std::vector<std::string>{"Hands: starting the camera\u2026", in_folder(c.line)}));
            EXPECT_EQ(std::ranges::count(log.lines(), platform::log::Level::Warn, &platform::log::Line::level), 1);
            if (c.camera && c.camera->empty()) {
                EXPECT_EQ(camera->runs(), 0) << "ffmpeg ran for an empty KV_CAMERA";
            }
        };
        if (!c.plain_user) {
            run();
        } else if (!kv_test::as_plain_user(run)) {
            skipped += fmt::format("\n  {}: root's capabilities cannot be given up here", c.label);
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "the other cases ran; these could not be made here:" << skipped;
}

// Hand models that cannot be loaded show on the hands line while the camera runs: the
// tracking thread is handed models that the real inference engine refuses.
TEST(HandsModels, ModelsThatCannotBeLoadedShowOnTheHandsLine) {
    const std::vector<std::uint8_t> broken = {'n', 'o', ' ', 'm', 'o', 'd', 'e', 'l'};
    const auto refused = kv_player::hands::Models::from_bytes(broken, broken, true);
    ASSERT_FALSE(refused);
    // One picture, then a second once the test leaves the file "go" beside the program.
    const test_support::FakeCamera camera(std::string(test_support::kOneBlackPicture) +
                                          "\nwhile [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.01; done\n" +
                                          test_support::kOneBlackPicture + "\nexec sleep 600");
    platform::log::Capture log;
    Harness h(true);
    h.start_threads = [&](const kv_player::camera::HubRef& hub) {
        kv_player::camera::spawn(hub, "kv-camera", kv_player::camera::capture);
        kv_player::camera::HandLooksSetup setup;
        setup.load = [broken](bool lite) { return kv_player::hands::Models::from_bytes(broken, broken, lite); };
        ASSERT_TRUE(platform::thread::spawn_detached("kv-hands", 0, [hub, setup] {
            kv_player::camera::hand_looks(hub, setup);
        }));
    };
    h.clock.set_threads(2);  // this thread and kv-hands: capture reads the camera's pipe
    h.start();
    ASSERT_TRUE(eventually([&] {
        const auto state = h.hub()->state.get();
        return state.is_object() && state.value("status", "") == "error";
    }))
        << "the models did not fail to load";
    h.clock.advance(2s);  // the camera's next status is due with its next picture
    std::ofstream(camera.dir() / "go");
    const std::string line = "Hands: the hand models could not be loaded: " + refused.error();
    EXPECT_TRUE(eventually([&] { return h.lines().back() == line; })) << h.lines().back();
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"Hands: starting the camera\u2026", line}));
    EXPECT_EQ(log.count("hands: Error(\"the hand models could not be loaded: "), 1u);
}

TEST(HandsThread, WhileOffTheFlagIsReadEvery200Ms) {
    platform::log::Capture log;
    Harness h(false);
    h.start();
    EXPECT_EQ(h.statuses(), Statuses{"Off"});
    h.clock.advance(1s);  // five more turns, nothing new to report
    EXPECT_EQ(h.statuses(), Statuses{"Off"});
    EXPECT_EQ(h.hub_count(), 0u);
    EXPECT_EQ(log.count("hands: Off"), 1u);
    EXPECT_TRUE(h.device->take().empty());

    h.clock.advance(100ms);
    h.control.set(true);  // in the middle of a pause: seen when it ends
    h.clock.advance(99ms);
    EXPECT_EQ(h.hub_count(), 0u);
    h.clock.advance(1ms);
    EXPECT_EQ(h.hub_count(), 1u);
    EXPECT_EQ(h.statuses(), (Statuses{"Off", "Starting"}));
}

TEST(HandsThread, WaitsForTrustReportingEverySecondThenReportsOff) {
    platform::log::Capture log;
    Harness h(false, false);
    h.input_fails = true;
    h.start();
    // The first attempt is made before the wait; later ones only once trusted.
    EXPECT_EQ(h.statuses(), Statuses{"NeedsAccessibility"});
    EXPECT_EQ(log.count("input not ready: the X server does not offer synthetic input (XTEST)"), 1u);
    h.clock.advance(999ms);
    EXPECT_EQ(h.statuses().size(), 1u);
    h.clock.advance(1ms);
    EXPECT_EQ(h.statuses(), (Statuses{"NeedsAccessibility", "NeedsAccessibility"}));
    EXPECT_EQ(log.count("input not ready:"), 1u);
    EXPECT_EQ(log.count("hands: "), 0u);

    h.trust(true);  // trusted, but the input still cannot be made
    h.clock.advance(1s);
    EXPECT_EQ(log.count("input not ready:"), 2u);
    EXPECT_EQ(h.statuses().size(), 3u);

    h.input_fails = false;
    h.clock.advance(999ms);
    EXPECT_EQ(h.statuses().size(), 3u);
    h.clock.advance(1ms);
    EXPECT_EQ(h.statuses(), (Statuses{"NeedsAccessibility", "NeedsAccessibility", "NeedsAccessibility", "Off"}));
    EXPECT_EQ(log.count("hands: Off"), 1u);
    EXPECT_EQ(h.hub_count(), 0u);
}

TEST(HandsThread, SwitchedOnStartsAHubAndSeesFrames) {
    Harness h(false);
    h.start();
    h.control.set(true);
    h.clock.advance(200ms);
    ASSERT_EQ(h.hub_count(), 1u);
    EXPECT_TRUE(h.hubs_run_on_the_clock());
    const auto options = h.options();
    EXPECT_EQ(options.mode, "normal");
    EXPECT_FALSE(options.network);
    EXPECT_FALSE(options.camera);
    EXPECT_EQ(options.max_hands, 1u);
    EXPECT_EQ(options.sensing, 0);
    EXPECT_FALSE(options.faces);
    EXPECT_FALSE(options.strict_choice);
    EXPECT_FALSE(options.hi_res);
    EXPECT_EQ(h.statuses(), (Statuses{"Off", "Starting"}));

    h.send({}, 10);
    EXPECT_EQ(h.statuses(), (Statuses{"Off", "Starting", "Seeing(NoHand)"}));
    h.send({hand(test::poses::fist)}, 43);
    EXPECT_EQ(h.statuses(), (Statuses{"Off", "Starting", "Seeing(NoHand)", "Seeing(Hand)"}));

    // Off is seen when the wait for the next frame ends: the hub stops, the keys are let go.
    h.control.set(false);
    h.clock.advance(499ms);
    EXPECT_FALSE(h.hub(0)->stopping());
    h.clock.advance(1ms);
    EXPECT_TRUE(h.hub(0)->stopping());
    EXPECT_EQ(h.statuses(), (Statuses{"Off", "Starting", "Seeing(NoHand)", "Seeing(Hand)", "Off"}));
    EXPECT_EQ(h.device->take(), Calls{"up Shift"});

    // On again: a new hub. What the stopped one still sends goes nowhere.
    h.control.set(true);
    h.clock.advance(200ms);
    ASSERT_EQ(h.hub_count(), 2u);
    EXPECT_FALSE(h.hub(1)->stopping());
    EXPECT_TRUE(h.hubs_run_on_the_clock());
    h.send_status({{"status", "error"}, {"detail", "the camera stopped"}}, 0);
    EXPECT_EQ(h.statuses().back(), "Starting");
}

TEST(HandsThread, TheSwitcherIsCancelledWhenFramesStopAndWhenSwitchedOff) {
    platform::log::Capture log;
    Harness h(true);
    h.start();
    const std::vector<gesture::Hand> open = {hand(test::poses::open_hand)};
    double t = h.send_for(open, 0, 500);
    EXPECT_EQ(h.device->take(), (Calls{"down Command", "down Tab", "up Tab"}));
    EXPECT_EQ(h.statuses().back(), "Seeing(Switching)");
    EXPECT_EQ(log.count("action SwitchOpen"), 1u);

    // No frame for 0.5 s: cancelled without a log line.
    h.clock.advance(499ms);
    EXPECT_TRUE(h.device->take().empty());
    h.clock.advance(1ms);
    EXPECT_EQ(h.device->take(), (Calls{"down Escape", "up Escape", "up Command"}));
    EXPECT_EQ(log.count("SwitchCancel"), 0u);

    // A frame within 0.5 s keeps the switcher open.
    h.send_for(open, t + 1000, t + 1600);
    EXPECT_EQ(h.device->take(), (Calls{"down Command", "down Tab", "up Tab"}));
    h.clock.advance(499ms);
    t = h.send_for(open, t + 1633, t + 1633);
    h.clock.advance(499ms);
    EXPECT_TRUE(h.device->take().empty());

    // Switched off: cancel, then the key release.
    h.control.set(false);
    h.clock.advance(1ms);
    EXPECT_EQ(h.device->take(), (Calls{"down Escape", "up Escape", "up Command", "up Shift"}));
    EXPECT_EQ(h.statuses().back(), "Off");
}

TEST(HandsThread, SlideTapsGoToStepThreadsNotToTheInput) {
    platform::log::Capture log;
    Harness h(true);
    h.play(SlideApp::Keynote);
    h.start();
    double t = h.send_for({hand(test::poses::open_hand)}, 0, 100);
    t = h.send_for({hand(test::poses::tap_index)}, t, t + 150);
    ASSERT_TRUE(eventually([&] { return !h.steps().empty(); }));
    EXPECT_EQ(h.steps(), (std::vector<std::pair<SlideStep, SlideApp>>{{SlideStep::Next, SlideApp::Keynote}}));
    EXPECT_EQ(log.count("Next in Keynote"), 1u);

    h.play(SlideApp::PowerPoint);
    t = h.send_for({hand(test::poses::open_hand)}, t + 600, t + 700);
    h.send_for({hand(test::poses::tap_middle)}, t, t + 150);
    ASSERT_TRUE(eventually([&] { return h.steps().size() == 2; }));
    EXPECT_EQ(h.steps().back(), std::make_pair(SlideStep::Prev, SlideApp::PowerPoint));
    EXPECT_EQ(log.count("Prev in PowerPoint"), 1u);
    EXPECT_TRUE(h.device->take().empty());
    EXPECT_EQ(log.count("action "), 0u);
}

TEST(HandsThread, ThePointerStartsFromWhereItIsOrTheCentre) {
    struct Case {
        platform::input::Size size;
        std::optional<platform::input::Point> pointer;
        std::string first_move;
    };
    for (const Case& c : {Case{{1920, 1080}, platform::input::Point{192, 108}, "move 192,108"},
                         Case{{1920, 1080}, std::nullopt, "move 960,540"},
                         Case{{0, 0}, platform::input::Point{10, 10}, "move -1,-1"}}) {
        Harness h(true);
        h.device->size = c.size;
        h.device->pointer = c.pointer;
        h.start();
        h.send_for({hand(test::poses::pointing)}, 0, 450);
        const auto calls = h.device->take();
        ASSERT_FALSE(calls.empty()) << c.first_move;
        EXPECT_EQ(calls.front(), c.first_move);
    }
}

TEST(HandsThread, TheShapeLineComesEvery500MsOfFrameTime) {
    platform::log::Capture log;
    Harness h(true);
    h.start();
    const std::vector<gesture::Hand> fist = {hand(test::poses::fist)};
    struct Step {
        double time_ms;
        std::size_t lines;
    };
    for (const Step s : {Step{0, 0}, Step{600, 1}, Step{1000, 1}, Step{1100, 2}, Step{1599, 2}, Step{1600, 3}}) {
        h.send(fist, s.time_ms);
        EXPECT_EQ(log.count("shape: "), s.lines) << s.time_ms;
    }
    EXPECT_EQ(log.count("shape: index_out=false rest_curled=true thumb_tucked="), 3u);
    EXPECT_EQ(log.count("→ mouse=false laser=false"), 3u);
}

TEST(HandsThread, WithoutTrustWhileRunningFramesAreDroppedAndTheHubRuns) {
    Harness h(true);
    h.start();
    h.send({}, 0);
    EXPECT_EQ(h.statuses(), (Statuses{"Starting", "Seeing(NoHand)"}));
    h.trust(false);
    h.send({hand(test::poses::fist)}, 33);
    h.send({hand(test::poses::fist)}, 66);
    EXPECT_EQ(h.statuses(), (Statuses{"Starting", "Seeing(NoHand)", "NeedsAccessibility"}));
    EXPECT_FALSE(h.hub()->stopping());
    h.trust(true);
    h.send({hand(test::poses::fist)}, 99);
    EXPECT_EQ(h.statuses(), (Statuses{"Starting", "Seeing(NoHand)", "NeedsAccessibility", "Seeing(Hand)"}));
    EXPECT_EQ(h.hub_count(), 1u);
}

TEST(HandsStart, RunsOnANamedThreadThatWaitsForInput) {
    ::unsetenv("DISPLAY");  // no input can be made: the thread stays in its wait
    // Shared with the thread, which outlives the test.
    struct Reports {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    const auto reports = std::make_shared<Reports>();
    const auto control = hands::start([] { return std::optional<SlideApp>(); },
                                      [reports](Status s) {
                                          std::lock_guard lock(reports->mutex);
                                          reports->texts.push_back(hands::debug_text(s));
                                      });
    EXPECT_TRUE(control.on());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(reports->mutex);
        return !reports->texts.empty();
    }));
    {
        std::lock_guard lock(reports->mutex);
        EXPECT_EQ(reports->texts.front(), "NeedsAccessibility");
    }
    bool named = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        named = named || kv_test::file_text(task.path() / "comm") == "varnello-hands\n";
    }
    EXPECT_TRUE(named);
    control.set(false);  // a copy of the handle sets the thread's flag
}
