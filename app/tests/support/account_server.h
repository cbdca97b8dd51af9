// An account server on 127.0.0.1 that answers from a script and records what it was sent.
// It can hold the answers to one path until the test lets them go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_server.h"

namespace kv_test {

inline constexpr const char* me_json =
    R"({"user":{"name":"Ada","email":"ada@example.org"},"workspace":{"id":"w1","name":"Lab"},"plan":"pro","varnello":true})";

inline std::string unreachable_origin() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

class AccountServer {
public:
    struct Answer {
        int status;
        std::string body;
        // When set, the head announces a body of this many bytes, and the server then
        // closes the connection without sending any.
        std::optional<std::size_t> announced;
    };
    struct Seen {
        std::string method, path, user_agent, content_type, secret, authorization, app_version, body;
    };

    AccountServer() {
        const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            seen_.push_back({req.method, req.path, req.get_header_value("User-Agent"),
                             req.get_header_value("Content-Type"), req.get_header_value("X-Pair-Secret"),
                             req.get_header_value("Authorization"), req.get_header_value("X-App-Version"), req.body});
            const Answer answer = script_.empty() ? last_ : script_.front();
            if (!script_.empty()) script_.pop_front();
            if (req.path == held_path_) {
                ++held_;
                changed_.notify_all();
                changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_path_ != req.path; });
            }
            res.status = answer.status;
            if (answer.announced) {
                res.set_content_provider(*answer.announced, "application/json",
                                         [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            } else {
                res.set_content(answer.body, "application/json");
            }
        };
        server_.http.Get(".*", serve);
        server_.http.Post(".*", serve);
        server_.start();
    }

    std::string origin() const { return server_.origin(); }

    // The next answers in order, then `then` for every further request.
    void answers(std::deque<Answer> next, Answer then = {202, ""}) {
        const std::lock_guard lock(mutex_);
        script_ = std::move(next);
        last_ = std::move(then);
    }

    std::vector<Seen> requests() {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

    // From now on a request to `path` gets its answer (the next of the script) only once
    // `release` is called, or after a minute.
    void hold(std::string path) {
        const std::lock_guard lock(mutex_);
        held_path_ = std::move(path);
    }
    // Whether a request is being held, after waiting for one for a minute at most.
    bool holding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_ > 0; });
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            held_path_.clear();
            held_ = 0;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string held_path_;
    int held_ = 0;  // requests held since `hold`
    std::deque<Answer> script_;
    Answer last_{202, ""};
    std::vector<Seen> seen_;
    LocalServer server_;
};

}  // namespace kv_test
