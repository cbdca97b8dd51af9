// The system camera on Linux: Video4Linux2 capture devices (/dev/video*).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::camera {

// Why a camera device cannot be used, where the system's error says something a user can
// act on. One rule for every way a camera is read: opened here, or by a program (ffmpeg)
// whose messages name the system's error.
enum class Trouble {
    Missing,     // nothing at that path (ENOENT)
    NoDriver,    // a device node with no driver or no camera behind it (ENXIO, ENODEV)
    Busy,        // another program holds the camera (EBUSY)
    Denied,      // this user may not open it (EACCES, EPERM)
    NotACamera,  // a file or a device that gives no pictures (ENOTTY)
};

// The trouble a system error number means for a camera; none for any other error.
std::optional<Trouble> trouble(int error);

// The trouble named at the end of a program's message, such as "/dev/video0: Permission
// denied" (the C library's English texts, as ffmpeg writes them); none when it names none.
std::optional<Trouble> trouble_named(std::string_view message);

// The trouble in a user's words for `device` (a path or a camera's name), e.g.
// "/dev/video0 is in use by another program".
std::string words(Trouble trouble, std::string_view device);

// What failed when a camera was listed, opened, started or read: the user's words when the
// system's error is a `Trouble`, else what failed and the system's text.
struct Failure {
    std::string text;
    int error = 0;           // the system's error number; 0 when there was none
    bool no_format = false;  // the camera answered, but gives no picture in the format asked for
};

struct Device {
    std::uint32_t index = 0;  // position in the list; what `Camera::open` takes
    std::string id;           // unique: the bus information, else the device path
    std::string name;         // the driver's card name
    std::filesystem::path path;
};

struct Listing {
    std::vector<Device> devices;
    // Why the first video device that could not be opened was refused, in a user's words
    // (a `Trouble`); none when no device was refused so.
    std::optional<std::string> refused;
};

// The capture devices of `dev` in the order of their numbers (video0, video1, ...).
// Devices that cannot be opened or queried, and those without video capture, are left
// out; an unreadable folder is an error.
std::expected<Listing, std::string> list(const std::filesystem::path& dev = "/dev");

// Camera access needs no grant on Linux: the state is always 3 (allowed).
constexpr int kAllowed = 3;
int authorization_status();
void request_access();

enum class PixelFormat { Nv12, Yuyv };

struct Picture {
    std::vector<std::uint8_t> rgb;  // RGB24
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class Camera {
public:
    // Opens camera `index` of `list(dev)` at the size the driver finds closest to
    // width × height, in `format`, asking for `fps` pictures per second.
    static std::expected<Camera, Failure> open(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                               std::uint32_t fps, PixelFormat format,
                                               const std::filesystem::path& dev = "/dev");

    Camera(Camera&& other) noexcept;
    Camera& operator=(Camera&& other) noexcept;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    ~Camera();  // stops the stream and releases the device

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    std::expected<void, Failure> start();
    // The next picture decoded to RGB24; none when nothing came within `timeout`.
    std::expected<std::optional<Picture>, Failure> grab(std::chrono::milliseconds timeout);
    void stop();

private:
    Camera() = default;
    void release();
    // The failure of the call `what` on this camera, with errno's value.
    Failure failure(const char* what) const;

    struct Buffer {
        void* start = nullptr;
        std::size_t length = 0;
    };
    int fd_ = -1;
    std::filesystem::path path_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t stride_ = 0;
    PixelFormat format_ = PixelFormat::Yuyv;
    bool streaming_ = false;
    std::vector<Buffer> buffers_;
};

// Conversions of the two capture formats to RGB24 (BT.601 limited range). `stride` is
// the byte length of a luma row (YUYV: of a packed row).
void yuyv_to_rgb(const std::uint8_t* yuyv, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* rgb);
void nv12_to_rgb(const std::uint8_t* nv12, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* rgb);

}  // namespace platform::camera
