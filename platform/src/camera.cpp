/*
 * Finds V4L2 capture devices in a device folder, opens one by its place in that listing, and
 * streams memory-mapped frames that it converts from YUYV or NV12 into packed RGB. `list` scans
 * the folder, and `Camera::open` runs it again to turn an index into a path before it sets the
 * format, the rate and the buffers. A `Camera` must be started before `grab`, which waits for a
 * filled buffer, converts it and hands the buffer back to the driver. One table turns system
 * errors into `Trouble` values and user-facing words, and `trouble`, `trouble_named` and `failure`
 * all read it.
 */
#include "platform/camera.h"

#include "platform/fd.h"
#include "platform/text.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fmt/format.h>
#include <utility>

namespace platform::camera {
namespace {

// Every ioctl here goes through `fd::retry`, so all call sites share its retry behaviour.
int xioctl(int fd, unsigned long request, void* arg) {
    return fd::retry([&] { return ::ioctl(fd, request, arg); });
}

// The system errors that say something a user can act on, and what each means.
constexpr std::pair<int, Trouble> kTroubles[] = {
    {ENOENT, Trouble::Missing}, {ENXIO, Trouble::NoDriver}, {ENODEV, Trouble::NoDriver}, {EBUSY, Trouble::Busy},
    {EACCES, Trouble::Denied},  {EPERM, Trouble::Denied},   {ENOTTY, Trouble::NotACamera},
};

// The failure of the call `what` on `device`, with the system error `error`.
Failure failure(const std::filesystem::path& device, std::string_view what, int error) {
    // A known error gives user-facing words about the device. Any other falls back to the call's
    // name and the system text, e.g. "set format: Invalid argument". The raw error number is kept
    // either way.
    if (const auto known = trouble(error)) return {words(*known, device.native()), error};
    return {fmt::format("{}: {}", what, std::strerror(error)), error};
}

// Opens a video device as capture does, or says why it cannot.
std::expected<fd::Owned, Failure> open_device(const std::filesystem::path& path) {
    // The descriptor is non-blocking, so a dequeue with no filled buffer returns EAGAIN instead of
    // waiting, and `grab` takes that as no picture. Close-on-exec keeps the device out of child
    // programs.
    fd::Owned fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    // errno is read at once, before anything else can change it, and the path itself names the
    // failed call.
    if (!fd) return std::unexpected(failure(path, path.native(), errno));
    return fd;
}

// The device number of "videoN", or none.
std::optional<unsigned> video_number(const std::string& name) {
    // Only "video" followed by digits counts: "video" alone, "video-x" or "videoX1" give none, and
    // "video12" gives 12.
    if (!name.starts_with("video") || name.size() == 5) return std::nullopt;
    unsigned n = 0;
    for (const char c : name.substr(5)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// Values outside 0..255 are pinned to the nearer end instead of wrapping.
inline std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

inline void yuv_pixel(int y, int u, int v, std::uint8_t* out) {
    // Fixed-point conversion: each channel is built with integer weights and brought back to scale
    // by the `>> 8`, so no floating point is needed per pixel, and the result is clamped after the
    // shift.
    const int c = 298 * y - 4640, d = u - 128, e = v - 128;
    out[0] = clamp_byte((c + 409 * e) >> 8);
    out[1] = clamp_byte((c - 100 * d - 208 * e) >> 8);
    out[2] = clamp_byte((c + 516 * d) >> 8);
}

}  // namespace

// Input rows are `stride` bytes apart but output rows `width * 3`, so any padding in the driver's
// rows is skipped. Two pixels share four bytes, Y0 U Y1 V: pixel c takes its Y at byte 2c and U
// and V from its pair, e.g. c = 3 reads Y at byte 6 and U, V at bytes 5 and 7.
void yuyv_to_rgb(const std::uint8_t* yuyv, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* rgb) {
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* in = yuyv + std::size_t{r} * stride;
        std::uint8_t* out = rgb + std::size_t{r} * width * 3;
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint8_t* pair = in + (c / 2) * 4;
            yuv_pixel(in[c * 2], pair[1], pair[3], out + std::size_t{c} * 3);
        }
    }
}

void nv12_to_rgb(const std::uint8_t* nv12, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* rgb) {
    // The interleaved chroma plane starts after `height` luma rows of `stride` bytes, and one
    // chroma row serves two luma rows (row 5 reads chroma row 2). Pixels 2k and 2k+1 share the U
    // and V bytes at offsets 2k and 2k+1.
    const std::uint8_t* uv = nv12 + std::size_t{stride} * height;
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* y = nv12 + std::size_t{r} * stride;
        const std::uint8_t* chroma = uv + std::size_t{r / 2} * stride;
        std::uint8_t* out = rgb + std::size_t{r} * width * 3;
        for (std::uint32_t c = 0; c < width; ++c) {
            yuv_pixel(y[c], chroma[(c / 2) * 2], chroma[(c / 2) * 2 + 1], out + std::size_t{c} * 3);
        }
    }
}

