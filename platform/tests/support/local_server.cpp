/*
 * Runs the test HTTP server on its own thread and makes loopback ports for tests of failed or
 * stalled connections. start binds a free port, listens on a thread and returns only once the
 * server runs; the destructor stops and joins that thread. closed_port and SilentPort both take
 * their port from bound, which lets the kernel choose a free one.
 */
#include "local_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kv_test {

void LocalServer::start() {
    // A negative port means no port could be bound.
    port_ = http.bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("the test server could not bind");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    // A stop() sent before the server listens is lost: wait until it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!http.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the test server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LocalServer::~LocalServer() {
    // Only a started server has a joinable thread, so one never started is destroyed without a
    // stop.
    if (thread_.joinable()) {
        http.stop();
        thread_.join();
    }
}

namespace {

// A socket bound to a free port of 127.0.0.1; gives the port.
int bound(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

// Closing the socket frees the port, so a connection to it is refused while nothing else takes it.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int port = bound(fd);
    ::close(fd);
    return port;
}

SilentPort::SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bound(fd_)) {
    if (::listen(fd_, 8) != 0) throw std::runtime_error("the silent port could not listen");
}

SilentPort::~SilentPort() { ::close(fd_); }

}  // namespace kv_test
