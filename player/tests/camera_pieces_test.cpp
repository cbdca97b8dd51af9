// Table tests of the capture pieces that take values and give values.
#include "camera/reader.h"
#include "platform/text.h"
#include "kv_player/camera/capture.h"
#include "kv_player/camera/convert.h"
#include "kv_player/camera/source.h"
#include "kv_player/interaction/camera_choice.h"
#include "kv_player/sensing/preview.h"

#include <device_folder.h>
#include <gtest/gtest.h>
#include <manual_clock.h>
#include <platform/jpeg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <mutex>
#include <thread>

namespace {

using namespace kv_player::camera;
using namespace std::chrono_literals;
using kv_player::interaction::CameraChoice;
using kv_test::ManualClock;
using Size2 = std::pair<std::uint64_t, std::uint64_t>;

Bytes noise(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    return bytes;
}

TEST(SizeScan, TakesTheFirstValidSizeOfTheOutputSection) {
    const std::string stream = "  Stream #0:0: Video: rawvideo (I420 / 0x30323449), yuv420p, 1280x720, q=2-31, 15 fps";
    SizeScan scan;
    // The input section's size is never taken.
    EXPECT_EQ(scan.line("Stream #0:0: Video: h264 (High), yuv420p, 1920x1080, 30 fps"), std::nullopt);
    EXPECT_FALSE(scan.in_output);
    EXPECT_EQ(scan.line("Output #0, rawvideo, to 'pipe:':"), std::nullopt);
    EXPECT_TRUE(scan.in_output);

    struct Case {
        std::string line;
        std::optional<Size2> size;
    } cases[] = {
        {stream, Size2{1280, 720}},
        {"Stream #0:0: Video: rawvideo, yuv420p, 1281x720, 15 fps", std::nullopt},   // odd
        {"Stream #0:0: Video: rawvideo, yuv420p, 9000x720, 15 fps", std::nullopt},   // above 8192
        {"Stream #0:0: Video: rawvideo, yuv420p, 0x720, 15 fps", std::nullopt},      // zero
        {"Stream #0:0: Video: rawvideo, yuv420p, size 1280x720", std::nullopt},      // not the first word
        {"Stream #0:0: Video: rawvideo, yuv420p, +640x+480 [SAR 1:1]", Size2{640, 480}},
        {"Stream #0:0: Video: rawvideo, yuv420p, 640x480x2, 15 fps", std::nullopt},  // "480x2" is no number
        {"Stream #0:1: Audio: pcm, 48000 Hz, 640x480", std::nullopt},                // no "Video:"
        {"Stream #0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scan.line(c.line), c.size) << c.line;
}

// A program's log read on its own thread: the first size is sent once, lines are cut at
// 1024 bytes, and the reading ends when told to though the program's pipe stays open (a
// child of the program may hold it), with what the log said.
TEST(ProgramLog, SendsTheFirstSizeKeepsTheLastLinesAndEndsWhenTold) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Owned writer(fds[1]);  // open until the test ends
    auto [tx, rx] = channel::make<Size>(0, platform::time::steady());
    auto made = ProgramLog::make();
    ASSERT_TRUE(made) << made.error();
    auto log = std::make_shared<ProgramLog>(std::move(*made));
    log->read(Owned(fds[0]), std::move(tx));
    // A size hidden past byte 1024 of its line is not seen; the next line's is, once.
    std::string text = "Output #0, rawvideo\r";
    text += "Stream #0:0: Video: rawvideo, " + std::string(1100, 'y') + ", 320x240\n";
    text += "Stream #0:0: Video: rawvideo, yuv420p, 640x360\n\n";
    text += "Stream #0:0: Video: rawvideo, yuv420p, 800x600\n";
    text += "bad utf-8 \xff\xfe\n";
    ASSERT_TRUE(platform::fd::write_all(writer.get(), text));

    // Finished on a thread of its own, which a reading that never ends cannot hold up the test with.
    auto finishing = std::make_shared<std::promise<LogTail>>();
    auto finished = finishing->get_future();
    std::thread([log, finishing] { finishing->set_value(log->finish()); }).detach();
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready) << "the reading did not end";
    EXPECT_EQ(finished.get().reason(std::nullopt), "bad utf-8 \uFFFD\uFFFD");
    auto first = rx.recv_for(1s);
    ASSERT_TRUE(std::holds_alternative<Size>(first));
    EXPECT_EQ(std::get<Size>(first), (Size{640, 360}));
    EXPECT_TRUE(std::holds_alternative<channel::Closed>(rx.recv_for(1s)));
    EXPECT_EQ(platform::text::utf8_lossy("a\xff" "b\xc3\xa9\xed\xa0\x80"), "a\xEF\xBF\xBD" "b\xc3\xa9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// What a camera program's last lines say of why it ended (real ffmpeg 5.1 messages).
TEST(ProgramLog, TheReasonIsTheTroubleNamedElseTheLastLine) {
    const std::string busy = "/dev/video9 is in use by another program";
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        std::optional<std::string> device;
        std::optional<std::string> reason;
    } cases[] = {
        {"missing",
         {"[video4linux2,v4l2 @ 0x559bbd512980] Cannot open video device /dev/video9: No such file or directory",
          "/dev/video9: No such file or directory"},
         "/dev/video9", "/dev/video9 does not exist"},
        {"no capture: the first trouble, not ffmpeg's last word",
         {"[video4linux2,v4l2 @ 0x55e780236980] Not a video capture device.", "/dev/video9: No such device"},
         "/dev/video9", "/dev/video9 is not a camera"},
        {"busy", {"[video4linux2,v4l2 @ 0x55e7] ioctl(VIDIOC_STREAMON): Device or resource busy",
                  "/dev/video9: Device or resource busy"},
         "/dev/video9", busy},
        {"unknown: the last line, without ffmpeg's prefixes",
         {"[video4linux2,v4l2 @ 0x55e780236980] [in @ 0x55e780236a00] Cannot find a proper format", "",
          "  [video4linux2,v4l2 @ 0x55e780236980] The driver changed the time per frame  "},
         "/dev/video9", "The driver changed the time per frame"},
        {"a bracket that names no context stays", {"[info] something odd"}, "/dev/video9", "[info] something odd"},
        {"no device to name: only the last line", {"/dev/media0: Device or resource busy", "ERROR: *** no cameras available ***"},
         std::nullopt, "ERROR: *** no cameras available ***"},
        {"a trouble five lines back is past", {"/dev/video9: Device or resource busy", "a", "b", "c", "d"}, "/dev/video9", "d"},
        {"four lines back it counts", {"/dev/video9: Device or resource busy", "b", "c", "d"}, "/dev/video9", busy},
        {"a long line is quoted in part", {std::string(500, 'x')}, "/dev/video9", std::string(120, 'x') + "…"},
        {"nothing said", {"", " \t"}, "/dev/video9", std::nullopt},
    };
    for (const auto& c : cases) {
        LogTail tail;
        for (const auto& line : c.lines) tail.line(line);
        EXPECT_EQ(tail.reason(c.device), c.reason) << c.label;
    }
}

TEST(Convert, I420ToRgb) {
    struct Case {
        std::uint8_t y, u, v;
        std::uint8_t r, g, b;
    } cases[] = {
        {16, 128, 128, 0, 0, 0},
        {235, 128, 128, 255, 255, 255},
        {81, 90, 240, 255, 0, 0},    // BT.601 red
        {145, 54, 34, 0, 255, 0},    // green
        {41, 240, 110, 0, 0, 255},   // blue
    };
    for (const auto& c : cases) {
        // 2 × 2: one chroma sample for four pixels.
        const Bytes yuv = {c.y, c.y, c.y, c.y, c.u, c.v};
        Bytes rgb(12, 7);
        i420_to_rgb(yuv.data(), rgb.data(), 2, 2);
        for (int p = 0; p < 4; ++p) {
            EXPECT_NEAR(rgb[p * 3 + 0], c.r, 1) << int(c.y);
            EXPECT_NEAR(rgb[p * 3 + 1], c.g, 1) << int(c.y);
            EXPECT_NEAR(rgb[p * 3 + 2], c.b, 1) << int(c.y);
        }
    }
    // Chroma is shared by 2 × 2 blocks: the right half takes the second sample.
    const Bytes yuv = {16, 16, 16, 16, 16, 16, 16, 16, /*u*/ 128, 255, /*v*/ 128, 128};
    Bytes rgb(24);
    i420_to_rgb(yuv.data(), rgb.data(), 4, 2);
    EXPECT_EQ(rgb[2], 0);                // left: black
    EXPECT_EQ(rgb[3 * 3 + 2], 255);      // right: blue pushed to the top
    EXPECT_EQ(rgb[7 * 3 + 2], 255);      // second row, same chroma
    Bytes untouched(3, 9);
    i420_to_rgb(yuv.data(), untouched.data(), 0, 2);
    EXPECT_EQ(untouched, Bytes(3, 9));
}

// Every pixel by the BT.601 integer formula, at widths around the 16-pixel groups of the
// vector path.
TEST(Convert, I420ToRgbMatchesTheFormulaAtEveryWidth) {
    auto clamp = [](int v) { return std::uint8_t(std::clamp(v, 0, 255)); };
    for (std::uint64_t w : {2u, 14u, 16u, 18u, 30u, 34u, 48u, 640u}) {
        const std::uint64_t h = 6, cw = w / 2;
        const Bytes yuv = noise(w * h * 3 / 2, static_cast<unsigned>(w));
        Bytes rgb(w * h * 3, 0xAB);
        i420_to_rgb(yuv.data(), rgb.data(), w, h);
        const std::uint8_t* u = yuv.data() + w * h;
        const std::uint8_t* v = u + w * h / 4;
        Bytes expected(rgb.size());
        for (std::uint64_t r = 0; r < h; ++r)
            for (std::uint64_t c = 0; c < w; ++c) {
                const int Y = 298 * yuv[r * w + c] - 4640;
                const int D = u[r / 2 * cw + c / 2] - 128, E = v[r / 2 * cw + c / 2] - 128;
                std::uint8_t* px = &expected[(r * w + c) * 3];
                px[0] = clamp((Y + 409 * E) >> 8);
                px[1] = clamp((Y - 100 * D - 208 * E) >> 8);
                px[2] = clamp((Y + 516 * D) >> 8);
            }
        EXPECT_EQ(rgb, expected) << "width " << w;
    }
}

// The resampling formula as written, in doubles where it does not matter and floats where it does.
Bytes reference_resample(const Bytes& src, std::uint64_t sw, std::uint64_t sh, CaptureSize t) {
    Bytes dst(t.width * t.height * 3);
    const float s = t.cover ? std::max(float(t.width) / float(sw), float(t.height) / float(sh))
                            : std::min(float(t.width) / float(sw), float(t.height) / float(sh));
    const float ox = (float(t.width) - s * float(sw)) * 0.5f, oy = (float(t.height) - s * float(sh)) * 0.5f;
    for (std::uint64_t y = 0; y < t.height; ++y) {
        for (std::uint64_t x = 0; x < t.width; ++x) {
            float v = (float(y) + 0.5f - oy) / s - 0.5f, u = (float(x) + 0.5f - ox) / s - 0.5f;
            std::uint8_t* px = &dst[(y * t.width + x) * 3];
            if (v < -0.5f || v > float(sh) - 0.5f || u < -0.5f || u > float(sw) - 0.5f) continue;
            v = std::clamp(v, 0.0f, float(sh - 1));
            u = std::clamp(u, 0.0f, float(sw - 1));
            const auto y0 = std::uint64_t(v), x0 = std::uint64_t(u);
            const auto y1 = std::min(y0 + 1, sh - 1), x1 = std::min(x0 + 1, sw - 1);
            const float fy = v - float(y0), fx = u - float(x0);
            for (int c = 0; c < 3; ++c) {
                auto P = [&](std::uint64_t xx, std::uint64_t yy) { return float(src[(yy * sw + xx) * 3 + c]); };
                const float value = (P(x1, y1) * fx + P(x0, y1) * (1 - fx)) * fy + (P(x1, y0) * fx + P(x0, y0) * (1 - fx)) * (1 - fy);
                px[c] = std::uint8_t(std::clamp(std::round(value), 0.0f, 255.0f));
            }
        }
    }
    return dst;
}

TEST(Resample, MatchesTheFormula) {
    struct Case {
        std::uint64_t sw, sh;
        CaptureSize target;
    } cases[] = {
        {1280, 720, {640, 480, 30, true}}, {1280, 720, {320, 240, 4, false}}, {640, 480, {640, 480, 30, false}},
        {33, 17, {64, 48, 0, true}},       {33, 17, {64, 48, 0, false}},     {7, 300, {20, 11, 0, false}},
        {1, 1, {5, 3, 0, true}},
    };
    for (const auto& c : cases) {
        const Bytes src = noise(c.sw * c.sh * 3, static_cast<unsigned>(c.sw));
        Bytes dst(c.target.width * c.target.height * 3, 0xAB);
        resample(src.data(), src.size(), c.sw, c.sh, c.target, dst.data(), dst.size());
        EXPECT_EQ(dst, reference_resample(src, c.sw, c.sh, c.target)) << c.sw << "x" << c.sh << " to " << c.target.width;
    }
}

TEST(Resample, CropsOrPadsAsThePictureDemands) {
    // 1280 × 720: 160 red columns, 960 green, 160 blue.
    Bytes src(1280 * 720 * 3);
    for (std::size_t i = 0; i < 1280 * 720; ++i) {
        const auto column = i % 1280;
        src[i * 3 + (column < 160 ? 0 : column >= 1120 ? 2 : 1)] = 200;
    }
    // Cover crops 160 source columns on each side: green only.
    Bytes cover(640 * 480 * 3);
    resample(src.data(), src.size(), 1280, 720, {640, 480, 30, true}, cover.data(), cover.size());
    for (std::size_t i = 0; i < 640 * 480; ++i) {
        ASSERT_EQ(cover[i * 3 + 1], 200) << i;
        ASSERT_EQ(cover[i * 3] + cover[i * 3 + 2], 0) << i;
    }
    EXPECT_DOUBLE_EQ(coverage(1280, 720, {640, 480, 30, true}), 0.75);
    // Fit at a quarter: 30 black rows above and below, picture rows in between.
    Bytes fit(320 * 240 * 3);
    resample(src.data(), src.size(), 1280, 720, {320, 240, 4, false}, fit.data(), fit.size());
    auto row_sum = [&](std::size_t row) {
        int sum = 0;
        for (std::size_t i = row * 960; i < (row + 1) * 960; ++i) sum += fit[i];
        return sum;
    };
    EXPECT_EQ(row_sum(0), 0);
    EXPECT_EQ(row_sum(29), 0);
    EXPECT_GT(row_sum(30), 0);
    EXPECT_GT(row_sum(209), 0);
    EXPECT_EQ(row_sum(210), 0);
    EXPECT_EQ(row_sum(239), 0);
    EXPECT_DOUBLE_EQ(coverage(1280, 720, {320, 240, 4, false}), 1.0);
    // The source's own size reproduces it in both modes.
    for (const bool c : {true, false}) {
        Bytes same(src.size());
        resample(src.data(), src.size(), 1280, 720, {1280, 720, 0, c}, same.data(), same.size());
        EXPECT_EQ(same, src);
    }
}

TEST(BoothJpeg, SizesQualitiesAndBudget) {
    struct Case {
        std::uint64_t w, h, long_side;
        Size2 size;
    } cases[] = {
        {1920, 1080, 2048, {1920, 1080}},
        {1920, 1080, 640, {640, 360}},
        {3, 1000, 100, {2, 100}},
        {101, 51, 2048, {101, 51}},  // odd kept without scaling
        {1000, 999, 500, {500, 500}},
    };
    for (const auto& c : cases) EXPECT_EQ(jpeg_size(c.w, c.h, c.long_side), c.size) << c.w << "x" << c.h;

    const Bytes picture = noise(1920 * 1080 * 3);
    const std::uint8_t qualities[] = {90, 40};
    auto jpeg = booth_jpeg(picture, 1920, 1080, 640, qualities, ~0ull);
    ASSERT_TRUE(jpeg);
    auto decoded = platform::jpeg::decode_rgb(jpeg->data(), jpeg->size());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, 640u);
    EXPECT_EQ(decoded->height, 360u);
    // Noise at quality 90 is large; the budget then takes the second quality.
    const auto q90 = booth_jpeg(picture, 1920, 1080, 640, std::span(qualities, 1), ~0ull);
    const auto q40 = booth_jpeg(picture, 1920, 1080, 640, std::span(qualities + 1, 1), ~0ull);
    ASSERT_TRUE(q90 && q40);
    ASSERT_LT(q40->size(), q90->size());
    EXPECT_EQ(booth_jpeg(picture, 1920, 1080, 640, qualities, q90->size() - 1), q40);
    EXPECT_EQ(booth_jpeg(picture, 1920, 1080, 640, qualities, q40->size() - 1), std::nullopt);
    EXPECT_EQ(booth_jpeg(picture, 1920, 1080, 640, {}, ~0ull), std::nullopt);
    EXPECT_EQ(booth_jpeg(picture, 0, 1080, 640, qualities, ~0ull), std::nullopt);
    EXPECT_EQ(booth_jpeg(std::span(picture.data(), 100), 1920, 1080, 640, qualities, ~0ull), std::nullopt);
}

TEST(Preview, CopySizes) {
    struct Case {
        std::uint64_t w, h;
        Size2 size;
    } cases[] = {{640, 480, {480, 360}}, {2000, 10, {480, 2}}, {100, 50, {100, 50}}, {1000, 1, {480, 1}}};
    for (const auto& c : cases) {
        const Bytes picture = noise(c.w * c.h * 3);
        const auto preview = kv_player::sensing::preview_of(picture.data(), picture.size(), c.w, c.h);
        ASSERT_TRUE(preview);
        EXPECT_EQ(Size2(preview->width, preview->height), c.size) << c.w << "x" << c.h;
        EXPECT_EQ(preview->pixels.size(), c.size.first * c.size.second * 3);
        // Nearest neighbour: the last preview pixel comes from the source row/column it names.
        const auto i = preview->height - 1, j = preview->width - 1;
        const auto src = ((i * c.h / preview->height) * c.w + j * c.w / preview->width) * 3;
        EXPECT_EQ(preview->pixels[(i * preview->width + j) * 3], picture[src]);
    }
    const Bytes small(10);
    EXPECT_FALSE(kv_player::sensing::preview_of(small.data(), small.size(), 4, 4));
    EXPECT_FALSE(kv_player::sensing::preview_of(small.data(), small.size(), 0, 4));
}

TEST(Preview, OnlyWhileRequestedAndAtMostOneEvery60Ms) {
    kv_player::sensing::PreviewSlot slot;
    const auto start = platform::time::Instant{} + 1h;
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    const Bytes first = noise(640 * 480 * 3, 1), second = noise(640 * 480 * 3, 2);
    auto offer = [&](const Bytes& picture, int ms) { slot.offer(picture.data(), picture.size(), 640, 480, at(ms)); };
    auto holds = [&](const Bytes& picture) {
        const auto latest = slot.latest();
        return latest && latest->pixels == kv_player::sensing::preview_of(picture.data(), picture.size(), 640, 480)->pixels;
    };

    offer(first, 0);  // the preview clock starts here
    EXPECT_FALSE(slot.latest());
    offer(first, 500);
    EXPECT_FALSE(slot.latest()) << "copied without a request";
    slot.request_until(1000);
    EXPECT_EQ(slot.clock_ms(at(1000)), 1000);
    offer(first, 600);
    ASSERT_TRUE(holds(first));
    EXPECT_EQ(slot.latest()->width, 480u);
    EXPECT_EQ(slot.latest()->height, 360u);
    offer(second, 659);
    EXPECT_TRUE(holds(first)) << "two previews within 60 ms";
    offer(second, 660);
    EXPECT_TRUE(holds(second));
    offer(first, 1000);  // the request's last instant
    EXPECT_TRUE(holds(first));
    // The request lapses: the next offer empties the slot, and none is made after it.
    offer(second, 1001);
    EXPECT_FALSE(slot.latest());
    offer(second, 1100);
    EXPECT_FALSE(slot.latest());
}

TEST(CameraChoice, Normalize) {
    struct Case {
        const char* name;
        std::optional<std::string> normalized;
    } cases[] = {
        {"  USB Camera (1A2B:3C4D)  ", "usb camera"},
        {"Desk Camera (Front)", "desk camera (front)"},
        {"Cam (1a2b:3c4d5)", "cam (1a2b:3c4d5)"},
        {"(1a2b:3c4d)", std::nullopt},
        {"Cam (1234:5678) (1a2b:3c4d)", "cam (1234:5678)"},
        {"Cam (1a2g:3c4d)", "cam (1a2g:3c4d)"},
        {"\u00A0\u00C9CRAN Caméra\u2003", "\u00E9cran caméra"},  // Unicode space and case
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CameraChoice::normalize(c.name), c.normalized) << c.name;
}

TEST(CameraChoice, Pick) {
    const std::vector<std::pair<std::string, std::string>> cameras = {
        {"usb-1", "USB Camera (1a2b:3c4d)"}, {"usb-2", "Studio Cam"}, {"usb-3", "HD"}, {"usb-4", "ab"}, {"usb-5", "Studio Cam 2"}};
    struct Case {
        CameraChoice choice;
        std::optional<std::size_t> picked;
    } cases[] = {
        {{"usb-2", "USB Camera"}, 1},                           // the id wins
        {{"gone", "USB Camera (1a2b:3c4e)"}, 0},                // id gone, equal normalised names
        {{std::nullopt, "hd"}, 2},                              // 2 bytes: only the equal name
        {{std::nullopt, "h"}, std::nullopt},
        {{std::nullopt, "studio"}, 1},                          // contained in the first of two matches
        {{std::nullopt, "studio cam pro"}, 1},                  // the camera's name is contained in it
        {{std::nullopt, "abc"}, std::nullopt},                  // "ab" is too short to contain
        {{"gone", std::nullopt}, std::nullopt},
        {{std::nullopt, "(1a2b:3c4d)"}, std::nullopt},          // normalises to nothing
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.choice.pick(cameras), c.picked) << c.choice.id.value_or("-") << " " << c.choice.name.value_or("-");
    }
    EXPECT_EQ((CameraChoice{"usb-1", "USB Camera"}.pick({})), std::nullopt);
    EXPECT_EQ(kv_player::interaction::normalized_names({{"a", "(1a2b:3c4d)"}, {"b", " X "}}),
              (std::vector<std::optional<std::string>>{std::nullopt, "x"}));
}

