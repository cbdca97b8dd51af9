#include "platform/fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

TEST(Fd, WritesAllToAPipeAndReadsItThroughToTheEnd) {
    auto [read, write] = pipe_pair();
    const std::string bytes(40000, 'x');  // more than a pipe holds at once when nobody reads
    std::string got;
    std::thread reader([&, fd = read.get()] {
        EXPECT_TRUE(platform::fd::read_through(fd, [&](std::string_view piece) { got += piece; }));
    });
    EXPECT_TRUE(platform::fd::write_all(write.get(), bytes));
    write.reset();
    reader.join();
    EXPECT_EQ(got, bytes);
}

TEST(Fd, ASocketWhosePeerHasGoneIsAnErrorNotASignal) {
    auto [ours, theirs] = socket_pair();
    theirs.reset();
    const auto written = platform::fd::write_all(ours.get(), "hello");
    ASSERT_FALSE(written);  // without MSG_NOSIGNAL the test would have ended by SIGPIPE
    EXPECT_EQ(written.error(), EPIPE);
}

TEST(Fd, ReadingWhatIsThereOfANonBlockingPipeEndsWithEagain) {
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
