#include "lib/app.h"
#include "platform/desktop.h"
#include "platform/input.h"

#include <csignal>

int main() {
    // First of all: from here on, a logout, a service manager, Ctrl+C or a closed terminal
    // ends the program with exit code 0, however far its start has come. Until the
    // application is built (the log, the descriptor thread, the single-instance claim, GTK)
    // nothing is saved, and the program ends at once; once it is built, the way out runs
    // as after Quit (see `run`).
    const auto ending = platform::desktop::take_signals({SIGTERM, SIGINT, SIGHUP});
    // Before anything opens a display: Xlib serves the main thread and the hand-control thread.
    platform::input::init_threads();
    // A write to a closed pipe or socket fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    varnello::run(ending);
}
