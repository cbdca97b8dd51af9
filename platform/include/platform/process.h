// Child processes without a shell: spawn with pipes, wait, kill and reap.
// A child gets its three standard streams and no other descriptor of ours. It is waited
// for and signalled through a pidfd, never by its process id: once someone else has
// reaped it, its id may name another process. A `Child` that is destroyed while its
// process still runs kills and reaps it, so no program outlives its owner unreaped. A
// child that may run for as long as it likes is handed to the process's one reaper
// (`reap`) instead.
#pragma once

#include <sys/types.h>

#include <platform/clock.h>
#include <platform/fd.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

enum class Stdio { Inherit, Null, Pipe };

struct Options {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    // A session of its own: neither a terminal's Ctrl+C nor its hang-up sent to our
    // process group reaches the child or whatever it starts.
    bool detached = false;
};

// How a process ended. Neither is set when someone else reaped it: how it ended is
// not known, and it is no success.
struct Exit {
    std::optional<int> code;    // set when it exited
    std::optional<int> signal;  // set when a signal ended it
    bool known() const { return code || signal; }
    bool success() const { return code == 0; }
};

// How a process ended, in words: "exit status 3", "ended by signal 9", or "ended, but
// how is not known".
std::string describe(const Exit& exit);

class Child {
public:
    // Starts `program` (looked up in PATH when it has no slash) with `args` (without the
    // program name). The error text is the system's reason, e.g. "No such file or directory".
    static std::expected<Child, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                                   Options options = {});

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // A descriptor that polls readable once the process has ended (-1 in a moved-from child).
    int pidfd() const { return pidfd_.get(); }

    // Pipe ends of the parent (-1 when not piped). `take_*` hands one over.
    int stdin_fd() const { return in_.get(); }
    int stdout_fd() const { return out_.get(); }
    int stderr_fd() const { return err_.get(); }
    fd::Owned take_stdin() { return std::move(in_); }
    fd::Owned take_stdout() { return std::move(out_); }
    fd::Owned take_stderr() { return std::move(err_); }
    void close_stdin() { in_.reset(); }

    // The exit once the process has ended, without blocking; none while it runs.
    std::optional<Exit> try_wait();
    // Blocks until the process ends.
    Exit wait();
    // Waits at most `limit` of `clock`'s time, polling every `poll`; none when it still runs.
    std::optional<Exit> wait_for(std::chrono::milliseconds limit,
                                 std::chrono::milliseconds poll = std::chrono::milliseconds(15),
                                 time::Clock& clock = time::steady());
    // Sends SIGKILL (nothing when the process was reaped already, here or elsewhere).
    void kill();
    // SIGKILL and reap.
    Exit kill_and_wait();
    bool reaped() const { return exit_.has_value(); }

private:
    friend void reap_inherited_children();
    Child() = default;
    // The exit once the process has ended; waits for it with `block`, else none while it runs.
    std::optional<Exit> collect(bool block);

    pid_t pid_ = -1;
    fd::Owned pidfd_;
    fd::Owned in_;
    fd::Owned out_;
    fd::Owned err_;
    std::optional<Exit> exit_;
};

// Hands a running child to the process's one reaper, a thread that waits for all such
// children at once and reaps each whenever it ends, then calls `ended` with how it
// ended. `ended` runs on the reaper's thread: it must be short. Fails with the system's
// reason only when the reaper cannot start; the child is then killed and reaped here.
std::expected<void, std::string> reap(Child child, std::move_only_function<void(const Exit&)> ended);

// Hands every child of this process that it did not start to the reaper, which reaps
// each silently whenever it ends. They are what an earlier program of this process left
// when it replaced itself by exec (a restart): its camera program, its web engine's
// processes, a browser opener still running. Called once at the start, before any child
// is started.
void reap_inherited_children();

// Whether a `Child::spawn` error says that the program does not exist.
bool not_found(const std::string& spawn_error);

// What a program wrote on its standard output, and how it ended.
struct Captured {
    std::string out;
    Exit exit;
};

// Runs a program to its end (standard input empty, standard error dropped) and gives
// its standard output whatever its exit; a failure to start it gives the reason.
std::expected<Captured, std::string> capture(const std::string& program, const std::vector<std::string>& args);

// Runs a program to its end and gives its standard output; a failure to start it, or
// an exit other than 0, gives the reason.
std::expected<std::string, std::string> output_of(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::process
