// The Video4Linux layer without a device: picture conversions, the "no camera" paths and
// why a device that cannot be opened is refused, on folders of device nodes the tests
// make. Opening and streaming a real camera cannot be exercised on a machine without one.
#include "platform/camera.h"
#include "platform/thread.h"

#include "device_folder.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <future>

namespace {

using platform::camera::nv12_to_rgb;
using platform::camera::yuyv_to_rgb;

TEST(CameraConversion, YuyvAndNv12WithRowPadding) {
    struct Case {
        std::uint8_t y, u, v;
        std::uint8_t r, g, b;
    } cases[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {81, 90, 240, 255, 0, 0}};
    for (const auto& c : cases) {
        // 2 × 2 pixels; rows padded to 8 bytes (YUYV) and 4 bytes (NV12), padding 0xEE.
        const std::vector<std::uint8_t> yuyv = {c.y, c.u, c.y, c.v, 0xEE, 0xEE, 0xEE, 0xEE,
                                                c.y, c.u, c.y, c.v, 0xEE, 0xEE, 0xEE, 0xEE};
        const std::vector<std::uint8_t> nv12 = {c.y, c.y, 0xEE, 0xEE, c.y, c.y, 0xEE, 0xEE, c.u, c.v, 0xEE, 0xEE};
        std::vector<std::uint8_t> a(12), b(12);
        yuyv_to_rgb(yuyv.data(), 8, 2, 2, a.data());
        nv12_to_rgb(nv12.data(), 4, 2, 2, b.data());
        for (int p = 0; p < 4; ++p) {
            for (const auto* rgb : {&a, &b}) {
                EXPECT_NEAR((*rgb)[p * 3 + 0], c.r, 1);
                EXPECT_NEAR((*rgb)[p * 3 + 1], c.g, 1);
                EXPECT_NEAR((*rgb)[p * 3 + 2], c.b, 1);
            }
        }
    }
}

TEST(CameraList, FoldersWithoutCameras) {
    const auto dir = std::filesystem::temp_directory_path() / ("kv-dev-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A file that is no device, and names that are not video devices.
    std::ofstream(dir / "video0") << "not a device";
    std::ofstream(dir / "videoX") << "";
    const auto listed = platform::camera::list(dir);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->devices.empty());
    EXPECT_EQ(listed->refused, std::nullopt) << "a file that opens but is no camera is left out quietly";
    EXPECT_FALSE(platform::camera::list(dir / "missing"));

    EXPECT_EQ(platform::camera::authorization_status(), platform::camera::kAllowed);
    const auto camera = platform::camera::Camera::open(0, 640, 480, 30, platform::camera::PixelFormat::Nv12, dir);
    ASSERT_FALSE(camera);
    EXPECT_EQ(camera.error().text, "no camera number 0");
    EXPECT_FALSE(camera.error().no_format);
    std::filesystem::remove_all(dir);
}

// The one rule that turns the system's error into a user's words, from an error number
// (the camera opened here) or from a program's message (ffmpeg's standard error).
TEST(CameraTrouble, TheSystemsErrorInAUsersWords) {
    using platform::camera::Trouble;
    const std::string video_group = " (on most systems the user must be in the video group or logged in at the seat)";
    struct Case {
        int error;
        const char* message;  // the last line of ffmpeg's log for that error
        std::optional<std::string> words;
    } cases[] = {
        {ENOENT, "/dev/video9: No such file or directory", "/dev/video9 does not exist"},
        {ENXIO, "/dev/video9: No such device or address", "/dev/video9 has no camera behind it (no driver, or unplugged)"},
        {ENODEV, "/dev/video9: No such device", "/dev/video9 has no camera behind it (no driver, or unplugged)"},
        {EBUSY, "ioctl(VIDIOC_STREAMON): Device or resource busy", "/dev/video9 is in use by another program"},
        {EACCES, "Cannot open video device /dev/video9: Permission denied", "this user may not use /dev/video9" + video_group},
        {EPERM, "/dev/video9: Operation not permitted", "this user may not use /dev/video9" + video_group},
        {ENOTTY, "ioctl(VIDIOC_QUERYCAP): Inappropriate ioctl for device", "/dev/video9 is not a camera"},
        {EIO, "/dev/video9: Input/output error", std::nullopt},
        {EINVAL, "/dev/video9: Invalid argument", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto by_number = platform::camera::trouble(c.error);
        const auto by_message = platform::camera::trouble_named(c.message);
        EXPECT_EQ(by_number, by_message);
        EXPECT_EQ(by_number ? std::optional(platform::camera::words(*by_number, "/dev/video9")) : std::nullopt, c.words);
    }
    // Only the message's end names the error; a text alone is no message.
    EXPECT_EQ(platform::camera::trouble_named("Permission denied"), std::nullopt);
    EXPECT_EQ(platform::camera::trouble_named("Permission denied: /dev/video0"), std::nullopt);
    EXPECT_EQ(platform::camera::trouble_named("/dev/video0: Permission denied  "), Trouble::Denied);
    // A long path is quoted only in part.
    EXPECT_EQ(platform::camera::words(Trouble::Missing, "/dev/" + std::string(100, 'v')),
              "/dev/" + std::string(59, 'v') + "… does not exist");
}

// Devices that cannot even be opened are left out of the list, and the first one says why.
TEST(CameraList, ADeviceThatCannotBeOpenedSaysWhy) {
    {
        const kv_test::DeviceFolder dev;
        const auto unreadable = dev.file("video3", 0000);
        dev.file("video2", 0644);  // opens, and is no camera: no reason of its own
        std::filesystem::create_symlink(dev.path() / "gone", dev.path() / "video7");
        std::optional<platform::camera::Listing> listed;
        if (!kv_test::as_plain_user([&] { listed = platform::camera::list(dev.path()).value(); })) {
            GTEST_SKIP() << "root's capabilities cannot be given up here";
        }
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->devices.empty());
        EXPECT_EQ(listed->refused, "this user may not use " + unreadable.string() +
                                       " (on most systems the user must be in the video group or logged in at the seat)");
        std::filesystem::remove(unreadable);
        EXPECT_EQ(platform::camera::list(dev.path())->refused, (dev.path() / "video7").string() + " does not exist");
    }
    const kv_test::DeviceFolder dev;
    const auto node = dev.node_without_driver("video0");
    if (!node) GTEST_SKIP() << node.error();
    dev.file("video1", 0000);  // refused too, but later in the list
    const auto listed = platform::camera::list(dev.path());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->devices.empty());
    EXPECT_EQ(listed->refused, node->string() + " has no camera behind it (no driver, or unplugged)");
}

TEST(Thread, NamedDetachedWithItsStack) {
    std::promise<std::pair<std::string, std::size_t>> seen;
    auto result = seen.get_future();
    ASSERT_TRUE(platform::thread::spawn_detached("kv-camera-watch-too-long", 2 * 1024 * 1024, [&seen] {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        pthread_attr_t attr;
        std::size_t stack = 0;
        ::pthread_getattr_np(::pthread_self(), &attr);
        ::pthread_attr_getstacksize(&attr, &stack);
        ::pthread_attr_destroy(&attr);
        seen.set_value({name, stack});
    }));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [name, stack] = result.get();
    EXPECT_EQ(name, "kv-camera-watch");
    EXPECT_GE(stack, 2u * 1024 * 1024);
}

}  // namespace
