/*
 * Finds the shared data folder and reads files from it: the folder is $KV_SHARED_DATA when set,
 * else the built-in KV_SHARED_DATA path, and every other function here goes through it.
 */
#include "shared_data.h"

#include <cstdlib>

namespace kv_test::shared_data {
namespace {

std::filesystem::path folder() {
    if (const char* set = std::getenv("KV_SHARED_DATA")) return set;
    return KV_SHARED_DATA;
}

}  // namespace

bool present() {
    std::error_code error;
    return std::filesystem::is_directory(folder(), error);
}

const char* absent_reason() { return KV_NO_SHARED_DATA; }

std::filesystem::path file(std::string_view name) { return folder() / name; }

std::expected<kv_tools::Photo, std::string> photo(std::string_view name) {
    return kv_tools::read_photo(file(name).string());
}

}  // namespace kv_test::shared_data
