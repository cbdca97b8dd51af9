#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "fd_probe.h"
#include "processor_time.h"
#include "reaped_by_the_kernel.h"

namespace {

using namespace std::chrono_literals;
using platform::fd::Owned;
using platform::process::Child;
using platform::process::Exit;
using platform::process::Options;
using platform::process::Stdio;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A child of ours that takes the id of a child of ours that someone else has reaped, as
// a new child does once the ids have gone round. clone3 sets its id, which takes
// CAP_SYS_ADMIN. It waits until `end`, then exits with 7.
class Successor {
public:
    explicit Successor(pid_t pid) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            error_ = errno;
            return;
        }
        Owned wait_end(ends[0]);
        end_.reset(ends[1]);
        clone_args args{};
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
        args.set_tid_size = 1;
        const long made = ::syscall(SYS_clone3, &args, sizeof args);
        if (made == 0) {  // the successor: system calls only
            ::syscall(SYS_close, end_.get());
            char byte;
            ::syscall(SYS_read, wait_end.get(), &byte, 1);
            ::_exit(7);
        }
        if (made < 0) {
            error_ = errno;
            return;
        }
        pid_ = static_cast<pid_t>(made);
    }
    ~Successor() {
        end();
        if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
    }

    pid_t pid() const { return pid_; }
    int error() const { return error_; }
    bool running() const {
        siginfo_t info{};
        return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    void end() { end_.reset(); }
    // Its exit code, waited for here: none when someone else has taken it, or a signal ended it.
    std::optional<int> exit_code() {
        int status = 0;
        const pid_t done = ::waitpid(std::exchange(pid_, -1), &status, 0);
        if (done <= 0 || !WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }

private:
    pid_t pid_ = -1;
    int error_ = 0;
    Owned end_;
};

// Reaps `pid` here, as a library that waits for it by its id, or the kernel for a
// process that ignores SIGCHLD, would.
void reap_elsewhere(pid_t pid) {
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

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
    // Reaped by someone else: no status is made up.
    const kv_test::ReapedByTheKernel reaped;
    const auto unknown = platform::process::output_of("false", {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "ended, but how is not known");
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

// A child that someone else has reaped is neither waited for nor signalled by its id,
// which a new child of ours may have taken: its end reads as not known, and the new
// child is left alone, to end as it will and be reaped by its own waiter.
TEST(Process, AChildReapedElsewhereLeavesTheProcessThatTookItsIdAlone) {
    auto spawned = Child::spawn("sleep", {"60"});
    ASSERT_TRUE(spawned) << spawned.error();
    std::optional<Child> child(std::move(*spawned));
    reap_elsewhere(child->pid());
    Successor successor(child->pid());
    if (successor.error() == EPERM) GTEST_SKIP() << "choosing a process id takes CAP_SYS_ADMIN";
    ASSERT_EQ(successor.pid(), child->pid()) << std::strerror(successor.error());

    child->kill();
    const auto exit = child->try_wait();
    ASSERT_TRUE(exit.has_value()) << "the process that took its id is taken for it";
    EXPECT_FALSE(exit->known());
    EXPECT_FALSE(exit->success());
    child.reset();  // a child that still ran would be killed and reaped here
    EXPECT_TRUE(successor.running());
    successor.end();
    EXPECT_EQ(successor.exit_code(), 7);
}

// The reaper waits for a child through its pidfd: when someone else has reaped it and a
// new child of ours has its id, the reaper rests (the process's processor time over 2 s:
// next to nothing, where waiting by the id spun through all of it), reports the end as
// not known, and leaves the new child's status to its own waiter.
TEST(Process, TheReaperNeitherSpinsNorTakesTheStatusOfTheProcessThatTookAChildsId) {
    const auto reported = std::make_shared<std::promise<Exit>>();
    auto child = Child::spawn("sleep", {"60"});
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    ASSERT_TRUE(platform::process::reap(std::move(*child), [reported](const Exit& exit) { reported->set_value(exit); }));
    // The reaper is held in the report of a child that ends at once, while the test reaps
    // the first child and a new one takes its id.
    std::promise<void> holding;
    std::promise<void> release;
    auto held = Child::spawn("true", {});
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(platform::process::reap(std::move(*held), [&, go = release.get_future()](const Exit&) mutable {
        holding.set_value();
        go.wait_for(60s);
    }));
    ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);
    reap_elsewhere(pid);
    Successor successor(pid);
    release.set_value();
    if (successor.error() == EPERM) GTEST_SKIP() << "choosing a process id takes CAP_SYS_ADMIN";
    ASSERT_EQ(successor.pid(), pid) << std::strerror(successor.error());

    const auto before = kv_test::processor_time();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(kv_test::processor_time() - before, 100ms);
    successor.end();
    EXPECT_EQ(successor.exit_code(), 7);
    auto report = reported->get_future();
    ASSERT_EQ(report.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(report.get().known());
}

}  // namespace
