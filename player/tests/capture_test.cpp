// The capture loop end to end. Real ffmpeg reads a clip as a network camera in real time.
// Fake camera programs first in PATH make the faults a real camera cannot make on demand,
// with capture and the watchdog on a hand-moved clock: every pause and every stall is seen
// at its exact instant, however busy the machine. A fake program that stays silent keeps
// capture blocked on its pipe, outside the clock, until the watchdog or the test kills it.
#include "kv_player/camera/hub.h"

#include <device_folder.h>
#include <gtest/gtest.h>
#include <file_text.h>
#include <manual_clock.h>
#include <platform/camera.h>
#include <platform/jpeg.h>
#include <platform/log.h>
#include <platform/process.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kv_player::camera::Event;
using kv_player::camera::Frame;
using kv_player::camera::Hub;
using kv_player::camera::HubOptions;
using kv_player::camera::HubRef;
using kv_test::ManualClock;
using nlohmann::json;
using platform::time::Duration;
namespace fs = std::filesystem;

// A status object and when it was sent, as time on the test's clock since it was made.
struct Stamped {
    Duration at;
    json value;
};

// Every event the hub sends, for the test thread to wait on.
class Events {
public:
    explicit Events(const ManualClock& clock) : clock_(clock) {}

    kv_player::camera::EventSink sink() {
        return [this](Event event) {
            {
                std::lock_guard lock(mutex_);
                stamps_.push_back(clock_.elapsed());
                events_.push_back(std::move(event));
            }
            changed_.notify_all();
        };
    }

