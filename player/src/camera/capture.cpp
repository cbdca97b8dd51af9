#include "kv_player/camera/capture.h"

#include "camera/reader.h"
#include "platform/text.h"
#include "kv_player/sensing/preview.h"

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
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
constexpr std::uint8_t kStillQualities[] = {90, 80, 70};
constexpr std::uint8_t kBoothStillQualities[] = {92, 85, 75};
constexpr std::uint8_t kPreviewQualities[] = {70, 55};
constexpr std::uint8_t kFeedQualities[] = {70, 55, 40};

// A picture before publishing: the published bytes and, when kept, the full-size one.
struct Picture {
    Bytes pixels;  // target size
    double coverage = 1.0;
    const Bytes* full = nullptr;
    std::uint64_t full_width = 0;
    std::uint64_t full_height = 0;
};

// One open source: from the open to its end.
class Session {
public:
    Session(const HubRef& hub, HubOptions options, CaptureSize target, Source source, Reader reader)
        : hub_(hub),
          options_(std::move(options)),
          target_(target),
          source_(std::move(source)),
          reader_(std::move(reader)),
          opened_(Clock::now()),
          face_runs_(hub->face_runs.load()),
          hand_runs_(hub->hand_runs.load()) {}

    // Reads and publishes until the source ends; true when new options ended it.
    bool run() {
        while (!hub_->stopping()) {
            Picture picture;
            if (!next(picture)) return false;
            const auto time = Clock::now();
            hub_->last_frame_ms.store(hub_->ms_since_start(time));
            hub_->frames_since_open.fetch_add(1);
            if (picture.full) stills_and_booth(picture, time);
            sensing::offer_preview(picture.pixels.data(), picture.pixels.size(), target_.width, target_.height);
            publish(std::move(picture), time);
            const auto now_options = hub_->options.get();
            if (needs_reopen(options_, now_options, hub_->slow_device)) return true;
            status(now_options);
        }
        return false;
    }

    std::uint64_t published() const { return published_; }
    Clock::time_point opened() const { return opened_; }

private:
    // Reads the next accepted picture; false when the source has ended.
    bool next(Picture& picture) {
        return std::visit([&](auto& reader) { return next_from(reader, picture); }, reader_);
    }

    bool next_from(PipeReader& reader, Picture& picture) {
        if (!read_exact(reader.stdout_fd.get(), reader.frame.data(), reader.frame.size())) return false;
        reader.playlist.reset();  // the address has reached ffmpeg: the file goes
        if (reader.yuv) {
            picture.pixels.resize(target_.width * target_.height * 3);
            i420_to_rgb(reader.frame.data(), picture.pixels.data(), target_.width, target_.height);
        } else {
            picture.pixels = reader.frame;
        }
        return true;
    }

    bool next_from(HiResPipeReader& reader, Picture& picture) {
        if (!reader.size) {
            if (!reader.sizes) return false;
            auto got = reader.sizes->recv_for(15s);
            auto* size = std::get_if<Size>(&got);
            if (!size) return false;
            reader.size = *size;
        }
        const auto [w, h] = *reader.size;
        reader.frame.resize(w * h * 3 / 2);  // sized at the first picture, whether the size came known or from the log
        if (!read_exact(reader.stdout_fd.get(), reader.frame.data(), reader.frame.size())) return false;
        reader.playlist.reset();
        full_.resize(w * h * 3);
        i420_to_rgb(reader.frame.data(), full_.data(), w, h);
        scale_full(picture, w, h);
        return true;
    }

    bool next_from(FramesReader& reader, Picture& picture) {
        for (;;) {
            auto got = reader.frames.recv_for(200ms);
            if (std::holds_alternative<channel::Timeout>(got)) {
                if (hub_->reopen.load() || hub_->stopping()) return false;
                continue;
            }
            auto* grabbed = std::get_if<Grabbed>(&got);
            if (!grabbed) return false;
            auto* frame = std::get_if<platform::camera::Picture>(grabbed);
            if (!frame) return false;  // the reading thread's error
            const auto now = Clock::now();
            if (!accept_picture(reader.last, now, target_.fps, reader.hi_res)) continue;
            reader.last = now;
            full_ = std::move(frame->rgb);
            scale_full(picture, frame->width, frame->height);
            if (!reader.hi_res) picture.full = nullptr;
            return true;
        }
    }

