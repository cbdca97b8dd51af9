/*
 * Runs the camera for the hub: `capture` loops over choosing a source, opening a reader, reading
 * it through a Session, and pausing after it ends, until the hub stops. A Session turns each
 * picture into target-size RGB, publishes it in `hub.frame` and wakes waiters on `frame_ready`.
 * When a full-size picture is retained, it also answers still requests and makes the booth
 * preview, booth copy and JPEG feed first. The Hub is the shared state: locked slots carry
 * requests and pictures, and atomics carry open, stall and timing marks. `mark_open` must come
 * before reading and `mark_closed` after it.
 */
#include "kv_player/camera/capture.h"

#include "camera/reader.h"
#include "kv_player/sensing/preview.h"
#include "platform/text.h"

#include <platform/log.h>

#include <cmath>
#include <cstdlib>

namespace kv_player::camera {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kv_player::camera";

// How each kind of JPEG is made: long side, qualities in order, byte budget.
struct Encoding {
    std::uint64_t long_side;
    std::span<const std::uint8_t> qualities;
    std::uint64_t max_bytes;
};
// All bits set: the largest 64-bit value, so every JPEG fits the byte budget.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
constexpr std::uint8_t kStillQualities[] = {90, 80, 70};
constexpr std::uint8_t kBoothStillQualities[] = {92, 85, 75};
constexpr std::uint8_t kPreviewQualities[] = {70, 55};
constexpr std::uint8_t kFeedQualities[] = {70, 55, 40};
// booth_jpeg tries the qualities in order and keeps the first JPEG within the budget: 8388608
// bytes is 8 MiB for stills, 98304 is 96 KiB for the feed.
constexpr Encoding kStill{2048, kStillQualities, 8388608};
constexpr Encoding kBoothStill{2048, kBoothStillQualities, 8388608};
constexpr Encoding kFeed{640, kFeedQualities, 98304};

// A full-size picture retained for stills and the booth features.
struct FullPicture {
    // Points at Session::full_, so it is valid only until the next read overwrites that buffer;
    // serve_full_size runs before then.
    const Bytes* rgb = nullptr;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// A picture before publishing: the published bytes and, when retained, the full-size one.
struct Picture {
    Bytes pixels;  // target size
    // Stays 1.0 unless scale_full sets it; for a covering target it is the smaller scale over the
    // larger, e.g. 1280×720 to 640×480: 0.5 / 0.667 = 0.75.
    double coverage = 1.0;
    std::optional<FullPicture> full;
};

// Scales to the encoding's long side and tries its qualities against its byte budget; none when no
// quality fits.
std::optional<Bytes> encode(const FullPicture& full, const Encoding& how) {
    return booth_jpeg(*full.rgb, full.width, full.height, how.long_side, how.qualities, how.max_bytes);
}

// Takes out a pending request that a picture of `time` serves.
std::optional<StillRequest> take_due(Locked<std::optional<StillRequest>>& slot, Clock::time_point time) {
    return slot.with([&](std::optional<StillRequest>& request) -> std::optional<StillRequest> {
        // A picture older than the due time leaves the request pending, so it is answered by the
        // first picture at or after `due`.
        if (!request || time < request->due) return std::nullopt;
        return std::exchange(request, std::nullopt);
    });
}

// Whether `time` is at least `spacing` after the instant in `slot`; if so it becomes the new instant.
bool claim(Locked<std::optional<Clock::time_point>>& slot, Clock::time_point time, std::chrono::milliseconds spacing) {
    return slot.with([&](std::optional<Clock::time_point>& at) {
        // An empty slot always claims; with 125 ms spacing, a picture 100 ms after the last is
        // refused and the slot keeps the old instant.
        if (at && time - *at < spacing) return false;
        at = time;
        return true;
    });
}

// The booth copy: long side at most 320, both sides even.
void booth_copy(Hub& hub, const FullPicture& full) {
    // E.g. 1920×1080 gives factor 320/1920, so 320×180; a picture already no longer than 320 keeps
    // its size.
    const auto [w, h] = jpeg_size(full.width, full.height, 320);
    // The trailing false is the cover flag, so the picture is fitted whole rather than cropped.
    BoothFrame copy{Bytes(w * h * 3), w, h};
    resample(full.rgb->data(), full.rgb->size(), full.width, full.height, {w, h, 0, false}, copy.pixels.data(),
             copy.pixels.size());
    // Setting replaces any copy booth_faces has not taken yet; the notify wakes its wait on
    // `still_ready`.
    hub.booth_frame.set(std::move(copy));
    hub.still_ready.notify_all();
}

// Answers the still requests and makes the booth preview and copy and the JPEG feed
// that are due, from the full-size picture of `time`.
void serve_full_size(Hub& hub, const FullPicture& full, Clock::time_point time) {
    // A still and a booth still can both be served from the same picture; each uses its own
    // encoding.
    if (auto request = take_due(hub.still_request, time)) {
        if (auto jpeg = encode(full, kStill)) {
            hub.callback(Event{Event::Still{std::move(request->tag), std::move(*jpeg)}});
        } else {
            platform::log::warn(kTarget, "camera: the booth still could not be encoded");
        }
    }
    if (auto request = take_due(hub.booth_still_request, time)) {
        if (auto jpeg = encode(full, kBoothStill)) {
            hub.callback(Event{Event::BoothStill{std::move(request->tag), std::move(*jpeg)}});
        } else {
            platform::log::warn(kTarget, "camera: the booth's still could not be encoded");
        }
    }
    // The booth flag alone turns on both the preview and the booth copy.
    if (hub.booth.load()) {
        const bool slow = hub.slow_device;
        // At most one preview every 36 ms (61 ms on a slow device), with a long side of 1280 (960)
        // and no byte budget.
        if (claim(hub.preview_at, time, slow ? 61ms : 36ms)) {
            if (auto jpeg = encode(full, {slow ? 960u : 1280u, kPreviewQualities, kNoLimit})) {
                hub.callback(Event{Event::Preview{std::make_shared<const Bytes>(std::move(*jpeg))}});
            }
        }
        // The booth copy is spaced 125 ms, so at most eight per second.
        if (claim(hub.booth_at, time, 125ms)) booth_copy(hub, full);
    }
    // The feed is spaced 95 ms; when no quality fits in 96 KiB, that picture sends nothing and the
    // slot still counts as claimed.
    if (hub.jpeg_feed.load() && claim(hub.jpeg_at, time, 95ms)) {
        if (auto jpeg = encode(full, kFeed)) {
            hub.callback(Event{Event::Jpeg{std::make_shared<const Bytes>(std::move(*jpeg))}});
        }
    }
}

// One open source, from its open to its end: reads, converts, publishes and reports.
class Session {
public:
    // Keeps references only: the hub, options, source and reader must outlive the session, as they
    // do in read_source.
    Session(Hub& hub, const HubOptions& options, const CaptureSize& target, const Source& source, Reader& reader)
        : hub_(hub), options_(options), target_(target), source_(source), reader_(reader) {}