// Linear scan of the table. An error it does not list gives none, so callers fall back to the
// system text.
std::optional<Trouble> trouble(int error) {
    for (const auto& [number, meaning] : kTroubles) {
        if (number == error) return meaning;
    }
    return std::nullopt;
}

// Takes a message written by another program and finds which table error's system text ends it,
// right after ": ". White space around the message is trimmed first.
std::optional<Trouble> trouble_named(std::string_view message) {
    // The texts as a program that never set a locale writes them, whatever ours is.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    message = text::trim(message);
    for (const auto& [number, meaning] : kTroubles) {
        const std::string_view name = ::strerror_l(number, c_locale);
        // At least ": " must come before the error text. A message that is only the bare text, or
        // that ends with the text but has no colon before it, gives none.
        if (message.size() > name.size() + 1 && message.ends_with(name) &&
            message.substr(0, message.size() - name.size()).ends_with(": ")) {
            return meaning;
        }
    }
    return std::nullopt;
}

std::string words(Trouble trouble, std::string_view device) {
    const auto name = text::excerpt(device, 64);  // a path from outside may be long
    switch (trouble) {
        case Trouble::Missing: return fmt::format("{} does not exist", name);
        case Trouble::NoDriver: return fmt::format("{} has no camera behind it (no driver, or unplugged)", name);
        case Trouble::Busy: return fmt::format("{} is in use by another program", name);
        case Trouble::Denied:
            return fmt::format("this user may not use {} (on most systems the user must be in the video group or "
                               "logged in at the seat)",
                               name);
        case Trouble::NotACamera: return fmt::format("{} is not a camera", name);
    }
    // Reached only for a value outside the enumerators, and then the device name alone is the
    // text.
    return name;
}

std::expected<Listing, std::string> list(const std::filesystem::path& dev) {
    std::error_code error;
    std::vector<std::pair<unsigned, std::filesystem::path>> nodes;
    // The first directory error stops the scan. The loop condition checks it before using `it`, so
    // a failed open or increment never dereferences the iterator.
    for (std::filesystem::directory_iterator it(dev, error), end; !error && it != end; it.increment(error)) {
        if (const auto n = video_number(it->path().filename().string())) nodes.emplace_back(*n, it->path());
    }
    // A folder that cannot be read fails the whole listing; it does not give an empty one.
    if (error) return std::unexpected(fmt::format("{}: {}", dev.string(), error.message()));
    // Sorted by the number first, so video2 comes before video10, which plain string order would
    // not give.
    std::sort(nodes.begin(), nodes.end());
    Listing listing;
    auto& devices = listing.devices;
    for (const auto& [n, path] : nodes) {
        const auto fd = open_device(path);
        if (!fd) {
            // Only the first refusal with a known cause is kept, so the user can be told why a
            // camera they cannot open is absent. Nodes with unknown errors are just skipped.
            if (!listing.refused && trouble(fd.error().error)) listing.refused = fd.error().text;
            continue;
        }
        v4l2_capability cap{};
        if (xioctl(fd->get(), VIDIOC_QUERYCAP, &cap) != 0) continue;  // no video device
        // When the driver reports per-node capabilities, those describe this node; otherwise the
        // device-wide set is used.
        const auto caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        // Nodes that cannot both capture and stream with buffers are left out and take no index.
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
        Device device;
        // The index is the device's place among accepted devices, not the N of videoN, and it is
        // what `Camera::open` takes.
        device.index = static_cast<std::uint32_t>(devices.size());
        device.name = reinterpret_cast<const char*>(cap.card);
        device.id = reinterpret_cast<const char*>(cap.bus_info);
        device.path = path;
        // Two devices on one bus address still get distinct identifiers.
        const bool taken = std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.id == device.id; });
        // Falls back to the path when the bus address is empty or an earlier device already has
        // it; a path is unique within the folder.
        if (device.id.empty() || taken) device.id = path.string();
        devices.push_back(std::move(device));
    }
    return listing;
}

