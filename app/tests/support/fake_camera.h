// Test helper: a fake camera program. While it lives, `KV_CAMERA` names a Video4Linux
// device (`device`), which the camera hub reads through the `ffmpeg` first in PATH: a
// shell script, given by the test, in a private temporary folder. In the script `$n` is
// which run of the program this is (1 at the first opening; `runs()` tells the test).
// PATH and `KV_CAMERA` are put back after.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "temp_folder.h"

namespace test_support {

// One picture as the hub asks ffmpeg for it: 640 × 480 RGB24, all black.
inline constexpr const char* kOneBlackPicture = "head -c 921600 /dev/zero";

class FakeCamera {
public:
    explicit FakeCamera(const std::string& script, const std::string& device = "/dev/kv-test-camera")
        : path_(variable("PATH")), camera_(variable("KV_CAMERA")) {
        const auto runs = (dir_ / "runs").string();
        std::ofstream(dir_ / "ffmpeg") << "#!/bin/sh\n"
                                       << "n=$(($(cat '" << runs << "' 2>/dev/null || echo 0) + 1)); echo $n > '" << runs
                                       << "'\n"
                                       << script << "\n";
        std::filesystem::permissions(dir_ / "ffmpeg", std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir_.string() + ":" + path_.value_or("/usr/bin:/bin")).c_str(), 1);
        ::setenv("KV_CAMERA", device.c_str(), 1);
    }
    ~FakeCamera() {
        restore("PATH", path_);
        restore("KV_CAMERA", camera_);
    }
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    // How many times the program has been started so far.
    int runs() const {
        int n = 0;
        std::ifstream(dir_ / "runs") >> n;
        return n;
    }
    // The folder the program runs from, for files the test and the script share.
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    static std::optional<std::string> variable(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::optional<std::string> path_;
    std::optional<std::string> camera_;
    kv_test::TempFolder dir_{"kv-camera"};
};

}  // namespace test_support
