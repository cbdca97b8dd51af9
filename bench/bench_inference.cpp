// Run time of each embedded model in our inference engine and in OpenCV 4.6 DNN, side by
// side in one process, with 1, 2 and 4 threads, on the same random input.
//
// Each benchmark reports the median run in `median_ms`, and `speedup`: the OpenCV median
// of the same model and thread count (measured just before) divided by the row's median,
// i.e. how many times faster than OpenCV the row is (1 on OpenCV's own rows).
#include "kv_player/models.h"
#include "platform/inference.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

struct Subject {
    const char* name;
    std::span<const std::uint8_t> (*bytes)();
    std::vector<int> input_shape;
};

const Subject kSubjects[] = {
    {"palm_detection_full", kv_player::models::palm_detection_full, {1, 192, 192, 3}},
    {"palm_detection_lite", kv_player::models::palm_detection_lite, {1, 192, 192, 3}},
    {"hand_landmark_full", kv_player::models::hand_landmark_full, {1, 224, 224, 3}},
    {"hand_landmark_lite", kv_player::models::hand_landmark_lite, {1, 224, 224, 3}},
    {"face_detection_short_range", kv_player::models::face_detection, {1, 3, 128, 128}},
};

std::vector<float> random_input(const Subject& s) {
    std::size_t n = 1;
    for (int d : s.input_shape) n *= std::size_t(d);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// OpenCV medians, keyed by model and thread count, for the engine's ratio.
std::map<std::pair<std::string, int>, double>& opencv_medians() {
    static std::map<std::pair<std::string, int>, double> m;
    return m;
}

// Times `run` once per iteration; gives the median in milliseconds.
template <class F>
double timed_loop(benchmark::State& state, F&& run) {
    for (int i = 0; i < 3; ++i) run();  // warm-up
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(ms.begin(), ms.begin() + std::ptrdiff_t(ms.size() / 2), ms.end());
    const double median = ms.empty() ? 0 : ms[ms.size() / 2];
    state.counters["median_ms"] = median;
    return median;
}

void opencv(benchmark::State& state, const Subject& s, int threads) {
    cv::setNumThreads(threads);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(std::string(KV_OPENCV_MODELS_DIR) + "/" + s.name + ".onnx");
    std::vector<float> input = random_input(s);
    const cv::Mat blob(int(s.input_shape.size()), s.input_shape.data(), CV_32F, input.data());
    const std::vector<std::string> outputs = net.getUnconnectedOutLayersNames();
    std::vector<cv::Mat> out;
    opencv_medians()[{s.name, threads}] = timed_loop(state, [&] {
        net.setInput(blob);
        net.forward(out, outputs);
        benchmark::DoNotOptimize(out.data());
    });
    state.counters["speedup"] = 1;
}

void engine(benchmark::State& state, const Subject& s, int threads) {
    auto model = platform::inference::Model::load(s.bytes(), {.threads = unsigned(threads)});
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    const std::vector<float> input = random_input(s);
    const double median = timed_loop(state, [&] {
        auto out = (*model)->run(input);
        if (!out) std::abort();
        benchmark::DoNotOptimize(out->data());
    });
    if (auto it = opencv_medians().find({s.name, threads}); it != opencv_medians().end() && median > 0)
        state.counters["speedup"] = it->second / median;
}

// Registered at start-up: for each model and thread count, OpenCV first, then the engine.
const bool registered = [] {
    for (const Subject& s : kSubjects)
        for (int threads : {1, 2, 4}) {
            const std::string suffix = std::string(s.name) + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(("opencv/" + suffix).c_str(), opencv, s, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(1.0);
            benchmark::RegisterBenchmark(("engine/" + suffix).c_str(), engine, s, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(1.0);
        }
    return true;
}();

}  // namespace