TEST(Sources, CameraSetting) {
    struct Case {
        const char* setting;
        std::string_view kind;
        std::string text;
    } cases[] = {
        {"  rpicam \t", "rpicam", ""},
        {"avfoundation:", "web", ""},
        {"avfoundation:FaceTime HD", "web", "FaceTime HD"},
        {"RPICAM", "v4l2", "RPICAM"},
        {"", "v4l2", ""},
        {" /dev/video2 ", "v4l2", "/dev/video2"},
    };
    for (const auto& c : cases) {
        const auto source = source_from_setting(c.setting);
        EXPECT_EQ(source.kind_name(), c.kind) << c.setting;
        if (auto* v = std::get_if<Source::V4l2>(&source.value)) {
            EXPECT_EQ(v->device, c.text);
        }
        if (auto* w = std::get_if<Source::Web>(&source.value)) {
            EXPECT_EQ(w->name, c.text);
        }
    }
    EXPECT_TRUE(platform::text::valid_utf8("caméra"));
    EXPECT_FALSE(platform::text::valid_utf8("cam\xe9ra"));
}

TEST(Sources, ChooseSource) {
    const std::vector<CameraEntry> cameras = {{4, "a", "Front"}, {7, "b", "Back"}};
    auto index = [](const std::optional<Source>& s) -> std::optional<std::uint32_t> {
        if (!s) return std::nullopt;
        if (auto* n = std::get_if<Source::Native>(&s->value)) return n->index;
        return 999;
    };
    HubOptions plain;
    EXPECT_EQ(index(choose_source(plain, std::nullopt, cameras)), 4u);
    EXPECT_EQ(index(choose_source(plain, std::nullopt, {})), std::nullopt);
    HubOptions chosen;
    chosen.camera = CameraChoice{std::nullopt, "back"};
    EXPECT_EQ(index(choose_source(chosen, std::nullopt, cameras)), 7u);
    chosen.camera = CameraChoice{std::nullopt, "side"};
    EXPECT_EQ(index(choose_source(chosen, std::nullopt, cameras)), 4u);
    chosen.strict_choice = true;
    EXPECT_EQ(index(choose_source(chosen, std::nullopt, cameras)), std::nullopt);
    EXPECT_EQ(choose_source(chosen, "rpicam", cameras)->kind_name(), "rpicam");
    chosen.network = kv_player::input_stream::NetworkSource{"rtsp://cam/1", {}, {}};
    EXPECT_EQ(choose_source(chosen, "rpicam", cameras)->kind_name(), "network");
}

