// Detached, named operating-system threads with a chosen stack size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace platform::thread {

// Starts a detached thread named `name` (the first 15 bytes are what the system shows)
// with a stack of `stack_bytes` (0: the system's default) that runs `body`. The error is the system's text.
std::expected<void, std::string> spawn_detached(const std::string& name, std::size_t stack_bytes,
                                                std::move_only_function<void()> body);

}  // namespace platform::thread
