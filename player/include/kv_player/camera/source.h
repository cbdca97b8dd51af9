// Camera sources: the system camera (read on thread "kv-camera-read") or an external
// program writing raw pictures to its standard output: ffmpeg (a Video4Linux device,
// an AVFoundation device or a network camera) or rpicam-vid.
#pragma once

#include "kv_player/camera/convert.h"
#include "kv_player/input_stream/network_source.h"

#include <platform/camera.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kv_player::camera {

struct Source {
    struct V4l2 {
        std::string device;
    };
    struct Rpicam {};
    struct Web {
        std::string name;
    };
    struct Native {
        std::uint32_t index = 0;
    };
    struct Network {
        input_stream::NetworkSource source;
    };

    std::variant<V4l2, Rpicam, Web, Native, Network> value;

    // "v4l2", "rpicam", "web", "native" or "network".
    std::string_view kind_name() const;
    bool is_network() const { return std::holds_alternative<Network>(value); }
    // The device the camera setting named: a Video4Linux device's path or an AVFoundation
    // camera's name; none for the other kinds.
    std::optional<std::string_view> device() const;
};

// The source the camera setting (`KV_CAMERA`) names: "rpicam" gives Rpicam, a text
// beginning with "avfoundation:" gives Web with the rest, any other text (the empty
// one too) a Video4Linux device. White space around the value is ignored.
Source source_from_setting(std::string_view setting);

// A failed open: a status word ("denied", "error", "unsupported"), a text to show and
// the pause before the next try.
struct OpenFailure {
    std::string status;
    std::string detail;
    std::chrono::seconds delay{5};
};

// The temporary playlist file through which a network camera's address reaches
// ffmpeg. Dropping the guard removes the file.
class UrlFile {
public:
    // Writes "kv-cam-{uuid}.ffconcat" in `folder` (created new, mode 0600) for `address`.
    // Gives the detail of the failure.
    static std::expected<UrlFile, std::string> write(std::string_view address, const std::filesystem::path& folder);

    UrlFile(UrlFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    UrlFile& operator=(UrlFile&& other) noexcept;
    UrlFile(const UrlFile&) = delete;
    UrlFile& operator=(const UrlFile&) = delete;
    ~UrlFile();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit UrlFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The playlist's text for an address; an address with a line break (which would add
// directives of its own) or a NUL byte is refused with the detail to show.
std::expected<std::string, std::string> playlist_text(std::string_view address);

// A new random version-4 UUID as 32 lower-case hexadecimal digits.
std::string uuid_hex();

// Scan of ffmpeg's log for the output picture size.
struct SizeScan {
    bool in_output = false;

    // The size named by a "Stream #0:… Video: …" line once "Output #0" has been seen.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> line(std::string_view text);
};

// The last lines of a camera program's log (its standard error), kept to say why the
// program ended. Of each of the last 4 lines only the trouble it names is kept (see
// platform::camera::Trouble), and of the last one a short excerpt: a few hundred bytes,
// however much the program writes.
class LogTail {
public:
    // One line of the log; blank lines are skipped.
    void line(std::string_view text);

    // Why the program ended, as its log says: the first trouble its last lines name, in a
    // user's words for `device` (when there is one), else the excerpt of its last line
    // without ffmpeg's "[… @ 0x…]" prefixes; none when it said nothing.
    std::optional<std::string> reason(std::optional<std::string_view> device) const;

private:
    std::array<std::optional<platform::camera::Trouble>, 4> troubles_{};  // oldest first
    std::size_t lines_ = 0;
    std::string last_;
};

// The program a network camera is read with: KV_FFMPEG, an "ffmpeg" next to the
// running program, /usr/local/bin/ffmpeg, or the bare name.
std::string find_ffmpeg();

struct Command {
    std::string program;
    std::vector<std::string> args;
};

// The command line of an external-program source (not Native). `ffmpeg` is the
// program for Network, `playlist` its playlist file.
Command command_line(const Source& source, const CaptureSize& size, bool hi_res, const std::string& ffmpeg,
                     const std::string& playlist);

}  // namespace kv_player::camera
