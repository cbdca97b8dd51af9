// Test helper, preloaded into the program: ends it at the first call that the program's
// own code makes of XInitThreads, or at the first XOpenDisplay from anywhere, after
// appending that call's name to the file named by KV_XLIB_CALLS. No display is opened,
// and the program stops before it claims anything of the desktop. (Recent Xlib makes
// itself safe for threads from its own constructor; such calls from libraries are
// passed on and not counted.)
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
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

// Whether `address` lies in a loaded segment of the program file (the first object that
// the dynamic linker lists).
bool in_program(const void* address) {
    struct Search {
        std::uintptr_t address;
        bool found = false;
    } search{reinterpret_cast<std::uintptr_t>(address)};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && s.address - start < segment.p_memsz) s.found = true;
            }
            return 1;  // the program is listed first: look no further
        },
        &search);
    return search.found;
}

}  // namespace

extern "C" Status XInitThreads() {
    if (in_program(__builtin_return_address(0))) stop_at("XInitThreads");
    static const auto real = reinterpret_cast<Status (*)()>(::dlsym(RTLD_NEXT, "XInitThreads"));
    return real ? real() : 0;
}

extern "C" Display* XOpenDisplay(const char*) { stop_at("XOpenDisplay"); }
