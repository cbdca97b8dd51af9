// The gesture engine's cost per camera frame: a pointing hand that moves the pointer
// every frame, alone and with a second hand beside it.
#include "gesture/engine.h"
#include "hand_poses.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using namespace varnello;

constexpr double aspect = 4.0 / 3.0;
constexpr std::size_t frames = 256;

// One frame after another of a hand pointing and circling slowly on the picture.
std::vector<std::vector<gesture::Hand>> circling(std::size_t hands_per_frame) {
    std::vector<std::vector<gesture::Hand>> out;
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2 * 3.141592653589793 * static_cast<double>(i) / frames;
        const test::Placement place{.x = 0.5 + 0.1 * std::cos(phase), .y = 0.5 + 0.1 * std::sin(phase),
                                    .palm = 0.2, .angle = 0.2 * std::sin(phase), .aspect = aspect};
        std::vector<gesture::Hand> hands{test::make_hand(test::poses::pointing, place)};
        if (hands_per_frame > 1) {
            hands.push_back(test::make_hand(test::poses::open_hand, {.x = 0.2, .palm = 0.18, .aspect = aspect}));
        }
        out.push_back(std::move(hands));
    }
    return out;
}

void push(benchmark::State& state) {
    const auto scenes = circling(static_cast<std::size_t>(state.range(0)));
    gesture::Engine engine;
    double now = 0;
    gesture::Point pointer{0.5, 0.5};
    // Past the pointing hold, so that every measured frame maps the pointer.
    for (std::size_t i = 0; i < 20; ++i) engine.push(scenes[i], false, aspect, now += 33, pointer);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto actions = engine.push(scenes[i++ % frames], false, aspect, now += 33, pointer);
        benchmark::DoNotOptimize(actions);
    }
    if (engine.mode != HandMode::Pointing) state.SkipWithError("the hand does not point");
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(push)->Name("gesture_push/hands")->Arg(1)->Arg(2);
