// One running instance per user and identifier. The first launch listens on a Unix socket;
// a later launch hands it its arguments and working folder and learns that it may end.
//
//   auto claim = single_instance::claim(single_instance::socket_path(id), {args, cwd},
//                                       [](single_instance::Launch launch) { ... });
//   if (!claim) ...                                    // the socket cannot be used
//   else if (std::holds_alternative<single_instance::Handed>(*claim)) std::exit(0);
//   else keep std::get<std::unique_ptr<single_instance::Listener>>(*claim) alive
//
// The socket is the user's alone: it lives in the user's runtime folder when there is a
// usable one, its mode is 0600, and each side checks the other's uid (SO_PEERCRED), so
// another local user can neither receive a launch nor fake one. A socket left by a crashed
// instance is replaced.
#pragma once

#include <platform/clock.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::single_instance {

// "{runtime_dir}/{}_si.sock" when `runtime_dir` (the user's XDG_RUNTIME_DIR, null when
// unset) is usable, else "/tmp/{}_si.sock", with every "." and "-" of the identifier made
// "_". Usable means what the base-directory rules promise and what keeps other users out:
// an absolute path naming a folder (links followed) that belongs to this user and has mode
// 0700. Every launch picks the path by this rule, so a second one finds the first.
std::string socket_path(std::string_view identifier, const char* runtime_dir);
// The same with this process's XDG_RUNTIME_DIR.
std::string socket_path(std::string_view identifier);

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
};

// The first instance's listener. It serves connections side by side, and each has 5 s from
// connecting to send its launch, so a slow or stuck client holds up no other launch. Later
// launches reach the callback on the listener's own thread, one at a time. Destroying it
// stops its threads and removes the socket.
class Listener {
public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Another instance of this user runs and has received this launch.
struct Handed {};

// Another user's socket sits at the path: this launch neither hands itself to it nor
// listens; the program runs without single-instance protection.
struct Untrusted {
    std::string reason;
};

using Claim = std::variant<Handed, std::unique_ptr<Listener>, Untrusted>;

// `clock` times the listener's 5 s per connection.
std::expected<Claim, std::string> claim(const std::string& path, const Launch& self,
                                        std::function<void(Launch)> on_launch,
                                        time::Clock& clock = time::steady());

}  // namespace platform::single_instance
