/*
 * Manages POSIX descriptors: Owned closes the one it holds on reset or close, names checks that a
 * path still leads to an open descriptor's file, and the write and read helpers loop until every
 * byte is moved, input ends or an error comes. Each system call is wrapped in retry, and errors
 * come back as errno values in std::expected, or as false from read_exact. read_until reads until
 * a second, stop descriptor turns readable, then takes only data already queued, up to a byte cap.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace platform::fd {

void Owned::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);  // Linux frees the descriptor even when close fails
    fd_ = fd;
}

int Owned::close() {
    const int result = ::close(std::exchange(fd_, -1));
    // EINTR counts as success because the descriptor is freed anyway, and fd_ is -1 whatever the
    // result.
    return result == 0 || errno == EINTR ? 0 : errno;
}

// Matches device and inode of the entry itself (a final symlink is not followed) against fd; a
// failed stat of either gives false.
bool names(int folder, const char* path, int fd) {
    struct stat named {}, opened {};
    return ::fstatat(folder, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    // send() where it can, so that a peer that has gone is EPIPE rather than SIGPIPE.
    bool socket = true;
    const auto write_some = [&] {
        if (socket) {
            const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // Only ENOTSOCK switches to write(), and then for every later chunk as well.
            if (sent >= 0 || errno != ENOTSOCK) return sent;
            socket = false;
        }
        return ::write(fd, bytes.data(), bytes.size());
    };
    while (!bytes.empty()) {
        const auto wrote = retry(write_some);
        if (wrote < 0) return std::unexpected(errno);
        // A write of zero bytes makes no progress, so it ends the loop with EIO.
        if (wrote == 0) return std::unexpected(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const auto got = retry([&] { return ::read(fd, data, size); });
        // End of input before size bytes and a read error both give false, leaving data partly
        // filled.
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::expected<void, int> read_through(int fd, const std::function<void(std::string_view)>& take) {
    char chunk[4096];
    for (;;) {
        const auto got = retry([&] { return ::read(fd, chunk, sizeof chunk); });
        if (got < 0) return std::unexpected(errno);
        if (got == 0) return {};
        take(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
}

std::expected<void, int> read_until(int fd, int stop, std::size_t rest,
                                    const std::function<void(std::string_view)>& take) {
    char chunk[4096];
    pollfd both[] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        if (retry([&] { return ::poll(both, 2, -1); }) < 0) return std::unexpected(errno);
        // When stop and data are ready in the same poll, stop wins.
        if (both[1].revents != 0) break;
        if (both[0].revents == 0) continue;
        const auto got = retry([&] { return ::read(fd, chunk, sizeof chunk); });
        if (got < 0) return std::unexpected(errno);
        if (got == 0) return {};
        take(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
    // With rest 10000 this takes at most 4096, 4096 and 1808 bytes, and stops early once nothing
    // is queued.
    pollfd now{fd, POLLIN, 0};
    while (rest > 0) {
        const int ready = retry([&] { return ::poll(&now, 1, 0); });
        if (ready < 0) return std::unexpected(errno);
        if (ready == 0) return {};
        const auto got = retry([&] { return ::read(fd, chunk, std::min(sizeof chunk, rest)); });
        if (got < 0) return std::unexpected(errno);
        if (got == 0) return {};
        rest -= static_cast<std::size_t>(got);
        take(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
    return {};
}

}  // namespace platform::fd
