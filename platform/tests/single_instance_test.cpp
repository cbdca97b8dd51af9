#include "platform/single_instance.h"

#include "eventually.h"
#include "manual_clock.h"
#include "output.h"
#include "processor_time.h"
#include "temp_folder.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace si = platform::single_instance;
using namespace std::chrono_literals;
using platform::fd::Owned;
using platform::process::Child;
using platform::process::Stdio;
using test_support::wait_for_line;

namespace {

constexpr uid_t nobody = 65534;

// A folder of this test's own (mode 0700), removed at the end, and a socket path in it.
struct TestSocket {
    kv_test::TempFolder folder{"kv-si"};
    std::string dir = folder.string();
    std::string path = dir + "/kv_test_si.sock";
    std::string lock = dir + "/kv_test_si.lock";
};

// Launches delivered to the first instance.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<si::Launch> launches;

    std::function<void(si::Launch)> callback() {
        return [this](si::Launch launch) {
            std::lock_guard lock(mutex);
            launches.push_back(std::move(launch));
            cv.notify_all();
        };
    }
    std::size_t wait_for(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, limit, [&] { return launches.size() >= count; });
        return launches.size();
    }
};

// Starts si_launch (see there) on `path` with `args`.
Child start_launch(const std::string& path, std::vector<std::string> args, bool when_told = false) {
    args.insert(args.begin(), path);
    if (when_told) args.insert(args.begin(), "--when-told");
    auto child = Child::spawn(SI_LAUNCH, args, {.in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Pipe});
    if (!child) throw std::runtime_error("si_launch did not start: " + child.error());
    return std::move(*child);
}

// A launch on `path` with `args`: its exit code (0: it has handed itself over; 3: it was
// the first instance, which ends at once here).
int launch(const std::string& path, std::vector<std::string> args) {
    auto child = start_launch(path, std::move(args));
    child.close_stdin();
    auto exit = child.wait_for(60s);
    return exit && exit->code ? *exit->code : -1;
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    return address;
}

