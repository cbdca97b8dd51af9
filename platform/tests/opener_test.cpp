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


// A recording xdg-open first in PATH: it writes its arguments, one a line, and stays
// open like a browser until the test lets it go (a minute at most), then notes its end.
struct FakeOpener {
    fs::path dir = fs::temp_directory_path() / ("kv_opener_" + std::to_string(::getpid()));
    std::string saved_path = std::getenv("PATH");

    FakeOpener() {
        fs::create_directories(dir);
        std::ofstream(dir / "xdg-open") << "#!/bin/sh\n"
                                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                                           "i=0\n"
                                           "while [ ! -e \"$0.release\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                           ": > \"$0.ended\"\n";
        fs::permissions(dir / "xdg-open", fs::perms::owner_all);
        setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
    }
    ~FakeOpener() {
        setenv("PATH", saved_path.c_str(), 1);
        if (fs::exists(dir / "xdg-open.args")) {  // it ran: let it end first
            release();
            for (auto deadline = std::chrono::steady_clock::now() + 60s;
                 !ended() && std::chrono::steady_clock::now() < deadline;) {
                std::this_thread::sleep_for(10ms);
            }
        }
        fs::remove_all(dir);
    }
    void release() const { std::ofstream(dir / "xdg-open.release"); }
    bool ended() const { return fs::exists(dir / "xdg-open.ended"); }
    std::string recorded() const {
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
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
    ASSERT_TRUE(platform::opener::open(address).has_value());
    EXPECT_FALSE(fake.ended()) << "open waited for the opener to end";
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