    // Waits in real time until `pred` holds for the events so far; false at the deadline.
    bool wait(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(events_); });
    }

    std::vector<Stamped> statuses() const {
        std::lock_guard lock(mutex_);
        std::vector<Stamped> out;
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (auto* s = std::get_if<Event::Status>(&events_[i].value)) out.push_back({stamps_[i], s->value});
        }
        return out;
    }

    std::size_t count(std::string_view status) const {
        return std::ranges::count_if(statuses(), [&](const Stamped& s) { return s.value["status"] == status; });
    }

    // Waits for the nth status object with these fields; gives it, or null at the deadline.
    json wait_status(const json& fields, std::chrono::seconds limit = 60s, std::size_t nth = 1) {
        json found;
        wait(
            [&](const std::vector<Event>& events) {
                std::size_t seen = 0;
                for (const auto& e : events) {
                    auto* s = std::get_if<Event::Status>(&e.value);
                    if (!s) continue;
                    bool match = true;
                    for (const auto& [k, v] : fields.items()) match = match && s->value.contains(k) && s->value[k] == v;
                    if (match && ++seen == nth) {
                        found = s->value;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        stamps_.clear();
        events_.clear();
    }

private:
    const ManualClock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Duration> stamps_;  // when each event was sent
    std::vector<Event> events_;
};

// Processes whose parent is this one.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string line = kv_test::file_text(entry.path() / "stat");  // the process may just have ended
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t ppid = 0;
        std::istringstream rest(line.substr(close + 2));
        rest >> state >> ppid;
        if (ppid == ::getpid()) out.push_back(std::stoi(name));
    }
    return out;
}

// Waits in real time for `pred`, polling, with a deadline.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Waits in real time for a published picture with at least this sequence number.
std::optional<Frame> wait_frame(const HubRef& hub, std::uint64_t seq) {
    std::optional<Frame> got;
    eventually([&] {
        got = hub->frame.get();
        return got && got->seq >= seq;
    });
    if (got && got->seq < seq) got.reset();
    return got;
}

std::uint64_t ms(Duration d) { return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv-capture-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "tmp");
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);  // where playlists go
        path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ::unsetenv("KV_CAMERA");
        ::unsetenv("KV_FFMPEG");
    }
    void TearDown() override {
        if (hub) stop_and_check();  // also after a failed assertion: the sink must not outlive `events`
        ::setenv("PATH", path_.c_str(), 1);
        ::unsetenv("TMPDIR");
        ::unsetenv("KV_CAMERA");
        ::unsetenv("KV_FFMPEG");
        fs::remove_all(dir_);
    }

    // Builds a hub on the test's clock and starts capture and, when asked, the watchdog. The
    // system's cameras are those of the test's device folder, whatever this machine has.
    void start(const HubOptions& options, bool watchdog) {
        hub = Hub::build(options, events.sink(), clock, devices.path());
        kv_player::camera::spawn(hub, "kv-camera", kv_player::camera::capture);
        if (watchdog) kv_player::camera::spawn(hub, "kv-camera-watch", kv_player::camera::watch);
    }

    // Stops the hub and checks that no camera program and no hub thread is left.
    void stop_and_check() {
        hub->stop();
        // Stop cuts every wait short but the watchdog's one-second sleep: the clock moves
        // on until each hub thread has let go of the hub.
        clock.set_threads(0);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (hub.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
            clock.advance(1s);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(hub.use_count(), 1) << "a hub thread still runs";
        EXPECT_TRUE(eventually([&] { return children().empty(); })) << "a camera program is left";
        hub.reset();
    }

    // A fake camera program `name` first in PATH running this shell script; gives its path.
    fs::path fake_program(const std::string& name, const std::string& script) {
        const auto path = dir_ / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(path, fs::perms::owner_all);
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + path_).c_str(), 1);
        return path;
    }
    void fake_ffmpeg(const std::string& script) { fake_program("ffmpeg", script); }
    // A script whose `$n` says which run of the program this is: 1 at the first opening.
    std::string counted(const std::string& script) const {
        const auto runs = (dir_ / "runs").string();
        return fmt::format("n=$(($(cat '{0}' 2>/dev/null || echo 0) + 1)); echo $n > '{0}'\n{1}", runs, script);
    }
    // Waits in real time until the `n`th run of a counted script has begun: a program
    // killed before that would not count, and the next run would take its part.
    bool wait_runs(int n) const {
        return eventually([&] {
            std::ifstream file(dir_ / "runs");
            int runs = 0;
            return file >> runs && runs == n;
        });
    }

    std::vector<std::string> playlists() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
            if (e.path().filename().string().starts_with("kv-cam-")) out.push_back(e.path());
        }
        return out;
    }

    // A clip made with ffmpeg's test source.
    std::string clip(const char* size, int seconds) {
        // Motion JPEG: every picture stands alone, as ffmpeg's low-delay decoding wants.
        const auto path = (dir_ / "clip.avi").string();
        const auto made = platform::process::output_of(
            "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc=size={}:rate=30", size), "-t",
                       std::to_string(seconds), "-c:v", "mjpeg", path});
        if (!made) ADD_FAILURE() << "ffmpeg could not make the clip: " << made.error();
        return path;
    }

    static HubOptions network(const std::string& url) {
        HubOptions options;
        options.mode = "normal";
        options.network = kv_player::input_stream::NetworkSource{url, std::nullopt, std::nullopt};
        return options;
    }

    pid_t program() const {
        return hub->child.with([](auto& c) { return c ? c->pid() : -1; });
    }
    Stamped last_status() const {
        const auto all = events.statuses();
        return all.empty() ? Stamped{} : all.back();
    }
    std::size_t stall_lines() const { return log.count("camera: no picture for "); }

    // Waits in real time until capture has opened a source and published `on` status
    // objects in all (so that a source that delivers has published its picture).
    bool wait_open(std::size_t on) {
        return eventually([&] { return hub->camera_open.load() && events.count("on") == on; });
    }

    // Moves the clock from one watchdog look to the next while capture reads its silent
    // program, until the watchdog reports a stall; then lets capture see its source end
    // and begin its pause. Gives the clock's time at the stall (none after `limit`).
    std::optional<Duration> advance_to_stall(Duration limit) {
        clock.set_threads(1);  // the watchdog: capture is blocked on the program's pipe
        const auto before = stall_lines();
        const auto end = clock.elapsed() + limit;
        while (stall_lines() == before) {
            if (clock.elapsed() >= end) return std::nullopt;
            clock.next();
        }
        const auto at = clock.elapsed();
        clock.set_threads(2);
        clock.settle();
        return at;
    }

    // Lets capture's pause run out: nothing opens before its last instant; at that
    // instant capture opens again (and leaves the clock for the program's pipe).
    void advance_through_pause(Duration pause) {
        clock.advance(pause - 1ms);
        EXPECT_FALSE(hub->camera_open.load()) << "opened again before the pause ran out";
        clock.set_threads(1);
        clock.advance(1ms);
    }

    fs::path dir_;
    std::string path_;