TEST(CaptureRules, TargetsReopensAndBackOff) {
    struct Case {
        const char* mode;
        std::uint8_t sensing;
        bool faces, hi_res, slow;
        std::optional<CaptureSize> target;
    } cases[] = {
        {"normal", 2, false, false, false, std::nullopt},
        {"normal", 2, true, false, false, CaptureSize{320, 240, 4, false}},
        {"low", 2, false, true, true, CaptureSize{320, 240, 4, false}},
        {"low", 0, false, false, true, CaptureSize{640, 480, 10, true}},
        {"low", 1, false, false, false, CaptureSize{640, 480, 15, true}},
        {"high", 0, false, false, true, CaptureSize{640, 480, 15, true}},
        {"normal", 0, false, false, false, CaptureSize{640, 480, 30, true}},
    };
    for (const auto& c : cases) {
        HubOptions o;
        o.mode = c.mode;
        o.sensing = c.sensing;
        o.faces = c.faces;
        o.hi_res = c.hi_res;
        EXPECT_EQ(target_size(o, c.slow), c.target) << c.mode << int(c.sensing);
    }

    HubOptions base;
    base.mode = "normal";
    auto changed = [&](auto change) {
        HubOptions now = base;
        change(now);
        return needs_reopen(base, now, false);
    };
    EXPECT_FALSE(changed([](HubOptions& o) { o.mode = "high"; }));  // same target
    EXPECT_FALSE(changed([](HubOptions& o) { o.max_hands = 2; o.faces = true; o.strict_choice = true; o.sensing = 1; }));
    EXPECT_TRUE(changed([](HubOptions& o) { o.mode = "low"; }));
    EXPECT_TRUE(changed([](HubOptions& o) { o.sensing = 2; }));  // idle standby
    EXPECT_TRUE(changed([](HubOptions& o) { o.hi_res = true; }));
    EXPECT_TRUE(changed([](HubOptions& o) { o.camera = CameraChoice{}; }));
    EXPECT_TRUE(changed([](HubOptions& o) { o.network = kv_player::input_stream::NetworkSource{"x", "u", {}}; }));

    const std::int64_t pauses[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (std::uint32_t step = 0; step < 8; ++step) EXPECT_EQ(backoff(step).count(), pauses[step]);
    EXPECT_EQ(backoff(~0u).count(), 30000);

    // Failures in a row climb the steps; a source that ran more than 10 s starts again.
    Backoff stalls;
    EXPECT_EQ(stalls.next(2s).count(), 1000);
    EXPECT_EQ(stalls.next(4s).count(), 2000);
    EXPECT_EQ(stalls.next(10s).count(), 4000);
    EXPECT_EQ(stalls.next(10s + 1ns).count(), 1000);
    Backoff network;
    for (const std::int64_t pause : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
        EXPECT_EQ(network.next(0s).count(), pause);
    }
}

TEST(CaptureRules, WhatFollowsTheEndOfASource) {
    struct Case {
        Ending ending;
        const char* status;
        const char* source;
        const char* detail;
        std::optional<std::string> warning;
        std::chrono::milliseconds pause;
    } cases[] = {
        // Local sources that end by themselves: 5 s, whatever the history; the camera's
        // reason where it gave one.
        {{.kind = "v4l2", .ran = 2999ms}, "error", "v4l2", "the camera could not be opened", {}, 5s},
        {{.kind = "v4l2", .ran = 3s}, "error", "v4l2", "the camera stopped", {}, 5s},
        {{.kind = "v4l2", .ran = 2999ms, .reason = "/dev/video0 is in use by another program"}, "error", "v4l2",
         "/dev/video0 is in use by another program", {}, 5s},
        {{.kind = "native", .ran = 3s, .reason = "/dev/video0 has no camera behind it (no driver, or unplugged)"},
         "error", "native", "the camera stopped: /dev/video0 has no camera behind it (no driver, or unplugged)", {}, 5s},
        // Stalls of local sources climb their own back-off, which a long run resets.
        {{.kind = "rpicam", .stalled = true, .ran = 4s, .stalls = 1}, "error", "rpicam",
         "the camera stopped sending pictures; opening it again", "camera: rpicam stalled (stall 1); opening it again in 1 s", 1s},
        {{.kind = "v4l2", .stalled = true, .ran = 4s, .stalls = 2, .reason = "what a killed program said"}, "error",
         "v4l2", "the camera stopped sending pictures; opening it again",
         "camera: v4l2 stalled (stall 2); opening it again in 2 s", 2s},
        {{.kind = "v4l2", .ran = 1s}, "error", "v4l2", "the camera could not be opened", {}, 5s},
        {{.kind = "v4l2", .stalled = true, .ran = 11s, .stalls = 3}, "error", "v4l2",
         "the camera stopped sending pictures; opening it again", "camera: v4l2 stalled (stall 3); opening it again in 1 s", 1s},
        // The network source has a back-off of its own, stalled or not, and never warns.
        {{.kind = "network", .network = true, .reason = "rtsp://user:secret@cam/: 401 Unauthorized"}, "no_camera",
         "network", "the network camera does not answer", {}, 1s},
        {{.kind = "network", .network = true, .stalled = true, .ran = 10s, .published = 3, .stalls = 4}, "no_camera",
         "network", "the network camera stopped", {}, 2s},
        {{.kind = "network", .network = true, .ran = 10s + 1ms}, "no_camera", "network",
         "the network camera does not answer", {}, 1s},
    };
    Recovery recovery;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ending.kind << " after " << c.ending.ran.count() << " ns");
        const auto next = recovery.after(c.ending);
        EXPECT_EQ(next.status, c.status);
        EXPECT_EQ(next.source, c.source);
        EXPECT_EQ(next.detail, c.detail);
        EXPECT_EQ(next.warning, c.warning);
        EXPECT_EQ(next.pause, c.pause);
    }
}

