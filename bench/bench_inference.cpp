// Run time of each embedded model in our inference engine beside OpenCV 4.6 DNN, with 1, 2
// and 4 threads, on the same random input.
//
// The two engines take turns in blocks of 10 runs, so that both meet the same load on a
// shared machine; each block starts with one untimed run, so that neither is timed while
// the other's idle workers still spin. Time is the engine's run; the counters are the
// medians `engine_ms` and `opencv_ms` and their ratio `speedup` (how many times faster
// the engine is). The load average at the start is in the context lines.
#include "kv_player/models.h"
#include "platform/inference.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

template <class F>
double seconds_of(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void side_by_side(benchmark::State& state, const Subject& s, int threads) {
    auto model = platform::inference::Model::load(s.bytes(), {.threads = unsigned(threads)});
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    cv::setNumThreads(threads);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(std::string(KV_OPENCV_MODELS_DIR) + "/" + s.name + ".onnx");
    std::vector<float> input = random_input(s);
    const cv::Mat blob(int(s.input_shape.size()), s.input_shape.data(), CV_32F, input.data());
    const std::vector<std::string> names = net.getUnconnectedOutLayersNames();
    std::vector<cv::Mat> reference;

    auto run_opencv = [&] {
        net.setInput(blob);
        net.forward(reference, names);
        benchmark::DoNotOptimize(reference.data());
    };
    auto run_engine = [&] {
        auto out = (*model)->run(input);
        if (!out) std::abort();
        benchmark::DoNotOptimize(out->data());
    };
    for (int i = 0; i < 3; ++i) {  // warm-up
        run_opencv();
        run_engine();
    }
    constexpr std::size_t kBlock = 10;
    std::vector<double> opencv_ms, engine_ms;
    for (auto _ : state) {
        if (engine_ms.size() % kBlock == 0) {
            run_opencv();
            for (std::size_t i = 0; i < kBlock; ++i) opencv_ms.push_back(seconds_of(run_opencv) * 1e3);
            run_engine();
        }
        const double t = seconds_of(run_engine);
        engine_ms.push_back(t * 1e3);
        state.SetIterationTime(t);
    }
    const double e = median(engine_ms), o = median(opencv_ms);
    state.counters["engine_ms"] = e;
    state.counters["opencv_ms"] = o;
    state.counters["speedup"] = e > 0 ? o / e : 0;
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string s;
    std::getline(f, s);
    return s;
}

const bool registered = [] {
    benchmark::AddCustomContext("loadavg", load_average());
    for (const Subject& s : kSubjects)
        for (int threads : {1, 2, 4})
            benchmark::RegisterBenchmark((std::string(s.name) + "/threads:" + std::to_string(threads)).c_str(),
                                         side_by_side, s, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->MinTime(2.0);
    return true;
}();

}  // namespace