public:
    ManualClock clock{0};
    kv_test::DeviceFolder devices;
    Events events{clock};
    platform::log::Capture log;
    HubRef hub;
};

// Real time, all five hub threads: what a user of a network camera meets.
TEST_F(Capture, NetworkCameraThroughFfmpeg) {
    hub = Hub::start(network(clip("1280x720", 2)), events.sink());

    auto first = wait_frame(hub, 1);
    ASSERT_TRUE(first) << "no picture from ffmpeg";
    EXPECT_TRUE(playlists().empty()) << "the playlist outlived the first picture";
    auto later = wait_frame(hub, first->seq + 3);
    ASSERT_TRUE(later);
    for (const auto& f : {*first, *later}) {
        EXPECT_EQ(f.width, 640u);
        EXPECT_EQ(f.height, 480u);
        EXPECT_EQ(f.coverage, 1.0);  // ffmpeg crops it already
        ASSERT_TRUE(f.pixels);
        EXPECT_EQ(f.pixels->size(), 640u * 480 * 3);
    }
    EXPECT_GT(later->seq, first->seq);
    EXPECT_GE(later->time, first->time);

    const auto statuses = events.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().value.dump(), R"({"detail":null,"fps":null,"source":null,"status":"starting"})");
    auto on = events.wait_status({{"status", "on"}});
    ASSERT_FALSE(on.is_null());
    // The hand tracker's part depends on how far its models have loaded by then.
    EXPECT_TRUE(on["hands"].is_null() || on["hands"].is_object()) << on["hands"];
    on.erase("hands");
    EXPECT_EQ(on.dump(), R"({"camera_fps":null,"detail":null,"detect_ms":0.0,"face_fps":null,"fps":null,)"
                         R"("source":"network","stalls":0,"status":"on"})");

    // The clip ends: the source reports it and opens again after the first back-off,
    // counting its pictures from 1 again.
    const auto stopped = events.wait_status({{"status", "no_camera"}});
    EXPECT_EQ(stopped["source"], "network");
    EXPECT_EQ(stopped["detail"], "the network camera stopped");
    EXPECT_FALSE(events.wait_status({{"status", "on"}}, 60s, 2).is_null());
    auto reopened = wait_frame(hub, 1);
    ASSERT_TRUE(reopened);
}

TEST_F(Capture, FullSizeRaspberryPiCamera) {
    // rpicam-vid writes 1920 × 1080 I420 pictures when full-size pictures are asked for:
    // here one mid-grey picture (every byte 128), then nothing.
    fake_program("rpicam-vid", "head -c 3110400 /dev/zero | tr '\\000' '\\200'\nexec sleep 600");
    ::setenv("KV_CAMERA", "rpicam", 1);
    HubOptions options;
    options.hi_res = true;
    start(options, false);

    const auto frame = wait_frame(hub, 1);
    ASSERT_TRUE(frame) << "no picture from rpicam-vid";
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 480u);
    EXPECT_DOUBLE_EQ(frame->coverage, 0.75);  // 16:9 cropped to 4:3
    ASSERT_TRUE(frame->pixels);
    // Y = U = V = 128 is the grey (298 × 128 − 4640) >> 8 = 130 in every channel.
    EXPECT_EQ(std::ranges::count(*frame->pixels, 130), static_cast<std::ptrdiff_t>(frame->pixels->size()));
}

