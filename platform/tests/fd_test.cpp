#include "platform/fd.h"

#include "eventually.h"
#include "file_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

using platform::fd::Owned;

std::pair<Owned, Owned> socket_pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {Owned(ends[0]), Owned(ends[1])};
}

std::pair<Owned, Owned> pipe_pair(int flags = 0) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | flags), 0);
    return {Owned(ends[0]), Owned(ends[1])};
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// How many bytes a pipe holds before a writer waits.
std::size_t capacity(int pipe_end) { return static_cast<std::size_t>(::fcntl(pipe_end, F_GETPIPE_SZ)); }

// How many bytes wait in a pipe.
std::size_t waiting(int read_end) {
    int bytes = -1;
    EXPECT_EQ(::ioctl(read_end, FIONREAD, &bytes), 0);
    return static_cast<std::size_t>(bytes);
}

// Whether `got` is `want`; when it is not, how many bytes it has and where it first differs
// (not the megabytes themselves).
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    const auto differ = std::ranges::mismatch(got, want).in1 - got.begin();
    return testing::AssertionFailure() << got.size() << " bytes of " << want.size() << ", the first wrong at " << differ;
}

// What `fd` gives until its end, read with plain system calls.
std::string drain(int fd) {
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    return got;
}

std::string read_all(int fd) {
    std::string got;
    EXPECT_TRUE(platform::fd::read_through(fd, [&](std::string_view piece) { got += piece; }));
    return got;
}

// How a test reads: read_exact for a size, or read_through to the end.
enum class Read { exact, through };

const char* name(Read how) { return how == Read::exact ? "read_exact" : "read_through"; }

// What one call of the toolkit reads of `fd`; nothing when the call fails.
std::string read_by(Read how, int fd, std::size_t size) {
    if (how == Read::through) return read_all(fd);
    std::string got(size, '\0');
    if (!platform::fd::read_exact(fd, reinterpret_cast<std::uint8_t*>(got.data()), size)) return {};
    return got;
}

// A text of `size` bytes that differs from place to place, so that a part lost or sent
// twice shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

// A call of the toolkit on another thread, which the test interrupts by a signal whose
// handler does not restart system calls: a call cut short returns what it has moved so
// far, one that has moved nothing fails with EINTR.
class Interruptible {
public:
    explicit Interruptible(std::function<void()> call) {
        struct sigaction action{};
        action.sa_handler = [](int) { handled.fetch_add(1); };
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART
        ::sigaction(SIGUSR1, &action, &old_);
        thread_ = std::thread([this, call = std::move(call)] {
            tid_ = ::gettid();
            call();
        });
    }
    ~Interruptible() {
        join();
        ::sigaction(SIGUSR1, &old_, nullptr);
    }

