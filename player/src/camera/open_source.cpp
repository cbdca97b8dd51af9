/*
 * Opens a camera source as one of three readers: the system camera through its own reading thread
 * and channels, or an external ffmpeg or rpicam-vid program whose standard output carries raw
 * pictures. For the system camera, open_native_source waits for access, starts native_reader and
 * waits for its open report; later, the FramesReader destructor stops that thread and waits for it
 * to release the camera. For programs, open_source writes a network playlist when one is needed,
 * spawns the program into the hub's child slot and hands its standard error to a ProgramLog. That
 * log's thread keeps the last lines and, for full-size capture, scans out the picture size.
 */
#include "camera/reader.h"
#include "platform/text.h"

#include <platform/thread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kv_player::camera {
namespace {

using namespace std::chrono_literals;
using platform::process::Child;
using platform::process::Stdio;

// Stack size for both the camera reading thread and the log thread.
constexpr std::size_t kReaderStack = 2 * 1024 * 1024;
constexpr std::size_t kLogLine = 1024;            // a longer line of a program's log is cut here
constexpr std::size_t kPipeAtMost = 1024 * 1024;  // what a pipe holds at most (Linux's pipe-max-size)

// The delay goes back to the caller with the status and detail; below, a denial or a missing
// program gets 30 s and other errors 5 s.
OpenFailure fail(std::string status, std::string detail, std::chrono::seconds delay) {
    return {std::move(status), std::move(detail), delay};
}

std::expected<Reader, OpenFailure> open_native_source(const HubRef& hub, std::uint32_t index, bool hi_res) {
    auto& clock = hub->clock;
    // Access is asked for once, then polled every 250 ms for up to 60 s on the hub's clock; a hub
    // stop ends the wait early with the same denial.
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
    // opened has capacity 0 and frames capacity 2, so the reading thread can get at most two
    // pictures ahead of capture; done carries no message and signals only when its sender goes
    // away as native_reader returns.
    auto [opened_tx, opened_rx] = channel::make<Opened>(0, clock);
    auto [frames_tx, frames_rx] = channel::make<Grabbed>(2, clock);
    auto [done_tx, done_rx] = channel::make<Never>(0, clock);
    // Shared by the reading thread and the returned FramesReader, so the flag stays valid for
    // whichever side outlives the other.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto started = platform::thread::spawn_detached(
        "kv-camera-read", kReaderStack,
        [opened = std::move(opened_tx), frames = std::move(frames_tx), done = std::move(done_tx), stop, index,
         hi_res, devices = hub->devices]() mutable {
            native_reader(std::move(opened), std::move(frames), std::move(done), std::move(stop), index, hi_res,
                          std::move(devices));
        });
    if (!started) return std::unexpected(fail("error", started.error(), 5s));
    // Waits up to 20 s for the camera to open; a timeout or a closed channel leaves no Opened in
    // result and is handled below.
    auto result = opened_rx.recv_for(20s);
    if (auto* opened = std::get_if<Opened>(&result)) {
        // The thread reported its own open failure and has already returned.
        if (!*opened) return std::unexpected(fail("error", opened->error(), 5s));
        return Reader(std::in_place_type<FramesReader>, std::move(done_rx), std::move(frames_rx), std::move(stop),
                      hi_res);
    }
    // No report in time: if the thread does open later, this flag ends its streaming loop at the
    // first check, since no FramesReader will read from it.
    stop->store(true);
    return std::unexpected(fail("error", "the camera did not open", 5s));
}

}  // namespace

FramesReader::FramesReader(channel::Receiver<Never> done_rx, channel::Receiver<Grabbed> frames_rx,
                           std::shared_ptr<std::atomic<bool>> stop_flag, bool hi)
    : done(std::move(done_rx)), frames(std::move(frames_rx)), stop(std::move(stop_flag)), hi_res(hi) {}

FramesReader::~FramesReader() {
    if (!stop) return;  // moved from
    // The flag ends the streaming loop within one 200 ms grab, and closing frames covers a thread
    // that is blocked in a send.
    stop->store(true);
    frames.close();  // a send blocked in the thread fails at once
    // Waits up to 1 s for the thread's done sender to go away, which happens only after the camera
    // has been stopped and released; a timeout is not reported.
    done.recv_for(1s);
}

