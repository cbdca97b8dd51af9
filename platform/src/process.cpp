#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::expected<Child, std::string> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                                               Options options) {
    // Pipe pairs: [read end, write end]. The parent's ends are close-on-exec.
    std::array<int, 2> pipes[3] = {{-1, -1}, {-1, -1}, {-1, -1}};
    const Stdio modes[3] = {options.in, options.out, options.err};
    auto close_pipes = [&] {
        for (auto& p : pipes) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Pipe && ::pipe2(pipes[i].data(), O_CLOEXEC) != 0) {
            const int error = errno;
            close_pipes();
            return std::unexpected(std::strerror(error));
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) {
            posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        } else if (modes[i] == Stdio::Pipe) {
            // The child's end: the read end for stdin, the write end for the others.
            posix_spawn_file_actions_adddup2(&actions, pipes[i][i == 0 ? 0 : 1], i);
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
    if (error != 0) {
        close_pipes();
        return std::unexpected(std::strerror(error));
    }

    Child child;
    child.pid_ = pid;
    if (modes[0] == Stdio::Pipe) child.in_ = std::exchange(pipes[0][1], -1);
    if (modes[1] == Stdio::Pipe) child.out_ = std::exchange(pipes[1][0], -1);
    if (modes[2] == Stdio::Pipe) child.err_ = std::exchange(pipes[2][0], -1);
    close_pipes();  // the child's ends
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_all();
        if (pid_ > 0 && !exit_) kill_and_wait();
        pid_ = std::exchange(other.pid_, -1);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        err_ = std::exchange(other.err_, -1);
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    close_all();
    if (pid_ > 0 && !exit_) kill_and_wait();
}

void Child::close_all() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

int Child::take_stdin() { return std::exchange(in_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }
void Child::close_stdin() { close_fd(in_); }

std::optional<Exit> Child::try_wait() {
    if (exit_ || pid_ <= 0) return exit_;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done == -1 && errno == EINTR);
    if (done == pid_) exit_ = decode(status);
    if (done == -1) exit_ = Exit{};  // not our child any more (reaped elsewhere)
    return exit_;
}

Exit Child::wait() {
    if (exit_ || pid_ <= 0) return exit_.value_or(Exit{});
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done == -1 && errno == EINTR);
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

void read_through(int fd, const std::function<void(std::string_view)>& take) {
    char chunk[4096];
    for (;;) {
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        take(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
}

bool not_found(const std::string& spawn_error) { return spawn_error == std::strerror(ENOENT); }

std::expected<Captured, std::string> capture(const std::string& program, const std::vector<std::string>& args) {
    auto child = Child::spawn(program, args, {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Null});
    if (!child) return std::unexpected(child.error());
    std::string output;
    read_through(child->stdout_fd(), [&](std::string_view piece) { output += piece; });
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