    // Whether the thread sleeps inside system call `number`: the kernel names the call
    // in /proc only while the thread sleeps in it, and says "running" otherwise.
    bool asleep_in(long number) const {
        const auto syscall = kv_test::file_text("/proc/self/task/" + std::to_string(tid_) + "/syscall");
        return tid_ != 0 && syscall.starts_with(std::to_string(number) + " ");
    }
    // Interrupts the call once it sleeps in `number`; false when it did not come to sleep
    // there, or the signal was not handled, within a minute.
    bool interrupt_in(long number) {
        const int before = handled;
        return kv_test::eventually([&] { return asleep_in(number); }) &&
               ::pthread_kill(thread_.native_handle(), SIGUSR1) == 0 &&
               kv_test::eventually([&] { return handled > before; });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    static inline std::atomic<int> handled{0};
    struct sigaction old_{};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

TEST(Fd, OneOwnerClosesItOnceWhereverItMoves) {
    auto [read, write] = pipe_pair();
    const int raw = read.get();
    Owned moved = std::move(read);
    EXPECT_FALSE(read);
    EXPECT_EQ(moved.get(), raw);
    {
        Owned last;
        last = std::move(moved);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
    EXPECT_EQ(write.close(), 0);
    EXPECT_FALSE(write);
}

TEST(Fd, WritesAllAndReadsItThroughToTheEnd) {
    auto [ours, theirs] = socket_pair();
    const std::string bytes = pattern(1 << 20);  // many times what the socket holds: the writer waits, over and over
    std::string got;
    std::jthread reader([&] {
        got = read_all(theirs.get());
        theirs.reset();  // a reader that stops early ends the writer's wait
    });
    EXPECT_TRUE(platform::fd::write_all(ours.get(), bytes));
    ours.reset();
    reader.join();
    EXPECT_TRUE(same_bytes(got, bytes));
}

// Bytes that come a piece at a time (each piece written once the reader has taken the one
// before) are read on to the whole: read_exact up to its size, read_through to the end.
TEST(Fd, ReadsGoOnAcrossPiecesThatComeOneAtATime) {
    const std::string pieces[] = {"abc", "defgh", "ij"};
    for (const Read how : {Read::exact, Read::through}) {
        SCOPED_TRACE(name(how));
        auto [read, write] = pipe_pair();
        std::string got;
        std::atomic<bool> done = false;
        std::jthread reader([&, fd = read.get()] {
            got = read_by(how, fd, 10);
            done = true;
        });
        for (const auto& piece : pieces) {
            if (done) break;  // it has stopped early: the verdict below says so
            EXPECT_EQ(::write(write.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            EXPECT_TRUE(kv_test::eventually([&] { return waiting(read.get()) == 0 || done; }));
        }
        write.reset();  // the end, for read_through
        reader.join();
        EXPECT_EQ(got, "abcdefghij");
    }
}

// A signal that cuts a write short (the pipe was full, part of the bytes are in) or
// interrupts a call before it has moved anything changes nothing: every byte arrives once.
// (The test's own side of each pipe is plain system calls, so that only one of the
// toolkit's calls is under test at a time.)
TEST(Fd, ASignalNeitherCutsATransferShortNorEndsIt) {
    {
        SCOPED_TRACE("a write cut short");
        auto [read, write] = pipe_pair();
        const std::string bytes = pattern(3 * capacity(write.get()));
        Interruptible writer([&] {
            EXPECT_TRUE(platform::fd::write_all(write.get(), bytes));
            write.reset();
        });
        // A full pipe: the one write has put part of its bytes in, and waits.
        EXPECT_TRUE(kv_test::eventually([&] { return waiting(read.get()) == capacity(read.get()); }));
        EXPECT_TRUE(writer.interrupt_in(SYS_write));
        EXPECT_TRUE(same_bytes(drain(read.get()), bytes));
    }
    {
        SCOPED_TRACE("a write interrupted before it has written");
        auto [read, write] = pipe_pair();
        const std::string full(capacity(write.get()), '-');
        ASSERT_EQ(::write(write.get(), full.data(), full.size()), static_cast<ssize_t>(full.size()));
        Interruptible writer([&] {
            EXPECT_TRUE(platform::fd::write_all(write.get(), "after"));
            write.reset();
        });
        EXPECT_TRUE(writer.interrupt_in(SYS_write));
        EXPECT_TRUE(same_bytes(drain(read.get()), full + "after"));
    }
    for (const Read how : {Read::exact, Read::through}) {
        SCOPED_TRACE(std::string(name(how)) + " interrupted before it has read");
        auto [read, write] = pipe_pair();
        std::string got;
        Interruptible reader([&, fd = read.get()] { got = read_by(how, fd, 4); });
        EXPECT_TRUE(reader.interrupt_in(SYS_read));
        EXPECT_EQ(::write(write.get(), "abcd", 4), 4);
        write.reset();
        reader.join();
        EXPECT_EQ(got, "abcd");
    }
}

TEST(Fd, ASocketWhosePeerHasGoneIsAnErrorNotASignal) {
    auto [ours, theirs] = socket_pair();
    theirs.reset();
    const auto written = platform::fd::write_all(ours.get(), "hello");
    ASSERT_FALSE(written);  // without MSG_NOSIGNAL the test would have ended by SIGPIPE
    EXPECT_EQ(written.error(), EPIPE);
}

// A non-blocking pipe gives what it has, and takes what it has room for: the rest is
// EAGAIN, never a part passed off as the whole.
TEST(Fd, ANonBlockingPipeEndsReadsAndWritesWithEagain) {
    auto [read, write] = pipe_pair(O_NONBLOCK);
    ASSERT_TRUE(platform::fd::write_all(write.get(), "part"));
    std::string got;
    const auto read_now = platform::fd::read_through(read.get(), [&](std::string_view piece) { got += piece; });
    EXPECT_EQ(got, "part");
    ASSERT_FALSE(read_now);
    EXPECT_EQ(read_now.error(), EAGAIN);

    std::uint8_t four[4];
    EXPECT_FALSE(platform::fd::read_exact(read.get(), four, sizeof four));  // nothing there
    ASSERT_TRUE(platform::fd::write_all(write.get(), "abcd"));
    ASSERT_TRUE(platform::fd::read_exact(read.get(), four, sizeof four));
    EXPECT_EQ(std::string(four, four + 4), "abcd");

    const auto too_much = platform::fd::write_all(write.get(), std::string(capacity(write.get()) + 1, 'x'));
    ASSERT_FALSE(too_much);
    EXPECT_EQ(too_much.error(), EAGAIN);
    EXPECT_EQ(waiting(read.get()), capacity(read.get()));
}

// A pipe whose writer never closes it (a program that left a child of its own holding it):
// told to stop, the reader takes what the pipe holds, up to its limit, and ends.
TEST(Fd, AReaderToldToStopTakesWhatThePipeHoldsAndEnds) {
    for (const std::size_t rest : {std::size_t{1} << 20, std::size_t{3}}) {
        auto [read, write] = pipe_pair();
        auto [stop_read, stop_write] = pipe_pair();
        ASSERT_TRUE(platform::fd::write_all(write.get(), "before the stop"));
        ASSERT_TRUE(platform::fd::write_all(stop_write.get(), "!"));
        std::string got;
        std::promise<std::expected<void, int>> ended;
        std::thread reader([&, fd = read.get(), stop = stop_read.get()] {
            ended.set_value(platform::fd::read_until(fd, stop, rest, [&](std::string_view piece) { got += piece; }));
        });
        auto result = ended.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "still reading";
        reader.join();
        EXPECT_TRUE(result.get());
        EXPECT_EQ(got, std::string("before the stop").substr(0, rest));
    }
    // Without a stop it reads to the end, as read_through does.
    auto [read, write] = pipe_pair();
    auto [stop_read, stop_write] = pipe_pair();
    ASSERT_TRUE(platform::fd::write_all(write.get(), "all of it"));
    write.reset();
    std::string got;
    EXPECT_TRUE(platform::fd::read_until(read.get(), stop_read.get(), 1, [&](std::string_view piece) { got += piece; }));
    EXPECT_EQ(got, "all of it");
}

}  // namespace
