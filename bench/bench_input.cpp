// Costs of synthetic input per camera frame: the trust check, reading the screen and
// the pointer, and one pointer move. Needs an X display (run under scripts/with-x);
// without one the X benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "input/input.h"
#include "platform/input.h"
#include "slideshow/slideshow.h"

namespace {

bool have_display(benchmark::State& state) {
    if (std::getenv("DISPLAY") && platform::input::is_trusted()) return true;
    state.SkipWithError("no X display with XTest");
    return false;
}

void BM_TrustCheck(benchmark::State& state) {
    if (!have_display(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(platform::input::is_trusted());
}
BENCHMARK(BM_TrustCheck);

void BM_ScreenAndPointer(benchmark::State& state) {
    if (!have_display(state)) return;
    auto input = varnello::input::Input::create();
    for (auto _ : state) {
        benchmark::DoNotOptimize(input->device().screen_size());
        benchmark::DoNotOptimize(input->device().location());
    }
}
BENCHMARK(BM_ScreenAndPointer);

void BM_MoveTo(benchmark::State& state) {
    if (!have_display(state)) return;
    auto input = varnello::input::Input::create();
    double x = 0;
    for (auto _ : state) {
        x = x > 0.9 ? 0.1 : x + 0.01;
        benchmark::DoNotOptimize(input->act(varnello::gesture::MoveTo{x, 0.5}));
    }
}
BENCHMARK(BM_MoveTo);

void BM_ParseAnswer(benchmark::State& state) {
    const std::string answer = "play\x1f" "12\x1f" "40\x1f" "First point\r\nSecond point\r\nThird point\n";
    for (auto _ : state) benchmark::DoNotOptimize(varnello::slideshow::parse_answer(varnello::SlideApp::Keynote, answer));
}
BENCHMARK(BM_ParseAnswer);

}  // namespace
