// Test helper: the text of a small file that may vanish while it is read.
#pragma once

#include "platform/fd.h"

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kv_test {

// The whole text of `path`, or "" when it cannot be read. For the files of /proc/<pid>:
// once the process has ended, reading them fails (ESRCH), where an ifstream would throw.
inline std::string file_text(const std::filesystem::path& path) {
    const platform::fd::Owned file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!file || !platform::fd::read_through(file.get(), [&](std::string_view piece) { text += piece; })) return {};
    return text;
}

}  // namespace kv_test
