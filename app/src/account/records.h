// The account server's answers, read strictly. A record is one JSON object (exact keys
// in any order, unknown keys skipped, a repeated known key refused) or one JSON array
// (the members in the order below, optional ones may be left off at the end). Nothing
// but white space may follow the value; a NUL byte anywhere is a failure. A failure names
// the problem and its place as a path into the body: "missing field `verify_path` at $",
// "duplicate field `status` at $". It quotes none of the body's strings and at most 200
// characters of anything else.
// An answer nested deeper than 128 levels fails as a whole. Reading keeps only what the
// record uses, so an answer of any shape takes memory bounded by its size.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace varnello::account {

struct Who {
    std::string name;
    std::string email;
    bool operator==(const Who&) const = default;
};

struct Ws {
    std::string id;  // required
    std::string name;
    bool operator==(const Ws&) const = default;
};

struct Me {
    Who user;       // required
    Ws workspace;   // required
    std::string plan;
    bool varnello = false;
    bool operator==(const Me&) const = default;
};

// The answer to the login request.
struct Started {
    std::string code;         // required
    std::string poll_secret;  // required; never shown or logged
    std::string verify_path;  // required
    std::uint64_t expires_in = 600;
    std::uint64_t interval = 2;
    bool operator==(const Started&) const = default;
};

// The answer to one poll request; null counts as absent for `token` and `me`.
struct Poll {
    std::string status;  // required
    std::optional<std::string> token;
    std::optional<Me> me;
    bool operator==(const Poll&) const = default;
};

std::expected<Started, std::string> read_started(std::string_view body);
std::expected<Poll, std::string> read_poll(std::string_view body);
std::expected<Me, std::string> read_me(std::string_view body);
std::expected<Who, std::string> read_who(std::string_view body);
std::expected<Ws, std::string> read_ws(std::string_view body);

}  // namespace varnello::account