// Real time: ffmpeg's log gives the size of its full-size pictures.
TEST_F(Capture, FullSizePicturesServeStillsBoothAndFeed) {
    auto options = network(clip("1280x720", 2));
    options.hi_res = true;
    hub = Hub::build(options, events.sink());
    hub->still_request.set(kv_player::camera::StillRequest{"still-1", std::chrono::steady_clock::now()});
    hub->booth = true;
    hub->jpeg_feed = true;
    kv_player::camera::spawn(hub, "kv-camera", kv_player::camera::capture);

    auto frame = wait_frame(hub, 1);
    ASSERT_TRUE(frame) << "no picture from ffmpeg";
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 480u);
    EXPECT_DOUBLE_EQ(frame->coverage, 0.75);  // 1280 × 720 cropped to 4:3

    auto size_of = [](const kv_player::camera::Bytes& jpeg) {
        auto decoded = platform::jpeg::decode_rgb(jpeg.data(), jpeg.size());
        return decoded ? std::pair(decoded->width, decoded->height) : std::pair(0u, 0u);
    };
    std::optional<std::pair<std::uint32_t, std::uint32_t>> still, preview, feed;
    ASSERT_TRUE(events.wait(
        [&](const std::vector<Event>& all) {
            for (const auto& e : all) {
                if (auto* s = std::get_if<Event::Still>(&e.value); s && s->tag == "still-1") still = size_of(s->jpeg);
                if (auto* p = std::get_if<Event::Preview>(&e.value)) preview = size_of(*p->jpeg);
                if (auto* j = std::get_if<Event::Jpeg>(&e.value)) feed = size_of(*j->jpeg);
            }
            return still && preview && feed;
        }));
    EXPECT_EQ(*still, std::pair(1280u, 720u));
    EXPECT_EQ(*preview, std::pair(1280u, 720u));
    EXPECT_EQ(*feed, std::pair(640u, 360u));
    EXPECT_FALSE(hub->still_request.get()) << "an answered request stays";
    const auto booth = hub->booth_frame.get();
    ASSERT_TRUE(booth);
    EXPECT_EQ(booth->width, 320u);
    EXPECT_EQ(booth->height, 180u);
}

TEST_F(Capture, StandbyAndOptionChanges) {
    // A camera program that never ends: 921600 bytes (one 640 × 480 picture, or four
    // 320 × 240 ones) every 50 ms.
    fake_ffmpeg("while :; do head -c 921600 /dev/zero || exit; sleep 0.05; done");
    ::setenv("KV_CAMERA", "/dev/fake-camera", 1);
    // Standby without faces or full-size pictures opens nothing and says nothing.
    HubOptions options;
    options.sensing = 2;
    start(options, false);
    clock.set_threads(1);
    clock.advance(5s);  // ten looks at the options, one every 0.5 s
    EXPECT_EQ(events.statuses().size(), 1u);  // "starting" only
    EXPECT_TRUE(children().empty());

    // Faces asked for: capture opens at its next look, for 320 × 240 pictures, fitted.
    hub->options.with([](HubOptions& o) { o.faces = true; });
    clock.advance(499ms);
    EXPECT_TRUE(children().empty());
    clock.set_threads(0);  // from here on capture reads the program's pipe
    clock.advance(1ms);
    auto small = wait_frame(hub, 1);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 320u);
    EXPECT_EQ(small->height, 240u);
    EXPECT_EQ(small->coverage, 1.0);

    // Out of standby: the source is opened again for 640 × 480 at once (the clock stands
    // still from here on), without an error.
    hub->options.with([](HubOptions& o) { o.sensing = 0; });
    std::optional<Frame> full;
    ASSERT_TRUE(eventually([&] {
        full = hub->frame.get();
        return full && full->width == 640;
    }));
    EXPECT_EQ(full->height, 480u);
    EXPECT_FALSE(events.wait_status({{"status", "on"}}, 60s, 2).is_null());
    for (const auto& status : events.statuses()) EXPECT_NE(status.value["status"], "error") << status.value.dump();
}

