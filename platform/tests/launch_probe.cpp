// A small application for the tests of start-up behaviour.
//   launch_probe ID ARGS...       single instance on ID: the first prints "first", then
//                                 "launch: " and a later launch's arguments, and exits 0;
//                                 with --restart first in ARGS it restarts once before it
//                                 prints "first"
//   launch_probe --restart ARGS... restarts once, then prints "restarted:" and its arguments
//   launch_probe --fail-setup      a setup hook that fails
//   launch_probe --twice           registers two records of one type
//   launch_probe --signals [HOW]   ends on SIGTERM, SIGINT and SIGHUP: prints "running" from
//                                 its setup, and "way out {code}" when its loop has ended;
//                                 the way out then lasts until its standard input ends, and
//                                 prints "way out done" last. Once it is built, before its
//                                 loop runs, HOW "--raise" sends it SIGTERM, and HOW "--exit"
//                                 asks it to exit with code 0 from another thread
#include "platform/desktop.h"
#include "platform/log.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace desktop = platform::desktop;

namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) out += "|" + arg;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto ending = desktop::take_signals({SIGTERM, SIGINT, SIGHUP});
    if (argc < 2) return 2;
    platform::log::install("info", platform::log::Style::Never);
    const std::string first = argv[1];
    desktop::Builder builder;
    if (first == "--restart") {
        if (std::getenv("KV_PROBE_RESTARTED")) {
            std::printf("restarted:%s\n", joined({argv + 1, argv + argc}).c_str());
            return 0;
        }
        setenv("KV_PROBE_RESTARTED", "1", 1);
        builder.setup([](desktop::App app) -> std::expected<void, std::string> {
            app.restart();
            return {};
        });
    } else if (first == "--fail-setup") {
        builder.setup([](desktop::App) -> std::expected<void, std::string> { return std::unexpected("no tray"); });
    } else if (first == "--twice") {
        builder.manage(std::make_shared<int>(1)).manage(std::make_shared<int>(2));
    } else if (first == "--signals") {
        builder.setup([](desktop::App) -> std::expected<void, std::string> {
            std::printf("running\n");
            std::fflush(stdout);
            return {};
        });
    } else {
        const bool restart = argc > 2 && std::string(argv[2]) == "--restart" && !std::getenv("KV_PROBE_RESTARTED");
        if (restart) setenv("KV_PROBE_RESTARTED", "1", 1);
        builder.plugin(desktop::single_instance([](desktop::App app, std::vector<std::string> args, std::string) {
            std::printf("launch:%s\n", joined({args.begin() + 1, args.end()}).c_str());
            std::fflush(stdout);
            app.exit(0);
        }));
        builder.setup([restart](desktop::App app) -> std::expected<void, std::string> {
            if (restart) {
                app.restart();
                return {};
            }
            std::printf("first\n");
            std::fflush(stdout);
            return {};
        });
    }
    auto app = builder.build({first, "Launch probe", std::nullopt, nullptr, {}});
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 5;
    }
    const auto on_run = [](desktop::App, desktop::RunEvent& event) {
        if (!event.code) event.prevent();
    };
    if (first == "--signals") {
        app->exit_on_signals(ending);
        const std::string how = argc > 2 ? argv[2] : "";
        if (how == "--raise") ::kill(::getpid(), SIGTERM);
        if (how == "--exit") std::thread([&] { app->exit(0); }).join();
        const int code = app->run(on_run);
        std::printf("way out %d\n", code);
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        std::printf("way out done\n");
        desktop::exit_now(code);
    }
    desktop::exit_now(app->run(on_run));
}
