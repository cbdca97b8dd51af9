/*
 * Turns the camera setting into a Source and builds the ffmpeg or rpicam-vid command line for each
 * kind of source. A network address reaches ffmpeg through a private playlist file, which is
 * removed along with its UrlFile. The camera program's log is also read here: SizeScan finds the
 * picture size ffmpeg reports for its output, and LogTail keeps the troubles named by the last few
 * lines plus an excerpt of the newest, from which reason picks a message for a device. find_ffmpeg
 * chooses the ffmpeg that runs a network camera.
 */
#include "kv_player/camera/source.h"

#include "platform/fd.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

namespace kv_player::camera {
namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kSpace);
    // Text that is all space gives an empty view.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// An unsigned decimal number with an optional leading plus sign and nothing else.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    // A lone "+" is rejected; a minus sign or a value past 64 bits fails in from_chars.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters fail the parse, so "640p" gives nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A side must be even, nonzero and at most 8192; e.g. 1280 passes, while 1279 and 0 do not.
bool valid_side(std::uint64_t v) { return v != 0 && v % 2 == 0 && v <= 8192; }

// A line of ffmpeg's log without the prefixes that name its context and that context's
// address ("[video4linux2,v4l2 @ 0x55d0c1a2b3c0] "), which differ from run to run.
std::string_view without_context(std::string_view line) {
    // Strips one bracketed prefix at a time; a bracket with no " @ 0x" inside stays part of the
    // line.
    for (line = trim(line); line.starts_with('[');) {
        const auto close = line.find(']');
        if (close == std::string_view::npos || line.substr(0, close).find(" @ 0x") == std::string_view::npos) break;
        line = trim(line.substr(close + 1));
    }
    return line;
}

}  // namespace

std::string_view Source::kind_name() const {
    // Indexed by the variant's alternative index, so this order must follow the order of Source's
    // alternatives.
    static constexpr std::string_view names[] = {"v4l2", "rpicam", "web", "native", "network"};
    return names[value.index()];
}

std::optional<std::string_view> Source::device() const {
    if (const auto* v4l2 = std::get_if<V4l2>(&value)) return v4l2->device;
    if (const auto* web = std::get_if<Web>(&value)) return web->name;
    return std::nullopt;
}

