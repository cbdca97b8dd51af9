// A launch of a single-instance program, for the tests: claims the socket given as the
// first argument with the remaining arguments. Exits 0 when it handed itself to a running
// instance, 3 when it became the first one, 4 when the socket is untrusted, 5 on failure.
#include "platform/single_instance.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    namespace si = platform::single_instance;
    si::Launch self{{argv + 2, argv + argc}, std::filesystem::current_path().string()};
    auto claim = si::claim(argv[1], self, [](si::Launch) {});
    if (!claim) {
        std::fprintf(stderr, "%s\n", claim.error().c_str());
        return 5;
    }
    if (std::holds_alternative<si::Handed>(*claim)) return 0;
    if (std::holds_alternative<si::Untrusted>(*claim)) return 4;
    return 3;
}