    // Reads and publishes until the source ends or the hub stops; true when new options ended it.
    bool run() {
        while (!hub_.stopping()) {
            Picture picture;
            // Dispatches to the `read` overload for the reader's kind; an ended source ends the
            // session with false.
            if (!std::visit([&](auto& reader) { return read(reader, picture); }, reader_)) return false;
            // The time is taken after the read, so it marks the picture's arrival rather than the
            // request for it.
            const auto time = hub_.clock.now();
            // Refreshed for each picture in the same units that mark_open stores at the open.
            hub_.last_frame_ms.store(hub_.ms_since_start(time));
            hub_.frames_since_open.fetch_add(1);
            // This must come before publish, which moves `picture.pixels` away.
            if (picture.full) serve_full_size(hub_, *picture.full, time);
            sensing::offer_preview(picture.pixels.data(), picture.pixels.size(), target_.width, target_.height,
                                   hub_.clock);
            publish(std::move(picture), time);
            // Options are re-read after each picture; a change needing a reopen ends the session,
            // any other change (e.g. the faces flag) only shows in the status.
            const auto options = hub_.options.get();
            if (needs_reopen(options_, options, hub_.slow_device)) return true;
            report(options);
        }
        return false;
    }

    std::uint64_t published() const { return published_; }
    // Moves the reason out, so it is read once, after run.
    std::optional<std::string> reason() && { return std::move(reason_); }

private:
    // Each `read` gives the next picture taken from the source; false when the source has ended.
    bool read(PipeReader& reader, Picture& picture) {
        // The frame buffer was sized at the open; a short read means the pipe ended.
        if (!platform::fd::read_exact(reader.stdout_fd.get(), reader.frame.data(), reader.frame.size())) return false;
        reader.playlist.reset();  // the address has reached ffmpeg: the file goes
        // Pipe readers deliver target-size pictures, so `picture.full` stays empty: no stills,
        // preview, booth copy or feed come from this kind.
        if (reader.yuv) {
            picture.pixels.resize(target_.width * target_.height * 3);
            i420_to_rgb(reader.frame.data(), picture.pixels.data(), target_.width, target_.height);
        } else {
            picture.pixels = reader.frame;
        }
        return true;
    }

