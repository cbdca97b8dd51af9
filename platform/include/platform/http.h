// An HTTP client over libcurl: one request at a time, a total time-out per request, a
// user agent, extra headers and a JSON body; the answer's status comes first and the
// body separately, so that a failure before the answer's head (connecting, sending, the
// time-out) is told apart from a failure while the body is read. Only http and https
// addresses are followed, redirects included. A failure says what went wrong in kind,
// which is what a user is told, and in libcurl's words, which are for the log.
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

// Why a request gave no answer that could be used. `kind` decides what a user is told;
// `detail` says it in the words of whoever found it (libcurl's error buffer, the reader
// of the answer), for the log. A client gives the transfer's kinds; a caller that looks
// at the answer gives `Status` and `Unexpected`.
struct Failure {
    enum class Kind {
        TimedOut,      // no whole answer within the client's time-out (`limit`; 0: libcurl's own)
        UnknownHost,   // the host's name does not resolve
        NoConnection,  // nothing took the connection
        Insecure,      // no secure connection: TLS failed, or the certificate was refused
        BrokeOff,      // the connection broke off, or closed before the whole answer came
        TooLarge,      // the body is larger than the client takes
        Status,        // the answer's status (`status`) says the server failed or refused
        Unexpected,    // the answer is not what was asked for
        Other,         // anything else: an address or redirect refused, no memory, ...
    };
    Kind kind = Kind::Other;
    std::string detail;
    std::chrono::milliseconds limit{};
    int status = 0;

    bool operator==(const Failure&) const = default;
};

// An answer whose status was not the one asked for, as a failure: its detail is the
// status with its reason phrase.
Failure status_failure(int status);

// The failure in a user's words: one sentence, with a full stop, that names `server` (a
// phrase such as "the update server"), e.g. "The update server did not answer within 30 s."
std::string plain_words(const Failure& failure, std::string_view server);

// An answer whose head arrived: the status, then the whole body or the reason it could
// not be read (the connection broke, the time-out expired, the body was too large).
struct Response {
    int status = 0;
    std::expected<std::string, Failure> body;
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

    // Sends the request and waits for its answer. The error is the transport's failure
    // (no answer head arrived); its detail never contains the request's headers.
    std::expected<Response, Failure> send(const Request& request);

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