TEST_F(Capture, StalledProgramsBackOff) {
    // Each opening runs the fake camera once more: it writes one picture and falls silent,
    // but for the 7th run, which writes nothing at all.
    fake_ffmpeg(counted("[ $n -eq 7 ] || head -c 921600 /dev/zero\nexec sleep 600"));
    ::setenv("KV_CAMERA", "/dev/fake-camera", 1);
    start({}, true);

    struct Step {
        bool picture;  // the program writes its picture at once
        int silence;   // s from the open to the look that finds the stall
        int pause;     // s from the stall to the next open
    } steps[] = {
        // Silent more than 3 s after its picture: the look at 3 s lets it be, the one at 4 s does not.
        {true, 4, 1}, {true, 4, 2}, {true, 4, 4}, {true, 4, 8}, {true, 4, 16}, {true, 4, 30},
        // Never a picture: the watchdog waits more than 20 s; after that long a run the pauses start again.
        {false, 21, 1}, {true, 4, 2},
    };
    Duration opened = 0s;
    std::size_t on = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        SCOPED_TRACE(testing::Message() << "opening " << i + 1);
        if (step.picture) ++on;
        ASSERT_TRUE(wait_runs(static_cast<int>(i + 1)));
        ASSERT_TRUE(wait_open(on)) << "the fake camera did not open";
        EXPECT_EQ(hub->opened_ms.load(), ms(opened));
        const pid_t stalled_program = program();

        const auto stalled = advance_to_stall(60s);
        ASSERT_TRUE(stalled) << "no stall";
        EXPECT_EQ(*stalled - opened, std::chrono::seconds(step.silence));
        EXPECT_EQ(log.count(fmt::format("camera: no picture for {} s; opening the camera again", step.silence)),
                  std::ranges::count_if(std::span(steps, i + 1), [&](const Step& s) { return s.silence == step.silence; }));
        EXPECT_EQ(log.count(fmt::format("camera: v4l2 stalled (stall {}); opening it again in {} s", i + 1, step.pause)), 1u);
        const auto status = last_status();
        EXPECT_EQ(status.at, *stalled);
        EXPECT_EQ(status.value.dump(), R"({"detail":"the camera stopped sending pictures; opening it again",)"
                                       R"("fps":null,"source":"v4l2","status":"error"})");
        EXPECT_EQ(::kill(stalled_program, 0), -1) << "the stalled program was not reaped";
        EXPECT_EQ(hub->stalls.load(), i + 1);

        advance_through_pause(std::chrono::seconds(step.pause));
        opened = *stalled + std::chrono::seconds(step.pause);
    }
}

TEST_F(Capture, LocalSourceThatEndsIsOpenedAgainAfterFiveSeconds) {
    // Opens and, from its third run on, says on its standard error that the device is busy,
    // as ffmpeg does; then nothing more until the test ends it.
    const auto said = (dir_ / "said").string();
    fake_ffmpeg(counted(fmt::format(
        "[ $n -le 2 ] || echo '[video4linux2,v4l2 @ 0x5601] /dev/fake-camera: Device or resource busy' >&2\n"
        "echo $n > '{}'\nexec sleep 600",
        said)));
    ::setenv("KV_CAMERA", "/dev/fake-camera", 1);
    start({}, true);
    const std::string busy = "/dev/fake-camera is in use by another program";
    struct Case {
        Duration ran;
        std::string detail;
    } cases[] = {{2999ms, "the camera could not be opened"}, {3s, "the camera stopped"}, {2999ms, busy},
                 {3s, "the camera stopped: " + busy}};
    Duration opened = 0s;
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        ++run;
        ASSERT_TRUE(wait_open(0));
        ASSERT_TRUE(eventually([&] { return kv_test::file_text(said) == std::to_string(run) + "\n"; }));
        EXPECT_EQ(hub->opened_ms.load(), ms(opened));
        clock.set_threads(1);  // the watchdog, which has nothing to say before 20 s
        clock.advance_to(clock.start() + opened + c.ran);
        hub->child.with([](auto& child) { child->kill(); });  // the program ends
        clock.set_threads(2);
        clock.settle();
        const auto status = last_status();
        EXPECT_EQ(status.at, opened + c.ran);
        EXPECT_EQ(status.value, json({{"status", "error"}, {"source", "v4l2"}, {"fps", nullptr}, {"detail", c.detail}}));
        advance_through_pause(5s);
        opened += c.ran + 5s;
    }
    EXPECT_EQ(stall_lines(), 0u);
    EXPECT_EQ(hub->stalls.load(), 0u);
}

