// One running instance per user: a lock that the first launch holds for its whole life,
// and beside it a Unix socket that only this user may use.
//
// A later launch connects and sends its working folder and arguments, each ended by a NUL,
// at most 1 MiB in all, then closes its side; the first instance answers one byte once it
// has the whole launch, unless it has stopped taking launches. The listener reads every
// connection as its bytes come, on one thread, and drops one that has not sent its whole
// launch 5 s after connecting. A second thread sleeps on the clock until the earliest of
// these deadlines (or the end of a rest from accepting) and then wakes the listener.
#include "platform/single_instance.h"

#include "platform/fd.h"
#include "platform/log.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace platform::single_instance {

namespace {

using namespace std::chrono_literals;
using fd::Owned;

constexpr const char* log_target = "platform::single_instance";
constexpr std::size_t message_limit = 1 << 20;  // of a launch's message
constexpr int io_timeout_ms = 5000;           // a launch waits this long for the running instance's answer
constexpr auto launch_limit = 5s;             // a connection has this long to send its launch
constexpr std::size_t connection_limit = 32;  // connections served side by side
constexpr auto accept_rest = 1s;              // no accepting for this long after accepting failed
constexpr auto handover_limit = 15s;          // a later launch waits this long for an answer or the lock
constexpr auto handover_retry = 20ms;

std::string system_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::expected<sockaddr_un, std::string> address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return std::unexpected(fmt::format("socket path too long: {}", path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A folder that no other user can put a socket in or replace: this user's own, mode 0700,
// and no symbolic link.
std::expected<void, std::string> own_folder(const std::string& dir) {
    struct stat info{};
    if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(system_error(dir));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0777) != 0700)
        return std::unexpected(fmt::format("{} is not a folder of this user's own with mode 0700", dir));
    return {};
}

// The folder `dir` names, its links resolved, when it is an absolute path and the folder
// is this user's own.
std::optional<std::string> usable_runtime_dir(const char* dir) {
    if (!dir || dir[0] != '/') return std::nullopt;
    std::error_code error;
    auto resolved = std::filesystem::canonical(dir, error).string();
    if (error || !own_folder(resolved)) return std::nullopt;
    return resolved;
}

// The mode of the lock file and the socket: the user's alone, and sticky, which cleaners of
// old files in /tmp and in the runtime folder take as "leave this".
constexpr mode_t file_mode = S_ISVTX | 0600;

// The lock file at `path`, opened without following a link and only when it is this user's.
std::expected<Owned, std::string> open_lock(const std::string& path) {
    Owned lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!lock) return std::unexpected(system_error(path));
    struct stat info{};
    if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid())
        return std::unexpected(fmt::format("{} is not a file of this user's own", path));
    if ((info.st_mode & 07777) != file_mode) (void)::fchmod(lock.get(), file_mode);
    return lock;
}

enum class Lock { taken, held };

// Locks `lock`, the file at `path`, unless another process holds it. A cleaner may have
// removed the file meanwhile, and with it the lock from every later launch's sight: a lock
// on a file that the path no longer names is given up for the file it names now.
std::expected<Lock, std::string> take_lock(Owned& lock, const std::string& path) {
    for (int opened = 1;; ++opened) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? std::expected<Lock, std::string>(Lock::held)
                                        : std::unexpected(system_error("lock " + path));
        if (fd::names(AT_FDCWD, path.c_str(), lock.get())) return Lock::taken;
        if (opened == 3) return std::unexpected(fmt::format("{} is replaced as soon as it is opened", path));
        auto now_named = open_lock(path);
        if (!now_named) return std::unexpected(now_named.error());
        lock = std::move(*now_named);
    }
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

