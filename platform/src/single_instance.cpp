// One running instance per user: a Unix socket that only this user may use.
//
// A later launch connects and sends its working folder and arguments, each ended by a NUL,
// then closes its side; the first instance answers one byte once it has the whole launch.
// The listener reads every connection as its bytes come, on one thread, and drops one that
// has not sent its whole launch 5 s after connecting. A second thread sleeps on the clock
// until the earliest of these deadlines and then wakes the listener.
#include "platform/single_instance.h"

#include "platform/fd.h"
#include "platform/log.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::single_instance {

namespace {

constexpr const char* log_target = "platform::single_instance";
constexpr std::size_t message_limit = 1 << 20;
constexpr int io_timeout_ms = 5000;  // a launch waits this long for the running instance
constexpr auto launch_limit = std::chrono::seconds(5);  // a connection has this long to send its launch

using fd::Owned;

std::string system_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::expected<sockaddr_un, std::string> address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return std::unexpected(fmt::format("socket path too long: {}", path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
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

std::string encode(const Launch& launch) {
    std::string out = launch.cwd;
    out += '\0';
    for (const auto& arg : launch.args) {
        out += arg;
        out += '\0';
    }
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

// Hands this launch to the instance listening on `fd`; true once it has confirmed.
bool hand_over(int fd, const Launch& self) {
    set_timeouts(fd);
    if (!fd::write_all(fd, encode(self)) || ::shutdown(fd, SHUT_WR) != 0) return false;
    char ack = 0;
    return fd::retry([&] { return ::recv(fd, &ack, 1, 0); }) == 1;
}

// An absolute path to a folder of this user's with mode 0700: no other user can put a
// socket there first.
bool usable_runtime_dir(const char* dir) {
    struct stat info{};
    return dir && dir[0] == '/' && ::stat(dir, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 0777) == 0700;
}

}  // namespace

std::string socket_path(std::string_view identifier, const char* runtime_dir) {
    std::string name(identifier);
    std::replace(name.begin(), name.end(), '.', '_');
    std::replace(name.begin(), name.end(), '-', '_');
    return fmt::format("{}/{}_si.sock", usable_runtime_dir(runtime_dir) ? runtime_dir : "/tmp", name);
}

std::string socket_path(std::string_view identifier) {
    return socket_path(identifier, std::getenv("XDG_RUNTIME_DIR"));
}

struct Listener::Impl {
    explicit Impl(time::Clock& on) : clock(on), alarm_moved(on) {}

    std::string path;
    Owned socket;
    Owned wake_read;   // a byte: a deadline has come, or the listener stops
    Owned wake_write;
    std::function<void(Launch)> on_launch;
    time::Clock& clock;
    std::thread listener;
    std::thread alarm;

    std::mutex mutex;  // guards what follows
    time::Condition alarm_moved;
    time::Instant alarm_at = time::Instant::max();
    bool stopping = false;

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
        while (!stopping) {
            if (clock.now() >= alarm_at) {
                alarm_at = time::Instant::max();
                wake();
            }
            alarm_moved.wait_until(lock, alarm_at);
        }
    }

    // Empties the wake pipe; true when the listener is to stop.
    bool stopped() {
        char drained[64];
        while (::read(wake_read.get(), drained, sizeof drained) > 0) {
        }
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Reads what `client` has sent; once it has all, confirms and delivers the launch.
    // Closes the connection when it is done with it.
    void read_from(Client& client) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(client.fd.get(), buffer, sizeof buffer, 0)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
            if (n < 0 || client.data.size() + static_cast<std::size_t>(n) > message_limit) break;
            client.data.append(buffer, static_cast<std::size_t>(n));
        }
        auto launch = n == 0 ? decode(client.data) : std::nullopt;
        if (!launch) {
            log::warn(log_target, "single instance: a launch message was cut short");
            client.fd.reset();
            return;
        }
        (void)fd::write_all(client.fd.get(), "1");  // before the callback, which may end this process
        client.fd.reset();
        on_launch(std::move(*launch));
    }

    void accept_from(std::vector<Client>& clients) {
        for (;;) {
            Owned peer(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (peer.get() < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            if (!peer_is_us(peer.get())) {
                log::warn(log_target, "single instance: refused a launch from another user");
                continue;
            }
            clients.push_back({std::move(peer), clock.now() + launch_limit, {}});
        }
    }

    void serve() {
        std::vector<Client> clients;
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign({{socket.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}});
            for (const auto& client : clients) fds.push_back({client.fd.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents && stopped()) return;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (fds[i + 2].revents) read_from(clients[i]);
            }
            const auto now = clock.now();
            std::erase_if(clients, [&](const Client& client) {
                if (client.fd.get() < 0) return true;
                if (now < client.deadline) return false;
                log::warn(log_target, "single instance: a launch was not sent within 5 s");
                return true;
            });
            if (fds[0].revents) accept_from(clients);
            auto first = std::ranges::min_element(clients, {}, &Client::deadline);
            set_alarm(first == clients.end() ? time::Instant::max() : first->deadline);
        }
    }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->listener = std::thread([impl = impl_.get()] { impl->serve(); });
    impl_->alarm = std::thread([impl = impl_.get()] { impl->ring(); });
}

Listener::~Listener() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->alarm_moved.notify_all();
    }
    impl_->wake();
    impl_->listener.join();
    impl_->alarm.join();
    ::unlink(impl_->path.c_str());
}

std::expected<Claim, std::string> claim(const std::string& path, const Launch& self, std::function<void(Launch)> on_launch,
                                        time::Clock& clock) {
    auto address = address_of(path);
    if (!address) return std::unexpected(address.error());

    // An instance may be listening: trust the socket only when it is ours.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat info{};
        if (::lstat(path.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode) || info.st_uid != ::getuid())
                return Untrusted{fmt::format("{} belongs to another user or is no socket", path)};
            Owned peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (peer.get() < 0) return std::unexpected(system_error("socket"));
            if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
                if (!peer_is_us(peer.get())) return Untrusted{fmt::format("{} is served by another user", path)};
                if (hand_over(peer.get(), self)) return Handed{};
                return std::unexpected(fmt::format("the running instance did not answer on {}", path));
            }
            if (errno != ECONNREFUSED && errno != ENOENT) return std::unexpected(system_error("connect " + path));
            ::unlink(path.c_str());  // left by an instance that ended without removing it
        }

        Owned socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (socket.get() < 0) return std::unexpected(system_error("socket"));
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            if (errno == EADDRINUSE) continue;  // another launch got there first: hand over to it
            return std::unexpected(system_error("bind " + path));
        }
        if (::chmod(path.c_str(), 0600) != 0 || ::listen(socket.get(), 8) != 0) {
            auto error = system_error("listen " + path);
            ::unlink(path.c_str());
            return std::unexpected(error);
        }
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            auto error = system_error("pipe");
            ::unlink(path.c_str());
            return std::unexpected(error);
        }
        auto impl = std::make_unique<Listener::Impl>(clock);
        impl->path = path;
        impl->socket = std::move(socket);
        impl->wake_read = Owned(wake[0]);
        impl->wake_write = Owned(wake[1]);
        impl->on_launch = std::move(on_launch);
        return std::make_unique<Listener>(std::move(impl));
    }
    return std::unexpected(fmt::format("cannot claim {}", path));
}

}  // namespace platform::single_instance
