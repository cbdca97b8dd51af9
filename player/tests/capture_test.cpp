// The capture loop end to end: real ffmpeg reading a clip as a network camera, and fake
// camera programs first in PATH for the faults a real camera cannot make on demand.
#include "kv_player/camera/hub.h"

#include <gtest/gtest.h>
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
using nlohmann::json;
namespace fs = std::filesystem;

// Every event the hub sends, for the test thread to wait on.
class Events {
public:
    kv_player::camera::EventSink sink() {
        return [this](Event event) {
            {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
            }
            changed_.notify_all();
        };
    }

    // Waits until `pred` holds for the events so far; false at the deadline.
    bool wait(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(events_); });
    }

    std::vector<json> statuses() {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (const auto& e : events_) {
            if (auto* s = std::get_if<Event::Status>(&e.value)) out.push_back(s->value);
        }
        return out;
    }

    // Waits for a status object with these fields; gives it, or null at the deadline.
    json wait_status(const json& fields, std::chrono::seconds limit = 20s, std::size_t nth = 1) {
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

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Processes whose parent is this one.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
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

// Waits for `pred` with a deadline, polling.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Stops the hub and checks that no camera program and no hub thread is left.
void stop_and_check(HubRef& hub) {
    hub->stop();
    EXPECT_TRUE(eventually([&] { return children().empty(); }, 10s)) << "a camera program is left";
    EXPECT_TRUE(eventually([&] { return hub.use_count() == 1; }, 10s)) << "a hub thread still runs";
    hub.reset();
}

// Waits for a published picture with at least this sequence number.
std::optional<Frame> wait_frame(const HubRef& hub, std::uint64_t seq, std::chrono::seconds limit = 20s) {
    std::optional<Frame> got;
    hub->frame.with_unique([&](std::unique_lock<std::mutex>& lock, std::optional<Frame>& slot) {
        hub->frame_ready.wait_for(lock, limit, [&] { return slot && slot->seq >= seq; });
        if (slot && slot->seq >= seq) got = slot;
    });
    return got;
}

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
        if (hub) stop_and_check(hub);  // also after a failed assertion: the sink must not outlive `events`
        ::setenv("PATH", path_.c_str(), 1);
        ::unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }

    // A fake camera program `name` first in PATH running this shell script.
    void fake_program(const std::string& name, const std::string& script) {
        const auto path = dir_ / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(path, fs::perms::owner_all);
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + path_).c_str(), 1);
    }
    void fake_ffmpeg(const std::string& script) { fake_program("ffmpeg", script); }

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

    fs::path dir_;
    std::string path_;

public:
    Events events;
    HubRef hub;
};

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
    EXPECT_EQ(statuses.front().dump(), R"({"detail":null,"fps":null,"source":null,"status":"starting"})");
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
    EXPECT_FALSE(events.wait_status({{"status", "on"}}, 20s, 2).is_null());
    auto reopened = wait_frame(hub, 1);
    ASSERT_TRUE(reopened);
}

TEST_F(Capture, StandbyAndOptionChanges) {
    // A camera program that never ends: 921600 bytes (one 640 × 480 picture, or four
    // 320 × 240 ones) every 50 ms.
    fake_ffmpeg("while :; do head -c 921600 /dev/zero || exit; sleep 0.05; done");
    ::setenv("KV_CAMERA", "/dev/fake-camera", 1);
    // Standby without faces or full-size pictures opens nothing and says nothing.
    HubOptions options;
    options.sensing = 2;
    hub = Hub::start(options, events.sink());
    EXPECT_FALSE(wait_frame(hub, 1, 1s));
    EXPECT_EQ(events.statuses().size(), 1u);  // "starting" only
    EXPECT_TRUE(children().empty());

    // Faces asked for: 320 × 240 pictures, fitted.
    hub->options.with([](HubOptions& o) { o.faces = true; });
    auto small = wait_frame(hub, 1);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 320u);
    EXPECT_EQ(small->height, 240u);
    EXPECT_EQ(small->coverage, 1.0);

    // Out of standby: the source is opened again at once for 640 × 480, without an error.
    hub->options.with([](HubOptions& o) { o.sensing = 0; });
    std::optional<Frame> full;
    ASSERT_TRUE(eventually(
        [&] {
            full = hub->frame.get();
            return full && full->width == 640;
        },
        20s));
    EXPECT_EQ(full->height, 480u);
    EXPECT_FALSE(events.wait_status({{"status", "on"}}, 20s, 2).is_null());
    for (const auto& status : events.statuses()) EXPECT_NE(status["status"], "error") << status.dump();
}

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
        },
        20s));
    EXPECT_EQ(*still, std::pair(1280u, 720u));
    EXPECT_EQ(*preview, std::pair(1280u, 720u));
    EXPECT_EQ(*feed, std::pair(640u, 360u));
    EXPECT_FALSE(hub->still_request.get()) << "an answered request stays";
    const auto booth = hub->booth_frame.get();
    ASSERT_TRUE(booth);
    EXPECT_EQ(booth->width, 320u);
    EXPECT_EQ(booth->height, 180u);
}