// There is no permission step: access is always reported as allowed, and a request does nothing.
int authorization_status() { return kAllowed; }
void request_access() {}

// Reads errno at call time, so it must come straight after the failing call.
Failure Camera::failure(const char* what) const { return camera::failure(path_, what, errno); }

std::expected<Camera, Failure> Camera::open(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                            std::uint32_t fps, PixelFormat format, const std::filesystem::path& dev) {
    // The listing is taken again, so the index refers to the devices present now; a device added
    // or removed since an earlier `list` can shift it.
    auto listed = list(dev);
    if (!listed) return std::unexpected(Failure{listed.error()});
    if (index >= listed->devices.size()) return std::unexpected(Failure{fmt::format("no camera number {}", index)});
    Camera camera;
    camera.path_ = listed->devices[index].path;
    auto fd = open_device(camera.path_);
    if (!fd) return std::unexpected(fd.error());
    // From here on the camera owns the descriptor, so each early return below closes it, and
    // unmaps any buffers, through the destructor.
    camera.fd_ = fd->release();

    const std::uint32_t fourcc = format == PixelFormat::Nv12 ? V4L2_PIX_FMT_NV12 : V4L2_PIX_FMT_YUYV;
    const char* format_name = format == PixelFormat::Nv12 ? "NV12" : "YUYV";
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may adjust the size and format in place instead of failing.
    if (xioctl(camera.fd_, VIDIOC_S_FMT, &fmt) != 0) {
        auto failed = camera.failure("set format");
        failed.no_format = failed.error == EINVAL;  // a driver that refuses the format instead of offering another
        return std::unexpected(std::move(failed));
    }
    // A driver that substitutes another format is reported the same way as one that refuses the
    // format.
    if (fmt.fmt.pix.pixelformat != fourcc) {
        return std::unexpected(Failure{.text = fmt::format("no {} format", format_name), .no_format = true});
    }
    camera.format_ = format;
    camera.width_ = fmt.fmt.pix.width;
    camera.height_ = fmt.fmt.pix.height;
    // The driver's bytes per line may be below what a row needs. The floor is one byte per pixel
    // for NV12's luma and two for YUYV, so a 640-wide YUYV frame gets a stride of at least 1280.
    camera.stride_ = std::max(fmt.fmt.pix.bytesperline, format == PixelFormat::Nv12 ? camera.width_ : camera.width_ * 2);

    v4l2_streamparm parm{};  // the rate is a wish: a camera that cannot set it keeps its own
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, fps};
    xioctl(camera.fd_, VIDIOC_S_PARM, &parm);

    v4l2_requestbuffers req{};
    // Four buffers are asked for. The driver may grant another count, and the loop below uses the
    // granted one.
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(camera.fd_, VIDIOC_REQBUFS, &req) != 0) return std::unexpected(camera.failure("request buffers"));
    for (std::uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(camera.fd_, VIDIOC_QUERYBUF, &buf) != 0) return std::unexpected(camera.failure("query buffer"));
        // Each buffer is mapped at the offset the driver gives it and recorded in index order, so
        // `buffers_[i]` matches driver buffer i, which `grab` relies on.
        void* start = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, camera.fd_, buf.m.offset);
        if (start == MAP_FAILED) return std::unexpected(camera.failure("map buffer"));
        camera.buffers_.push_back({start, buf.length});
    }
    return camera;
}

