// The tracker's step on a photo of one hand, with the full and the lite pair, on one
// thread, two threads and every thread of the machine: a picture that needs palm detection and
// a landmark run, and a picture on which a followed hand needs only its landmark run.
#include <kv_player/hands/tracker.h>

#include "shared_data.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using kv_player::hands::Models;
using kv_player::hands::Tracker;

void step(benchmark::State& state, bool lite, bool follow) {
    const auto threads = static_cast<unsigned>(state.range(0));
    if (!kv_test::shared_data::present()) {
        state.SkipWithError(kv_test::shared_data::absent_reason());
        return;
    }
    static const auto photo = kv_test::shared_data::photo("photos/hand.jpg");  // read once for all
    if (!photo) {
        state.SkipWithError(photo.error().c_str());
        return;
    }
    auto models = Models::load(lite, threads);
    if (!models) {
        state.SkipWithError(models.error().c_str());
        return;
    }
    Tracker tracker(std::move(*models), 1, 1);
    auto first = tracker.frame(photo->rgb, photo->width, photo->height);
    if (!first || first->hands.empty()) {
        state.SkipWithError("no hand found on the photo");
        return;
    }
    const auto followed = tracker.tracks;
    for (auto _ : state) {
        // Following the hand: one landmark run; else no track, so palm detection runs too.
        if (follow) {
            tracker.tracks = followed;
        } else {
            tracker.tracks.clear();
        }
        auto result = tracker.frame(photo->rgb, photo->width, photo->height);
        benchmark::DoNotOptimize(result);
    }
}

// The two model inputs built from a camera-sized picture.
void palm_input(benchmark::State& state) {
    const std::vector<std::uint8_t> picture(640 * 480 * 3, 128);
    std::vector<float> out(kv_player::hands::geom::palm_input_len);
    for (auto _ : state) {
        kv_player::hands::geom::palm_input(picture, 640, 480,
                                           std::span<float, kv_player::hands::geom::palm_input_len>(out));
        benchmark::DoNotOptimize(out.data());
    }
}

void landmark_input(benchmark::State& state) {
    const std::vector<std::uint8_t> picture(640 * 480 * 3, 128);
    std::vector<float> out(kv_player::hands::geom::landmark_input_len);
    const kv_player::hands::Roi roi{0.5f, 0.5f, 0.4f, 0.4f * 640 / 480, 0.3f};
    for (auto _ : state) {
        kv_player::hands::geom::landmark_input(picture, 640, 480, roi,
                                               std::span<float, kv_player::hands::geom::landmark_input_len>(out));
        benchmark::DoNotOptimize(out.data());
    }
}

const int all_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

}  // namespace

BENCHMARK(palm_input)->Unit(benchmark::kMicrosecond);
BENCHMARK(landmark_input)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(step, full_palm_and_landmarks, false, false)->Arg(1)->Arg(2)->Arg(all_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(step, full_landmarks_only, false, true)->Arg(1)->Arg(2)->Arg(all_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(step, lite_palm_and_landmarks, true, false)->Arg(1)->Arg(2)->Arg(all_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(step, lite_landmarks_only, true, true)->Arg(1)->Arg(2)->Arg(all_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