TEST(CaptureRules, SystemCameraRate) {
    // Pictures every 1000 / 60 ms, at target rates 30, 4 with full-size pictures, and 4.
    struct Case {
        std::uint32_t fps;
        bool hi_res;
        int taken;  // of 60 pictures in one second
    } cases[] = {{30, false, 30}, {4, true, 10}, {4, false, 4}, {60, false, 60}};
    for (const auto& c : cases) {
        const auto begin = Clock::time_point{} + std::chrono::hours(1);
        std::optional<Clock::time_point> last;
        int taken = 0;
        for (int i = 0; i < 60; ++i) {
            const auto now = begin + std::chrono::microseconds(i * 1'000'000 / 60);
            if (accept_picture(last, now, c.fps, c.hi_res)) {
                last = now;
                ++taken;
            }
        }
        EXPECT_EQ(taken, c.taken) << c.fps << (c.hi_res ? " hi_res" : "");
    }
}

TEST(CaptureRules, StatusObject) {
    StatusFigures first;
    first.source = "network";
    first.hand_us = 12'500;
    first.stalls = 2;
    first.width = 640;
    first.height = 480;
    EXPECT_EQ(status_object(first).dump(),
              R"({"camera_fps":null,"detail":null,"detect_ms":13.0,"face_fps":null,"fps":null,"hands":null,)"
              R"("source":"network","stalls":2,"status":"on"})");

    StatusFigures later = first;
    later.rates = {.camera = 29.9, .hand = 14.8, .face = 1.5};
    later.state = {{"status", "on"}, {"model", "lite"}};
    struct Case {
        std::uint8_t gate;
        const char* status;
        const char* gate_name;
        bool fps;
    } gates[] = {{0, "on", "open", true}, {1, "gated", "waiting", false}, {2, "gated", "probing", true},
                 {3, "on", "following", true}, {4, "on", "open", true}};
    for (const auto& g : gates) {
        later.gate = g.gate;
        const auto object = status_object(later);
        EXPECT_EQ(object["fps"], 14.8);
        const auto& hands = object["hands"];
        EXPECT_EQ(hands["status"], g.status);
        EXPECT_EQ(hands["gate"], g.gate_name);
        EXPECT_EQ(hands["fps"], g.fps ? nlohmann::json(14.8) : nlohmann::json());
        EXPECT_EQ(hands["frame"], "640x480");
        EXPECT_EQ(hands["camera_fps"], 29.9);
        EXPECT_EQ(hands["detect_ms"], 13.0);
        EXPECT_EQ(hands["model"], "lite");
    }
    later.faces = true;
    later.face_us = 4'400;
    later.standby = true;
    const auto faces = status_object(later);
    EXPECT_EQ(faces["fps"], 1.5);
    EXPECT_EQ(faces["face_fps"], 1.5);
    EXPECT_EQ(faces["detect_ms"], 4.0);
    EXPECT_FALSE(faces.contains("hands"));
    EXPECT_EQ(round_rate(14.85), 14.9);
    EXPECT_EQ(round_rate(0.04), 0.0);
}

