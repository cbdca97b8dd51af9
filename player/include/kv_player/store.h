// The private file store: whole-file replacement that no reader sees half-written and
// that only the owner may read, and reading a file as one JSON value.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv_player::store {

// Replaces the file at `path` with `bytes`: a `.tmp` sibling is created with mode 0600,
// written, flushed to the device, then renamed over the target, and the folder is
// flushed too. Missing folders are created. Gives the operating-system error of the
// first step that failed; after a failure the target keeps its old content. A path
// holding a NUL byte is refused before anything is touched.
std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes);

// The temporary sibling of a target: "config.json" -> "config.json.tmp".
std::filesystem::path temp_path(const std::filesystem::path& path);

// The file's content when it is exactly one JSON document (white space around it
// allowed); none when it cannot be read or parsed, or the path holds a NUL byte.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);

}  // namespace kv_player::store