    void scale_full(Picture& picture, std::uint64_t w, std::uint64_t h) {
        picture.pixels.resize(target_.width * target_.height * 3);
        resample(full_.data(), full_.size(), w, h, target_, picture.pixels.data(), picture.pixels.size());
        picture.coverage = coverage(w, h, target_);
        picture.full = &full_;
        picture.full_width = w;
        picture.full_height = h;
    }

    std::optional<Bytes> encode(const Picture& picture, const Encoding& how) const {
        return booth_jpeg(*picture.full, picture.full_width, picture.full_height, how.long_side,
                          how.qualities, how.max_bytes);
    }

    // Takes a pending request that this picture serves.
    static std::optional<StillRequest> due(Locked<std::optional<StillRequest>>& slot, Clock::time_point time) {
        return slot.with([&](std::optional<StillRequest>& request) -> std::optional<StillRequest> {
            if (!request || time < request->due) return std::nullopt;
            return std::exchange(request, std::nullopt);
        });
    }

    // Whether `time` is at least `spacing` after the instant in `slot`; if so it becomes the new instant.
    static bool claim(Locked<std::optional<Clock::time_point>>& slot, Clock::time_point time,
                      std::chrono::milliseconds spacing) {
        return slot.with([&](std::optional<Clock::time_point>& at) {
            if (at && time - *at < spacing) return false;
            at = time;
            return true;
        });
    }

    void stills_and_booth(const Picture& picture, Clock::time_point time) {
        if (auto request = due(hub_->still_request, time)) {
            if (auto jpeg = encode(picture, {2048, kStillQualities, 8388608})) {
                hub_->callback(Event{Event::Still{std::move(request->tag), std::move(*jpeg)}});
            } else {
                platform::log::warn(kTarget, "camera: the booth still could not be encoded");
            }
        }
        if (auto request = due(hub_->booth_still_request, time)) {
            if (auto jpeg = encode(picture, {2048, kBoothStillQualities, 8388608})) {
                hub_->callback(Event{Event::BoothStill{std::move(request->tag), std::move(*jpeg)}});
            } else {
                platform::log::warn(kTarget, "camera: the booth's still could not be encoded");
            }
        }
        if (hub_->booth.load()) {
            const bool slow = hub_->slow_device;
            if (claim(hub_->preview_at, time, slow ? 61ms : 36ms)) {
                if (auto jpeg = encode(picture, {slow ? 960u : 1280u, kPreviewQualities, kNoLimit})) {
                    hub_->callback(Event{Event::Preview{std::make_shared<const Bytes>(std::move(*jpeg))}});
                }
            }
            if (claim(hub_->booth_at, time, 125ms)) {
                booth_copy(picture);
                hub_->still_ready.notify_all();
            }
        }
        if (hub_->jpeg_feed.load() && claim(hub_->jpeg_at, time, 95ms)) {
            if (auto jpeg = encode(picture, {640, kFeedQualities, 98304})) {
                hub_->callback(Event{Event::Jpeg{std::make_shared<const Bytes>(std::move(*jpeg))}});
            }
        }
    }

    void booth_copy(const Picture& picture) {
        std::uint64_t w = picture.full_width, h = picture.full_height;
        const std::uint64_t longer = std::max(w, h);
        if (longer > 320) {
            auto side = [&](std::uint64_t v) {
                auto r = static_cast<std::uint64_t>(std::round(static_cast<double>(v) * 320.0 / static_cast<double>(longer)));
                r &= ~std::uint64_t{1};
                return r < 3 ? std::uint64_t{2} : r;
            };
            w = side(w);
            h = side(h);
        }
        BoothFrame copy{Bytes(w * h * 3), w, h};
        resample(picture.full->data(), picture.full->size(), picture.full_width, picture.full_height,
                 {w, h, 0, false}, copy.pixels.data(), copy.pixels.size());
        hub_->booth_frame.set(std::move(copy));
    }

    void publish(Picture picture, Clock::time_point time) {
        ++published_;
        hub_->frame.set(Frame{target_.width, target_.height, published_, picture.coverage,
                              std::make_shared<const Bytes>(std::move(picture.pixels)), time});
        hub_->frame_ready.notify_all();
    }

