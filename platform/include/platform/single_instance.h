// One running instance per user and identifier. The first launch takes a lock that it
// holds for the rest of its life and listens on a Unix socket beside it; a later launch
// hands it its arguments and working folder and learns that it may end.
//
//   auto claim = single_instance::claim(single_instance::socket_path(id), {args, cwd},
//                                       [](single_instance::Launch launch) { ... });
//   if (!claim) ...                                    // the socket cannot be used
//   else if (std::holds_alternative<single_instance::Handed>(*claim)) std::exit(0);
//   else if (std::holds_alternative<single_instance::Unusable>(*claim)) ...  // run without
//   else keep std::get<std::unique_ptr<single_instance::Listener>>(*claim) alive
//
// The kernel decides who is first: the lock is an `flock` on a file beside the socket, so
// two launches at the same moment never both listen, and an instance that has ended, by a
// crash or otherwise, holds nothing. Only the lock's holder binds the socket, and only in
// place of one on which nobody answers: a cleaner of old files may have removed the lock
// file of an instance that still runs. The lock file and the socket are sticky (mode
// 01600), which such cleaners take as "leave this".
//
// The socket is the user's alone: its folder is the user's own with mode 0700, its mode
// is 0600 with the sticky bit, and each side checks the other's uid (SO_PEERCRED), so
// another local user can neither receive a launch nor fake one.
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

// "{runtime_dir}/{name}_si.sock" when `runtime_dir` (the user's XDG_RUNTIME_DIR, null when
// unset) is usable, else "/tmp/{name}-{uid}/{name}_si.sock", where `name` is the identifier
// with every "." and "-" made "_". Usable means what the base-directory rules promise and
// what keeps other users out: an absolute path naming a folder (links followed, and the
// path given with them resolved) that belongs to this user and has mode 0700, and short
// enough for a socket's name. Every launch picks the path by this rule, so a second one
// finds the first; a launch without a usable runtime folder does not find one with it.
std::string socket_path(std::string_view identifier, const char* runtime_dir);
// The same with this process's XDG_RUNTIME_DIR.
std::string socket_path(std::string_view identifier);

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
};

// The first instance's listener. It serves up to 32 connections side by side, and each has
// 5 s from connecting to send its launch, so a slow or stuck client holds up no other
// launch. Later launches reach the callback on the listener's own thread, one at a time.
// It holds the lock until it is destroyed; destroying it also stops its threads and
// removes the socket while the socket is still its own.
class Listener {
public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Takes no more launches, from now on: the socket refuses connections and goes, and a
    // launch not confirmed yet never is. The lock stays held, so a later launch waits for
    // this listener's end and then starts as the first instance. Returns at once, even
    // while the callback runs; any thread.
    void close();

    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Another instance of this user runs and has received this launch.
struct Handed {};

// The socket's folder, or the lock file in it, is not this user's alone (another user's,
// a symbolic link, open to others) or cannot be made; the lock cannot be taken for a reason
// other than that another holds it (a file system without locks: ENOLCK, EINVAL,
// EOPNOTSUPP); or another user serves the socket: this launch neither hands itself over
// nor listens; the program runs without single-instance protection.
struct Unusable {
    std::string reason;
};

using Claim = std::variant<Handed, std::unique_ptr<Listener>, Unusable>;

// Makes the socket's folder when it is missing (mode 0700) and checks it. While another
// instance holds the lock, hands this launch over; when that instance has not listened yet
// or is on its way out, tries again every 20 ms until it answers or its lock is free, for
// at most 15 s. With the lock taken, it still hands itself over when an instance answers.
// The launch's message holds at most 1 MiB: arguments beyond that are left out. `clock`
// times the wait and the listener's 5 s per connection.
std::expected<Claim, std::string> claim(const std::string& path, const Launch& self,
                                        std::function<void(Launch)> on_launch,
                                        time::Clock& clock = time::steady());

}  // namespace platform::single_instance