TEST(Sources, PlaylistAndAddress) {
    EXPECT_EQ(*playlist_text("rtsp://cam/it's"),
              "ffconcat version 1.0\nfile 'rtsp://cam/it'\\''s'\noption rtsp_transport tcp\noption timeout 5000000\n");
    for (const char* bad : {"rtsp://cam/1\nfile '/etc/passwd'", "rtsp://cam/1\r"}) {
        EXPECT_EQ(playlist_text(bad).error(), "the camera address contains a line break");
    }

    const auto folder = std::filesystem::temp_directory_path() / ("kv-playlist-" + uuid_hex());
    std::filesystem::create_directories(folder);
    std::filesystem::path path;
    {
        auto file = UrlFile::write("rtsp://cam/1", folder);
        ASSERT_TRUE(file) << file.error();
        path = file->path();
        EXPECT_EQ(path.parent_path(), folder);
        EXPECT_TRUE(path.filename().string().starts_with("kv-cam-"));
        EXPECT_EQ(path.filename().string().size(), std::string("kv-cam-.ffconcat").size() + 32);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), *playlist_text("rtsp://cam/1"));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(UrlFile::write("x", folder / "missing").error().starts_with("cannot hand the camera address to ffmpeg: "));
    std::filesystem::remove_all(folder);

    const auto id = uuid_hex();
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);

    using kv_player::input_stream::NetworkSource;
    struct Case {
        NetworkSource source;
        std::string url;
    } cases[] = {
        {{"rtsp://old:secret@cam:554/live", "new", std::nullopt}, "rtsp://new@cam:554/live"},
        {{"rtsp://old:secret@cam:554/live", std::nullopt, "ignored"}, "rtsp://old:secret@cam:554/live"},
        {{"rtsp://cam/live", "user", "p@ss word"}, "rtsp://user:p%40ss%20word@cam/live"},
        {{"/tmp/clip.mp4", "user", "pw"}, "/tmp/clip.mp4"},
        {{"not a url at all", std::nullopt, std::nullopt}, "not a url at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.source.open_url(), c.url) << c.source.url;
}

TEST(Sources, CommandLines) {
    const CaptureSize size{640, 480, 30, true};
    const auto network = command_line({Source::Network{}}, size, false, "/opt/ff", "/tmp/p.ffconcat");
    EXPECT_EQ(network.program, "/opt/ff");
    EXPECT_EQ(network.args, (std::vector<std::string>{
                                "-hide_banner", "-loglevel", "error", "-nostdin", "-fflags", "nobuffer", "-flags",
                                "low_delay", "-f", "concat", "-safe", "0", "-protocol_whitelist",
                                "file,rtsp,rtsps,rtp,tcp,udp,tls", "-i", "/tmp/p.ffconcat", "-an", "-vf",
                                "fps=30,scale=640:480:force_original_aspect_ratio=increase,crop=640:480", "-pix_fmt",
                                "rgb24", "-f", "rawvideo", "-"}));
    const auto v4l2 = command_line({Source::V4l2{"/dev/video0"}}, {320, 240, 4, false}, false, "", "");
    EXPECT_EQ(v4l2.program, "ffmpeg");
    EXPECT_EQ(v4l2.args, (std::vector<std::string>{
                             "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "v4l2", "-video_size", "640x480",
                             "-i", "/dev/video0", "-vf",
                             "fps=4,scale=320:240:force_original_aspect_ratio=decrease,pad=320:240:(ow-iw)/2:(oh-ih)/2",
                             "-pix_fmt", "rgb24", "-f", "rawvideo", "-"}));
    const auto web = command_line({Source::Web{"Cam"}}, size, true, "", "");
    EXPECT_EQ(web.args, (std::vector<std::string>{
                            "-hide_banner", "-nostats", "-loglevel", "info", "-nostdin", "-f", "avfoundation",
                            "-framerate", "30", "-i", "Cam", "-an", "-vf",
                            "fps=15,scale='min(iw,2048)':'min(ih,2048)':force_original_aspect_ratio=decrease:force_divisible_by=2",
                            "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"}));
    const auto rpicam = command_line({Source::Rpicam{}}, {640, 480, 15, true}, false, "", "");
    EXPECT_EQ(rpicam.program, "rpicam-vid");
    EXPECT_EQ(rpicam.args, (std::vector<std::string>{"-t", "0", "-n", "--codec", "yuv420", "--width", "640", "--height",
                                                      "480", "--framerate", "15", "-o", "-"}));
    EXPECT_EQ(command_line({Source::Rpicam{}}, size, true, "", "").args[6], "1920");
}

TEST(Sources, SystemCameraThatCannotOpen) {
    // The reading thread starts, fails to open and says why over the open-result channel:
    // the camera it was given is no longer listed, which no picture format would change.
    const kv_test::DeviceFolder dev;
    auto hub = Hub::build({}, [](Event) {}, platform::time::steady(), dev.path());
    const auto opened = open_source(hub, {Source::Native{0}}, {640, 480, 30, true}, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().status, "error");
    EXPECT_EQ(opened.error().detail, "no camera number 0");
    EXPECT_EQ(opened.error().delay, std::chrono::seconds(5));
}

// A system-camera reader fed by the test in place of the reading thread.
struct FakeCamera {
    std::optional<channel::Sender<Never>> done;
    std::optional<channel::Sender<Grabbed>> frames;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    Reader reader(bool hi_res, platform::time::Clock& clock) {
        auto [done_tx, done_rx] = channel::make<Never>(0, clock);
        auto [frames_tx, frames_rx] = channel::make<Grabbed>(2, clock);
        done.emplace(std::move(done_tx));
        frames.emplace(std::move(frames_tx));
        return Reader(std::in_place_type<FramesReader>, std::move(done_rx), std::move(frames_rx), stop, hi_res);
    }
};

// Capture's reading of one source, on a thread of its own as in the capture loop.
std::future<SourceEnd> read_in_background(const HubRef& hub, const HubOptions& options, CaptureSize target,
                                          Source source, Reader reader) {
    return std::async(std::launch::async, [=, reader = std::move(reader)]() mutable {
        return read_source(hub, options, target, source, std::move(reader));
    });
}

TEST(SystemCameraReader, PicturesAreScaledCountedAndEndWithTheReader) {
    const Bytes picture = noise(1280 * 720 * 3);
    for (const bool hi_res : {false, true}) {
        HubOptions options;
        options.hi_res = hi_res;
        std::vector<Event> events;
        std::mutex mutex;
        auto hub = Hub::build(options, [&](Event e) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        });
        hub->still_request.set(StillRequest{"s", hub->clock.now()});
        FakeCamera camera;
        auto reader = camera.reader(hi_res, hub->clock);
        camera.frames->send(platform::camera::Picture{picture, 1280, 720});
        camera.frames->send(std::string("the camera was unplugged"));  // ends the source
        camera.done.reset();  // the reading thread is gone
        const auto end = read_source(hub, options, {640, 480, 30, true}, {Source::Native{0}}, std::move(reader));

        EXPECT_FALSE(end.options_changed);
        EXPECT_EQ(end.published, 1u);
        EXPECT_EQ(end.reason, "the camera was unplugged");
        EXPECT_TRUE(camera.stop->load()) << "the reading thread was not told to stop";
        const auto frame = hub->frame.get();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->seq, 1u);
        EXPECT_DOUBLE_EQ(frame->coverage, 0.75);
        Bytes expected(640 * 480 * 3);
        resample(picture.data(), picture.size(), 1280, 720, {640, 480, 30, true}, expected.data(), expected.size());
        EXPECT_EQ(*frame->pixels, expected);
        EXPECT_EQ(hub->frames_since_open.load(), 1u);

        // Only with full-size pictures kept is the still request served.
        std::lock_guard lock(mutex);
        bool still = false, on = false;
        for (const auto& e : events) {
            if (std::holds_alternative<Event::Still>(e.value)) still = true;
            if (auto* st = std::get_if<Event::Status>(&e.value)) on = st->value["source"] == "native";
        }
        EXPECT_EQ(still, hi_res);
        EXPECT_TRUE(on);
    }
}