std::expected<platform::camera::Camera, std::string> open_native(std::uint32_t index, bool hi_res,
                                                                 const std::filesystem::path& devices) {
    // Full size asks for 1920x1080, otherwise 640x480, at 30 frames per second in both cases.
    const std::uint32_t width = hi_res ? 1920 : 640, height = hi_res ? 1080 : 480;
    std::string last;
    // NV12 is tried first; YUYV is tried only when the camera reports no_format for NV12.
    for (const auto format : {platform::camera::PixelFormat::Nv12, platform::camera::PixelFormat::Yuyv}) {
        auto camera = platform::camera::Camera::open(index, width, height, 30, format, devices);
        if (!camera) {
            // A device that cannot be used at all is no better in another format.
            if (!camera.error().no_format) return std::unexpected(std::move(camera.error().text));
            last = std::move(camera.error().text);
            continue;
        }
        // A camera that opens but fails to start is reported with the start error, and YUYV is not
        // tried.
        if (auto started = camera->start(); !started) return std::unexpected(std::move(started.error().text));
        return std::move(*camera);
    }
    // Reached only when both formats failed with no_format; last then holds the YUYV error text.
    return std::unexpected("this camera offers no NV12 or YUYV picture (" + last + ")");
}

namespace {

// Sends pictures until stopped, a grab fails or capture is gone; the camera is
// stopped and released when this returns.
void stream(platform::camera::Camera camera, channel::Sender<Grabbed>& frames, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        auto grabbed = camera.grab(200ms);  // bounded, so that the stop flag is seen
        // A grab that timed out with no picture is not an error: the loop only checks the flag
        // again.
        if (grabbed && !*grabbed) continue;
        const bool failed = !grabbed;
        // A grab error is sent as its text and then ends the loop; a send that fails, as it does
        // once capture has closed frames, ends it too.
        if (!frames.send(failed ? Grabbed(std::move(grabbed.error().text)) : Grabbed(std::move(**grabbed))) || failed) {
            break;
        }
    }
    camera.stop();
}

}  // namespace

void native_reader(channel::Sender<Opened> opened, channel::Sender<Grabbed> frames,
                   [[maybe_unused]] channel::Sender<Never> done, std::shared_ptr<std::atomic<bool>> stop,
                   std::uint32_t index, bool hi_res, std::filesystem::path devices) {
    // The camera is opened on this thread, so the same thread that streams it also holds and
    // releases it.
    auto camera = open_native(index, hi_res, devices);
    if (!camera) {
        // The error is reported and the thread returns, with nothing sent on frames.
        opened.send(std::unexpected(camera.error()));
        return;
    }
    // An empty expected reports success to open_native_source, which waits for it for up to 20 s.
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
        // A network address reaches ffmpeg through a playlist file rather than the command line;
        // the file stays with the reader and is removed when the UrlFile goes.
        auto file = UrlFile::write(network->source.open_url(), std::filesystem::temp_directory_path());
        if (!file) return std::unexpected(fail("error", file.error(), 5s));
        playlist = std::move(*file);
        // Only the network command uses this path; the commands for the other ffmpeg sources name
        // "ffmpeg" themselves.
        ffmpeg = find_ffmpeg();
    }
    const bool rpicam = std::holds_alternative<Source::Rpicam>(source.value);
    const char* name = rpicam ? "rpicam-vid" : "ffmpeg";
    // rpicam-vid always runs at 1920x1080 at full size, so only ffmpeg's full-size output needs
    // its size read from the log.
    const bool size_scan = hi_res && !rpicam;
    // The log says the size of full-size pictures; and why a camera program ended, but for
    // a network camera's ffmpeg, whose log may quote the address with its password.
    std::optional<ProgramLog> log;
    // A low-resolution network ffmpeg therefore runs with no log at all.
    if (size_scan || !source.is_network()) {
        auto made = ProgramLog::make();
        if (!made) return std::unexpected(fail("error", made.error(), 5s));
        log.emplace(std::move(*made));
    }
    const auto command = command_line(source, size, hi_res, ffmpeg, playlist ? playlist->path().string() : "");
    // Standard error is piped only when a log will drain it; otherwise it goes to null, so no pipe
    // is left unread.
    auto child = Child::spawn(command.program, command.args,
                              {.in = Stdio::Null, .out = Stdio::Pipe, .err = log ? Stdio::Pipe : Stdio::Null});
    if (!child) {
        // A program that is not installed is "unsupported" with a 30 s delay; any other spawn
        // failure is an "error" with 5 s.
        if (platform::process::not_found(child.error())) {
            return std::unexpected(fail("unsupported", fmt::format("{} is not installed", name), 30s));
        }
        return std::unexpected(fail("error", fmt::format("{} could not be started: {}", name, child.error()), 5s));
    }
    // Both pipe ends are taken before the Child moves into the hub's slot, where the watch thread
    // may kill it and capture reaps it.
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    hub->child.set(std::move(*child));

    std::optional<channel::Receiver<Size>> sizes;
    std::optional<channel::Sender<Size>> sizes_tx;
    if (size_scan) {
        // The log thread sends at most one size on this channel; the receiver goes into
        // HiResPipeReader.
        auto [tx, rx] = channel::make<Size>(0, hub->clock);
        sizes_tx.emplace(std::move(tx));
        sizes.emplace(std::move(rx));
    }
    // A log that cannot be read is closed: a size wait then fails at once.
    if (log) log->read(std::move(err), std::move(sizes_tx));

    if (!hi_res) {
        // One picture's bytes: rpicam's yuv420 takes 1.5 bytes a pixel and ffmpeg's rgb24 takes 3,
        // so 640x480 needs 460800 or 921600 bytes.
        const std::size_t bytes = rpicam ? size.width * size.height * 3 / 2 : size.width * size.height * 3;
        return Reader(PipeReader{Bytes(bytes, 0), std::move(playlist), std::move(out), rpicam, std::move(log)});
    }
    // rpicam-vid's full size is fixed by its command line, but ffmpeg's stays unknown until its
    // log names it.
    const auto known = rpicam ? std::optional<Size>(Size{1920, 1080}) : std::nullopt;
    return Reader(HiResPipeReader{known, std::move(sizes), {}, std::move(playlist), std::move(out), std::move(log)});
}

