// The system camera on Linux: Video4Linux2 capture devices (/dev/video*).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::camera {

struct Device {
    std::uint32_t index = 0;  // position in the list; what `Camera::open` takes
    std::string id;           // unique: the bus information, else the device path
    std::string name;         // the driver's card name
    std::filesystem::path path;
};

// The capture devices of `dev` in the order of their numbers (video0, video1, ...).
// Devices that cannot be opened or queried, and those without video capture, are left
// out; an unreadable folder is an error.
std::expected<std::vector<Device>, std::string> list(const std::filesystem::path& dev = "/dev");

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
    // Opens camera `index` of `list()` at the size the driver finds closest to
    // width × height, in `format`, asking for `fps` pictures per second.
    static std::expected<Camera, std::string> open(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t fps, PixelFormat format);

    Camera(Camera&& other) noexcept;
    Camera& operator=(Camera&& other) noexcept;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    ~Camera();  // stops the stream and releases the device

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    std::expected<void, std::string> start();
    // The next picture decoded to RGB24; none when nothing came within `timeout`.
    std::expected<std::optional<Picture>, std::string> grab(std::chrono::milliseconds timeout);
    void stop();

private:
    Camera() = default;
    void release();

    struct Buffer {
        void* start = nullptr;
        std::size_t length = 0;
    };
    int fd_ = -1;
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
