// Test helper, preloaded into the program: the program sends itself the signal numbered
// KV_SIGNAL just before the first call that its own code makes of the function named by
// KV_SIGNAL_AT, and the kernel delivers it there as it delivers one from a session: the
// signal comes at that moment of the start, however fast the machine. The moments:
//   XInitThreads     the first call of `main` after the signal dispositions
//   listen           the single-instance claim holds the lock, and its socket is made
//   gtk_init_check   the plugins have run, GTK starts
//   g_main_loop_run  the application is built, its event loop starts
#include "program_call.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void signal_before(const char* call, const void* caller) {
    static bool sent = false;  // these calls come from the main thread
    const char* at = std::getenv("KV_SIGNAL_AT");
    const char* number = std::getenv("KV_SIGNAL");
    if (sent || at == nullptr || number == nullptr || std::strcmp(at, call) != 0 || !kv_test::in_program(caller))
        return;
    sent = true;
    ::kill(::getpid(), std::atoi(number));
}

// The function that this helper stands in for.
template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// (Xlib's Status and GLib's gboolean are ints; GTK's and GLib's objects are passed on as they come.)
extern "C" int XInitThreads() {
    signal_before("XInitThreads", __builtin_return_address(0));
    static const auto real = next<int (*)()>("XInitThreads");
    return real ? real() : 0;
}

extern "C" int listen(int fd, int backlog) {
    signal_before("listen", __builtin_return_address(0));
    static const auto real = next<int (*)(int, int)>("listen");
    return real(fd, backlog);
}

extern "C" int gtk_init_check(int* argc, char*** argv) {
    signal_before("gtk_init_check", __builtin_return_address(0));
    static const auto real = next<int (*)(int*, char***)>("gtk_init_check");
    return real(argc, argv);
}

extern "C" void g_main_loop_run(void* loop) {
    signal_before("g_main_loop_run", __builtin_return_address(0));
    static const auto real = next<void (*)(void*)>("g_main_loop_run");
    real(loop);
}