// A bound socket nobody listens on any more: what an instance that has ended leaves.
void leave_stale_socket(const std::string& path) {
    const Owned fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    const auto address = address_of(path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// Connects to `path` as a client of this user would.
int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = address_of(path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST(SingleInstance, TheSocketIsNamedAfterTheIdentifierInAUsableRuntimeFolderElseInTheUsersFolderInTmp) {
    const TestSocket base;
    const std::string& dir = base.dir;  // this user's, mode 0700
    const std::string file = dir + "/file";
    const std::string other = dir + "/other";
    const std::string open = dir + "/open";
    const std::string link = dir + "/link";
    const std::string missing = dir + "/missing";
    const std::string too_long = dir + "/" + std::string(100 - dir.size(), 'x');  // its socket's name would not fit
    const std::string relative = std::filesystem::relative(dir).string();
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0700)), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(too_long.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    const bool root = ::getuid() == 0;
    if (root) {
        ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
        ASSERT_EQ(::chown(other.c_str(), nobody, nobody), 0);
    }

    EXPECT_EQ(si::socket_path("com.kestrelvane.varnello", dir.c_str()), dir + "/com_kestrelvane_varnello_si.sock");
    EXPECT_EQ(si::socket_path("org.example.my-app", link.c_str()), dir + "/org_example_my_app_si.sock");
    const std::string fallback = "/tmp/org_example_my_app-" + std::to_string(::getuid()) + "/org_example_my_app_si.sock";
    const char* unusable[] = {nullptr, "", relative.c_str(), file.c_str(), open.c_str(), missing.c_str(),
                              too_long.c_str(), root ? other.c_str() : nullptr};
    for (const char* runtime_dir : unusable) {
        EXPECT_EQ(si::socket_path("org.example.my-app", runtime_dir), fallback) << (runtime_dir ? runtime_dir : "(unset)");
    }
}

// The socket's folder is made, with mode 0700, when it is missing. One that is not this
// user's alone, or a lock file that is not, makes the launch run without single instance,
// and the reason names it.
TEST(SingleInstance, TheSocketsFolderIsMadePrivateOrTheLaunchRunsWithoutSingleInstance) {
    const TestSocket base;
    const std::string real = base.dir + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> make;
        bool trusted;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, true},
        {"open to others",
         [](const std::string& dir) {
             EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
             EXPECT_EQ(::chmod(dir.c_str(), 0755), 0);
         },
         false},
        {"a link to a folder of ours",
         [&](const std::string& dir) { EXPECT_EQ(::symlink(real.c_str(), dir.c_str()), 0); }, false},
        {"a link for the lock file",
         [&](const std::string& dir) {
             EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
             EXPECT_EQ(::symlink((real + "/lock").c_str(), (dir + "/kv_test_si.lock").c_str()), 0);
         },
         false},
        {"another user's",
         [](const std::string& dir) {
             EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
             EXPECT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "another user's" && ::getuid() != 0) continue;  // needs root to chown
        const std::string dir = base.dir + "/" + c.name;
        c.make(dir);
        Inbox inbox;
        auto claim = si::claim(dir + "/kv_test_si.sock", {}, inbox.callback());
        ASSERT_TRUE(claim.has_value()) << claim.error();
        if (c.trusted) {
            EXPECT_TRUE(std::holds_alternative<std::unique_ptr<si::Listener>>(*claim));
            struct stat info{};
            ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        } else {
            ASSERT_TRUE(std::holds_alternative<si::Unusable>(*claim));
            EXPECT_NE(std::get<si::Unusable>(*claim).reason.find(dir), std::string::npos)
                << std::get<si::Unusable>(*claim).reason;
            EXPECT_FALSE(std::filesystem::exists(real + "/lock"));
        }
    }
}

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirstAndExits0) {
    const TestSocket socket;
    Inbox inbox;
    auto first = si::claim(socket.path, {{"first"}, "/"}, inbox.callback());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<si::Listener>>(*first));
    struct stat info{};
    ASSERT_EQ(::stat(socket.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(launch(socket.path, {"--open", "two words", ""}), 0);
    EXPECT_EQ(launch(socket.path, {}), 0);
    ASSERT_EQ(inbox.wait_for(2, 60s), 2u);
    std::lock_guard lock(inbox.mutex);
    EXPECT_EQ(inbox.launches[0].args, (std::vector<std::string>{"--open", "two words", ""}));
    EXPECT_EQ(inbox.launches[0].cwd, std::filesystem::current_path().string());
    EXPECT_TRUE(inbox.launches[1].args.empty());
}

// A cleaner of old files that does not heed the sticky bit removes the lock file while the
// first instance runs: a later launch makes a new lock file and takes its lock, but finds
// the first instance answering and hands itself over, and so does the next.
TEST(SingleInstance, AFirstInstanceWhoseLockFileWasRemovedStaysTheOnlyOne) {
    const TestSocket socket;
    auto first = start_launch(socket.path, {});
    std::string out;
    ASSERT_TRUE(wait_for_line(first.stdout_fd(), "first\n", out, 60s)) << out;
    const auto sticky = [](const std::string& path) {
        struct stat info{};
        return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == (S_ISVTX | 0600);
    };
    EXPECT_TRUE(sticky(socket.lock));
    EXPECT_TRUE(sticky(socket.path));

    ASSERT_EQ(::unlink(socket.lock.c_str()), 0);
    for (const char* arg : {"after the removal", "with the new lock file"}) {
        EXPECT_EQ(launch(socket.path, {arg}), 0);
        EXPECT_TRUE(wait_for_line(first.stdout_fd(), std::string("launch:|") + arg + "\n", out, 60s)) << out;
    }
    EXPECT_TRUE(sticky(socket.lock));
    first.close_stdin();
    const auto ended = first.wait_for(60s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->code, 3);
}

// A launch whose arguments are more than the running instance takes (1 MiB) hands over as
// many as fit and ends at once; the running instance takes the launch without a word.
TEST(SingleInstance, ALaunchLargerThan1MiBHandsOverTheArgumentsThatFit) {
    const TestSocket socket;
    auto first = start_launch(socket.path, {});
    std::string out;
    ASSERT_TRUE(wait_for_line(first.stdout_fd(), "first\n", out, 60s)) << out;
    // Nine of the longest arguments a program may have (128 KiB with its NUL): seven fit
    // beside the working folder.
    std::vector<std::string> args;
    for (char c = 'a'; c < 'j'; ++c) args.emplace_back((128 << 10) - 1, c);
    EXPECT_EQ(launch(socket.path, args), 0);

    std::string line;
    for (std::size_t i = 0; i < 7; ++i) line += "|" + args[i];
    out.clear();
    ASSERT_TRUE(wait_for_line(first.stdout_fd(), "\n", out, 60s)) << out.size() << " bytes";
    EXPECT_TRUE(out == "launch:" + line + "\n") << out.size() << " bytes, not " << line.size() + 8;
    first.close_stdin();
    ASSERT_TRUE(first.wait_for(60s).has_value());
    std::string log;
    EXPECT_TRUE(platform::fd::read_through(first.stderr_fd(), [&](std::string_view piece) { log += piece; }));
    EXPECT_EQ(log, "");
}

// Two launches released at the same moment, after an earlier run that has ended without
// removing its socket (as the program ends): exactly one becomes the first instance, and
// the other hands itself to it. Round after round, for the moment at which they meet varies.
TEST(SingleInstance, TwoLaunchesAtOnceMakeExactlyOneFirstInstance) {
    const TestSocket socket;
    EXPECT_EQ(launch(socket.path, {}), 3);  // the earlier run
    ASSERT_TRUE(std::filesystem::exists(socket.path));
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Child launches[] = {start_launch(socket.path, {"a"}, true), start_launch(socket.path, {"b"}, true)};
        std::string out[2];
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(wait_for_line(launches[i].stdout_fd(), "ready\n", out[i], 60s));
        for (auto& child : launches) ASSERT_EQ(::write(child.stdin_fd(), "\n", 1), 1);  // go

        bool first[2];
        for (int i = 0; i < 2; ++i) first[i] = wait_for_line(launches[i].stdout_fd(), "first\n", out[i], 60s);
        ASSERT_NE(first[0], first[1]) << "a: " << out[0] << "b: " << out[1];
        const int winner = first[0] ? 0 : 1;
        const int other = 1 - winner;
        const auto handed = launches[other].wait_for(60s);
        ASSERT_TRUE(handed.has_value());
        ASSERT_EQ(handed->code, 0);
        ASSERT_TRUE(wait_for_line(launches[winner].stdout_fd(), other == 0 ? "launch:|a\n" : "launch:|b\n", out[winner], 60s))
            << out[winner];
        launches[winner].close_stdin();  // it ends, leaving its socket to the next round
        const auto ended = launches[winner].wait_for(60s);
        ASSERT_TRUE(ended.has_value());
        ASSERT_EQ(ended->code, 3);
    }
}

