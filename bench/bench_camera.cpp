// Capture's per-picture work beside libyuv doing the same work (Debian's libyuv, a
// yardstick only: the program does not use it), and beside a plain copy of the bytes.
//
// Ours and libyuv take turns in blocks of 20 runs, so that both meet the same load on a
// shared machine. Time is ours; the counters are the medians `ours_us` and `libyuv_us`
// and `vs_libyuv`, libyuv's over ours (above 1: ours is faster).
#include "kv_player/camera/convert.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_rgb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

using kv_player::camera::CaptureSize;

std::vector<std::uint8_t> noise(std::size_t n) {
    std::mt19937 gen(1);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    return bytes;
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

template <class F>
double us_of(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

template <class Ours, class Theirs>
void side_by_side(benchmark::State& state, Ours ours, Theirs libyuv, std::size_t output_bytes) {
    constexpr std::size_t kBlock = 20;
    std::vector<double> ours_us, libyuv_us;
    ours();
    libyuv();
    for (auto _ : state) {
        if (ours_us.size() % kBlock == 0) {
            for (std::size_t i = 0; i < kBlock; ++i) libyuv_us.push_back(us_of(libyuv));
        }
        const double t = us_of(ours);
        ours_us.push_back(t);
        state.SetIterationTime(t / 1e6);
    }
    const double o = median(ours_us), y = median(libyuv_us);
    state.counters["ours_us"] = o;
    state.counters["libyuv_us"] = y;
    state.counters["vs_libyuv"] = y / o;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_bytes));
}

// 1280 × 720 to 640 × 480, cropped to fill: capture's picture from a 720p camera. libyuv
// scales the middle 960 × 720 bilinearly.
void BM_ResampleCover720To480(benchmark::State& state) {
    const auto src = noise(1280 * 720 * 3);
    std::vector<std::uint8_t> dst(640 * 480 * 3), theirs(dst.size());
    side_by_side(
        state,
        [&] {
            kv_player::camera::resample(src.data(), src.size(), 1280, 720, {640, 480, 30, true}, dst.data(),
                                        dst.size());
            benchmark::DoNotOptimize(dst.data());
        },
        [&] {
            libyuv::RGBScale(src.data() + 160 * 3, 1280 * 3, 960, 720, theirs.data(), 640 * 3, 640, 480,
                             libyuv::kFilterBilinear);
            benchmark::DoNotOptimize(theirs.data());
        },
        dst.size());
}
BENCHMARK(BM_ResampleCover720To480)->UseManualTime()->MinTime(1.0);

// Planar YUV 4:2:0 to RGB24 at 640 × 480: every picture of rpicam-vid. libyuv's RAW is
// R, G, B in memory, as ours.
void BM_I420ToRgb640x480(benchmark::State& state) {
    const auto yuv = noise(640 * 480 * 3 / 2);
    std::vector<std::uint8_t> rgb(640 * 480 * 3), theirs(rgb.size());
    const std::uint8_t* y = yuv.data();
    const std::uint8_t* u = y + 640 * 480;
    const std::uint8_t* v = u + 320 * 240;
    side_by_side(
        state,
        [&] {
            kv_player::camera::i420_to_rgb(yuv.data(), rgb.data(), 640, 480);
            benchmark::DoNotOptimize(rgb.data());
        },
        [&] {
            libyuv::I420ToRAW(y, 640, u, 320, v, 320, theirs.data(), 640 * 3, 640, 480);
            benchmark::DoNotOptimize(theirs.data());
        },
        rgb.size());
}
BENCHMARK(BM_I420ToRgb640x480)->UseManualTime()->MinTime(1.0);

// The yardstick: copying one published picture's bytes (640 × 480 × 3).
void BM_Memcpy640x480Rgb(benchmark::State& state) {
    const auto src = noise(640 * 480 * 3);
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dst.size()));
}
BENCHMARK(BM_Memcpy640x480Rgb);

}  // namespace
