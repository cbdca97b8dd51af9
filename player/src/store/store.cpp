#include "kv_player/store.h"

#include "platform/fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kv_player::store {
namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

using platform::fd::Owned;
using platform::fd::retry;

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    if (auto written = platform::fd::write_all(fd, bytes); !written) return std::unexpected(os_error(written.error()));
    return {};
}

std::expected<void, std::string> sync(int fd) {
    if (retry([&] { return ::fsync(fd); }) != 0) return std::unexpected(os_error(errno));
    return {};
}

// The system calls end a name at its first NUL byte, so such a path would name another
// file (and its temporary sibling could be the target itself).
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

constexpr const char* nul_in_path = "the path contains a NUL byte";

}  // namespace

std::filesystem::path temp_path(const std::filesystem::path& path) {
    auto temp = path;
    temp += ".tmp";
    return temp;
}

std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes) {
    if (has_nul(path)) return std::unexpected(nul_in_path);
    const auto folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(os_error(ec.value()));
    }

    const auto temp = temp_path(path);
    ::unlink(temp.c_str());

    Owned file(retry([&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
    if (!file) return std::unexpected(os_error(errno));
    if (auto written = write_all(file.get(), bytes); !written) return written;
    if (auto synced = sync(file.get()); !synced) return synced;
    if (const int error = file.close()) return std::unexpected(os_error(error));

    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));

    // The rename is durable only once the folder's entry is on the device too.
    Owned dir(retry([&] {
        return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    if (!dir) return std::unexpected(os_error(errno));
    return sync(dir.get());
}

std::optional<nlohmann::json> read_json(const std::filesystem::path& path) {
    if (has_nul(path)) return std::nullopt;
    Owned file(retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!file) return std::nullopt;

    std::string bytes;
    const auto read = platform::fd::read_through(file.get(), [&](std::string_view piece) { bytes += piece; });
    if (!read) return std::nullopt;  // a folder, or an I/O error

    auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace kv_player::store
