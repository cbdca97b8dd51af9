#include "platform/opener.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>

#include "eventually.h"
#include "fake_opener.h"
#include "fd_probe.h"
#include "manual_clock.h"
#include "reaped_by_the_kernel.h"

using namespace std::chrono_literals;
using kv_test::eventually;
using platform::opener::check_time;

namespace {

// The error text of a result, or "" when it succeeded.
template <class Result>
std::string error_of(const Result& result) {
    return result ? std::string() : result.error();
}

// `open_and_check` on a thread of its own, with a clock that moves only when the test
// moves it.
struct Check {
    kv_test::ManualClock clock;
    std::future<std::expected<void, std::string>> result;

    explicit Check(const std::string& address)
        : result(std::async(std::launch::async,
                            [this, address] { return platform::opener::open_and_check(address, clock); })) {}
    ~Check() {
        if (result.valid()) (void)verdict();
    }
    bool decided() const { return result.wait_for(0s) == std::future_status::ready; }
    // Moves the clock to `elapsed` of the check time, once the check waits on it; at the
    // end of the check time the check stops waiting for good.
    void advance_to(platform::time::Duration elapsed) {
        clock.settle();
        if (elapsed >= check_time) clock.set_threads(0);
        clock.advance_to(clock.start() + elapsed);
    }
    // The verdict, once given (a minute of real time at most, the clock standing still
    // meanwhile); when it does not come, the check time is ended.
    std::expected<void, std::string> verdict() {
        if (result.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "no verdict before the check time";
            clock.set_threads(0);
            clock.advance(check_time);
        }
        return result.get();
    }
};

const std::string address = "https://example.test/connect?code=K-1";

TEST(Opener, HandsTheAddressOverAsOneArgumentWithoutWaiting) {
    kv_test::FakeOpener fake;
    fake.stay();
    const std::string tricky = "https://example.test/settings/plan?a=1&b=$(touch x);echo 'y'";
    ASSERT_TRUE(platform::opener::open(tricky).has_value());
    EXPECT_FALSE(fake.ended()) << "open waited for the opener to end";
    EXPECT_EQ(fake.recorded(), tricky + "\n");
}

TEST(Opener, RefusesWhatIsNoAddressAndReportsAMissingProgram) {
    EXPECT_EQ(error_of(platform::opener::open("")), "no address to open");
    EXPECT_EQ(error_of(platform::opener::open("--help")), "refusing to open --help");
    EXPECT_EQ(error_of(platform::opener::open_and_check("--help")), "refusing to open --help");
    const std::string saved = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(error_of(platform::opener::open("https://example.test/")),
              "cannot run xdg-open: No such file or directory");
    EXPECT_EQ(error_of(platform::opener::open_and_check("https://example.test/")),
              "cannot run xdg-open: No such file or directory");
    setenv("PATH", saved.c_str(), 1);
}

// xdg-open without a browser to start complains and exits 3 at once; with one that
// returns at once, it exits 0. Its words reach neither the terminal nor the log, and
// the verdict, given to the caller, is not logged as well.
TEST(Opener, CheckTakesAnEarlyExitAsTheVerdict) {
    const struct {
        int status;
        const char* error;
    } cases[] = {{3, "xdg-open exited with status 3"}, {0, ""}};
    for (const auto& c : cases) {
        kv_test::FakeOpener fake;
        fake.exit_with(c.status);
        platform::log::Capture log;
        ::testing::internal::CaptureStderr();
        Check check(address);
        EXPECT_EQ(error_of(check.verdict()), c.error);
        EXPECT_TRUE(fake.reaped());
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("no method available"), std::string::npos);
        EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
    }
}

// xdg-open that started a browser may stay as long as the browser runs: opened. It is
// reaped whenever it ends, and a failure that nobody waited for is logged.
TEST(Opener, CheckCountsAProgramStillRunningAsOpened) {
    kv_test::FakeOpener fake;
    fake.stay();
    fake.exit_with(4);
    platform::log::Capture log;
    Check check(address);
    check.advance_to(check_time - 1ms);
    EXPECT_FALSE(check.decided());
    check.advance_to(check_time);
    EXPECT_EQ(error_of(check.verdict()), "");
    EXPECT_FALSE(fake.ended());

    fake.release();
    EXPECT_TRUE(fake.reaped()) << "left behind as a zombie";
    EXPECT_TRUE(eventually([&] { return log.count("opening " + address + ": xdg-open exited with status 4") == 1; }));
}

// An xdg-open that someone else has reaped (here the kernel, as the process ignores
// SIGCHLD) ended in a way that nobody can tell: no open is vouched for, neither to a
// caller that waits nor in the log.
TEST(Opener, AnEndThatCannotBeToldIsNoOpen) {
    kv_test::FakeOpener fake;
    platform::log::Capture log;
    const kv_test::ReapedByTheKernel reaped;
    {
        Check check(address);
        EXPECT_EQ(error_of(check.verdict()), "xdg-open ended, but how is not known");
    }
    ASSERT_TRUE(platform::opener::open(address).has_value());
    EXPECT_TRUE(eventually([&] { return log.count("opening " + address + ": xdg-open ended, but how is not known") == 1; }));
}

// xdg-open, and the browser it starts, get their three streams and no descriptor of the
// program's, such as one that a library opened without O_CLOEXEC.
TEST(Opener, XdgOpenGetsNoDescriptorOfTheProgram) {
    const auto leaky = kv_test::leaky_descriptor();
    ASSERT_TRUE(leaky);
    const kv_test::FdProbes probes;
    probes.stand_in("xdg-open");
    Check check(address);
    EXPECT_EQ(error_of(check.verdict()), "");
    const auto runs = probes.runs("xdg-open");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(kv_test::beyond_the_streams(runs[0]), "");
}

// However many xdg-opens run, one thread waits for them all, and reaps each.
TEST(Opener, OneThreadWaitsForEveryXdgOpen) {
    const auto threads = [] {
        const std::filesystem::directory_iterator tasks("/proc/self/task");
        return std::distance(begin(tasks), end(tasks));
    };
    kv_test::FakeOpener fake;
    fake.stay();
    ASSERT_TRUE(platform::opener::open(address).has_value());
    const auto with_one = threads();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(platform::opener::open(address).has_value());
    EXPECT_EQ(threads(), with_one);
    fake.release();
    EXPECT_TRUE(fake.reaped()) << "left behind as zombies";
}

}  // namespace