void set_timeouts(int fd) {
    timeval limit{io_timeout_ms / 1000, (io_timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The message that hands `launch` over, as much of it as the listener takes: arguments
// beyond 1 MiB are left out (a working folder that alone is too long goes empty), and the
// running instance learns of the launch all the same.
std::string encode(const Launch& launch) {
    std::string out;
    const auto add = [&out](const std::string& field) {
        if (out.size() + field.size() + 1 > message_limit) return false;
        out += field;
        out += '\0';
        return true;
    };
    if (!add(launch.cwd)) add({});
    std::size_t sent = 0;
    while (sent < launch.args.size() && add(launch.args[sent])) ++sent;
    if (sent < launch.args.size())
        log::warn(log_target, "single instance: the launch goes without its last {} of {} arguments, beyond 1 MiB",
                  launch.args.size() - sent, launch.args.size());
    return out;
}

std::optional<Launch> decode(std::string_view data) {
    std::vector<std::string> fields;
    while (!data.empty()) {
        const auto end = data.find('\0');
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        fields.emplace_back(data.substr(0, end));
        data.remove_prefix(end + 1);
    }
    if (fields.empty()) return std::nullopt;
    Launch launch;
    launch.cwd = std::move(fields.front());
    launch.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    return launch;
}

enum class Answer {
    confirmed,  // the running instance has the launch
    none,       // nobody listens, or the listener closed without confirming: it is on its way out
    silent,     // connected, but no answer within the time limit
    stranger,   // another user listens
};

// Hands this launch to the instance listening at `address`.
Answer hand_over(const sockaddr_un& address, const Launch& self) {
    Owned peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer) return Answer::none;
    set_timeouts(peer.get());  // connect too: it waits while the listener's queue is full
    if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Answer::none;
    if (!peer_is_us(peer.get())) return Answer::stranger;
    if (const auto sent = fd::write_all(peer.get(), encode(self)); !sent || ::shutdown(peer.get(), SHUT_WR) != 0)
        return !sent && sent.error() == EAGAIN ? Answer::silent : Answer::none;
    char ack = 0;
    const auto got = fd::retry([&] { return ::recv(peer.get(), &ack, 1, 0); });
    if (got == 1) return Answer::confirmed;
    return got < 0 && errno == EAGAIN ? Answer::silent : Answer::none;
}

}  // namespace

std::string socket_path(std::string_view identifier, const char* runtime_dir) {
    std::string name(identifier);
    std::replace(name.begin(), name.end(), '.', '_');
    std::replace(name.begin(), name.end(), '-', '_');
    if (const auto dir = usable_runtime_dir(runtime_dir)) {
        auto path = fmt::format("{}/{}_si.sock", *dir, name);
        if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
    }
    return fmt::format("/tmp/{}-{}/{}_si.sock", name, ::getuid(), name);
}

std::string socket_path(std::string_view identifier) {
    return socket_path(identifier, std::getenv("XDG_RUNTIME_DIR"));
}

struct Listener::Impl {
    explicit Impl(time::Clock& on) : clock(on), alarm_moved(on) {}

    std::string path;
    dev_t device = 0;     // of the socket this listener bound
    ino_t inode = 0;
    Owned instance_lock;  // held (LOCK_EX) for the listener's life
    Owned wake_read;      // a byte: a deadline has come, or the listener has closed
    Owned wake_write;
    std::function<void(Launch)> on_launch;
    time::Clock& clock;
    std::thread listener;
    std::thread alarm;

    std::mutex mutex;  // guards what follows
    Owned socket;      // the listening socket, until the listener thread ends
    time::Condition alarm_moved;
    time::Instant alarm_at = time::Instant::max();
    bool closed = false;

    // A connection that has not sent its whole launch yet.
    struct Client {
        Owned fd;
        time::Instant deadline;
        std::string data;
    };

    void wake() {
        const char byte = 1;
        (void)!::write(wake_write.get(), &byte, 1);
    }

    void set_alarm(time::Instant at) {
        std::lock_guard lock(mutex);
        if (at == alarm_at) return;
        alarm_at = at;
        alarm_moved.notify_all();
    }

    void ring() {
        std::unique_lock lock(mutex);
        while (!closed) {
            if (clock.now() >= alarm_at) {
                alarm_at = time::Instant::max();
                wake();
            }
            alarm_moved.wait_until(lock, alarm_at);
        }
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            ::shutdown(socket.get(), SHUT_RDWR);  // refuses connections from now on
            alarm_moved.notify_all();
        }
        wake();
        // Only the lock's holder binds here, but the user may have replaced the socket.
        struct stat info{};
        if (::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) ::unlink(path.c_str());
    }

    // Empties the wake pipe (non-blocking: read until there is nothing more for now); true
    // when the listener has closed.
    bool stopped() {
        (void)fd::read_through(wake_read.get(), [](std::string_view) {});
        std::lock_guard lock(mutex);
        return closed;
    }

    // Reads what `client` has sent; once it has all, confirms and delivers the launch.
    // Closes the connection when it is done with it.
    void read_from(Client& client) {
        char buffer[4096];
        ssize_t n;
        bool too_long = false;
        while ((n = fd::retry([&] { return ::recv(client.fd.get(), buffer, sizeof buffer, 0); })) > 0) {
            too_long = client.data.size() + static_cast<std::size_t>(n) > message_limit;
            if (too_long) break;
            client.data.append(buffer, static_cast<std::size_t>(n));
        }
        if (n < 0 && errno == EAGAIN) return;  // more to come
        auto launch = n == 0 ? decode(client.data) : std::nullopt;
        if (!launch)
            log::warn(log_target, "single instance: a launch message was {}", too_long ? "longer than 1 MiB" : "cut short");
        {
            std::lock_guard lock(mutex);
            // Once closed, a launch stays unconfirmed: it waits for the lock and starts the next instance.
            if (closed) launch.reset();
            // Confirmed before the callback, which may end this process.
            else if (launch) (void)fd::write_all(client.fd.get(), "1");
        }
        client.fd.reset();
        if (launch) on_launch(std::move(*launch));
    }

    // Accepting: when it fails for a reason other than that no connection waits (above all,
    // no descriptor left), the socket stays readable, and the listener rests until `until`
    // rather than waking at once. One warning says that it fails, however long it goes on.
    struct Accepting {
        time::Instant until{};
        bool failing = false;
    };

    // Accepts the connections waiting, up to the limit.
    void accept_from(std::vector<Client>& clients, time::Instant now, Accepting& accepting) {
        while (clients.size() < connection_limit) {
            Owned peer(fd::retry([&] { return ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
            if (!peer && errno == ECONNABORTED) continue;
            if (!peer && errno != EAGAIN) {
                if (!accepting.failing)
                    log::warn(log_target, "single instance: cannot take a launch ({}); trying again every 1 s",
                              std::strerror(errno));
                accepting = {now + accept_rest, true};
            }
            if (!peer) return;
            if (accepting.failing) log::info(log_target, "single instance: taking launches again");
            accepting.failing = false;
            if (!peer_is_us(peer.get())) {
                log::warn(log_target, "single instance: refused a launch from another user");
                continue;
            }
            clients.push_back({std::move(peer), now + launch_limit, {}});
        }
    }

    void serve() {
        std::vector<Client> clients;
        std::vector<pollfd> fds;
        Accepting accepting;
        for (auto now = clock.now();; now = clock.now()) {
            // At the limit or while resting, the socket is left out (a negative descriptor).
            const bool listening = clients.size() < connection_limit && now >= accepting.until;
            fds.assign({{wake_read.get(), POLLIN, 0}, {listening ? socket.get() : -1, POLLIN, 0}});
            for (const auto& client : clients) fds.push_back({client.fd.get(), POLLIN, 0});
            if (fd::retry([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) break;
            if (fds[0].revents && stopped()) break;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (fds[i + 2].revents) read_from(clients[i]);
            }
            now = clock.now();
            std::erase_if(clients, [&](const Client& client) {
                if (!client.fd) return true;
                if (now < client.deadline) return false;
                log::warn(log_target, "single instance: a launch was not sent within 5 s");
                return true;
            });
            if (fds[1].revents) accept_from(clients, now, accepting);
            auto wake_at = accepting.until > now ? accepting.until : time::Instant::max();
            for (const auto& client : clients) wake_at = std::min(wake_at, client.deadline);
            set_alarm(wake_at);
        }
        std::lock_guard lock(mutex);
        socket.reset();
    }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->listener = std::thread([impl = impl_.get()] { impl->serve(); });
    impl_->alarm = std::thread([impl = impl_.get()] { impl->ring(); });
}

Listener::~Listener() {
    impl_->close();
    impl_->listener.join();
    impl_->alarm.join();
}

void Listener::close() { impl_->close(); }

namespace {

// The first instance, holding `lock`: listens at `path` in place of whatever an earlier
// instance left there, which no longer answers.
std::expected<Claim, std::string> listen_at(const std::string& path, const sockaddr_un& address, Owned lock,
                                            std::function<void(Launch)> on_launch, time::Clock& clock) {
    auto impl = std::make_unique<Listener::Impl>(clock);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(system_error("pipe"));
    impl->wake_read = Owned(wake[0]);
    impl->wake_write = Owned(wake[1]);

    ::unlink(path.c_str());  // only the lock's holder may, once nobody answers there
    Owned socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return std::unexpected(system_error("socket"));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(system_error("bind " + path));
    struct stat bound{};
    // Calls by path on what bind has just made: in a folder of mode 0700, only this user
    // could have replaced it.
    if (::chmod(path.c_str(), file_mode) != 0 || ::lstat(path.c_str(), &bound) != 0 || ::listen(socket.get(), 8) != 0) {
        auto error = system_error("listen " + path);
        ::unlink(path.c_str());
        return std::unexpected(error);
    }
    impl->path = path;
    impl->device = bound.st_dev;
    impl->inode = bound.st_ino;
    impl->instance_lock = std::move(lock);
    impl->socket = std::move(socket);
    impl->on_launch = std::move(on_launch);
    return std::make_unique<Listener>(std::move(impl));
}

}  // namespace

std::expected<Claim, std::string> claim(const std::string& path, const Launch& self, std::function<void(Launch)> on_launch,
                                        time::Clock& clock) {
    const auto address = address_of(path);
    if (!address) return std::unexpected(address.error());
    const std::filesystem::path socket_file(path);
    const auto folder = socket_file.parent_path().string();
    ::mkdir(folder.c_str(), 0700);  // when missing; whoever made it, it is checked next
    if (const auto own = own_folder(folder); !own) return Unusable{own.error()};
    const auto lock_path = std::filesystem::path(socket_file).replace_extension(".lock").string();
    auto lock = open_lock(lock_path);
    if (!lock) return Unusable{lock.error()};

    const auto deadline = clock.now() + handover_limit;
    for (bool told = false;; told = true) {
        // A lock of this launch's own may still leave an instance running: one whose lock
        // file a cleaner removed. Only where nobody answers is the socket replaced.
        const auto taken = take_lock(*lock, lock_path);
        if (!taken) return Unusable{taken.error()};
        switch (hand_over(*address, self)) {
        case Answer::confirmed:
            return Handed{};
        case Answer::stranger:
            return Unusable{fmt::format("{} is served by another user", path)};
        case Answer::silent:
            return std::unexpected(fmt::format("the running instance did not answer on {}", path));
        case Answer::none:
            if (*taken == Lock::taken) return listen_at(path, *address, std::move(*lock), std::move(on_launch), clock);
            break;  // the holder has not listened yet, or it is on its way out
        }
        if (clock.now() >= deadline)
            return std::unexpected(fmt::format("the running instance neither answered on {} nor ended within 15 s", path));
        if (!told) log::info(log_target, "single instance: waiting for the running instance to answer or end");
        clock.sleep_for(handover_retry);
    }
}

}  // namespace platform::single_instance
