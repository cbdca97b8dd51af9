// An HTTP client over libcurl: one request at a time, a total time-out per request, a
// user agent, extra headers and a JSON body; the answer's status comes first and the
// body separately, so that a failure before the answer's head (connecting, sending, the
// time-out) is told apart from a failure while the body is read. Only http and https
// addresses are followed, redirects included.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

enum class Method { Get, Post };

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sent as is; the caller names its content-type

    static Request get(std::string url) { return {Method::Get, std::move(url), {}, {}}; }
    static Request post(std::string url) { return {Method::Post, std::move(url), {}, {}}; }

    Request& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Request& bearer(std::string_view token) { return header("authorization", "Bearer " + std::string(token)); }
    // A JSON text as the body, with "content-type: application/json".
    Request& json(std::string text) {
        body = std::move(text);
        return header("content-type", "application/json");
    }
};

// An answer whose head arrived: the status, then the whole body or the reason it could
// not be read (the connection broke, the time-out expired, the body was too large).
struct Response {
    int status = 0;
    std::expected<std::string, std::string> body;
};

class Client;

class ClientBuilder {
public:
    // The whole request, from connecting to the body's last byte; none means no limit.
    ClientBuilder& timeout(std::chrono::milliseconds limit);
    ClientBuilder& user_agent(std::string text);
    // Bodies longer than this are a body failure (default 64 MiB), refused as soon as the
    // head announces such a length.
    ClientBuilder& max_body(std::size_t bytes);
    std::expected<Client, std::string> build() const;

private:
    std::optional<std::chrono::milliseconds> timeout_;
    std::optional<std::string> user_agent_;
    std::size_t max_body_ = std::size_t{64} << 20;
};

class Client {
public:
    // A client with the defaults alone: no time-out, libcurl's own user agent (none).
    static std::expected<Client, std::string> defaults() { return ClientBuilder().build(); }

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends the request and waits for its answer. The error is the transport failure's
    // description (no answer head arrived); it never contains the request's headers.
    std::expected<Response, std::string> send(const Request& request);

private:
    friend class ClientBuilder;
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status ("Bad Request" for 400); none when the status
// has no registered phrase.
std::optional<std::string_view> reason_phrase(int status);

// The status with its reason phrase: "503 Service Unavailable", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace platform::http
