// Test helper, preloaded into the program: ends it at the first call that the program's
// own code makes of XInitThreads, or at the first XOpenDisplay from anywhere, after
// appending that call's name to the file named by KV_XLIB_CALLS. No display is opened,
// and the program stops before it claims anything of the desktop. (Recent Xlib makes
// itself safe for threads from its own constructor; such calls from libraries are
// passed on and not counted.)
#include "program_call.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void stop_at(const char* call) {
    if (const char* path = std::getenv("KV_XLIB_CALLS")) {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::size_t length = std::strlen(call);
            const bool written = ::write(fd, call, length) == static_cast<ssize_t>(length);
            ::close(fd);
            if (written) ::_exit(0);
        }
    }
    ::_exit(1);
}

}  // namespace

extern "C" Status XInitThreads() {
    if (kv_test::in_program(__builtin_return_address(0))) stop_at("XInitThreads");
    static const auto real = reinterpret_cast<Status (*)()>(::dlsym(RTLD_NEXT, "XInitThreads"));
    return real ? real() : 0;
}

extern "C" Display* XOpenDisplay(const char*) { stop_at("XOpenDisplay"); }