Source source_from_setting(std::string_view setting) {
    const auto text = trim(setting);
    // Only the exact word "rpicam" after trimming; any other text that lacks the web prefix, even
    // empty text, becomes a V4l2 device, so a setting never yields Native or Network.
    if (text == "rpicam") return {Source::Rpicam{}};
    constexpr std::string_view web = "avfoundation:";
    // The rest after the prefix is kept as the name, e.g. "avfoundation:0" gives "0".
    if (text.starts_with(web)) return {Source::Web{std::string(text.substr(web.size()))}};
    return {Source::V4l2{std::string(text)}};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> SizeScan::line(std::string_view text) {
    text = trim(text);
    // Sizes count only once the output section has begun, so the input streams listed before it
    // are ignored; this function never clears the flag.
    if (text.size() >= 9 && text.starts_with("Output #0")) {
        in_output = true;
        return std::nullopt;
    }
    if (text.size() < 10 || !in_output || !text.starts_with("Stream #0:") ||
        text.find("Video:") == std::string_view::npos) {
        return std::nullopt;
    }
    // Tests the first word of each comma-separated field; e.g. in "Stream #0:0: Video: rawvideo,
    // yuv420p, 1280x720 [SAR 1:1], 15 fps" the third field's word "1280x720" gives (1280, 720).
    while (true) {
        const auto comma = text.find(',');
        const auto field = text.substr(0, comma);
        const auto word_start = field.find_first_not_of(kSpace);
        if (word_start != std::string_view::npos) {
            auto word = field.substr(word_start);
            word = word.substr(0, word.find_first_of(kSpace));
            // A word containing x whose halves are not two valid sides, such as "0x1f", is passed
            // over and the scan goes on.
            if (const auto x = word.find('x'); x != std::string_view::npos) {
                const auto w = parse_number(word.substr(0, x));
                const auto h = parse_number(word.substr(x + 1));
                if (w && h && valid_side(*w) && valid_side(*h)) return std::pair{*w, *h};
            }
        }
        // The last field gave no size, so this line names none.
        if (comma == std::string_view::npos) return std::nullopt;
        text.remove_prefix(comma + 1);
    }
}

void LogTail::line(std::string_view text) {
    const auto said = without_context(text);
    // A line that is empty once its prefixes are stripped changes neither the tail nor its count.
    if (said.empty()) return;
    // ffmpeg's own words for a video device that gives no pictures (a camera's metadata node).
    const auto trouble = said.starts_with("Not a video capture device") ? platform::camera::Trouble::NotACamera
                                                                        : platform::camera::trouble_named(said);
    // The troubles form a fixed window: the oldest entry drops off the front and the newest goes
    // at the back, whether or not it names a trouble.
    std::shift_left(troubles_.begin(), troubles_.end(), 1);
    troubles_.back() = trouble;
    // lines_ counts the window entries that hold real lines, up to the window size, so a short log
    // never reads the unfilled slots.
    lines_ = std::min(lines_ + 1, troubles_.size());
    // Only the newest line's text is kept, cut to 120 characters.
    last_ = platform::text::excerpt(said, 120);
}

std::optional<std::string> LogTail::reason(std::optional<std::string_view> device) const {
    if (lines_ == 0) return std::nullopt;
    if (device) {
        // Scans the filled entries oldest first and answers with the first trouble found, worded
        // for the device; with no device, or no trouble among them, the newest line's excerpt is
        // the reason.
        for (auto it = troubles_.end() - static_cast<std::ptrdiff_t>(lines_); it != troubles_.end(); ++it) {
            if (*it) return platform::camera::words(**it, *device);
        }
    }
    return last_;
}

std::string uuid_hex() {
    std::array<std::uint8_t, 16> bytes{};
    if (::getentropy(bytes.data(), bytes.size()) != 0) std::abort();  // the kernel always has entropy to give
    // Sets the version-4 and variant bits of a random UUID, printed as 32 lowercase hex digits
    // with no dashes.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string hex;
    hex.reserve(32);
    for (const auto b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

std::expected<std::string, std::string> playlist_text(std::string_view address) {
    // A line break or NUL inside the address would end the file line of the playlist, so such an
    // address is refused; the view's length of 3 puts the NUL into the set.
    if (address.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
        return std::unexpected("the camera address contains a line break");
    }
    std::string quoted;
    for (const char c : address) {
        // Inside ffconcat's single quotes, a quote is written as close, escaped quote, reopen;
        // e.g. a'b becomes a'\''b.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    // Each option line applies to the file entry above it; rtsp_transport tcp has ffmpeg carry
    // RTSP over TCP.
    return fmt::format("ffconcat version 1.0\nfile '{}'\noption rtsp_transport tcp\noption timeout 5000000\n", quoted);
}

std::expected<UrlFile, std::string> UrlFile::write(std::string_view address, const std::filesystem::path& folder) {
    const auto text = playlist_text(address);
    if (!text) return std::unexpected(text.error());
    // A random name in the given folder; O_EXCL makes open fail rather than reuse a file that
    // already has that name.
    auto path = folder / fmt::format("kv-cam-{}.ffconcat", uuid_hex());
    auto failed = [](int error) {
        return std::unexpected(fmt::format("cannot hand the camera address to ffmpeg: {}", std::strerror(error)));
    };
    // Mode 0600 makes the file readable and writable by its owner only, since the address may
    // carry a password.
    platform::fd::Owned file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) return failed(errno);
    // From here the guard owns the path; returning it hands that ownership to the caller.
    UrlFile guard(std::move(path));  // removes the file on every failure below
    if (auto written = platform::fd::write_all(file.get(), *text); !written) return failed(written.error());
    // A close that reports an error fails the write as well, and the guard then removes the file.
    if (const int error = file.close()) return failed(error);
    return guard;
}

UrlFile& UrlFile::operator=(UrlFile&& other) noexcept {
    if (this != &other) {
        // The file this object already names is removed before it takes the other's path; the
        // other is left empty, so its destructor removes nothing.
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

UrlFile::~UrlFile() {
    if (!path_.empty()) ::unlink(path_.c_str());  // a failure to remove it is ignored
}

std::string find_ffmpeg() {
    // KV_FFMPEG wins when it is valid UTF-8 and not blank; it is returned untrimmed.
    if (const char* env = std::getenv("KV_FFMPEG")) {
        if (platform::text::valid_utf8(env) && !trim(env).empty()) return env;
    }
    std::error_code error;
    // Next comes an ffmpeg beside this program's executable, used if it is a regular, non-empty
    // file; any filesystem error skips this step.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto beside = exe.parent_path() / "ffmpeg";
        if (std::filesystem::is_regular_file(beside, error) && std::filesystem::file_size(beside, error) > 0 && !error) {
            return beside.string();
        }
    }
    // Then /usr/local/bin/ffmpeg, and otherwise the bare name "ffmpeg".
    if (std::filesystem::exists("/usr/local/bin/ffmpeg", error)) return "/usr/local/bin/ffmpeg";
    return "ffmpeg";
}

Command command_line(const Source& source, const CaptureSize& size, bool hi_res, const std::string& ffmpeg,
                     const std::string& playlist) {
    // Full size runs at 15 fps with each side at most 2048, the aspect kept and the sides even.
    // Otherwise cover scales up to fill and crops to the exact size, else it scales down to fit
    // and pads the picture centred; e.g. a 1280x720 input into 640x480 fits as 640x360 with 60
    // rows of padding above and below.
    const std::string filter =
        hi_res ? "fps=15,scale='min(iw,2048)':'min(ih,2048)':force_original_aspect_ratio=decrease:force_divisible_by=2"
        : size.cover
            ? fmt::format("fps={0},scale={1}:{2}:force_original_aspect_ratio=increase,crop={1}:{2}", size.fps,
                          size.width, size.height)
            : fmt::format("fps={0},scale={1}:{2}:force_original_aspect_ratio=decrease,pad={1}:{2}:(ow-iw)/2:(oh-ih)/2",
                          size.fps, size.width, size.height);
    // Full size logs at info level, so the Output and Stream lines that SizeScan reads appear;
    // otherwise only errors are logged.
    const std::vector<std::string> log =
        hi_res ? std::vector<std::string>{"-hide_banner", "-nostats", "-loglevel", "info", "-nostdin"}
               : std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin"};
    // Matches what the readers expect: yuv420p for full-size pictures, and rgb24 for the frame
    // size PipeReader is given.
    const std::string pix_fmt = hi_res ? "yuv420p" : "rgb24";
    auto ffmpeg_command = [&](std::string program, std::vector<std::string> input, bool an) {
        Command command{std::move(program), log};
        command.args.insert(command.args.end(), input.begin(), input.end());
        // -an drops audio; it is set for full-size V4l2 and web cameras, and always for network
        // cameras.
        if (an) command.args.push_back("-an");
        for (const auto* arg : {"-vf", filter.c_str(), "-pix_fmt", pix_fmt.c_str(), "-f", "rawvideo", "-"}) {
            command.args.emplace_back(arg);
        }
        return command;
    };
    // Holds only references, all to values that live through this call.
    struct Visit {
        const CaptureSize& size;
        bool hi_res;
        const std::string& ffmpeg;
        const std::string& playlist;
        decltype(ffmpeg_command)& make;

        Command operator()(const Source::V4l2& s) const {
            // The device is asked for 1920x1080 or 640x480, and the filter then produces the size
            // capture wants.
            return make("ffmpeg", {"-f", "v4l2", "-video_size", hi_res ? "1920x1080" : "640x480", "-i", s.device},
                        hi_res);
        }
        Command operator()(const Source::Web& s) const {
            return make("ffmpeg", {"-f", "avfoundation", "-framerate", "30", "-i", s.name}, hi_res);
        }
        Command operator()(const Source::Network&) const {
            // The network ffmpeg reads the playlist with the concat demuxer; -safe 0 lets its file
            // entry name any address, and the whitelist limits the protocols that may be opened.
            return make(ffmpeg,
                        {"-fflags", "nobuffer", "-flags", "low_delay", "-f", "concat", "-safe", "0",
                         "-protocol_whitelist", "file,rtsp,rtsps,rtp,tcp,udp,tls", "-i", playlist},
                        true);
        }
        Command operator()(const Source::Rpicam&) const {
            const auto w = hi_res ? std::string("1920") : std::to_string(size.width);
            const auto h = hi_res ? std::string("1080") : std::to_string(size.height);
            const auto fps = hi_res ? std::string("15") : std::to_string(size.fps);
            // rpicam-vid writes raw yuv420 at the wanted size itself, with no filter; -t 0 removes
            // the time limit and -n turns off the preview window.
            return {"rpicam-vid",
                    {"-t", "0", "-n", "--codec", "yuv420", "--width", w, "--height", h, "--framerate", fps, "-o", "-"}};
        }
        // The system camera runs no program, so its command is empty; open_source returns before
        // asking for it.
        Command operator()(const Source::Native&) const { return {}; }
    };
    return std::visit(Visit{size, hi_res, ffmpeg, playlist, ffmpeg_command}, source.value);
}

}  // namespace kv_player::camera