// The socket goes with its listener, but only while it is still the listener's own; one
// that an instance left behind is replaced by the next.
TEST(SingleInstance, TheListenerRemovesItsOwnSocketAndTheNextReplacesOneLeftBehind) {
    const TestSocket socket;
    Inbox inbox;
    {
        auto gone = si::claim(socket.path, {}, inbox.callback());
        ASSERT_TRUE(gone.has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(socket.path));
    {
        auto replaced = si::claim(socket.path, {}, inbox.callback());
        ASSERT_TRUE(replaced.has_value());
        ::unlink(socket.path.c_str());
        leave_stale_socket(socket.path);  // the user's, in place of the listener's
    }
    EXPECT_TRUE(std::filesystem::exists(socket.path));

    auto first = si::claim(socket.path, {}, inbox.callback());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<si::Listener>>(*first));
    EXPECT_EQ(launch(socket.path, {"again"}), 0);
    EXPECT_EQ(inbox.wait_for(1, 60s), 1u);
}

// A closed listener (an instance on its way out) takes no launch: the socket goes at
// once, and a launch made then waits for the lock and starts as the first instance once
// the listener, and with it the lock, is gone.
TEST(SingleInstance, ALaunchMeetingAClosedListenerStartsAsTheFirstOnceItIsGone) {
    const TestSocket socket;
    Inbox inbox;
    auto claim = si::claim(socket.path, {}, inbox.callback());
    ASSERT_TRUE(claim.has_value()) << claim.error();
    auto& listener = std::get<std::unique_ptr<si::Listener>>(*claim);
    listener->close();
    EXPECT_FALSE(std::filesystem::exists(socket.path));

    auto later = start_launch(socket.path, {"later"});
    std::string err;
    ASSERT_TRUE(wait_for_line(later.stderr_fd(), "waiting for the running instance", err, 60s)) << err;
    listener.reset();
    std::string out;
    EXPECT_TRUE(wait_for_line(later.stdout_fd(), "first\n", out, 60s)) << out;
    EXPECT_EQ(inbox.wait_for(1, 0ms), 0u);
}

