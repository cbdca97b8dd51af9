// Run time of each embedded model in our inference engine beside ONNX Runtime (CPU) and
// OpenCV 4.6 DNN, with 1, 2 and 4 threads, on the same random input; then with 1 and 2
// threads while as many busy loops as processors run in this process; then, under such
// loops, 2 threads against 1: where the system puts a thread among the loops changes its
// time for seconds at a stretch, so blocks on 1 and on 2 threads alternate, and the ratio
// of their medians compares the two on the same placements.
//
// The engines take turns in blocks of 10 runs, so that all meet the same load on a shared
// machine; each block starts with one untimed run, so that none is timed while another's
// idle workers still spin. ONNX Runtime runs in a Node.js process (bench/onnxruntime/
// peer.js over the npm package onnxruntime-node, installed by scripts/install-bench-deps)
// that this program drives over a pipe; it is left out when that is not installed.
// Time is our engine's run; the counters are the medians `engine_ms`, `ort_ms`,
// `opencv_ms` and the ratios `vs_ort` and `vs_opencv` (the other engine's median over
// ours: above 1, ours is faster). A table of the ratios closes the output.
#include "kv_player/models.h"
#include "platform/inference.h"
#include "platform/process.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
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
double ms_of(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ONNX Runtime in a Node.js process, one session per model and thread count.
class OnnxRuntime {
public:
    static OnnxRuntime* get() {
        static const std::unique_ptr<OnnxRuntime> peer = start();
        return peer.get();
    }

    // A session over `model` fed with `input`; its id, or none (with the reason on stderr).
    std::optional<int> load(const std::string& model, unsigned threads, std::span<const float> input,
                            const std::vector<int>& shape) {
        const std::string key = model + " " + std::to_string(threads);
        for (const auto& [k, id] : sessions_)
            if (k == key) return id;
        const int id = next_id_++;
        const std::string path = folder_ + "/input" + std::to_string(id) + ".bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size_bytes()));
        std::string dims;
        for (int d : shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
        const std::string answer = ask("load " + std::to_string(id) + " " + std::to_string(threads) + " " + model +
                                       " " + path + " " + dims);
        if (answer == "ok") {
            sessions_.emplace_back(key, id);
            return id;
        }
        std::fprintf(stderr, "ONNX Runtime: %s\n", answer.c_str());
        return std::nullopt;
    }

    // The times of `count` runs in ms; empty when the peer failed.
    std::vector<double> run(int id, std::size_t count) {
        std::istringstream words(ask("run " + std::to_string(id) + " " + std::to_string(count)));
        std::vector<double> times;
        for (double t; words >> t;) times.push_back(t);
        return times.size() == count ? times : std::vector<double>{};
    }

    OnnxRuntime(platform::process::Child child, std::string folder)
        : child_(std::move(child)), folder_(std::move(folder)) {
        to_ = fdopen(child_.take_stdin().release(), "w");
        from_ = fdopen(child_.take_stdout().release(), "r");
    }
    OnnxRuntime(OnnxRuntime&&) = delete;
    ~OnnxRuntime() {
        if (to_) std::fputs("quit\n", to_), std::fclose(to_);
        if (from_) std::fclose(from_);
        child_.wait_for(std::chrono::seconds(10));
        std::filesystem::remove_all(folder_);
    }

private:
    static std::unique_ptr<OnnxRuntime> start() {
        const std::string modules = KV_ONNXRUNTIME_DIR "/node_modules";
        if (!std::filesystem::exists(modules + "/onnxruntime-node")) {
            std::fprintf(stderr, "ONNX Runtime is left out: run scripts/install-bench-deps\n");
            return nullptr;
        }
        char folder[] = "/tmp/kv-bench-ortXXXXXX";
        if (!mkdtemp(folder)) return nullptr;
        auto child = platform::process::Child::spawn(
            "env", {"NODE_PATH=" + modules, "node", KV_ONNXRUNTIME_PEER},
            {.in = platform::process::Stdio::Pipe, .out = platform::process::Stdio::Pipe});
        if (!child) {
            std::fprintf(stderr, "ONNX Runtime is left out: %s\n", child.error().c_str());
            return nullptr;
        }
        return std::make_unique<OnnxRuntime>(std::move(*child), folder);
    }

    std::string ask(const std::string& line) {
        std::fprintf(to_, "%s\n", line.c_str());
        std::fflush(to_);
        std::string answer;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer += char(c);
        return answer;
    }

    platform::process::Child child_;
    std::string folder_;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    int next_id_ = 0;
    std::vector<std::pair<std::string, int>> sessions_;  // model and threads -> id
};

// As many threads as processors, each spinning until destroyed.
class BusyLoops {
public:
    BusyLoops() {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct Row {
    std::string model;
    int threads;
    bool busy;
    double engine_ms, ort_ms, opencv_ms;
};

// Under load: 2 threads' median over 1 thread's, each engine on alternating blocks.
struct Slowdown {
    std::string model;
    double engine, ort;
};
std::vector<Slowdown>& slowdowns() {
    static std::vector<Slowdown> r;
    return r;
}
std::vector<Row>& rows() {
    static std::vector<Row> r;
    return r;
}

void side_by_side(benchmark::State& state, const Subject& s, int threads, bool busy) {
    auto model = platform::inference::Model::load(s.bytes(), {.threads = unsigned(threads)});
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    std::vector<float> input = random_input(s);

    cv::setNumThreads(threads);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(std::string(KV_OPENCV_MODELS_DIR) + "/" + s.name + ".onnx");
    const cv::Mat blob(int(s.input_shape.size()), s.input_shape.data(), CV_32F, input.data());
    const std::vector<std::string> names = net.getUnconnectedOutLayersNames();
    std::vector<cv::Mat> reference;

    OnnxRuntime* ort = OnnxRuntime::get();
    std::optional<int> session;
    if (ort) session = ort->load(std::string(KV_MODELS_DIR) + "/" + s.name + ".onnx", unsigned(threads), input,
                                 s.input_shape);

    std::optional<BusyLoops> loops;
    if (busy) loops.emplace();
    // OpenCV is only a far reference: it is left out under load, where it would take most of the time.
    const bool with_opencv = !busy;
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
    for (int i = 0; i < 3; ++i) run_engine();  // warm-up
    if (with_opencv) run_opencv();
    constexpr std::size_t kBlock = 10;
    std::vector<double> opencv_ms, ort_ms, engine_ms;
    for (auto _ : state) {
        if (engine_ms.size() % kBlock == 0) {
            if (session) {
                const std::vector<double> t = ort->run(*session, kBlock + 1);
                if (!t.empty()) ort_ms.insert(ort_ms.end(), t.begin() + 1, t.end());
            }
            if (with_opencv) {
                run_opencv();
                for (std::size_t i = 0; i < kBlock; ++i) opencv_ms.push_back(ms_of(run_opencv));
            }
            run_engine();
        }
        const double t = ms_of(run_engine);
        engine_ms.push_back(t);
        state.SetIterationTime(t / 1e3);
    }
    const double e = median(engine_ms), o = median(ort_ms), c = median(opencv_ms);
    state.counters["engine_ms"] = e;
    if (!ort_ms.empty()) {
        state.counters["ort_ms"] = o;
        state.counters["vs_ort"] = o / e;
    }
    if (!opencv_ms.empty()) {
        state.counters["opencv_ms"] = c;
        state.counters["vs_opencv"] = c / e;
    }
    // Google Benchmark calls this several times to settle the number of runs: the last call stands.
    std::erase_if(rows(), [&](const Row& r) { return r.model == s.name && r.threads == threads && r.busy == busy; });
    rows().push_back({s.name, threads, busy, e, o, c});
}

void two_threads_against_one(benchmark::State& state, const Subject& s) {
    auto one = platform::inference::Model::load(s.bytes(), {.threads = 1});
    auto two = platform::inference::Model::load(s.bytes(), {.threads = 2});
    if (!one || !two) {
        state.SkipWithError((one ? two.error() : one.error()).c_str());
        return;
    }
    std::vector<float> input = random_input(s);
    OnnxRuntime* ort = OnnxRuntime::get();
    std::optional<int> ort_one, ort_two;
    if (ort) {
        const std::string model = std::string(KV_MODELS_DIR) + "/" + s.name + ".onnx";
        ort_one = ort->load(model, 1, input, s.input_shape);
        ort_two = ort->load(model, 2, input, s.input_shape);
    }
    const BusyLoops loops;
    constexpr std::size_t kBlock = 10;
    std::vector<double> engine[2], onnx[2];
    for (auto _ : state) {
        double spent = 0;
        for (int k = 0; k < 2; ++k) {
            const auto& model = k ? *two : *one;
            (void)model->run(input);  // untimed: the other's workers may still spin
            for (std::size_t i = 0; i < kBlock; ++i) {
                const double t = ms_of([&] {
                    auto out = model->run(input);
                    if (!out) std::abort();
                    benchmark::DoNotOptimize(out->data());
                });
                engine[k].push_back(t);
                spent += t;
            }
            if (const auto& session = k ? ort_two : ort_one) {
                const std::vector<double> t = ort->run(*session, kBlock + 1);
                if (!t.empty()) onnx[k].insert(onnx[k].end(), t.begin() + 1, t.end());
            }
        }
        state.SetIterationTime(spent / 1e3);
    }
    const double e = median(engine[1]) / median(engine[0]);
    const double o = onnx[0].empty() ? 0 : median(onnx[1]) / median(onnx[0]);
    state.counters["engine_2_over_1"] = e;
    if (o > 0) state.counters["ort_2_over_1"] = o;
    std::erase_if(slowdowns(), [&](const Slowdown& r) { return r.model == s.name; });
    slowdowns().push_back({s.name, e, o});
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string s;
    std::getline(f, s);
    return s;
}

void print_ratios() {
    std::printf("\nMedians in ms. vs ORT = ONNX Runtime's time / the engine's (above 1: the engine is faster).\n");
    std::printf("%-28s %7s | %9s %9s %7s | %-8s %9s %9s %7s\n", "model", "threads", "engine", "ORT", "vs ORT",
                "busy:", "engine", "ORT", "vs ORT");
    for (const Row& r : rows()) {
        if (r.busy) continue;
        std::printf("%-28s %7d | %9.3f %9.3f %7.2f |", r.model.c_str(), r.threads, r.engine_ms, r.ort_ms,
                    r.ort_ms > 0 ? r.ort_ms / r.engine_ms : 0.0);
        const auto busy = std::ranges::find_if(
            rows(), [&](const Row& b) { return b.busy && b.model == r.model && b.threads == r.threads; });
        if (busy != rows().end())
            std::printf(" %-8s %9.3f %9.3f %7.2f", "", busy->engine_ms, busy->ort_ms,
                        busy->ort_ms > 0 ? busy->ort_ms / busy->engine_ms : 0.0);
        std::printf("\n");
    }
    std::printf("\nUnder load (busy loops on every processor), alternating blocks: 2 threads' time / 1 thread's\n"
                "(at most 1: no worse).\n");
    std::printf("%-28s %9s %9s\n", "model", "engine", "ORT");
    for (const Slowdown& r : slowdowns()) std::printf("%-28s %9.2f %9.2f\n", r.model.c_str(), r.engine, r.ort);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("loadavg", load_average());
    for (bool busy : {false, true})
        for (const Subject& s : kSubjects)
            for (int threads : busy ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4})
                benchmark::RegisterBenchmark(
                    (std::string(s.name) + (busy ? "/busy" : "") + "/threads:" + std::to_string(threads)).c_str(),
                    side_by_side, s, threads, busy)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->MinTime(2.0);
    for (const Subject& s : kSubjects)
        benchmark::RegisterBenchmark((std::string(s.name) + "/busy/2-threads-against-1").c_str(),
                                     two_threads_against_one, s)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    return 0;
}
