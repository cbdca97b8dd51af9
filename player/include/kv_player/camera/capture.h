// The pieces of the capture loop ("kv-camera") that take values and give values: the
// loop itself only reads pictures, waits on the hub's clock and calls these.
#pragma once

#include "kv_player/camera/camera_list.h"
#include "kv_player/camera/hub.h"
#include "kv_player/camera/source.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv_player::camera {

// What capture asks of its source; none in idle standby (standby without faces or
// full-size pictures), when nothing is opened.
std::optional<CaptureSize> target_size(const HubOptions& options, bool slow_device);

// Whether a running source must be closed and opened again for the new options.
bool needs_reopen(const HubOptions& before, const HubOptions& now, bool slow_device);

// The pause after a failure at back-off step `step`: 1, 2, 4, 8, 16, then 30 s.
std::chrono::milliseconds backoff(std::uint32_t step);

// A back-off that grows by one step with each failure and starts again from the first
// step after a source that ran more than 10 s.
class Backoff {
public:
    // The pause after a source that ran `ran` before it failed.
    std::chrono::milliseconds next(Clock::duration ran);

private:
    std::uint32_t steps_ = 0;
};

// How an open source ended, as capture saw it.
struct Ending {
    std::string_view kind;      // the source's kind name
    bool network = false;
    bool stalled = false;       // the watchdog asked for the reopen
    Clock::duration ran{};      // from the open to the end
    std::uint64_t published = 0;
    std::uint64_t stalls = 0;   // the hub's stall count, this stall included
    std::optional<std::string_view> reason;  // why it ended, as the camera said, in a user's words
};

// What capture does before it opens again: the status it sends, the line it warns
// (after a stall of a local source) and how long it waits.
struct Reopening {
    std::string_view status;
    std::string_view source;
    std::string detail;
    std::optional<std::string> warning;
    std::chrono::milliseconds pause{};
};

// What follows the end of each source. It keeps the two back-offs of the capture thread:
// one for local sources found stalled, one for the network source whatever ended it;
// any other end of a local source waits 5 s, and says the camera's reason when there is one.
class Recovery {
public:
    Reopening after(const Ending& ending);

private:
    Backoff stalls_;
    Backoff network_;
};

// Whether a system-camera picture arriving at `now` is taken: the first one is, later
// ones when at least 1 / max(fps, 10 with full-size pictures, else 1) s (less 5 ms of
// slack) have passed since the last one taken.
bool accept_picture(std::optional<Clock::time_point> last, Clock::time_point now, std::uint32_t fps, bool hi_res);

// The value of KV_CAMERA when it is set, valid UTF-8 and not blank (a blank one counts as unset).
std::optional<std::string> camera_setting();

// The source for these options: the network camera, else the camera setting, else
// the camera the choice picks among `cameras` (the first one when it picks none and
// the choice is not strict). None when no camera can be used.
std::optional<Source> choose_source(const HubOptions& options, const std::optional<std::string>& setting,
                                    const std::vector<CameraEntry>& cameras);

// A rate rounded half away from zero to one decimal.
double round_rate(double rate);

// What the status objects of one source count.
struct StatusCounts {
    std::uint64_t published = 0;  // pictures published from the source
    std::uint64_t hand_runs = 0;
    std::uint64_t face_runs = 0;
};

// Per second since the last status object; none at the first object of a source.
struct StatusRates {
    std::optional<double> camera;
    std::optional<double> hand;
    std::optional<double> face;
};

// When the "on" status objects of one source are due: at its first picture, then
// whenever at least 2 s have passed since the last one.
class StatusPace {
public:
    // None while no object is due. Otherwise the object counts as sent at `now` with
    // these counts, and the rates since the last one come back.
    std::optional<StatusRates> take(Clock::time_point now, const StatusCounts& counts);

private:
    std::optional<Clock::time_point> last_;
    StatusCounts counts_;
};

// What one "on" status object is made of.
struct StatusFigures {
    std::string_view source;
    bool faces = false;
    bool standby = false;
    StatusRates rates;
    std::uint64_t hand_us = 0;
    std::uint64_t face_us = 0;
    std::uint64_t stalls = 0;
    nlohmann::json state;  // the tracker's state object (or null)
    std::uint8_t gate = 4;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};
nlohmann::json status_object(const StatusFigures& figures);

}  // namespace kv_player::camera
