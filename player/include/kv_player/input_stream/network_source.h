// A network camera, read through ffmpeg.
#pragma once

#include <optional>
#include <string>

namespace kv_player::input_stream {

struct NetworkSource {
    std::string url;
    std::optional<std::string> username;
    std::optional<std::string> password;

    // The address handed to ffmpeg: `url` with `username` and `password` put in. An
    // address that does not parse comes back unchanged; without `username` the
    // address keeps its own credentials.
    std::string open_url() const;

    bool operator==(const NetworkSource&) const = default;
};

}  // namespace kv_player::input_stream