    bool read(HiResPipeReader& reader, Picture& picture) {
        // With no size known at the open, the first picture waits up to 15 s for the size; a
        // time-out, closed channel or missing channel ends the source.
        if (!reader.size) {
            if (!reader.sizes) return false;
            auto got = reader.sizes->recv_for(15s);  // the size line of ffmpeg's log
            auto* size = std::get_if<Size>(&got);
            if (!size) return false;
            reader.size = *size;
        }
        const auto [w, h] = *reader.size;
        // I420 holds w·h luma bytes plus two quarter-size chroma planes, e.g. 1280×720: 921600 +
        // 2·230400 = 1382400.
        reader.frame.resize(w * h * 3 / 2);  // sized at the first picture, whether the size came known or from the log
        if (!platform::fd::read_exact(reader.stdout_fd.get(), reader.frame.data(), reader.frame.size())) return false;
        reader.playlist.reset();
        // The buffer is kept between pictures, so it only reallocates when a larger size comes.
        full_.resize(w * h * 3);
        i420_to_rgb(reader.frame.data(), full_.data(), w, h);
        // Hi-res pipe pictures are always retained, so stills can be served from them.
        scale_full(picture, w, h, true);
        return true;
    }

    bool read(FramesReader& reader, Picture& picture) {
        for (;;) {
            // The 200 ms poll bounds how long a reopen or stop request waits while no picture
            // comes.
            auto got = reader.frames.recv_for(200ms);
            if (std::holds_alternative<channel::Timeout>(got)) {
                if (hub_.reopen.load() || hub_.stopping()) return false;
                continue;
            }
            auto* grabbed = std::get_if<Grabbed>(&got);
            if (auto* error = grabbed ? std::get_if<std::string>(grabbed) : nullptr) {
                reason_ = std::move(*error);  // the reading thread's last word
                return false;
            }
            auto* frame = grabbed ? std::get_if<platform::camera::Picture>(grabbed) : nullptr;
            if (!frame) return false;  // the channel closed
            const auto now = hub_.clock.now();
            // Pictures coming faster than the target rate are dropped; `last` moves only for
            // accepted ones.
            if (!accept_picture(reader.last, now, target_.fps, reader.hi_res)) continue;
            reader.last = now;
            // The frame's buffer is moved in rather than copied.
            full_ = std::move(frame->rgb);
            // Only hi-res grabs are retained for stills and booth work.
            scale_full(picture, frame->width, frame->height, reader.hi_res);
            return true;
        }
    }

    // Brings the full-size picture in `full_` to the target; `retain` keeps it for stills.
    void scale_full(Picture& picture, std::uint64_t w, std::uint64_t h, bool retain) {
        picture.pixels.resize(target_.width * target_.height * 3);
        resample(full_.data(), full_.size(), w, h, target_, picture.pixels.data(), picture.pixels.size());
        // Recomputed per picture, since the full size may differ between grabs.
        picture.coverage = coverage(w, h, target_);
        if (retain) picture.full = FullPicture{&full_, w, h};
    }

    void publish(Picture picture, Clock::time_point time) {
        // The count also serves as the frame's sequence number: 1 for the first picture of the
        // session.
        ++published_;
        hub_.frame.set(Frame{target_.width, target_.height, published_, picture.coverage,
                             std::make_shared<const Bytes>(std::move(picture.pixels)), time});
        // Notified after the slot is set, so woken waiters find the new frame.
        hub_.frame_ready.notify_all();
    }

    // Sends the "on" status object when one is due.
    void report(const HubOptions& options) {
        // None within 2 s of the last report; the first report has no earlier counts, so its rates
        // stay empty and come out as null.
        const auto rates = pace_.take(hub_.clock.now(), {published_, hub_.hand_runs.load(), hub_.face_runs.load()});
        if (!rates) return;
        hub_.callback(Event{Event::Status{status_object({
            .source = source_.kind_name(),
            .faces = options.faces,
            .standby = options.sensing == 2,
            .rates = *rates,
            .hand_us = hub_.hand_us.load(),
            .face_us = hub_.face_us.load(),
            .stalls = hub_.stalls.load(),
            .state = hub_.state.get(),
            .gate = hub_.gate.get(),
            .width = target_.width,
            .height = target_.height,
        })}});
    }

