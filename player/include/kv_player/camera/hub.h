// The camera hub: one period of camera use. Its owner builds it with `Hub::start`,
// receives every result through one sink, and ends it with `stop`. Between the two,
// five named threads share it: "kv-camera" (capture, the only writer of the frame
// slot), "kv-faces", "kv-hands", "kv-camera-watch" and "kv-booth-faces".
#pragma once

#include "kv_player/hands/hand.h"
#include "kv_player/input_stream/network_source.h"
#include "kv_player/interaction/camera_choice.h"

#include <nlohmann/json.hpp>
#include <platform/clock.h>
#include <platform/process.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv_player::camera {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// What the owner asks of the hub. Every field is the owner's to set.
struct HubOptions {
    std::string mode;  // "low", "high", anything else acts as normal
    std::optional<input_stream::NetworkSource> network;
    std::optional<interaction::CameraChoice> camera;
    std::uint64_t max_hands = 1;
    std::uint8_t sensing = 0;  // 0 plain, 1 face gate, 2 standby
    bool faces = false;
    bool strict_choice = false;
    bool hi_res = false;
};

// The newest published picture.
struct Frame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t seq = 0;   // 1 for the first picture of each (re)opened source
    double coverage = 1.0;   // share of the source picture shown (below 1 when cropped)
    SharedBytes pixels;      // RGB24, width × height × 3 bytes, never written after publishing
    Clock::time_point time;  // when the picture was ready
};

struct StillRequest {
    std::string tag;
    Clock::time_point due;  // the first picture not earlier than this serves it
};

struct BoothFrame {
    Bytes pixels;  // RGB24
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// What the hub gives its sink.
struct Event {
    struct Presence {
        std::optional<double> share;
        double detect_ms = 0.0;
    };
    struct Hands {
        std::vector<hands::Hand> hands;
        double time_ms = 0.0;  // ms since the hub's start, strictly increasing
        double step_ms = 0.0;
        double aspect = 0.0;   // width / height
        bool gated = false;
    };
    struct Status {
        nlohmann::json value;  // always an object
    };
    struct Still {
        std::string tag;
        Bytes jpeg;
    };
    struct Jpeg {
        SharedBytes jpeg;
    };
    struct Preview {
        SharedBytes jpeg;
    };
    struct BoothFaces {
        nlohmann::json faces;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
    };
    struct BoothStill {
        std::string tag;
        Bytes jpeg;
    };

    std::variant<Presence, Hands, Status, Still, Jpeg, Preview, BoothFaces, BoothStill> value;
};

// Called on the hub thread that made the event, possibly by several threads at once:
// it must be safe to call concurrently and should return quickly.
using EventSink = std::function<void(Event)>;

// A value behind its own mutex, held only to copy or replace it.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Replaces the value; the old one is released after the unlock.
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            std::swap(value_, value);
        }
    }
    // Takes the value out, leaving a default one.
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    // Runs `f` on the value under the lock.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    // Runs `f(lock, value)` with a unique lock, for condition-variable waits.
    template <class F>
    decltype(auto) with_unique(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(lock, value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

class Hub;
using HubRef = std::shared_ptr<Hub>;

class Hub {
public:
    // Builds a hub and starts its five threads: "kv-camera", "kv-faces", "kv-hands",
    // "kv-camera-watch", "kv-booth-faces". Returns the owner's reference. Every time the
    // hub and its threads read or wait on is `clock`'s, which must outlive them; the
    // system's cameras are the video devices of the folder `devices` (a test's own folder
    // in place of /dev).
    static HubRef start(HubOptions options, EventSink callback,
                        platform::time::Clock& clock = platform::time::steady(),
                        std::filesystem::path devices = "/dev");
    // Builds a hub with its start values and no thread (for the threads' own tests).
    static HubRef build(HubOptions options, EventSink callback,
                        platform::time::Clock& clock = platform::time::steady(),
                        std::filesystem::path devices = "/dev");

    // Sets the stop flag, wakes every waiter and kills and reaps the camera program.
    // Joins no thread; returns at once. A second stop only wakes the waiters again.
    void stop();
    // Pauses until the hub stops or the duration has passed since the call; a new
    // picture does not end it.
    void wait_stop(std::uint64_t seconds, std::uint32_t nanoseconds);
    void wait_stop(std::chrono::nanoseconds duration);
    // Sends {"status", "source", "fps": null, "detail"} to the sink.
    void set_status(std::string_view status, std::optional<std::string_view> source,
                    std::optional<std::string_view> detail);

    // ms since `start` on the monotonic clock (0 for an instant before it).
    std::uint64_t ms_since_start(Clock::time_point instant) const;
    std::uint64_t now_ms() const { return ms_since_start(clock.now()); }
    bool stopping() const { return stop_flag.load(); }
    // Kills and reaps the camera program of the child slot, if there is one.
    void kill_child();

    platform::time::Clock& clock;
    const std::filesystem::path devices;  // where the system's cameras are listed
    const Clock::time_point start_time;
    const EventSink callback;
    Locked<std::optional<platform::process::Child>> child;
    Locked<HubOptions> options;
    Locked<std::optional<Frame>> frame;
    platform::time::Condition frame_ready{clock};
    const std::uint64_t face_every_ms = 500;
    std::atomic<std::uint64_t> face_runs{0};
    std::atomic<std::uint64_t> hand_runs{0};
    std::atomic<std::uint64_t> face_us{0};
    std::atomic<std::uint64_t> hand_us{0};
    Locked<nlohmann::json> state;
    std::atomic<std::uint64_t> last_frame_ms{0};
    std::atomic<std::uint64_t> opened_ms{0};
    std::atomic<std::uint64_t> frames_since_open{0};
    std::atomic<std::uint64_t> stalls{0};
    Locked<std::uint8_t> gate{4};  // 0 plain, 1 waiting, 2 probing, 3 following, 4 standby
    Locked<std::optional<Clock::time_point>> jpeg_at;
    Locked<std::optional<Clock::time_point>> preview_at;
    Locked<std::optional<Clock::time_point>> booth_at;
    platform::time::Condition still_ready{clock};  // paired with booth_frame
    Locked<std::optional<StillRequest>> still_request;
    Locked<std::optional<StillRequest>> booth_still_request;
    Locked<std::optional<BoothFrame>> booth_frame;
    std::atomic<bool> jpeg_feed{false};
    std::atomic<bool> booth{false};
    const bool slow_device;
    std::atomic<bool> stop_flag{false};
    std::atomic<bool> camera_open{false};
    std::atomic<bool> reopen{false};

    Hub(platform::time::Clock& clock, bool slow, HubOptions options, EventSink callback,
        std::filesystem::path devices = "/dev");
};

// Starts a detached thread named `name` with a 2 MiB stack that runs `body` with its
// own reference to the hub. A thread that cannot be created stops the process.
void spawn(const HubRef& hub, const char* name, void (*body)(HubRef));

// The hub threads' bodies.
void capture(HubRef hub);      // kv-camera
void faces(HubRef hub);        // kv-faces
void hand_looks(HubRef hub);   // kv-hands
void watch(HubRef hub);        // kv-camera-watch
void booth_faces(HubRef hub);  // kv-booth-faces

// Whether the board named by /proc/device-tree/model is one of the slow ones.
bool is_slow_board(std::string_view model);
// Reads the board model at `path`; a missing file is not slow.
bool slow_device_at(const char* path);

}  // namespace kv_player::camera
