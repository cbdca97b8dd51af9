// The Video4Linux layer without a device: picture conversions and the "no camera" paths.
// Opening and streaming a real camera cannot be exercised on a machine without one.
#include "platform/camera.h"
#include "platform/thread.h"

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
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(platform::camera::list(dir / "missing"));
    std::filesystem::remove_all(dir);

    EXPECT_EQ(platform::camera::authorization_status(), platform::camera::kAllowed);
    const auto system = platform::camera::list();
    if (system && !system->empty()) GTEST_SKIP() << "this machine has a camera";
    const auto camera = platform::camera::Camera::open(0, 640, 480, 30, platform::camera::PixelFormat::Nv12);
    ASSERT_FALSE(camera);
    EXPECT_EQ(camera.error(), "no camera number 0");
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
