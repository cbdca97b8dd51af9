#include "kv_player/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kv_player::store {
namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Repeats a system call while it is interrupted by a signal.
template <class Call>
auto retry(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = retry([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written < 0) return std::unexpected(os_error(errno));
        if (written == 0) return std::unexpected(os_error(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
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

    Fd file(retry([&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
    if (file.get() < 0) return std::unexpected(os_error(errno));
    if (auto written = write_all(file.get(), bytes); !written) return written;
    if (auto synced = sync(file.get()); !synced) return synced;
    if (::close(file.release()) != 0 && errno != EINTR) return std::unexpected(os_error(errno));

    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));

    // The rename is durable only once the folder's entry is on the device too.
    Fd dir(retry([&] {
        return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    if (dir.get() < 0) return std::unexpected(os_error(errno));
    return sync(dir.get());
}

std::optional<nlohmann::json> read_json(const std::filesystem::path& path) {
    if (has_nul(path)) return std::nullopt;
    Fd file(retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (file.get() < 0) return std::nullopt;

    std::string bytes;
    char chunk[16384];
    for (;;) {
        const auto got = retry([&] { return ::read(file.get(), chunk, sizeof chunk); });
        if (got < 0) return std::nullopt;  // a folder, or an I/O error
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }

    auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace kv_player::store