    void status(const HubOptions& options) {
        const auto now = Clock::now();
        const bool first = !status_at_;
        if (!first && now - *status_at_ < 2s) return;
        const auto face_runs = hub_->face_runs.load();
        const auto hand_runs = hub_->hand_runs.load();
        StatusFigures figures;
        figures.source = source_.kind_name();
        figures.faces = options.faces;
        figures.standby = options.sensing == 2;
        figures.hand_us = hub_->hand_us.load();
        figures.face_us = hub_->face_us.load();
        figures.stalls = hub_->stalls.load();
        figures.state = hub_->state.get();
        figures.gate = hub_->gate.get();
        figures.width = target_.width;
        figures.height = target_.height;
        if (!first) {
            const double seconds = std::chrono::duration<double>(now - *status_at_).count();
            auto rate = [&](std::uint64_t now_count, std::uint64_t then) {
                return seconds > 0 ? round_rate(static_cast<double>(now_count - then) / seconds) : 0.0;
            };
            figures.camera_rate = rate(published_, published_at_status_);
            figures.hand_rate = rate(hand_runs, hand_runs_);
            figures.face_rate = rate(face_runs, face_runs_);
        }
        hub_->callback(Event{Event::Status{status_object(figures)}});
        status_at_ = now;
        face_runs_ = face_runs;
        hand_runs_ = hand_runs;
        published_at_status_ = published_;
    }

    const HubRef& hub_;
    const HubOptions options_;
    const CaptureSize target_;
    const Source source_;
    Reader reader_;
    const Clock::time_point opened_;
    Bytes full_;  // the full-size picture of HiResPipe and Frames readers
    std::uint64_t published_ = 0;
    std::optional<Clock::time_point> status_at_;
    std::uint64_t face_runs_;
    std::uint64_t hand_runs_;
    std::uint64_t published_at_status_ = 0;
};

// The source of this cycle: the environment and the system's camera list are asked only
// when the options do not name a network camera.
std::optional<Source> next_source(const HubOptions& options) {
    const auto setting = options.network ? std::nullopt : camera_setting();
    std::vector<CameraEntry> cameras;
    if (!options.network && !setting) {
        if (auto devices = platform::camera::list()) cameras = list_cameras(*devices);  // a failure lists nothing
    }
    return choose_source(options, setting, cameras);
}

}  // namespace

SourceEnd read_source(const HubRef& hub, const HubOptions& options, const CaptureSize& target, const Source& source,
                      Reader reader) {
    Session session(hub, options, target, source, std::move(reader));
    SourceEnd end;
    end.opened = session.opened();
    if (!hub->stopping()) end.options_changed = session.run();
    end.published = session.published();
    return end;
}  // the reader goes here: the pipe closes, the playlist file goes, the reading thread stops

std::optional<CaptureSize> target_size(const HubOptions& options, bool slow_device) {
    if (options.sensing == 2) {
        if (!options.faces && !options.hi_res) return std::nullopt;
        return CaptureSize{320, 240, 4, false};
    }
    const bool low = options.mode == "low";
    const std::uint32_t fps = low ? (slow_device ? 10 : 15) : (slow_device ? 15 : 30);
    return CaptureSize{640, 480, fps, true};
}

bool needs_reopen(const HubOptions& before, const HubOptions& now, bool slow_device) {
    const auto target = target_size(now, slow_device);
    return !target || target != target_size(before, slow_device) || before.camera != now.camera ||
           before.network != now.network || before.hi_res != now.hi_res;
}

std::chrono::milliseconds Backoff::next(Clock::duration ran) {
    if (ran > 10s) steps_ = 0;
    const auto delay = backoff(steps_);
    if (steps_ != ~std::uint32_t{0}) ++steps_;
    return delay;
}

bool accept_picture(std::optional<Clock::time_point> last, Clock::time_point now, std::uint32_t fps, bool hi_res) {
    if (!last) return true;
    const auto least = std::chrono::duration<double>(1.0 / std::max<double>(fps, hi_res ? 10.0 : 1.0));
    return (now - *last) + 5ms >= least;
}

std::chrono::milliseconds backoff(std::uint32_t step) {
    return std::chrono::milliseconds(std::min<std::uint64_t>(1000u << std::min<std::uint32_t>(step, 5), 30000));
}

