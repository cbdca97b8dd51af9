#include "platform/process.h"

#include "platform/fd.h"
#include "platform/log.h"
#include "platform/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

extern char** environ;

namespace platform::process {
namespace {

constexpr std::string_view log_target = "platform::process";

// (glibc 2.36 declares pidfd_open and pidfd_send_signal without C linkage: the system
// calls themselves.)
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

std::string describe(const Exit& exit) {
    if (exit.code) return "exit status " + std::to_string(*exit.code);
    if (exit.signal) return "ended by signal " + std::to_string(*exit.signal);
    return "ended, but how is not known";
}

std::expected<Child, std::string> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                                               Options options) {
    // The pipes of the standard streams that are piped. Both ends are close-on-exec: the
    // child gets its end as a copy.
    struct Pipe {
        fd::Owned read, write;
    };
    Pipe pipes[3];
    const Stdio modes[3] = {options.in, options.out, options.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::Pipe) continue;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
        pipes[i] = {fd::Owned(ends[0]), fd::Owned(ends[1])};
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) {
            posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        } else if (modes[i] == Stdio::Pipe) {
            // The child's end: the read end for stdin, the write end for the others.
            posix_spawn_file_actions_adddup2(&actions, (i == 0 ? pipes[i].read : pipes[i].write).get(), i);
        }
    }
    // Nothing else of ours: descriptors that libraries open without O_CLOEXEC, and those
    // that whoever started this program left open, would live on in the child as long as
    // it runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A child starts with default signal handling, whatever the parent ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                        (options.detached ? POSIX_SPAWN_SETSID : 0));

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) return std::unexpected(std::strerror(error));

    // Opened while the process is surely our child and unreaped, so that every wait and
    // signal reaches it and never a process that gets its id once it is gone. (Unless
    // this process ignores SIGCHLD: the kernel may then have reaped it already.)
    Child child;
    child.pid_ = pid;
    child.pidfd_.reset(pidfd_open(pid));
    const int reason = errno;
    if (!child.pidfd_ && reason == ESRCH) {
        child.exit_ = Exit{};  // ended, and reaped by someone else
    } else if (!child.pidfd_) {  // no child that cannot be watched: killed and reaped by its id, still its own
        ::kill(pid, SIGKILL);
        (void)fd::retry([&] { return ::waitpid(pid, nullptr, 0); });
        return std::unexpected(std::strerror(reason));
    }
    child.in_ = std::move(pipes[0].write);
    child.out_ = std::move(pipes[1].read);
    child.err_ = std::move(pipes[2].read);
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        if (pidfd_ && !exit_) kill_and_wait();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    in_.reset();
    out_.reset();
    err_.reset();
    if (pidfd_ && !exit_) kill_and_wait();
}

std::optional<Exit> Child::collect(bool block) {
    if (exit_ || !pidfd_) return exit_;
    siginfo_t info{};
    const int options = WEXITED | (block ? 0 : WNOHANG);
    if (fd::retry([&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, options); }) != 0) {
        exit_ = Exit{};  // ECHILD: someone else has reaped it
    } else if (info.si_pid != 0) {
        exit_ = info.si_code == CLD_EXITED ? Exit{.code = info.si_status} : Exit{.signal = info.si_status};
    }
    return exit_;
}

std::optional<Exit> Child::try_wait() { return collect(false); }

Exit Child::wait() { return collect(true).value_or(Exit{}); }

std::optional<Exit> Child::wait_for(std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                                    time::Clock& clock) {
    const auto deadline = clock.now() + limit;
    for (;;) {
        if (auto exit = try_wait()) return exit;
        const auto now = clock.now();
        if (now >= deadline) return std::nullopt;
        clock.sleep_until(std::min<time::Instant>(now + poll, deadline));
    }
}

void Child::kill() {
    if (pidfd_ && !exit_) (void)pidfd_send_signal(pidfd_.get(), SIGKILL);
}

Exit Child::kill_and_wait() {
    kill();
    return wait();
}

