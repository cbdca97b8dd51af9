#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

using namespace std::chrono_literals;
using platform::process::Child;
using platform::process::Options;
using platform::process::Stdio;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(Process, PipesBothWaysAndReportsTheExit) {
    auto child = Child::spawn("sh", {"-c", "read x; echo \"got $x\"; echo oops >&2; exit 3"},
                              {.in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Pipe});
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(::write(child->stdin_fd(), "hi\n", 3), 3);
    child->close_stdin();
    char buf[64] = {};
    const auto got = ::read(child->stdout_fd(), buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), "got hi\n");
    const auto exit = child->wait();
    EXPECT_EQ(exit.code, 3);
    EXPECT_FALSE(exit.success());
}

TEST(Process, MissingProgramIsAnError) {
    const auto child = Child::spawn("kv-no-such-program", {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "No such file or directory");
    EXPECT_TRUE(platform::process::not_found(child.error()));
    EXPECT_FALSE(platform::process::not_found("Permission denied"));
}

TEST(Process, DroppingARunningChildKillsAndReapsIt) {
    pid_t pid = -1;
    {
        auto child = Child::spawn("sleep", {"30"});
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_FALSE(child->wait_for(50ms).has_value());
    }
    EXPECT_FALSE(alive(pid));  // reaped: no zombie left either
}

TEST(Process, KillAndWaitGivesTheSignal) {
    auto child = Child::spawn("sleep", {"30"});
    ASSERT_TRUE(child);
    const auto exit = child->kill_and_wait();
    EXPECT_EQ(exit.signal, SIGKILL);
    EXPECT_TRUE(child->reaped());
}

TEST(Process, OutputOf) {
    EXPECT_EQ(platform::process::output_of("echo", {"a b"}), "a b\n");
    EXPECT_EQ(platform::process::output_of("false", {}), std::unexpected(std::string("exit status 1")));
}

}  // namespace
