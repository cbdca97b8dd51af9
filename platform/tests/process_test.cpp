#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "eventually.h"
#include "fd_probe.h"

namespace {

using namespace std::chrono_literals;
using platform::fd::Owned;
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

// The reaper reaps each child handed to it whenever it ends, even one that had ended
// before, and says how it ended.
TEST(Process, TheReaperReportsHowEachChildEnded) {
    std::mutex mutex;
    std::map<pid_t, platform::process::Exit> ended;
    const auto hand_over = [&](Child child) {
        const pid_t pid = child.pid();
        const auto handed = platform::process::reap(std::move(child), [&, pid](const platform::process::Exit& exit) {
            const std::lock_guard lock(mutex);
            ended[pid] = exit;
        });
        EXPECT_TRUE(handed) << handed.error();
        return pid;
    };
    auto early = Child::spawn("sh", {"-c", "exit 3"});
    auto on_input = Child::spawn("sh", {"-c", "read x; exit 4"}, {.in = Stdio::Pipe});
    auto sleeper = Child::spawn("sleep", {"60"});
    ASSERT_TRUE(early && on_input && sleeper);
    ASSERT_TRUE(kv_test::eventually([&] {  // ended, not reaped
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(early->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == early->pid();
    }));
    auto input = on_input->take_stdin();
    const pid_t pids[] = {hand_over(std::move(*early)), hand_over(std::move(*on_input)),
                          hand_over(std::move(*sleeper))};
    input.reset();
    ::kill(pids[2], SIGTERM);

    ASSERT_TRUE(kv_test::eventually([&] {
        const std::lock_guard lock(mutex);
        return ended.size() == 3;
    }));
    EXPECT_EQ(ended[pids[0]].code, 3);
    EXPECT_EQ(ended[pids[1]].code, 4);
    EXPECT_EQ(ended[pids[2]].signal, SIGTERM);
    for (const pid_t pid : pids) EXPECT_FALSE(alive(pid));
}

TEST(Process, OutputOf) {
    EXPECT_EQ(platform::process::output_of("echo", {"a b"}), "a b\n");
    EXPECT_EQ(platform::process::output_of("false", {}), std::unexpected(std::string("exit status 1")));
}

// A child gets its three standard streams and nothing else of ours, however it is
// started: a descriptor that the parent opened without O_CLOEXEC stays behind.
TEST(Process, AChildHoldsOnlyItsStandardStreams) {
    const Owned leaky = kv_test::leaky_descriptor();
    ASSERT_TRUE(leaky);
    const kv_test::FdProbes probes;
    const struct {
        const char* label;
        Options options;
    } cases[] = {
        {"inherited", {.in = Stdio::Inherit, .out = Stdio::Inherit, .err = Stdio::Inherit}},
        {"null", {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null}},
        {"piped", {.in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Pipe}},
        {"inherited, detached", {.in = Stdio::Inherit, .out = Stdio::Inherit, .err = Stdio::Inherit, .detached = true}},
        {"null, detached", {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null, .detached = true}},
        {"piped, detached", {.in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Pipe, .detached = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto child = Child::spawn(KV_FD_PROBE, {probes.record(c.label).string()}, c.options);
        ASSERT_TRUE(child) << child.error();
        EXPECT_TRUE(child->wait().success());
        const auto runs = probes.runs(c.label);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(kv_test::beyond_the_streams(runs[0]), "");
    }
    const auto captured = platform::process::capture(KV_FD_PROBE, {});
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_TRUE(captured->out.starts_with("0 1 2")) << captured->out;
    EXPECT_EQ(kv_test::beyond_the_streams(captured->out), "");
    const auto output = platform::process::output_of(KV_FD_PROBE, {});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(kv_test::beyond_the_streams(*output), "");
}

}  // namespace
