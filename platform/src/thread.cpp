/*
 * Starts a named, detached POSIX thread running a caller's body. The Start record is owned by the
 * thread's run function through a unique_ptr only once pthread_create succeeds; on any failure
 * spawn_detached's unique_ptr frees it.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace platform::thread {
namespace {

struct Start {
    std::string name;
    std::move_only_function<void()> body;
};

void* run(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::string& name, std::size_t stack_bytes,
                                                std::move_only_function<void()> body) {
    pthread_attr_t attr;
    if (const int error = ::pthread_attr_init(&attr); error != 0) return std::unexpected(std::strerror(error));
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A stack size of zero keeps the default.
    int error = stack_bytes == 0 ? 0 : ::pthread_attr_setstacksize(&attr, stack_bytes);
    auto start = std::make_unique<Start>(Start{name, std::move(body)});
    pthread_t id;
    if (error == 0) error = ::pthread_create(&id, &attr, run, start.get());
    ::pthread_attr_destroy(&attr);
    if (error != 0) return std::unexpected(std::strerror(error));
    start.release();  // the thread owns it now
    return {};
}

}  // namespace platform::thread