namespace {

// The process's one reaper: a thread, started with the first child handed to it, that
// polls the pidfd of each child it holds (and an eventfd that says a child was added),
// reaps those that ended and calls their `ended` outside the lock. It lives as long as
// the process: a child may outlive everything else in it.
class Reaper {
public:
    using Ended = std::move_only_function<void(const Exit&)>;

    static Reaper& instance() {
        static Reaper& reaper = *new Reaper;  // never destroyed: its thread may run until the end
        return reaper;
    }

    std::expected<void, std::string> add(Child child, Ended ended) {
        {
            const std::lock_guard lock(mutex_);
            if (!started_) {
                if (!wake_) wake_.reset(::eventfd(0, EFD_CLOEXEC));
                if (!wake_) return std::unexpected(std::strerror(errno));
                if (auto started = thread::spawn_detached("kv-reaper", 0, [this] { run(); }); !started) {
                    return started;
                }
                started_ = true;
            }
            children_.push_back({std::move(child), std::move(ended)});
        }
        const std::uint64_t one = 1;
        (void)fd::write_all(wake_.get(), {reinterpret_cast<const char*>(&one), sizeof one});
        return {};
    }

private:
    struct Held {
        Child child;
        Ended ended;
    };

    void run() {
        for (;;) {
            // Takes out the children that have ended, and watches the others.
            std::list<Held> done;
            std::vector<pollfd> watched{{wake_.get(), POLLIN, 0}};
            {
                const std::lock_guard lock(mutex_);
                for (auto held = children_.begin(); held != children_.end();) {
                    const auto next = std::next(held);
                    if (held->child.try_wait()) {
                        done.splice(done.end(), children_, held);
                    } else {
                        watched.push_back({held->child.pidfd(), POLLIN, 0});
                    }
                    held = next;
                }
            }
            for (auto& held : done) held.ended(held.child.wait());  // at once: reaped already
            done.clear();
            (void)fd::retry([&] { return ::poll(watched.data(), watched.size(), -1); });
            if (watched[0].revents & POLLIN) {
                std::uint64_t added = 0;
                (void)fd::read_exact(wake_.get(), reinterpret_cast<std::uint8_t*>(&added), sizeof added);
            }
        }
    }

    std::mutex mutex_;
    bool started_ = false;
    fd::Owned wake_;
    std::list<Held> children_;  // only the reaper's thread takes one out
};

}  // namespace

std::expected<void, std::string> reap(Child child, std::move_only_function<void(const Exit&)> ended) {
    return Reaper::instance().add(std::move(child), std::move(ended));
}

void reap_inherited_children() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const fd::Owned file(::open((task.path() / "children").c_str(), O_RDONLY | O_CLOEXEC));
        std::string text;
        if (!file || !fd::read_through(file.get(), [&](std::string_view piece) { text += piece; })) continue;
        // Until it is reaped here, each stays our child, and its id stays its own.
        std::istringstream listed(text);
        for (pid_t pid = 0; listed >> pid;) {
            Child child;
            child.pid_ = pid;
            child.pidfd_.reset(pidfd_open(pid));
            if (!child.pidfd_) continue;
            (void)reap(std::move(child), [pid](const Exit& exit) {
                log::debug(log_target, "reaped process {}, which this program did not start: {}", pid, describe(exit));
            });
        }
    }
}

bool not_found(const std::string& spawn_error) { return spawn_error == std::strerror(ENOENT); }

std::expected<Captured, std::string> capture(const std::string& program, const std::vector<std::string>& args) {
    auto child = Child::spawn(program, args, {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Null});
    if (!child) return std::unexpected(child.error());
    std::string output;
    (void)fd::read_through(child->stdout_fd(), [&](std::string_view piece) { output += piece; });
    return Captured{std::move(output), child->wait()};
}

std::expected<std::string, std::string> output_of(const std::string& program, const std::vector<std::string>& args) {
    auto captured = capture(program, args);
    if (!captured) return std::unexpected(captured.error());
    if (!captured->exit.success()) return std::unexpected(describe(captured->exit));
    return std::move(captured->out);
}

}  // namespace platform::process