TEST_F(Capture, NetworkCameraThatDoesNotAnswerBacksOff) {
    // Each opening runs the fake ffmpeg once more: it fails at once, but for the 7th run,
    // which stays silent until the watchdog gives up on it.
    const auto ffmpeg = fake_program("network-ffmpeg", counted("[ $n -eq 7 ] && exec sleep 600\nexit 1"));
    ::setenv("KV_FFMPEG", ffmpeg.c_str(), 1);
    start(network("rtsp://camera.invalid/live"), true);
    clock.set_threads(2);
    clock.advance(61s - 1ms);
    clock.set_threads(1);
    clock.advance(1ms);  // the 7th opening
    ASSERT_TRUE(wait_runs(7));
    ASSERT_TRUE(wait_open(0));
    const auto stalled = advance_to_stall(60s);
    EXPECT_EQ(stalled, std::optional<Duration>(72s)) << "more than 10 s of silence";
    EXPECT_EQ(log.count("camera: no picture for 11 s; opening the camera again"), 1u);
    advance_through_pause(1s);  // it ran 11 s: the pauses start again
    clock.set_threads(2);
    clock.advance(2s);

    std::vector<Duration> times;
    for (const auto& status : events.statuses()) {
        if (status.value["status"] == "starting") continue;
        EXPECT_EQ(status.value, json({{"status", "no_camera"}, {"source", "network"}, {"fps", nullptr},
                                      {"detail", "the network camera does not answer"}}));
        times.push_back(status.at);
    }
    // Pauses of 1, 2, 4, 8, 16 and 30 s; after the silent run's stall, 1 and 2 s again.
    EXPECT_EQ(times, (std::vector<Duration>{0s, 1s, 3s, 7s, 15s, 31s, 72s, 73s, 75s}));
    EXPECT_EQ(hub->stalls.load(), 1u);
    EXPECT_EQ(log.count("stalled (stall"), 0u) << "the network camera's stall is not a local one";
    EXPECT_TRUE(playlists().empty());
}

TEST_F(Capture, FailedOpensAreTriedAgainAfterTheirPause) {
    struct Case {
        const char* name;
        std::function<void(HubOptions&)> arrange;
        const char* status;
        json source;
        json detail;
        Duration pause;
    };
    std::vector<Case> cases = {
        {"ffmpeg missing",
         [&](HubOptions&) {
             ::setenv("KV_CAMERA", "/dev/video0", 1);
             ::setenv("PATH", (dir_ / "bin").c_str(), 1);  // an empty folder
         },
         "unsupported", "v4l2", "ffmpeg is not installed", 30s},
        {"rpicam-vid missing",
         [&](HubOptions&) {
             ::setenv("KV_CAMERA", " rpicam ", 1);
             ::setenv("PATH", (dir_ / "bin").c_str(), 1);
         },
         "unsupported", "rpicam", "rpicam-vid is not installed", 30s},
        {"ffmpeg not executable",
         [&](HubOptions&) {
             ::setenv("KV_CAMERA", "/dev/video0", 1);
             fake_ffmpeg("exit 0");
             fs::permissions(dir_ / "bin" / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
             ::setenv("PATH", (dir_ / "bin").c_str(), 1);
         },
         "error", "v4l2", "ffmpeg could not be started: Permission denied", 5s},
        {"no camera", [](HubOptions& o) { o.camera = kv_player::interaction::CameraChoice{{}, "Desk Camera"}; },
         "no_camera", nullptr, nullptr, 5s},
        {"chosen camera not connected",
         [](HubOptions& o) {
             o.camera = kv_player::interaction::CameraChoice{{}, "Desk Camera"};
             o.strict_choice = true;
         },
         "no_camera", nullptr, "the chosen camera is not connected", 5s},
        // A blank camera setting is no setting: the system's list is asked, and has nothing.
        {"blank KV_CAMERA",
         [&](HubOptions&) {
             ::setenv("KV_CAMERA", " ", 1);
             fake_ffmpeg(counted("exit 1"));
         },
         "no_camera", nullptr, nullptr, 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubOptions options;
        c.arrange(options);
        events.clear();
        const auto begin = clock.elapsed();
        start(options, false);
        clock.set_threads(1);
        clock.advance(2 * c.pause);
        std::vector<Duration> times;
        for (const auto& status : events.statuses()) {
            if (status.value["status"] == "starting") continue;
            EXPECT_EQ(status.value, json({{"status", c.status}, {"source", c.source}, {"fps", nullptr}, {"detail", c.detail}}));
            times.push_back(status.at - begin);
        }
        EXPECT_EQ(times, (std::vector<Duration>{0s, c.pause, 2 * c.pause}));
        stop_and_check();  // also ends the pause at once
        EXPECT_FALSE(fs::exists(dir_ / "runs")) << "a camera program ran";
        ::setenv("PATH", path_.c_str(), 1);
        ::unsetenv("KV_CAMERA");
        fs::remove_all(dir_ / "bin");
        fs::create_directories(dir_ / "bin");
    }
}

}  // namespace
