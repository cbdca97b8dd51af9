#include "lib/app.h"
#include "platform/input.h"

#include <csignal>

int main() {
    // Before anything opens a display: Xlib serves the main thread and the hand-control thread.
    platform::input::init_threads();
    // A write to a closed pipe or socket fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    varnello::run();
}
