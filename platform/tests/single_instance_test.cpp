#include "platform/single_instance.h"

#include "manual_clock.h"
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace si = platform::single_instance;
using namespace std::chrono_literals;

namespace {

constexpr uid_t nobody = 65534;

// A socket path of this test alone, removed at the end.
struct TestSocket {
    std::string path = "/tmp/kv_si_test_" + std::to_string(::getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sock";
    TestSocket() { ::unlink(path.c_str()); }
    ~TestSocket() { ::unlink(path.c_str()); }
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

int launch(const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    auto child = platform::process::Child::spawn(SI_LAUNCH, args);
    if (!child) return -1;
    auto exit = child->wait_for(60s);
    return exit && exit->code ? *exit->code : -1;
}

// A bound socket nobody listens on any more: what a crashed instance leaves.
void leave_stale_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(SingleInstance, TheSocketIsNamedAfterTheIdentifierInAUsableRuntimeFolderElseInTmp) {
    char pattern[] = "/tmp/kv_si_runtime_XXXXXX";
    const std::string dir = ::mkdtemp(pattern);  // this user's, mode 0700
    const std::string file = dir + "/file";
    const std::string other = dir + "/other";
    const std::string open = dir + "/open";
    const std::string link = dir + "/link";
    const std::string missing = dir + "/missing";
    const std::string relative = std::filesystem::relative(dir).string();
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0700)), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0750), 0);
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    const bool root = ::getuid() == 0;
    if (root) {
        ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
        ASSERT_EQ(::chown(other.c_str(), nobody, nobody), 0);
    }

    EXPECT_EQ(si::socket_path("com.kestrelvane.varnello", dir.c_str()), dir + "/com_kestrelvane_varnello_si.sock");
    EXPECT_EQ(si::socket_path("org.example.my-app", link.c_str()), link + "/org_example_my_app_si.sock");
    const char* unusable[] = {nullptr, "", relative.c_str(), file.c_str(), open.c_str(), missing.c_str(),
                              root ? other.c_str() : nullptr};
    for (const char* runtime_dir : unusable) {
        EXPECT_EQ(si::socket_path("org.example.my-app", runtime_dir), "/tmp/org_example_my_app_si.sock")
            << (runtime_dir ? runtime_dir : "(unset)");
    }
    std::filesystem::remove_all(dir);
}

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirstAndExits0) {
    TestSocket socket;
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

TEST(SingleInstance, TheListenerRemovesItsSocketAndAStaleOneIsReplaced) {
    TestSocket socket;
    {
        Inbox inbox;
        auto first = si::claim(socket.path, {}, inbox.callback());
        ASSERT_TRUE(first.has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(socket.path));

    leave_stale_socket(socket.path);
    Inbox inbox;
    auto first = si::claim(socket.path, {}, inbox.callback());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<si::Listener>>(*first));
    EXPECT_EQ(launch(socket.path, {"again"}), 0);
    EXPECT_EQ(inbox.wait_for(1, 60s), 1u);
}

TEST(SingleInstance, AnotherUsersSocketIsNeitherUsedNorRemoved) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
    TestSocket socket;
    leave_stale_socket(socket.path);
    ASSERT_EQ(::chown(socket.path.c_str(), nobody, nobody), 0);
    Inbox inbox;
    auto claim = si::claim(socket.path, {}, inbox.callback());
    ASSERT_TRUE(claim.has_value()) << claim.error();
    EXPECT_TRUE(std::holds_alternative<si::Untrusted>(*claim));
    EXPECT_TRUE(std::filesystem::exists(socket.path));
}

TEST(SingleInstance, ALaunchFromAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TestSocket socket;
    Inbox inbox;
    auto first = si::claim(socket.path, {}, inbox.callback());
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(::chmod(socket.path.c_str(), 0666), 0);  // let the other user reach it: the uid check must hold alone

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(7);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(8);
        const char message[] = "/\0fake\0";
        (void)!::write(fd, message, sizeof message - 1);
        ::shutdown(fd, SHUT_WR);
        char ack;
        ::_exit(::read(fd, &ack, 1) == 1 ? 9 : 0);  // 0: no acknowledgement
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The other user's connection was closed before its process ended: had it been taken, it
    // would be in the inbox before ours.
    EXPECT_EQ(launch(socket.path, {"ours"}), 0);
    ASSERT_EQ(inbox.wait_for(1, 60s), 1u);
    std::lock_guard lock(inbox.mutex);
    EXPECT_EQ(inbox.launches.size(), 1u);
    EXPECT_EQ(inbox.launches[0].args, std::vector<std::string>{"ours"});
}

// Connects to `path` as a client of this user would.
int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST(SingleInstance, AClientThatSendsSlowlyIsDropped5sAfterConnectingWhileOthersAreServed) {
    kv_test::ManualClock clock;  // the listener's alarm waits on it
    TestSocket socket;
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

}  // namespace