TEST(SystemCameraReader, SilentCameraEndsAtTheNextTimeOutAfterReopenOrStop) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "reopen");
        ManualClock clock(1);
        auto hub = Hub::build({}, [](Event) {}, clock);
        FakeCamera camera;
        auto reading = read_in_background(hub, {}, {640, 480, 30, true}, {Source::Native{0}}, camera.reader(false, clock));
        // Nothing comes: every 200 ms capture looks whether it should end the source.
        clock.advance(300ms);
        if (stop) {
            hub->stop();
        } else {
            hub->reopen = true;
        }
        clock.advance(99ms);
        EXPECT_FALSE(camera.stop->load());
        clock.advance(1ms);
        EXPECT_TRUE(camera.stop->load()) << "the source did not end at 400 ms";
        // Dropping the reader waits up to 1 s for the reading thread to let the camera go.
        clock.advance(999ms);
        EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
        clock.set_threads(0);
        clock.advance(1ms);
        EXPECT_EQ(reading.get().published, 0u);
        EXPECT_FALSE(hub->frame.get());
    }
}

TEST(SystemCameraReader, StatusObjectsEveryTwoSecondsWithRatesOverTheirInterval) {
    ManualClock clock(1);
    HubOptions options;
    options.faces = true;
    std::mutex mutex;
    std::vector<std::pair<platform::time::Duration, nlohmann::json>> statuses;
    auto hub = Hub::build(options, [&](Event e) {
        if (auto* status = std::get_if<Event::Status>(&e.value)) {
            std::lock_guard lock(mutex);
            statuses.emplace_back(clock.elapsed(), status->value);
        }
    }, clock);
    hub->state.set({{"status", "on"}});
    hub->gate.set(0);
    FakeCamera camera;
    auto reading = read_in_background(hub, options, {32, 24, 30, true}, {Source::Native{0}}, camera.reader(false, clock));
    const Bytes picture = noise(64 * 48 * 3);
    // Sends a picture at `at` and lets capture take it (and report) before the counts move on.
    auto send_at = [&](platform::time::Duration at) {
        clock.advance_to(clock.start() + at);
        camera.frames->send(platform::camera::Picture{picture, 64, 48});
        clock.settle();
    };
    // Two seconds of a 60 pictures-per-second camera, of which the 30 per second asked for
    // are taken, while the tracker looks 15 times a second and face detection 7.5 times.
    for (std::int64_t k = 0; k <= 120; ++k) {
        if (k > 0 && k % 4 == 0) hub->hand_runs.fetch_add(1);
        if (k > 0 && k % 8 == 0) hub->face_runs.fetch_add(1);
        send_at(std::chrono::nanoseconds(k * 1'000'000'000 / 60));
    }
    // Silence, then one more picture 3 s after the last status object.
    hub->hand_runs.fetch_add(4);
    hub->face_runs.fetch_add(3);
    send_at(5s);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(statuses.size(), 3u);
        using nlohmann::json;
        struct Expected {
            platform::time::Duration at;
            json fps, camera_fps, hands_fps;
        } expected[] = {{0s, json(), json(), json()}, {2s, 7.5, 30.0, 15.0}, {5s, 1.0, 0.3, 1.3}};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& [at, status] = statuses[i];
            EXPECT_EQ(at, expected[i].at) << i;
            EXPECT_EQ(status["fps"], expected[i].fps) << i;
            EXPECT_EQ(status["face_fps"], expected[i].fps) << i;
            EXPECT_EQ(status["camera_fps"], expected[i].camera_fps) << i;
            EXPECT_EQ(status["hands"]["fps"], expected[i].hands_fps) << i;
            EXPECT_EQ(status["hands"]["camera_fps"], expected[i].camera_fps) << i;
        }
    }
    const auto last = hub->frame.get();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->seq, 62u);
    EXPECT_EQ(last->time, clock.start() + 5s);

    camera.done.reset();
    clock.set_threads(0);
    camera.frames->send(std::string("the camera was unplugged"));
    EXPECT_EQ(reading.get().published, 62u);
}

