// A launch of a single-instance program, for the tests:
//   si_launch [--when-told] PATH ARGS...
// claims the socket at PATH with ARGS, and ends at once, as the program does, with exit
// code 0 once it has handed itself to a running instance. The first instance prints
// "first", then "launch:" and each later launch's arguments ("launch:|a|b c"), until its
// standard input ends; it then ends at once with exit code 3, leaving its socket and lock
// file. 4: it runs without single instance (the reason on standard error), 5: a failure.
// With --when-told it prints "ready" and claims once a line comes on its standard input.
// Its log (info) goes to standard error.
#include "platform/log.h"
#include "platform/single_instance.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
    namespace si = platform::single_instance;
    int first_arg = 1;
    const bool when_told = argc > 1 && std::strcmp(argv[1], "--when-told") == 0;
    if (when_told) ++first_arg;
    if (argc <= first_arg) return 2;
    platform::log::install("info", platform::log::Style::Never);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (when_told) {
        std::puts("ready");
        if (std::getchar() == EOF) return 2;
    }

    si::Launch self{{argv + first_arg + 1, argv + argc}, std::filesystem::current_path().string()};
    auto claim = si::claim(argv[first_arg], self, [](si::Launch launch) {
        std::string line = "launch:";
        for (const auto& arg : launch.args) line += "|" + arg;
        std::puts(line.c_str());
    });
    if (!claim) {
        std::fprintf(stderr, "%s\n", claim.error().c_str());
        return 5;
    }
    if (std::holds_alternative<si::Handed>(*claim)) std::_Exit(0);
    if (const auto* unusable = std::get_if<si::Unusable>(&*claim)) {
        std::fprintf(stderr, "%s\n", unusable->reason.c_str());
        return 4;
    }
    std::puts("first");
    while (std::getchar() != EOF) {
    }
    std::fflush(stdout);
    std::_Exit(3);
}
