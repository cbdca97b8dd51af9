// Absolute web addresses, parsed and normalized by libcurl's URL parser: the scheme and
// the host in lower case, international host names in their ASCII (punycode) form.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

struct Url {
    std::string scheme;               // lower case: "https"
    std::string host;                 // lower case, ASCII; an IPv6 address in brackets
    std::optional<unsigned> port;     // only when the address writes one
    std::string path;                 // "/" when the address has none
    std::optional<std::string> query; // without the "?"
    std::string text;                 // the whole address, normalized

    // The port the address names or, when it writes none, the scheme's default.
    std::optional<unsigned> port_or_default() const;
    // "scheme://host[:port]", the port only when it is not the scheme's default.
    std::string origin() const;
};

// Parses an absolute address; white space around it is an error, as is a missing scheme.
std::expected<Url, std::string> parse(std::string_view text);

}  // namespace platform::url