std::optional<ProgramLog> take_log(Reader& reader) {
    return std::visit(
        [](auto& r) -> std::optional<ProgramLog> {
            // Only the two pipe readers have a log member; the exchange leaves the reader's log
            // empty, so destroying the reader later does not stop the log.
            if constexpr (requires { r.log; }) {
                return std::exchange(r.log, std::nullopt);
            } else {
                return std::nullopt;
            }
        },
        reader);
}

std::expected<ProgramLog, std::string> ProgramLog::make() {
    // The eventfd starts at 0, so it is not readable until stop writes to it.
    Owned stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop) return std::unexpected(std::strerror(errno));
    // The state is shared with the reading thread, so it outlives a ProgramLog that is destroyed
    // while that thread still runs.
    auto state = std::make_shared<State>();
    state->stop = std::move(stop);
    return ProgramLog(std::move(state));
}

ProgramLog::~ProgramLog() { stop(); }

void ProgramLog::stop() const {
    if (!state_) return;  // moved from
    // An eventfd takes 8-byte writes; adding 1 makes it readable, and any later call only raises
    // the count, with a write failure ignored.
    const std::uint64_t one = 1;
    (void)platform::fd::write_all(state_->stop.get(), std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
}

void ProgramLog::read(Owned err, std::optional<channel::Sender<Size>> sizes) {
    {
        std::lock_guard lock(state_->mutex);
        // Set before the thread starts, so a finish called right after waits for this reading
        // instead of seeing an earlier ended state.
        state_->ended = false;
    }
    auto started = platform::thread::spawn_detached(
        "kv-camera-log", kReaderStack,
        [err = std::move(err), sizes = std::move(sizes), state = state_]() mutable {
            run(std::move(err), std::move(sizes), *state);
        });
    if (!started) {
        std::lock_guard lock(state_->mutex);
        // With no thread running, finish must not wait: ended goes back to true and the tail stays
        // as it was.
        state_->ended = true;
    }
}

LogTail ProgramLog::finish() {
    // stop comes first, so the reading stops waiting for more input; the wait then ends when run
    // sets ended.
    stop();
    std::unique_lock lock(state_->mutex);
    state_->ended_cv.wait(lock, [&] { return state_->ended; });  // near at once: the reading no longer waits
    // A copy of the tail is returned while the lock is still held.
    return state_->tail;
}

void ProgramLog::run(Owned err, std::optional<channel::Sender<Size>> sizes, State& state) {
    // Each line goes through the size scan, while a size is still wanted, and then into the tail.
    SizeScan scan;
    std::string line;
    auto end_line = [&] {
        const auto text = platform::text::utf8_lossy(line);
        line.clear();
        if (sizes) {
            if (const auto size = scan.line(text)) {
                sizes->send(*size);
                sizes.reset();  // the first size only
            }
        }
        std::lock_guard lock(state.mutex);
        state.tail.line(text);
    };
    (void)platform::fd::read_until(err.get(), state.stop.get(), kPipeAtMost, [&](std::string_view piece) {
        for (const char c : piece) {
            // Either CR or LF ends a line, so ffmpeg's carriage-return updates count as lines, and
            // a CRLF pair makes an empty line that both the scan and the tail pass over.
            if (c == '\r' || c == '\n') {
                end_line();
            } else if (line.size() < kLogLine) {
                line += c;
            }
        }
    });
    // A last line with no final break is still kept.
    if (!line.empty()) end_line();
    {
        std::lock_guard lock(state.mutex);
        // ended is set under the lock and then announced, which wakes a finish that is waiting.
        state.ended = true;
    }
    state.ended_cv.notify_all();
}

}  // namespace kv_player::camera
