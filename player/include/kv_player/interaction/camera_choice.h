// A remembered camera, and how it is found again in the list of cameras.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv_player::interaction {

struct CameraChoice {
    std::optional<std::string> id;    // compared exactly
    std::optional<std::string> name;  // compared after `normalize`

    // Trimmed, lower-cased, without a trailing USB identifier such as "(1a2b:3c4d)";
    // none when nothing is left.
    static std::optional<std::string> normalize(std::string_view name);

    // The position in `cameras` (id, name pairs in list order) of the camera this
    // choice names: the exact id first, then an equal normalised name, then (for
    // names of at least 3 bytes) a name that contains or is contained in it.
    std::optional<std::size_t> pick(const std::vector<std::pair<std::string, std::string>>& cameras) const;

    bool operator==(const CameraChoice&) const = default;
};

// `CameraChoice::normalize` of each camera's name, in order.
std::vector<std::optional<std::string>> normalized_names(
    const std::vector<std::pair<std::string, std::string>>& cameras);

}  // namespace kv_player::interaction
