#include "platform/process.h"

#include "platform/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace platform::process {
namespace {

Exit decode(int status) {
    Exit exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return exit;
}

}  // namespace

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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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

    Child child;
    child.pid_ = pid;
    child.in_ = std::move(pipes[0].write);
    child.out_ = std::move(pipes[1].read);
    child.err_ = std::move(pipes[2].read);
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        if (pid_ > 0 && !exit_) kill_and_wait();
        pid_ = std::exchange(other.pid_, -1);
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    in_.reset();
    out_.reset();
    err_.reset();
    if (pid_ > 0 && !exit_) kill_and_wait();
}

std::optional<Exit> Child::try_wait() {
    if (exit_ || pid_ <= 0) return exit_;
    int status = 0;
    const pid_t done = fd::retry([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (done == pid_) exit_ = decode(status);
    if (done == -1) exit_ = Exit{};  // not our child any more (reaped elsewhere)
    return exit_;
}

Exit Child::wait() {
    if (exit_ || pid_ <= 0) return exit_.value_or(Exit{});
    int status = 0;
    const pid_t done = fd::retry([&] { return ::waitpid(pid_, &status, 0); });
    exit_ = done == pid_ ? decode(status) : Exit{};
    return *exit_;
}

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
    if (pid_ > 0 && !exit_) ::kill(pid_, SIGKILL);
}

Exit Child::kill_and_wait() {
    kill();
    return wait();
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
    const auto& exit = captured->exit;
    if (!exit.success()) {
        return std::unexpected(exit.code ? "exit status " + std::to_string(*exit.code)
                                         : "ended by signal " + std::to_string(exit.signal.value_or(0)));
    }
    return std::move(captured->out);
}

}  // namespace platform::process