std::optional<std::string> camera_setting() {
    const char* value = std::getenv("KV_CAMERA");
    if (!value || !platform::text::valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<Source> choose_source(const HubOptions& options, const std::optional<std::string>& setting,
                                    const std::vector<CameraEntry>& cameras) {
    if (options.network) return Source{Source::Network{*options.network}};
    if (setting) return source_from_setting(*setting);
    if (cameras.empty()) return std::nullopt;
    if (!options.camera) return Source{Source::Native{cameras.front().index}};
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(cameras.size());
    for (const auto& c : cameras) pairs.emplace_back(c.id, c.name);
    if (const auto picked = options.camera->pick(pairs)) return Source{Source::Native{cameras[*picked].index}};
    if (options.strict_choice) return std::nullopt;
    return Source{Source::Native{cameras.front().index}};
}

double round_rate(double rate) { return std::round(rate * 10.0) / 10.0; }

nlohmann::json status_object(const StatusFigures& f) {
    using nlohmann::json;
    auto opt = [](const std::optional<double>& v) { return v ? json(*v) : json(); };
    auto whole_ms = [](std::uint64_t us) { return std::round(static_cast<double>(us) / 1000.0); };
    json status = json::object();
    status["status"] = "on";
    status["source"] = f.source;
    status["fps"] = f.faces ? opt(f.face_rate) : opt(f.hand_rate);
    status["detect_ms"] = whole_ms(f.faces ? f.face_us : f.hand_us);
    status["detail"] = nullptr;
    status["camera_fps"] = opt(f.camera_rate);
    status["face_fps"] = f.faces ? opt(f.face_rate) : json();
    status["stalls"] = f.stalls;
    if (!f.standby) {
        json hands = f.state;
        if (hands.is_object()) {
            if (hands.value("status", json()) == "on" && (f.gate == 1 || f.gate == 2)) hands["status"] = "gated";
            hands["fps"] = f.gate == 1 ? json() : opt(f.hand_rate);
            hands["detect_ms"] = whole_ms(f.hand_us);
            hands["frame"] = fmt::format("{}x{}", f.width, f.height);
            hands["camera_fps"] = opt(f.camera_rate);
            static constexpr const char* gates[] = {"open", "waiting", "probing", "following", "open"};
            hands["gate"] = f.gate < 5 ? gates[f.gate] : "open";
        }
        status["hands"] = std::move(hands);
    }
    return status;
}

void capture(HubRef hub) {
    hub->set_status("starting", std::nullopt, std::nullopt);
    Backoff after_stall;    // non-network sources found stalled by the watchdog
    Backoff after_network;  // the network source, whatever ended it
    while (!hub->stopping()) {
        const auto options = hub->options.get();
        const auto target = target_size(options, hub->slow_device);
        if (!target) {
            hub->wait_stop(500ms);
            continue;
        }
        const auto source = next_source(options);
        if (!source) {
            const bool strict = options.camera && options.strict_choice;
            hub->set_status("no_camera", std::nullopt,
                            strict ? std::optional<std::string_view>("the chosen camera is not connected") : std::nullopt);
            hub->wait_stop(5s);
            continue;
        }
        const auto kind = source->kind_name();
        auto reader = open_source(hub, *source, *target, options.hi_res);
        if (!reader) {
            hub->set_status(reader.error().status, kind, reader.error().detail);
            hub->wait_stop(reader.error().delay);
            continue;
        }

        const auto opened_ms = hub->now_ms();
        hub->last_frame_ms.store(opened_ms);
        hub->opened_ms.store(opened_ms);
        hub->frames_since_open.store(0);
        hub->reopen.exchange(false);
        hub->camera_open.exchange(true);
        const auto end = read_source(hub, options, *target, *source, std::move(*reader));
        hub->camera_open.exchange(false);
        hub->kill_child();
        hub->frame.set(std::nullopt);
        if (hub->stopping()) return;

        const auto ran = Clock::now() - end.opened;
        if (end.options_changed) continue;
        const bool stalled = hub->reopen.exchange(false);
        if (stalled) hub->stalls.fetch_add(1);
        if (source->is_network()) {
            const auto delay = after_network.next(ran);
            hub->set_status("no_camera", "network",
                            end.published == 0 ? "the network camera does not answer" : "the network camera stopped");
            hub->wait_stop(delay);
        } else if (stalled) {
            const auto delay = after_stall.next(ran);
            platform::log::warn(kTarget, "camera: {} stalled (stall {}); opening it again in {} s", kind,
                                hub->stalls.load(), delay.count() / 1000);
            hub->set_status("error", kind, "the camera stopped sending pictures; opening it again");
            hub->wait_stop(delay);
        } else {
            hub->set_status("error", kind, ran >= 3s ? "the camera stopped" : "the camera could not be opened");
            hub->wait_stop(5s);
        }
    }
}

}  // namespace kv_player::camera
