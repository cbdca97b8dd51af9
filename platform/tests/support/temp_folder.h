// Test helper: a new folder of the test's own (mode 0700) under /tmp, whatever TMPDIR
// says, so that where a test works and how long its paths are never depend on the
// environment it runs in.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv_test {

// Makes a new folder "/tmp/<prefix>-XXXXXX"; throws when none can be made. Its caller
// removes it.
inline std::filesystem::path make_temp_folder(std::string_view prefix) {
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    return pattern;
}

// A folder made by `make_temp_folder`, removed with everything in it when this ends.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix) : path_(make_temp_folder(prefix)) {}
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace kv_test
