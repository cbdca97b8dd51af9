// Opening a camera source for capture, and what capture reads its pictures from.
#pragma once

#include "camera/channel.h"
#include "kv_player/camera/hub.h"
#include "kv_player/camera/source.h"

#include <platform/camera.h>
#include <platform/fd.h>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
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

// The log of a camera program (its standard error), read on thread "kv-camera-log" to its
// end so that the program never waits on a full pipe: the first picture size it names
// goes to a size channel when one is given, and its last lines are kept (LogTail).
class ProgramLog {
public:
    // A log ready to be read; fails with the system's text when no descriptor is left.
    static std::expected<ProgramLog, std::string> make();

    ProgramLog(ProgramLog&&) noexcept = default;
    ProgramLog& operator=(ProgramLog&&) = delete;
    // Ends the reading, unless `finish` has.
    ~ProgramLog();

    // Starts reading `err` on its thread; a thread that cannot start leaves the log empty.
    void read(Owned err, std::optional<channel::Sender<Size>> sizes);
    // Once the program has been reaped: reads what it left in the pipe, ends the reading and
    // gives the log's last lines.
    LogTail finish();

private:
    struct State {
        Owned stop;  // turns readable when the reading must end
        std::mutex mutex;
        std::condition_variable ended_cv;
        bool ended = true;  // no reading thread runs
        LogTail tail;
    };
    explicit ProgramLog(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static void run(Owned err, std::optional<channel::Sender<Size>> sizes, State& state);
    void stop() const;

    std::shared_ptr<State> state_;
};

struct PipeReader {
    Bytes frame;  // one picture: rgb24, or yuv420 when `yuv`
    std::optional<UrlFile> playlist;
    Owned stdout_fd;
    bool yuv = false;
    std::optional<ProgramLog> log;
};

struct HiResPipeReader {
    std::optional<Size> size;
    std::optional<channel::Receiver<Size>> sizes;
    Bytes frame;  // sized once the size is known
    std::optional<UrlFile> playlist;
    Owned stdout_fd;
    std::optional<ProgramLog> log;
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

// The log of the reader's camera program, taken out of the reader, so that capture can
// read it to its end once the program has been reaped; none for the system camera.
std::optional<ProgramLog> take_log(Reader& reader);

// How the pictures of one open source ended.
struct SourceEnd {
    bool options_changed = false;       // new options asked for another opening
    std::uint64_t published = 0;        // pictures published from it
    std::optional<std::string> reason;  // why the system camera's reading thread stopped, as it said
};

// Reads, converts and publishes the pictures of an opened source until it ends (or the
// hub stops), then releases the reader: the pipe closes, the playlist file goes, the
// reading thread stops. Capture's part between the open and the end of a source.
SourceEnd read_source(const HubRef& hub, const HubOptions& options, const CaptureSize& target, const Source& source,
                      Reader reader);

// The system camera `index` of the cameras listed in `devices`, NV12 or else YUYV,
// streaming. A camera that cannot be opened at all says why (a user's words where the
// system's error is a platform::camera::Trouble); only one that gives neither format is
// "this camera offers no NV12 or YUYV picture (…)".
std::expected<platform::camera::Camera, std::string> open_native(std::uint32_t index, bool hi_res,
                                                                 const std::filesystem::path& devices);

// Body of "kv-camera-read".
void native_reader(channel::Sender<Opened> opened, channel::Sender<Grabbed> frames, channel::Sender<Never> done,
                   std::shared_ptr<std::atomic<bool>> stop, std::uint32_t index, bool hi_res,
                   std::filesystem::path devices);

}  // namespace kv_player::camera
