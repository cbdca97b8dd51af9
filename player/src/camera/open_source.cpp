#include "camera/reader.h"
#include "platform/text.h"

#include <platform/thread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kv_player::camera {
namespace {

using namespace std::chrono_literals;
using platform::process::Child;
using platform::process::Stdio;

constexpr std::size_t kReaderStack = 2 * 1024 * 1024;

OpenFailure fail(std::string status, std::string detail, std::chrono::seconds delay) {
    return {std::move(status), std::move(detail), delay};
}

std::expected<Reader, OpenFailure> open_native_source(const HubRef& hub, std::uint32_t index, bool hi_res) {
    auto& clock = hub->clock;
    if (platform::camera::authorization_status() != platform::camera::kAllowed) {
        platform::camera::request_access();
        const auto deadline = clock.now() + 60s;
        while (platform::camera::authorization_status() != platform::camera::kAllowed) {
            if (clock.now() >= deadline || hub->stopping()) {
                return std::unexpected(fail("denied", "the camera is not allowed for this app", 30s));
            }
            clock.sleep_for(250ms);
        }
    }
    auto [opened_tx, opened_rx] = channel::make<Opened>(0, clock);
    auto [frames_tx, frames_rx] = channel::make<Grabbed>(2, clock);
    auto [done_tx, done_rx] = channel::make<Never>(0, clock);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto started = platform::thread::spawn_detached(
        "kv-camera-read", kReaderStack,
        [opened = std::move(opened_tx), frames = std::move(frames_tx), done = std::move(done_tx), stop, index,
         hi_res]() mutable {
            native_reader(std::move(opened), std::move(frames), std::move(done), std::move(stop), index, hi_res);
        });
    if (!started) return std::unexpected(fail("error", started.error(), 5s));
    auto result = opened_rx.recv_for(20s);
    if (auto* opened = std::get_if<Opened>(&result)) {
        if (!*opened) return std::unexpected(fail("error", opened->error(), 5s));
        return Reader(std::in_place_type<FramesReader>, std::move(done_rx), std::move(frames_rx), std::move(stop),
                      hi_res);
    }
    stop->store(true);
    return std::unexpected(fail("error", "the camera did not open", 5s));
}

}  // namespace

FramesReader::FramesReader(channel::Receiver<Never> done_rx, channel::Receiver<Grabbed> frames_rx,
                           std::shared_ptr<std::atomic<bool>> stop_flag, bool hi)
    : done(std::move(done_rx)), frames(std::move(frames_rx)), stop(std::move(stop_flag)), hi_res(hi) {}

FramesReader::~FramesReader() {
    if (!stop) return;  // moved from
    stop->store(true);
    frames.close();  // a send blocked in the thread fails at once
    done.recv_for(1s);
}

std::expected<platform::camera::Camera, std::string> open_native(std::uint32_t index, bool hi_res) {
    const std::uint32_t width = hi_res ? 1920 : 640, height = hi_res ? 1080 : 480;
    std::string last;
    for (const auto format : {platform::camera::PixelFormat::Nv12, platform::camera::PixelFormat::Yuyv}) {
        auto camera = platform::camera::Camera::open(index, width, height, 30, format);
        if (!camera) {
            last = camera.error();
            continue;
        }
        if (auto started = camera->start(); !started) return std::unexpected(started.error());
        return std::move(*camera);
    }
    return std::unexpected("this camera offers no NV12 or YUYV picture (" + last + ")");
}

namespace {

// Sends pictures until stopped, a grab fails or capture is gone; the camera is
// stopped and released when this returns.
void stream(platform::camera::Camera camera, channel::Sender<Grabbed>& frames, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        auto grabbed = camera.grab(200ms);  // bounded, so that the stop flag is seen
        if (grabbed && !*grabbed) continue;
        const bool failed = !grabbed;
        if (!frames.send(failed ? Grabbed(grabbed.error()) : Grabbed(std::move(**grabbed))) || failed) break;
    }
    camera.stop();
}

}  // namespace

void native_reader(channel::Sender<Opened> opened, channel::Sender<Grabbed> frames,
                   [[maybe_unused]] channel::Sender<Never> done, std::shared_ptr<std::atomic<bool>> stop,
                   std::uint32_t index, bool hi_res) {
    auto camera = open_native(index, hi_res);
    if (!camera) {
        opened.send(std::unexpected(camera.error()));
        return;
    }
    opened.send({});
    stream(std::move(*camera), frames, *stop);
    // `done` goes with the arguments, after the camera: its receiver then finds the camera free.
}

std::expected<Reader, OpenFailure> open_source(const HubRef& hub, const Source& source, const CaptureSize& size,
                                               bool hi_res) {
    if (const auto* native = std::get_if<Source::Native>(&source.value)) {
        return open_native_source(hub, native->index, hi_res);
    }
    std::optional<UrlFile> playlist;
    std::string ffmpeg = "ffmpeg";
    if (const auto* network = std::get_if<Source::Network>(&source.value)) {
        auto file = UrlFile::write(network->source.open_url(), std::filesystem::temp_directory_path());
        if (!file) return std::unexpected(fail("error", file.error(), 5s));
        playlist = std::move(*file);
        ffmpeg = find_ffmpeg();
    }
    const bool rpicam = std::holds_alternative<Source::Rpicam>(source.value);
    const auto command = command_line(source, size, hi_res, ffmpeg, playlist ? playlist->path().string() : "");
    const bool log_piped = hi_res && !rpicam;
    auto child = Child::spawn(command.program, command.args,
                              {.in = Stdio::Null, .out = Stdio::Pipe, .err = log_piped ? Stdio::Pipe : Stdio::Null});
    if (!child) {
        if (platform::process::not_found(child.error())) {
            return std::unexpected(fail("unsupported", fmt::format("{} is not installed", rpicam ? "rpicam-vid" : "ffmpeg"), 30s));
        }
        return std::unexpected(fail("error", child.error(), 5s));
    }
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    hub->child.set(std::move(*child));

    if (!hi_res) {
        const std::size_t bytes = rpicam ? size.width * size.height * 3 / 2 : size.width * size.height * 3;
        return Reader(PipeReader{Bytes(bytes, 0), std::move(playlist), std::move(out), rpicam});
    }
    if (rpicam) return Reader(HiResPipeReader{Size{1920, 1080}, std::nullopt, {}, std::nullopt, std::move(out)});
    auto [sizes_tx, sizes_rx] = channel::make<Size>(0, hub->clock);
    // A thread that cannot start drops its sender: the size wait then fails at once.
    (void)platform::thread::spawn_detached(
        "kv-camera-size", kReaderStack,
        [err = std::move(err), sizes = std::move(sizes_tx)]() mutable {
            ffmpeg_stderr_reader(std::move(err), std::move(sizes));
        });
    return Reader(HiResPipeReader{std::nullopt, std::move(sizes_rx), {}, std::move(playlist), std::move(out)});
}

void ffmpeg_stderr_reader(Owned stderr_fd, channel::Sender<Size> sizes) {
    SizeScan scan;
    bool found = false;
    std::string line;
    auto end_line = [&] {
        if (!found) {
            if (auto size = scan.line(platform::text::utf8_lossy(line))) {
                found = true;
                sizes.send(*size);
            }
        }
        line.clear();
    };
    (void)platform::fd::read_through(stderr_fd.get(), [&](std::string_view piece) {
        for (const char c : piece) {
            if (c == '\r' || c == '\n') {
                end_line();
            } else if (line.size() < 1024) {
                line += c;
            }
        }
    });
}

}  // namespace kv_player::camera
