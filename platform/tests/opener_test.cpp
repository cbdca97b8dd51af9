#include "platform/opener.h"

#include "platform/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "eventually.h"
#include "fake_opener.h"
#include "fd_probe.h"
#include "reaped_by_the_kernel.h"

using namespace std::chrono_literals;
using kv_test::eventually;

namespace {

using Told = std::vector<std::string>;  // the failures that the opener told

// The error text of a result, or "" when it succeeded.
template <class Result>
std::string error_of(const Result& result) {
    return result ? std::string() : result.error();
}

const std::string address = "https://example.test/connect?code=K-1";

TEST(Opener, HandsTheAddressOverAsOneArgumentWithoutWaiting) {
    kv_test::FakeOpener fake;
    fake.stay();
    const std::string tricky = "https://example.test/settings/plan?a=1&b=$(touch x);echo 'y'";
    ASSERT_TRUE(platform::opener::open(tricky).has_value());
    EXPECT_FALSE(fake.ended()) << "open waited for the opener to end";
    EXPECT_EQ(fake.recorded(), tricky + "\n");
}

// What cannot be started is the caller's answer, never a failure told later.
TEST(Opener, RefusesWhatIsNoAddressAndReportsAMissingProgram) {
    kv_test::OpenerWatch watch;
    EXPECT_EQ(error_of(platform::opener::open("")), "no address to open");
    EXPECT_EQ(error_of(platform::opener::open("--help", watch.failed())), "refusing to open --help");
    const std::string saved = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(error_of(platform::opener::open("https://example.test/", watch.failed())),
              "cannot run xdg-open: No such file or directory");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(watch.let_go());
    EXPECT_EQ(watch.told(), Told{});
}

// xdg-open without a browser to start complains and exits 3, at once or after it has tried
// one handler after another; with one, it exits 0, at once or when the browser ends. A
// failure is told whenever it comes, once; its words reach neither the terminal nor the
// log, and what is told is not logged as well.
TEST(Opener, TellsAFailureWheneverItComes) {
    const struct {
        int status;
        bool late;  // only once the test lets it end
        Told told;
    } cases[] = {
        {3, false, {"xdg-open exited with status 3"}},
        {0, false, {}},
        {4, true, {"xdg-open exited with status 4"}},
        {0, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("status {}{}", c.status, c.late ? ", late" : ""));
        kv_test::FakeOpener fake;
        fake.exit_with(c.status);
        if (c.late) fake.stay();
        platform::log::Capture log;
        kv_test::OpenerWatch watch;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(platform::opener::open(address, watch.failed()).has_value());
        if (c.late) {
            EXPECT_EQ(fake.recorded(), address + "\n");
            EXPECT_FALSE(fake.ended());
            EXPECT_EQ(watch.told(), Told{});
            fake.release();
        }
        EXPECT_TRUE(watch.let_go()) << "xdg-open was not seen to end";
        EXPECT_EQ(watch.told(), c.told);
        EXPECT_TRUE(fake.reaped()) << "left behind as a zombie";
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("no method available"), std::string::npos);
        EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
    }
}

// xdg-open that started a browser may stay as long as the browser runs. It is reaped
// whenever it ends, and a failure that nobody waits to hear is logged.
TEST(Opener, AFailureThatNobodyWaitsToHearIsLogged) {
    kv_test::FakeOpener fake;
    fake.stay();
    fake.exit_with(4);
    platform::log::Capture log;
    ASSERT_TRUE(platform::opener::open(address).has_value());
    EXPECT_EQ(fake.recorded(), address + "\n");
    EXPECT_EQ(log.count("xdg-open"), 0u);

    fake.release();
    EXPECT_TRUE(fake.reaped()) << "left behind as a zombie";
    EXPECT_TRUE(eventually([&] { return log.count("opening " + address + ": xdg-open exited with status 4") == 1; }));
}

// An xdg-open that someone else has reaped (here the kernel, as the process ignores
// SIGCHLD) ended in a way that nobody can tell: no open is vouched for, neither to a
// caller that waits to hear nor in the log.
TEST(Opener, AnEndThatCannotBeToldIsNoOpen) {
    kv_test::FakeOpener fake;
    platform::log::Capture log;
    const kv_test::ReapedByTheKernel reaped;
    kv_test::OpenerWatch watch;
    ASSERT_TRUE(platform::opener::open(address, watch.failed()).has_value());
    EXPECT_TRUE(watch.let_go());
    EXPECT_EQ(watch.told(), Told{"xdg-open ended, but how is not known"});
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
    kv_test::OpenerWatch watch;
    ASSERT_TRUE(platform::opener::open(address, watch.failed()).has_value());
    EXPECT_TRUE(watch.let_go());
    EXPECT_EQ(watch.told(), Told{});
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
