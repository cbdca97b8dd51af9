#include "platform/opener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The error text of a result, or "" when it succeeded.
template <class Result>
std::string error_of(const Result& result) {
    return result ? std::string() : result.error();
}


// A recording xdg-open first in PATH: it writes its arguments, one a line, and sleeps
// like a browser that stays open.
struct FakeOpener {
    fs::path dir = fs::temp_directory_path() / ("kv_opener_" + std::to_string(::getpid()));
    std::string saved_path = std::getenv("PATH");

    FakeOpener() {
        fs::create_directories(dir);
        std::ofstream(dir / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\nexec sleep 5 </dev/null >/dev/null 2>&1\n";
        fs::permissions(dir / "xdg-open", fs::perms::owner_all);
        setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
    }
    ~FakeOpener() {
        setenv("PATH", saved_path.c_str(), 1);
        fs::remove_all(dir);
    }
    std::string recorded() const {
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            std::ifstream in(dir / "xdg-open.args");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!text.empty()) return text;
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }
};

TEST(Opener, HandsTheAddressOverAsOneArgumentWithoutWaiting) {
    FakeOpener fake;
    const std::string address = "https://example.test/settings/plan?a=1&b=$(touch x);echo 'y'";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::opener::open(address).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the fake stays open 5 s
    EXPECT_EQ(fake.recorded(), address + "\n");
}

TEST(Opener, RefusesWhatIsNoAddressAndReportsAMissingProgram) {
    EXPECT_EQ(error_of(platform::opener::open("")), "no address to open");
    EXPECT_EQ(error_of(platform::opener::open("--help")), "refusing to open --help");
    const std::string saved = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(error_of(platform::opener::open("https://example.test/")),
              "cannot run xdg-open: No such file or directory");
    setenv("PATH", saved.c_str(), 1);
}

}  // namespace
