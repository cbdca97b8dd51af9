// The face detector's steps on a 640 × 480 picture: the letterboxed input next to a plain
// copy of the picture, the presence question next to the full face list, and decoding
// plus suppression when every anchor is confident (the worst case).
#include "kv_player/presence/detect.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace kv_player::presence::detect;

std::vector<std::uint8_t> noise(std::size_t n) {
    std::mt19937 gen(1);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    return bytes;
}

const std::vector<std::uint8_t>& picture() {
    static const auto rgb = noise(640 * 480 * 3);
    return rgb;
}

void BM_InputTensor640x480(benchmark::State& state) {
    const bool channels_first = state.range(0) != 0;
    for (auto _ : state) {
        auto input = input_tensor(picture(), 640, 480, channels_first);
        benchmark::DoNotOptimize(input.values.data());
    }
}
BENCHMARK(BM_InputTensor640x480)->Arg(1)->Arg(0);

// The yardstick: copying the input tensor's bytes once.
void BM_MemcpyInputTensor(benchmark::State& state) {
    const std::vector<float> src(kInputValues, 0.5f);
    std::vector<float> dst(kInputValues);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyInputTensor);

const FaceDetect& detector() {
    static const FaceDetect detect = [] {
        auto loaded = FaceDetect::load();
        if (!loaded) throw std::runtime_error(loaded.error());
        return std::move(*loaded);
    }();
    return detect;
}

void BM_LargestFaceShare640x480(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(detector().largest_face_share(picture(), 640, 480));
}
BENCHMARK(BM_LargestFaceShare640x480)->Unit(benchmark::kMillisecond);

void BM_Faces640x480(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(detector().faces(picture(), 640, 480));
}
BENCHMARK(BM_Faces640x480)->Unit(benchmark::kMillisecond);

// Every anchor confident with a box near the centre: 896 faces decoded, then suppressed.
void BM_DecodeAndSuppressAllAnchors(benchmark::State& state) {
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> jitter(-20.0f, 20.0f);
    std::vector<float> regs(kAnchors * 16);
    for (std::size_t i = 0; i < kAnchors; ++i) {
        regs[i * 16 + 0] = jitter(gen);
        regs[i * 16 + 1] = jitter(gen);
        regs[i * 16 + 2] = 30.0f + jitter(gen);
        regs[i * 16 + 3] = 30.0f + jitter(gen);
    }
    const std::vector<platform::inference::Tensor> outputs = {
        *platform::inference::Tensor::from({1, std::int64_t(kAnchors), 16}, regs),
        *platform::inference::Tensor::from({1, std::int64_t(kAnchors), 1}, std::vector<float>(kAnchors, 5.0f))};
    const Letterbox box = letterbox(640, 480);
    for (auto _ : state) {
        auto faces = suppress(*decode_faces(outputs, box), kOverlapLimit);
        benchmark::DoNotOptimize(faces.data());
    }
}
BENCHMARK(BM_DecodeAndSuppressAllAnchors);

}  // namespace
