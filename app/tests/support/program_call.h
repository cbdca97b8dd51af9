// For test helpers preloaded into the program: whether a call comes from the program's
// own code rather than from a library it loads.
#pragma once

#include <link.h>

#include <cstddef>
#include <cstdint>

namespace kv_test {

// Whether `address` lies in a loaded segment of the program file (the first object that
// the dynamic linker lists). With `__builtin_return_address(0)` in a function that the
// helper puts in place of a library's: whether the program's own code called it.
inline bool in_program(const void* address) {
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

}  // namespace kv_test