TEST_F(Capture, FullSizeRaspberryPiCamera) {
    // rpicam-vid writes 1920 × 1080 I420 pictures when full-size pictures are asked for:
    // here one mid-grey picture (every byte 128), then nothing.
    fake_program("rpicam-vid", "head -c 3110400 /dev/zero | tr '\\000' '\\200'\nexec sleep 600");
    ::setenv("KV_CAMERA", "rpicam", 1);
    HubOptions options;
    options.hi_res = true;
    hub = Hub::build(options, events.sink());
    kv_player::camera::spawn(hub, "kv-camera", kv_player::camera::capture);

    const auto frame = wait_frame(hub, 1, 60s);
    ASSERT_TRUE(frame) << "no picture from rpicam-vid";
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 480u);
    EXPECT_DOUBLE_EQ(frame->coverage, 0.75);  // 16:9 cropped to 4:3
    ASSERT_TRUE(frame->pixels);
    // Y = U = V = 128 is the grey (298 × 128 − 4640) >> 8 = 130 in every channel.
    EXPECT_EQ(std::ranges::count(*frame->pixels, 130), static_cast<std::ptrdiff_t>(frame->pixels->size()));
}

TEST_F(Capture, StalledProgramIsKilledAndOpenedAgain) {
    // Two pictures, then nothing.
    fake_ffmpeg("head -c 1843200 /dev/zero\nexec sleep 60");
    ::setenv("KV_CAMERA", "/dev/fake-camera", 1);
    platform::log::Capture log;
    hub = Hub::start({}, events.sink());

    ASSERT_TRUE(wait_frame(hub, 2)) << "the fake camera sent nothing";
    const auto on_at = std::chrono::steady_clock::now();
    const pid_t program = hub->child.with([](auto& c) { return c ? c->pid() : -1; });
    ASSERT_GT(program, 0);
    const auto stalled = events.wait_status({{"status", "error"}});
    const auto stall_seen = std::chrono::steady_clock::now() - on_at;
    EXPECT_EQ(stalled.dump(), R"({"detail":"the camera stopped sending pictures; opening it again","fps":null,)"
                              R"("source":"v4l2","status":"error"})");
    EXPECT_GE(stall_seen, 2900ms);  // the watchdog waits for more than 3 s of silence
    EXPECT_EQ(hub->stalls.load(), 1u);
    // The watchdog looks once a second, so it sees 3 to 4 s of silence (more when the
    // machine is busy): the line gives that age in whole seconds, at least 3.
    const auto lines = log.lines();
    const auto stall_lines = std::ranges::count_if(lines, [](const platform::log::Line& line) {
        const std::string_view text = line.message;
        const std::string_view head = "camera: no picture for ", tail = " s; opening the camera again";
        if (!text.starts_with(head) || !text.ends_with(tail)) return false;
        const auto seconds = text.substr(head.size(), text.size() - head.size() - tail.size());
        return !seconds.empty() && seconds.find_first_not_of("0123456789") == std::string_view::npos &&
               std::stoi(std::string(seconds)) >= 3;
    });
    EXPECT_EQ(stall_lines, 1) << "one stall line with an age of at least 3 s";
    EXPECT_EQ(log.count("camera: v4l2 stalled (stall 1); opening it again in 1 s"), 1u);
    EXPECT_EQ(::kill(program, 0), -1) << "the stalled program was not reaped";

    // After the 1 s pause a new program delivers again.
    EXPECT_FALSE(events.wait_status({{"status", "on"}}, 20s, 2).is_null());
}

TEST_F(Capture, ProgramThatEndsAtOnce) {
    fake_ffmpeg("exit 1");
    ::setenv("KV_CAMERA", "/dev/fake-camera", 1);
    hub = Hub::start({}, events.sink());
    const auto failed = events.wait_status({{"status", "error"}});
    EXPECT_EQ(failed["source"], "v4l2");
    EXPECT_EQ(failed["detail"], "the camera could not be opened");
    stop_and_check(hub);  // also ends the 5 s pause at once
}

TEST_F(Capture, MissingProgramIsUnsupported) {
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);  // an empty folder
    struct Case {
        const char* setting;
        const char* source;
        const char* detail;
    } cases[] = {{"/dev/video0", "v4l2", "ffmpeg is not installed"},
                 {" rpicam ", "rpicam", "rpicam-vid is not installed"}};
    for (const auto& c : cases) {
        ::setenv("KV_CAMERA", c.setting, 1);
        Events seen;
        auto running = Hub::start({}, seen.sink());
        const auto status = seen.wait_status({{"status", "unsupported"}});
        EXPECT_EQ(status["source"], c.source);
        EXPECT_EQ(status["detail"], c.detail);
        stop_and_check(running);
    }
}

TEST_F(Capture, NoCameraConnected) {
    auto listed = platform::camera::list();
    if (listed && !listed->empty()) GTEST_SKIP() << "this machine has a camera";
    for (const bool strict : {false, true}) {
        HubOptions options;
        options.camera = kv_player::interaction::CameraChoice{std::nullopt, "Desk Camera"};
        options.strict_choice = strict;
        Events seen;
        auto running = Hub::start(options, seen.sink());
        const auto status = seen.wait_status({{"status", "no_camera"}});
        EXPECT_EQ(status["source"], nullptr);
        EXPECT_EQ(status["detail"], strict ? json("the chosen camera is not connected") : json());
        stop_and_check(running);
    }
}

}  // namespace