// The moved-from camera is left with no descriptor, no buffers and no stream, so its destructor
// does nothing to the device.
Camera::Camera(Camera&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      width_(other.width_),
      height_(other.height_),
      stride_(other.stride_),
      format_(other.format_),
      streaming_(std::exchange(other.streaming_, false)),
      buffers_(std::exchange(other.buffers_, {})) {}

Camera& Camera::operator=(Camera&& other) noexcept {
    if (this != &other) {
        // This camera's own device is stopped, unmapped and closed before it takes the other's.
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        width_ = other.width_;
        height_ = other.height_;
        stride_ = other.stride_;
        format_ = other.format_;
        streaming_ = std::exchange(other.streaming_, false);
        buffers_ = std::exchange(other.buffers_, {});
    }
    return *this;
}

Camera::~Camera() { release(); }

void Camera::release() {
    // The stream is turned off before the buffers are unmapped and the descriptor is closed. A
    // second call finds nothing left to do, because every field has been reset.
    stop();
    for (const auto& b : buffers_) ::munmap(b.start, b.length);
    buffers_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, Failure> Camera::start() {
    // Every mapped buffer is queued before streaming starts. If any step fails, `streaming_` stays
    // false, so `grab` refuses and `stop` skips STREAMOFF.
    for (std::uint32_t i = 0; i < buffers_.size(); ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return std::unexpected(failure("queue buffer"));
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return std::unexpected(failure("start the stream"));
    streaming_ = true;
    return {};
}

void Camera::stop() {
    // Without a started stream this does nothing, so `release` can call it at any time.
    if (!streaming_) return;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
}

std::expected<std::optional<Picture>, Failure> Camera::grab(std::chrono::milliseconds timeout) {
    if (!streaming_) return std::unexpected(Failure{"the stream is not started"});
    pollfd pfd{fd_, POLLIN, 0};
    // The millisecond count is narrowed to int, and a negative value makes poll wait without
    // limit.
    const int ready = fd::retry([&] { return ::poll(&pfd, 1, static_cast<int>(timeout.count())); });
    if (ready < 0) return std::unexpected(failure("wait for a picture"));
    // A timeout with no frame is not an error: the caller gets an empty optional.
    if (ready == 0) return std::optional<Picture>{};
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
        // EAGAIN from the non-blocking descriptor means no filled buffer, and it is treated like a
        // timeout.
        if (errno == EAGAIN) return std::optional<Picture>{};
        return std::unexpected(failure("take a picture"));
    }
    Picture picture;
    picture.width = width_;
    picture.height = height_;
    picture.rgb.resize(std::size_t{width_} * height_ * 3);
    const auto* data = static_cast<const std::uint8_t*>(buffers_[buf.index].start);
    // The bytes a full frame needs. NV12 adds a chroma plane of half the height, so stride 640 and
    // height 480 need 460800 bytes; YUYV needs stride times height.
    const std::size_t needed = format_ == PixelFormat::Nv12 ? std::size_t{stride_} * height_ * 3 / 2
                                                             : std::size_t{stride_} * height_;
    // A `bytesused` of zero counts as a full buffer when the mapped buffer is large enough.
    const bool complete = buf.bytesused >= needed || (buf.bytesused == 0 && buffers_[buf.index].length >= needed);
    if (complete) {
        if (format_ == PixelFormat::Nv12) {
            nv12_to_rgb(data, stride_, width_, height_, picture.rgb.data());
        } else {
            yuyv_to_rgb(data, stride_, width_, height_, picture.rgb.data());
        }
    }
    // The buffer is queued again only after conversion, since once queued the driver may refill
    // it. It is queued even when the picture is dropped, so the pool of buffers does not shrink.
    if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return std::unexpected(failure("queue buffer"));
    if (!complete) return std::optional<Picture>{};  // a short picture is dropped
    return std::optional<Picture>{std::move(picture)};
}

}  // namespace platform::camera
