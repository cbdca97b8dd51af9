// Capture's per-picture work next to a plain copy of the same bytes.
#include "kv_player/camera/convert.h"

#include <benchmark/benchmark.h>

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

// 1280 × 720 to 640 × 480, cropped to fill: capture's picture from a 720p camera.
void BM_ResampleCover720To480(benchmark::State& state) {
    const auto src = noise(1280 * 720 * 3);
    std::vector<std::uint8_t> dst(640 * 480 * 3);
    for (auto _ : state) {
        kv_player::camera::resample(src.data(), src.size(), 1280, 720, {640, 480, 30, true}, dst.data(), dst.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dst.size()));
}
BENCHMARK(BM_ResampleCover720To480);

// Planar YUV 4:2:0 to RGB24 at 640 × 480: every picture of rpicam-vid.
void BM_I420ToRgb640x480(benchmark::State& state) {
    const auto yuv = noise(640 * 480 * 3 / 2);
    std::vector<std::uint8_t> rgb(640 * 480 * 3);
    for (auto _ : state) {
        kv_player::camera::i420_to_rgb(yuv.data(), rgb.data(), 640, 480);
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rgb.size()));
}
BENCHMARK(BM_I420ToRgb640x480);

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
