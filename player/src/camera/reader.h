// Opening a camera source for capture, and what capture reads its pictures from.
#pragma once

#include "camera/channel.h"
#include "kv_player/camera/hub.h"
#include "kv_player/camera/source.h"

#include <platform/camera.h>
#include <platform/fd.h>

#include <atomic>
#include <expected>
#include <string>
#include <variant>

namespace kv_player::camera {

using platform::fd::Owned;

using Size = std::pair<std::uint64_t, std::uint64_t>;

// A message of the system camera's reading thread: a picture or an error text.
using Grabbed = std::variant<platform::camera::Picture, std::string>;
// What the reading thread reports of its open.
using Opened = std::expected<void, std::string>;
struct Never {};

struct PipeReader {
    Bytes frame;  // one picture: rgb24, or yuv420 when `yuv`
    std::optional<UrlFile> playlist;
    Owned stdout_fd;
    bool yuv = false;
};

struct HiResPipeReader {
    std::optional<Size> size;
    std::optional<channel::Receiver<Size>> sizes;
    Bytes frame;  // sized once the size is known
    std::optional<UrlFile> playlist;
    Owned stdout_fd;
};

struct FramesReader {
    FramesReader(channel::Receiver<Never> done, channel::Receiver<Grabbed> frames,
                 std::shared_ptr<std::atomic<bool>> stop, bool hi_res);
    FramesReader(FramesReader&&) noexcept = default;
    FramesReader& operator=(FramesReader&&) = delete;
    // Stops the reading thread and waits up to 1 s for it to release the camera.
    ~FramesReader();

    channel::Receiver<Never> done;
    channel::Receiver<Grabbed> frames;
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<Clock::time_point> last;
    bool hi_res = false;
};

using Reader = std::variant<PipeReader, HiResPipeReader, FramesReader>;

// Opens `source` for capture; an external program goes into the hub's child slot.
std::expected<Reader, OpenFailure> open_source(const HubRef& hub, const Source& source, const CaptureSize& size,
                                               bool hi_res);

// How the pictures of one open source ended.
struct SourceEnd {
    bool options_changed = false;  // new options asked for another opening
    std::uint64_t published = 0;   // pictures published from it
};

// Reads, converts and publishes the pictures of an opened source until it ends (or the
// hub stops), then releases the reader: the pipe closes, the playlist file goes, the
// reading thread stops. Capture's part between the open and the end of a source.
SourceEnd read_source(const HubRef& hub, const HubOptions& options, const CaptureSize& target, const Source& source,
                      Reader reader);

// The system camera `index`, NV12 or else YUYV, streaming.
std::expected<platform::camera::Camera, std::string> open_native(std::uint32_t index, bool hi_res);

// Body of "kv-camera-read".
void native_reader(channel::Sender<Opened> opened, channel::Sender<Grabbed> frames, channel::Sender<Never> done,
                   std::shared_ptr<std::atomic<bool>> stop, std::uint32_t index, bool hi_res);

// Body of "kv-camera-size": scans ffmpeg's log (`stderr_fd`, closed at the end) for the
// output size and sends the first one found.
void ffmpeg_stderr_reader(Owned stderr_fd, channel::Sender<Size> sizes);

}  // namespace kv_player::camera