    Hub& hub_;
    // The options the source was opened with; each picture compares the hub's current options
    // against them.
    const HubOptions& options_;
    const CaptureSize target_;
    const Source& source_;
    Reader& reader_;
    Bytes full_;  // the full-size picture of HiResPipe and Frames readers
    std::uint64_t published_ = 0;
    // Set only by a Frames reader's error message; capture may fill it from the program log
    // otherwise.
    std::optional<std::string> reason_;
    StatusPace pace_;
};

// The source of this cycle: the environment and the system's camera list are asked only
// when the options do not name a network camera. Without one, the detail of "no_camera":
// a strict choice's "the chosen camera is not connected", else why the system refused a
// camera device, if it did.
std::expected<Source, std::optional<std::string>> next_source(const Hub& hub, const HubOptions& options) {
    // A network camera skips the environment setting and the system's list.
    const auto setting = options.network ? std::nullopt : camera_setting();
    std::vector<CameraEntry> cameras;
    std::optional<std::string> refused;
    if (!options.network && !setting) {
        if (auto listed = platform::camera::list(hub.devices)) {  // a failure lists nothing
            cameras = list_cameras(listed->devices);
            refused = std::move(listed->refused);
        }
    }
    // Chosen from whichever of network, setting or list are present.
    if (auto source = choose_source(options, setting, cameras)) return std::move(*source);
    if (options.camera && options.strict_choice) return std::unexpected("the chosen camera is not connected");
    // The detail may itself be empty when the list gave no refusal reason.
    return std::unexpected(std::move(refused));
}

// Tells the watchdog that a source has just opened; gives the instant of the open.
Clock::time_point mark_open(Hub& hub) {
    const auto opened = hub.clock.now();
    const auto ms = hub.ms_since_start(opened);
    hub.last_frame_ms.store(ms);
    hub.opened_ms.store(ms);
    // Resets the count so it reflects only the new source.
    hub.frames_since_open.store(0);
    // Clears a stall flag left from before, so it is not charged to the new source.
    hub.reopen.exchange(false);
    hub.camera_open.exchange(true);
    return opened;
}

// Closes what the reader leaves of a source: the camera program and the published picture.
void mark_closed(Hub& hub) {
    hub.camera_open.exchange(false);
    // Killing the child ends the camera program before the reader is dropped.
    hub.kill_child();
    // Waiters then find no picture rather than the closed source's last one.
    hub.frame.set(std::nullopt);
}

}  // namespace

SourceEnd read_source(const HubRef& hub, const HubOptions& options, const CaptureSize& target, const Source& source,
                      Reader reader) {
    Session session(*hub, options, target, source, reader);
    SourceEnd end;
    // When already stopping, run is skipped: the end reports no options change and zero published.
    if (!hub->stopping()) end.options_changed = session.run();
    end.published = session.published();
    end.reason = std::move(session).reason();
    return end;
}  // the reader goes here: the pipe closes, the playlist file goes, the reading thread stops

std::optional<CaptureSize> target_size(const HubOptions& options, bool slow_device) {
    // Standby opens 320×240 at 4 fps, fitted not cropped, and only when faces or hi-res are
    // wanted; otherwise nothing is opened.
    if (options.sensing == 2) {
        if (!options.faces && !options.hi_res) return std::nullopt;
        return CaptureSize{320, 240, 4, false};
    }
    const bool low = options.mode == "low";
    // E.g. "low" on a slow device gives 10 fps; any other mode gives 30, or 15 when slow. Always
    // 640×480, cropped to cover.
    const std::uint32_t fps = low ? (slow_device ? 10 : 15) : (slow_device ? 15 : 30);
    return CaptureSize{640, 480, fps, true};
}

bool needs_reopen(const HubOptions& before, const HubOptions& now, bool slow_device) {
    const auto target = target_size(now, slow_device);
    // No target now always reopens, which lets capture go idle; the whole size is compared, so a
    // change of fps alone (mode low to high) also reopens.
    return !target || target != target_size(before, slow_device) || before.camera != now.camera ||
           before.network != now.network || before.hi_res != now.hi_res;
}

std::chrono::milliseconds backoff(std::uint32_t step) {
    // 1 s doubled per step and capped: steps 0–4 give 1, 2, 4, 8, 16 s; from step 5 on, 32 s is
    // cut to 30 s.
    return std::chrono::milliseconds(std::min<std::uint64_t>(1000u << std::min<std::uint32_t>(step, 5), 30000));
}

std::chrono::milliseconds Backoff::next(Clock::duration ran) {
    // A run longer than 10 s counts as healthy and restarts the backoff at 1 s.
    if (ran > 10s) steps_ = 0;
    const auto delay = backoff(steps_);
    // The step stops at the largest value instead of wrapping.
    if (steps_ != ~std::uint32_t{0}) ++steps_;
    return delay;
}

Reopening Recovery::after(const Ending& ending) {
    // A network camera has its own backoff; zero published pictures means it never answered.
    if (ending.network) {
        return {.status = "no_camera",
                .source = "network",
                .detail = ending.published == 0 ? "the network camera does not answer" : "the network camera stopped",
                .pause = network_.next(ending.ran)};
    }
    if (ending.stalled) {
        // Stalls have a backoff separate from network failures, and their warning shows the pause
        // in whole seconds, truncated.
        const auto pause = stalls_.next(ending.ran);
        return {.status = "error",
                .source = ending.kind,
                .detail = "the camera stopped sending pictures; opening it again",
                .warning = fmt::format("camera: {} stalled (stall {}); opening it again in {} s", ending.kind,
                                       ending.stalls, pause.count() / 1000),
                .pause = pause};
    }
    // Under 3 s of running counts as a failed open rather than a stop.
    const bool ran = ending.ran >= 3s;
    std::string detail = ran ? "the camera stopped" : "the camera could not be opened";
    if (ending.reason) {
        detail = ran ? fmt::format("the camera stopped: {}", *ending.reason) : std::string(*ending.reason);
    }
    // Other failures always pause a fixed 5 s with no backoff.
    return {.status = "error", .source = ending.kind, .detail = std::move(detail), .pause = 5s};
}

bool accept_picture(std::optional<Clock::time_point> last, Clock::time_point now, std::uint32_t fps, bool hi_res) {
    if (!last) return true;
    // The least interval is 1/max(fps, floor): at 4 fps, hi-res allows 100 ms (floor 10),
    // otherwise 250 ms; 0 fps gives 1 s.
    const auto least = std::chrono::duration<double>(1.0 / std::max<double>(fps, hi_res ? 10.0 : 1.0));
    // 5 ms of slack: at 30 fps (33.3 ms) a picture 29 ms after the last passes, since 34 ≥ 33.3.
    return (now - *last) + 5ms >= least;
}

std::optional<std::string> camera_setting() {
    const char* value = std::getenv("KV_CAMERA");
    // Unset, non-UTF-8 or blank values give none; a value is returned untrimmed.
    if (!value || !platform::text::valid_utf8(value) || platform::text::trim(value).empty()) return std::nullopt;
    return std::string(value);
}

std::optional<Source> choose_source(const HubOptions& options, const std::optional<std::string>& setting,
                                    const std::vector<CameraEntry>& cameras) {
    if (options.network) return Source{Source::Network{*options.network}};
    // The setting's result is returned as it is; the system's list is not consulted.
    if (setting) return source_from_setting(*setting);
    if (cameras.empty()) return std::nullopt;
    // With no chosen camera, the first listed is used.
    if (!options.camera) return Source{Source::Native{cameras.front().index}};
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(cameras.size());
    for (const auto& c : cameras) pairs.emplace_back(c.id, c.name);
    // `pairs` lists the cameras in the same order, so the picked index applies to `cameras`.
    if (const auto picked = options.camera->pick(pairs)) return Source{Source::Native{cameras[*picked].index}};
    // A strict choice with no match gives none; otherwise the first camera is used instead.
    if (options.strict_choice) return std::nullopt;
    return Source{Source::Native{cameras.front().index}};
}

// One decimal place: 14.96 gives 15.0, 14.94 gives 14.9.
double round_rate(double rate) { return std::round(rate * 10.0) / 10.0; }

std::optional<StatusRates> StatusPace::take(Clock::time_point now, const StatusCounts& counts) {
    // Reports are at least 2 s apart; a refused call changes nothing.
    if (last_ && now - *last_ < 2s) return std::nullopt;
    StatusRates rates;
    if (last_) {
        const double seconds = std::chrono::duration<double>(now - *last_).count();
        auto rate = [&](std::uint64_t count, std::uint64_t then) {
            // E.g. 60 pictures in 2.0 s gives 30.0 per second.
            return round_rate(static_cast<double>(count - then) / seconds);
        };
        rates = {rate(counts.published, counts_.published), rate(counts.hand_runs, counts_.hand_runs),
                 rate(counts.face_runs, counts_.face_runs)};
    }
    // The baseline moves only when a report is given, so rates cover the whole time since the last
    // one.
    last_ = now;
    counts_ = counts;
    return rates;
}

nlohmann::json status_object(const StatusFigures& f) {
    using nlohmann::json;
    auto opt = [](const std::optional<double>& v) { return v ? json(*v) : json(); };
    // Microseconds to whole milliseconds: 12600 µs gives 13.
    auto whole_ms = [](std::uint64_t us) { return std::round(static_cast<double>(us) / 1000.0); };
    json status = json::object();
    status["status"] = "on";
    status["source"] = f.source;
    // The headline rate is the face rate in faces mode, otherwise the hand rate.
    status["fps"] = f.faces ? opt(f.rates.face) : opt(f.rates.hand);
    status["detect_ms"] = whole_ms(f.faces ? f.face_us : f.hand_us);
    status["detail"] = nullptr;
    status["camera_fps"] = opt(f.rates.camera);
    status["face_fps"] = f.faces ? opt(f.rates.face) : json();
    status["stalls"] = f.stalls;
    // The hands object is copied from the hub's state and filled only when it is an object and the
    // mode is not standby.
    if (!f.standby) {
        json hands = f.state;
        if (hands.is_object()) {
            // Gates 1 and 2 ("waiting", "probing") show an "on" state as "gated".
            if (hands.value("status", json()) == "on" && (f.gate == 1 || f.gate == 2)) hands["status"] = "gated";
            // While waiting (gate 1) no hand rate is shown.
            hands["fps"] = f.gate == 1 ? json() : opt(f.rates.hand);
            hands["detect_ms"] = whole_ms(f.hand_us);
            hands["frame"] = fmt::format("{}x{}", f.width, f.height);
            hands["camera_fps"] = opt(f.rates.camera);
            static constexpr const char* gates[] = {"open", "waiting", "probing", "following", "open"};
            // Indexes 0 and 4 both read "open", and any value from 5 up falls back to "open".
            hands["gate"] = f.gate < 5 ? gates[f.gate] : "open";
        }
        status["hands"] = std::move(hands);
    }
    return status;
}

void capture(HubRef hub) {
    // Set once; each later cycle replaces it.
    hub->set_status("starting", std::nullopt, std::nullopt);
    Recovery recovery;
    while (!hub->stopping()) {
        const auto options = hub->options.get();
        const auto target = target_size(options, hub->slow_device);
        if (!target) {  // idle standby: nothing to open
            hub->wait_stop(500ms);
            continue;
        }
        const auto source = next_source(*hub, options);
        if (!source) {
            // The error holds only the optional detail; the source is unknown here.
            hub->set_status("no_camera", std::nullopt, source.error());
            hub->wait_stop(5s);
            continue;
        }
        // A failed open carries its own status, detail and retry delay.
        auto reader = open_source(hub, *source, *target, options.hi_res);
        if (!reader) {
            hub->set_status(reader.error().status, source->kind_name(), reader.error().detail);
            hub->wait_stop(reader.error().delay);
            continue;
        }

        // The log is taken before the reader is moved into read_source.
        auto log = take_log(*reader);
        // Marked only after a reader exists, so a failed open never sets `camera_open`.
        const auto opened = mark_open(*hub);
        auto end = read_source(hub, options, *target, *source, std::move(*reader));
        mark_closed(*hub);
        // A stop returns at once, with no status or pause.
        if (hub->stopping()) return;
        if (end.options_changed) continue;  // opened again at once for the new options
        // The program is reaped: its log holds all it said. A network camera's is not quoted.
        if (log && !end.reason && !source->is_network()) end.reason = log->finish().reason(source->device());

        // Set during the run, the reopen flag means the source stalled; exchanging it clears it
        // for the next cycle.
        const bool stalled = hub->reopen.exchange(false);
        if (stalled) hub->stalls.fetch_add(1);
        // The run time reaches from the open to now, the close included.
        const auto next = recovery.after({.kind = source->kind_name(),
                                          .network = source->is_network(),
                                          .stalled = stalled,
                                          .ran = hub->clock.now() - opened,
                                          .published = end.published,
                                          .stalls = hub->stalls.load(),
                                          .reason = end.reason});
        if (next.warning) platform::log::warn(kTarget, "{}", *next.warning);
        hub->set_status(next.status, next.source, next.detail);
        // Waits the chosen pause, unless the hub stops first.
        hub->wait_stop(next.pause);
    }
}

}  // namespace kv_player::camera
