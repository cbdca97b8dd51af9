// File descriptors: one owner each, and the loops every reader and writer of one needs
// (an interrupted call repeated, a short write continued, a pipe read to its end).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <utility>

namespace platform::fd {

// Repeats a system call for as long as a signal interrupts it (-1 with EINTR).
template <class Call>
auto retry(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// A descriptor with one owner: closed when its owner goes, handed on by a move.
class Owned {
public:
    Owned() = default;
    explicit Owned(int fd) : fd_(fd) {}
    Owned(Owned&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes the one held and holds `fd` instead.
    void reset(int fd = -1);
    // Closes now; the error of close as errno's value, 0 when there was none. For a file
    // whose data close may still fail to write.
    int close();

private:
    int fd_ = -1;
};

// Whether `path`, looked up from the folder open as `folder` (AT_FDCWD: the working
// folder) without following a final symbolic link, names the file open as `fd` itself:
// one that was removed or replaced since it was opened is no longer named.
bool names(int folder, const char* path, int fd);

// Writes all of `bytes`, past short writes and interruptions. A socket is written without
// SIGPIPE: a peer that has gone is the error EPIPE. The error is errno's value.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// Reads exactly `size` bytes; false at an end of file or an error before that.
bool read_exact(int fd, std::uint8_t* data, std::size_t size);

// Reads `fd` to its end, handing each piece read to `take`. Fails with errno's value when
// a read fails before the end (for a non-blocking descriptor EAGAIN: nothing more for now).
std::expected<void, int> read_through(int fd, const std::function<void(std::string_view)>& take);

// Reads `fd` as read_through does, to its end or until `stop` (another descriptor) turns
// readable: then what `fd` holds at that moment, up to `rest` bytes, is still read without
// waiting for more. How a reader of a pipe whose writer has gone is ended when the pipe
// may never close (a program that left a child of its own holding it).
std::expected<void, int> read_until(int fd, int stop, std::size_t rest,
                                    const std::function<void(std::string_view)>& take);

}  // namespace platform::fd
