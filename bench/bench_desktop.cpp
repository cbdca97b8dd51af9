// The desktop framework's hops: a worker handing work to the main thread and waiting
// (every tray change from the hand-control and watcher threads), and a page command's
// round trip through the bridge. Needs an X server (scripts/with-x); without one it says
// so and measures nothing.
#include "platform/desktop.h"
#include "platform/desktop_probe.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace desktop = platform::desktop;

namespace {

std::optional<desktop::App> the_app;

void BM_RunOnMainFromWorker(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(the_app->run_on_main([] {}));
}
BENCHMARK(BM_RunOnMainFromWorker)->UseRealTime();

void BM_TrayTextFromWorker(benchmark::State& state) {
    auto item = the_app->text_item("line", "Hands: off", false);
    int n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(item->set_text(n++ % 2 ? "Hands: hand in view" : "Hands: off"));
}
BENCHMARK(BM_TrayTextFromWorker)->UseRealTime();

// One page command answered at once on the main thread, timed inside the page.
void BM_PageCommandRoundTrip(benchmark::State& state) {
    auto window = the_app->create_window({"settings", "bench", 320, 240, "index.html"});
    (void)desktop::probe::loaded(*window);
    constexpr int calls = 200;
    for (auto _ : state) {
        auto ms = desktop::probe::evaluate(*window, R"(
          const t = performance.now();
          for (let i = 0; i < 200; ++i) await window.__DESKTOP__.invoke('now');
          return performance.now() - t;)");
        state.SetIterationTime(ms ? std::stod(*ms) / 1000.0 / calls : 0);
    }
    (void)window->close();
}
BENCHMARK(BM_PageCommandRoundTrip)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::printf("bench_desktop: no X server (run it under scripts/with-x); nothing measured\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    desktop::Builder builder;
    builder.on_invoke([](desktop::App, desktop::Call call) {
        call.resolve("null");
        return true;
    });
    desktop::Context context{"org.example.bench", "bench", std::nullopt,
                             [](std::string_view path) -> std::optional<std::string_view> {
                                 if (path == "/index.html") return "<!doctype html><p>bench</p>";
                                 return std::nullopt;
                             },
                             {"settings"}};
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "bench_desktop: %s\n", app.error().c_str());
        return 1;
    }
    the_app = *app;
    const int result = desktop::probe::run_beside(*app, [] {
        benchmark::RunSpecifiedBenchmarks();
        return 0;
    });
    the_app.reset();
    return result;
}