TEST(FullSizePipe, WaitsFifteenSecondsForTheSizeLine) {
    ManualClock clock(1);
    auto hub = Hub::build({}, [](Event) {}, clock);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Owned write_end(fds[1]);
    auto [sizes_tx, sizes_rx] = channel::make<Size>(0, clock);
    auto reading = read_in_background(
        hub, {}, {640, 480, 30, true}, {Source::V4l2{"/dev/video0"}},
        Reader(HiResPipeReader{std::nullopt, std::move(sizes_rx), {}, std::nullopt, Owned(fds[0])}));
    clock.advance(15s - 1ns);
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
    clock.set_threads(0);
    clock.advance(1ns);
    EXPECT_EQ(reading.get().published, 0u);
}

TEST(Sources, FindFfmpeg) {
    ::setenv("KV_FFMPEG", " /opt/ffmpeg/bin/ffmpeg ", 1);
    EXPECT_EQ(find_ffmpeg(), " /opt/ffmpeg/bin/ffmpeg ");  // used as given
    ::setenv("KV_FFMPEG", " \t ", 1);
    const auto fallback = find_ffmpeg();
    EXPECT_TRUE(fallback == "ffmpeg" || fallback == "/usr/local/bin/ffmpeg") << fallback;
    ::unsetenv("KV_FFMPEG");
}

}  // namespace
