// A program that puts "<itself>.next" in its own place and restarts: what runs then is
// the new file, with the arguments this one was given.
#include "platform/updater.h"

#include <cstdio>
#include <string>

int main() {
    const auto self = platform::updater::own_executable();
    if (!self) return 2;
    if (std::rename((self->string() + ".next").c_str(), self->c_str()) != 0) return 3;
    const auto why = platform::updater::restart();
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}
