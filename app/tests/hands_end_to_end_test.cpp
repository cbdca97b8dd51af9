// Hand control from a camera clip to the X server: the real hub, tracker, gesture
// engine and synthetic input, under scripts/with-x. The camera is a fake "ffmpeg" first
// in PATH that plays, in place of the camera device, a clip that the test makes from a
// photo of an open hand (slowly panned, looped) with the real ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "hands/hands.h"
#include "platform/process.h"
#include "shared_data.h"
#include "support/fake_camera.h"
#include "support/x_events.h"
#include "temp_folder.h"

using namespace varnello;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// The open hand alone on white, 4:3, panned 40 px to each side every 3 s.
constexpr const char* kClipFilter =
    "crop=620:800:580:0,pad=1400:800:390:0:white,crop=1067:800:'166+40*sin(2*PI*t/3)':0,scale=640:480";

struct Reports {
    std::mutex mutex;
    std::vector<std::string> texts;

    bool contains(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

}  // namespace

TEST(HandsEndToEnd, AnOpenHandOnCameraHoldsTheSwitcherKey) {
    KV_SKIP_WITHOUT_SHARED_DATA();
    if (!fs::exists(kFfmpeg)) GTEST_SKIP() << "no ffmpeg";
    // The back of a right hand, fingers spread, on the right half of the photo.
    const auto photo = kv_test::shared_data::file("photos/front-back.jpg");

    const kv_test::TempFolder dir("kv-hands-e2e");
    const auto clip = dir / "clip.mkv";
    auto made = platform::process::output_of(
        kFfmpeg, {"-hide_banner", "-loglevel", "error", "-nostdin", "-loop", "1", "-i", photo.string(), "-vf",
                  kClipFilter, "-t", "3", "-r", "30", "-c:v", "mjpeg", "-q:v", "3", clip.string()});
    ASSERT_TRUE(made) << made.error();

    // Keeps what follows the camera's "-i DEVICE" (filter, pixel format, raw output).
    const test_support::FakeCamera camera(
        std::string("while [ $# -gt 0 ]; do a=$1; shift; if [ \"$a\" = -i ]; then shift; break; fi; done\n"
                    "exec ") +
        kFfmpeg + " -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i '" + clip.string() + "' \"$@\"");

    test_support::XEvents events;
    const auto reports = std::make_shared<Reports>();
    hands::HandControl control;
    auto system = hands::system();
    system.quit = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([&] {
        hands::run(
            control, [] { return std::optional<SlideApp>(); },
            [reports](hands::Status status) {
                std::lock_guard lock(reports->mutex);
                reports->texts.push_back(hands::debug_text(status));
            },
            system);
    });

    const bool alt_down = events.wait_for_word("down Alt_L", 90s);
    system.quit->store(true);
    thread.join();

    EXPECT_TRUE(alt_down);
    EXPECT_TRUE(reports->contains("Starting"));
    EXPECT_TRUE(reports->contains("Seeing(Hand)"));
    EXPECT_TRUE(reports->contains("Seeing(Switching)"));
    // The input let the switcher go when the thread ended.
    EXPECT_TRUE(events.wait_for_word("up Alt_L", 60s));
    EXPECT_TRUE(events.held_keys().empty());
}
