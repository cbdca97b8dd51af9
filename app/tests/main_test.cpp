// The program as it starts: Xlib serves the main thread and the hand-control thread, so
// the program makes it safe for threads before anything opens a display, whether or not
// the installed Xlib does so on its own. A preloaded helper ends the program at the first
// XInitThreads of its own code or the first XOpenDisplay, and names that call.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the children started while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Program, MakesXlibSafeForThreadsBeforeItOpensADisplay) {
    const kv_test::TempFolder folder("kv-main");
    const fs::path calls = folder / "calls";

    std::optional<platform::process::Exit> exit;
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        // A preloaded library comes before the sanitizer's runtime in a sanitized build.
        const ScopedEnv sanitizer("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
        const ScopedEnv preload("LD_PRELOAD", KV_FIRST_XLIB_CALL);
        const ScopedEnv record("KV_XLIB_CALLS", calls.string());
        const ScopedEnv backend("GDK_BACKEND", "x11");
        const ScopedEnv runtime("XDG_RUNTIME_DIR", folder.string());  // a single-instance socket of its own, should it get so far
        auto program = platform::process::Child::spawn(KV_PROGRAM, {});
        ASSERT_TRUE(program) << program.error();
        exit = program->wait_for(60s);
        if (!exit) program->kill_and_wait();
    }
    std::ifstream in(calls);
    const std::string first{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    ASSERT_TRUE(exit) << "the program did not stop at its first Xlib call";
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(first, "XInitThreads");
}

}  // namespace