// Whether another open file description holds the lock on the file `path` names.
bool locked(const std::string& path) {
    const Owned file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    return file && ::flock(file.get(), LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
}

// While another process holds the lock without answering (an instance that has not
// listened yet, or one on its way out), a launch tries again every 20 ms: it starts as the
// first instance once the lock is free, and gives up after 15 s. When a cleaner has removed
// the lock file meanwhile, it does not keep the lock of the file removed, which no later
// launch would see: it locks the file the path names.
TEST(SingleInstance, ALaunchWaitsAtMost15sForTheLocksHolderToAnswerOrEnd) {
    struct Case {
        const char* name;
        bool ends;  // after 14.96 s
        bool file_removed;
    };
    const Case cases[] = {
        {"the holder ends after 14.96 s", true, false},
        {"the lock file is removed, and the holder ends after 14.96 s", true, true},
        {"the holder never ends", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv_test::ManualClock clock;  // the launch's retries, then the listener's alarm
        const TestSocket socket;
        Owned held(::open(socket.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

        Inbox inbox;
        std::optional<std::expected<si::Claim, std::string>> result;
        std::thread launch([&] { result = si::claim(socket.path, {}, inbox.callback(), clock); });
        clock.advance(c.ends ? 14'960ms : 15s - 1ms);
        EXPECT_FALSE(result.has_value());
        if (c.file_removed) {
            EXPECT_EQ(::unlink(socket.lock.c_str()), 0);  // by a cleaner
        }
        if (c.ends) {
            held.reset();
            clock.advance(20ms);
        } else {
            clock.set_threads(0);  // the launch ends with the next try
            clock.advance(1ms);
        }
        launch.join();
        ASSERT_TRUE(result.has_value());
        if (c.ends) {
            ASSERT_TRUE(result->has_value()) << result->error();
            EXPECT_TRUE(std::holds_alternative<std::unique_ptr<si::Listener>>(**result));
            EXPECT_TRUE(locked(socket.lock));
        } else {
            ASSERT_FALSE(result->has_value());
            EXPECT_NE(result->error().find("neither answered"), std::string::npos) << result->error();
        }
        result.reset();  // the listener goes before the clock
    }
}

TEST(SingleInstance, ALaunchFromAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const TestSocket socket;
    Inbox inbox;
    auto first = si::claim(socket.path, {}, inbox.callback());
    ASSERT_TRUE(first.has_value());
    // Let the other user reach it: the uid check must hold alone.
    ASSERT_EQ(::chmod(socket.dir.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket.path.c_str(), 0666), 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(7);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const auto address = address_of(socket.path);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(8);
        const char message[] = "/\0fake\0";
        (void)!::write(fd, message, sizeof message - 1);
        ::shutdown(fd, SHUT_WR);
        char ack;
        ::_exit(::read(fd, &ack, 1) == 1 ? 9 : 0);  // 0: no acknowledgement
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(::chmod(socket.dir.c_str(), 0700), 0);
    // The other user's connection was closed before its process ended: had it been taken, it
    // would be in the inbox before ours.
    EXPECT_EQ(launch(socket.path, {"ours"}), 0);
    ASSERT_EQ(inbox.wait_for(1, 60s), 1u);
    std::lock_guard lock(inbox.mutex);
    EXPECT_EQ(inbox.launches.size(), 1u);
    EXPECT_EQ(inbox.launches[0].args, std::vector<std::string>{"ours"});
}

TEST(SingleInstance, AClientThatSendsSlowlyIsDropped5sAfterConnectingWhileOthersAreServed) {
    kv_test::ManualClock clock;  // the listener's alarm waits on it
    const TestSocket socket;
    Inbox inbox;
    auto first = si::claim(socket.path, {}, inbox.callback(), clock);
    ASSERT_TRUE(first.has_value()) << first.error();

    const int slow = connect_to(socket.path);
    ASSERT_EQ(::send(slow, "/", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(launch(socket.path, {"meanwhile"}), 0);  // connected after the slow one
    ASSERT_EQ(inbox.wait_for(1, 60s), 1u);

    clock.advance(5s - 1ms);
    pollfd p{slow, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // still open, not answered
    ASSERT_EQ(::send(slow, "x", 1, MSG_NOSIGNAL), 1);  // a byte just in time does not extend its time
    clock.advance(1ms);
    ASSERT_EQ(::poll(&p, 1, 60'000), 1);
    char answer = 0;
    EXPECT_LE(::recv(slow, &answer, 1, 0), 0);  // closed without the confirmation
    ::close(slow);
    EXPECT_EQ(inbox.wait_for(2, 0ms), 1u);
}

// A process of this user that opens connections to a socket when told, one after another
// until `count` are open or one is not taken within 1 s, and holds them, idle, until it is
// destroyed. Made first, it has descriptors of its own to spare.
class IdleClients {
public:
    IdleClients(const std::string& path, int count) {
        int go[2];
        int opened[2];
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(opened, O_CLOEXEC) != 0) return;
        const auto address = address_of(path);
        pid_ = ::fork();
        if (pid_ == 0) {  // only calls that are safe after fork in a threaded process
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // it ends with the test, whatever ends that
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(1);
            const timeval limit{1, 0};
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
            }
            (void)!::write(opened[1], "1", 1);
            for (;;) ::pause();
        }
        ::close(go[0]);
        ::close(opened[1]);
        go_ = Owned(go[1]);
        opened_ = Owned(opened[0]);
    }
    ~IdleClients() { end(); }

    // Opens the connections; false when the process did not report them within a minute.
    bool open() const {
        pollfd p{opened_.get(), POLLIN, 0};
        char byte = 0;
        return ::write(go_.get(), "1", 1) == 1 && ::poll(&p, 1, 60'000) == 1 && ::read(opened_.get(), &byte, 1) == 1;
    }
    // Ends the process, and with it its connections.
    void end() {
        if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    Owned go_;
    Owned opened_;
};

// Leaves this process `spare` free descriptors, until it is destroyed: the limit is lowered
// and every free descriptor below the highest one in use is taken.
class FewDescriptors {
public:
    explicit FewDescriptors(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        for (Owned fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd && fd.get() <= highest;
             fd = Owned(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
            taken_.push_back(std::move(fd));
        }
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~FewDescriptors() {
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }

private:
    rlimit old_{};
    std::vector<Owned> taken_;
};

// Connections the listener cannot take do not make it spin: with no descriptor left, or
// with more idle connections than it serves at once, it rests while the clock stands
// still, and takes launches again afterwards. Its verdict: the process's processor time
// over 2 s, next to nothing for a listener that waits, most of it for one that spins.
TEST(SingleInstance, TheListenerRestsWhenItCannotTakeMoreConnections) {
    struct Case {
        const char* label;
        int spare;  // descriptors left to the listener
        int clients;
    };
    const Case cases[] = {{"no descriptor left", 0, 1}, {"100 idle connections, 64 descriptors left", 64, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        kv_test::ManualClock clock;  // the listener's alarm waits on it, and it stands still
        const TestSocket socket;
        Inbox inbox;
        auto first = si::claim(socket.path, {}, inbox.callback(), clock);
        ASSERT_TRUE(first.has_value()) << first.error();
        IdleClients clients(socket.path, c.clients);
        bool opened = false;
        std::chrono::nanoseconds spent{};
        {
            const FewDescriptors few(c.spare);  // (a failure is reported once it is gone)
            opened = clients.open();
            const auto before = kv_test::processor_time();
            std::this_thread::sleep_for(2s);
            spent = kv_test::processor_time() - before;
        }
        ASSERT_TRUE(opened);
        EXPECT_LT(spent, 100ms);
        clients.end();
        clock.advance(1s);
        EXPECT_EQ(launch(socket.path, {"after"}), 0);
        EXPECT_EQ(inbox.wait_for(1, 60s), 1u);
    }
}

// While no descriptor is left, the listener says so once, however long a connection waits,
// and says when it takes launches again. Each second of the rest is simulated: the test
// moves the clock once the listener, having failed to accept, rests for 1 s.
TEST(SingleInstance, AListenerWithoutDescriptorsWarnsOnceAndSaysWhenItTakesLaunchesAgain) {
    kv_test::ManualClock clock;  // the listener's alarm waits on it
    const TestSocket socket;
    const platform::log::Capture log;
    Inbox inbox;
    auto first = si::claim(socket.path, {}, inbox.callback(), clock);
    ASSERT_TRUE(first.has_value()) << first.error();
    IdleClients client(socket.path, 1);
    const auto rests_1s = [&] { return kv_test::eventually([&] { return clock.deadline() == clock.now() + 1s; }); };
    // UBSan checks a type the first time it meets it through a pipe of its own: the
    // warning's formatting is met here once, while descriptors are left.
    platform::log::warn("test", "{} ({})", "formatting met", std::strerror(EMFILE));
    bool opened = false;
    int rests = 0;
    {
        const FewDescriptors few(0);  // (a failure is reported once it is gone)
        opened = client.open();
        while (rests_1s() && rests < 30) {
            clock.advance(1s);
            ++rests;
        }
        rests += rests_1s();  // the last try has failed too, before descriptors come back
    }
    ASSERT_TRUE(opened);
    ASSERT_EQ(rests, 31);
    clock.advance(1s);
    EXPECT_TRUE(kv_test::eventually([&] { return log.count("single instance: taking launches again") == 1; }));
    EXPECT_EQ(log.count("single instance: cannot take a launch"), 1u);

    client.end();
    EXPECT_EQ(launch(socket.path, {"after"}), 0);
    EXPECT_EQ(inbox.wait_for(1, 60s), 1u);
}

}  // namespace
