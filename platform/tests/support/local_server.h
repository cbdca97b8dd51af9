// An in-process HTTP server on 127.0.0.1 for tests: set the routes on `http`, call
// `start`, send requests to `origin()`. It stops when it goes out of scope.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace kv_test {

class LocalServer {
public:
    LocalServer() = default;
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;
    ~LocalServer();

    httplib::Server http;

    // Binds a free port and serves on a thread; returns once the server accepts.
    void start();
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = -1;
    std::thread thread_;
};

// A port on 127.0.0.1 on which nothing listens (bound once, then released).
int closed_port();

// A port on 127.0.0.1 that takes connections while this lives and never answers (it
// listens and accepts none): a request sent there waits until its time-out.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace kv_test
