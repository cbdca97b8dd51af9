// Test helper: what /proc tells of a process. A process that ends while it is read gives
// what an ended one gives: nothing.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"

namespace kv_test {

inline std::filesystem::path proc_of(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Its state letter ('S' asleep, 'Z' a zombie, ...); 0 once it is gone.
inline char process_state(pid_t pid) {
    const std::string stat = file_text(proc_of(pid) / "stat");
    const auto state = stat.rfind(") ");  // the state follows the command's name in brackets
    return state != std::string::npos && state + 2 < stat.size() ? stat[state + 2] : '\0';
}

// Its children, those of each of its threads.
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc_of(pid) / "task", error)) {
        std::istringstream listed(file_text(task.path() / "children"));
        for (pid_t child = 0; listed >> child;) children.push_back(child);
    }
    return children;
}

// What each of its descriptors is ("pipe:[4242]", "socket:[77]", a path), by number.
inline std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> descriptors;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc_of(pid) / "fd", error)) {
        char target[PATH_MAX];
        const auto length = ::readlink(entry.path().c_str(), target, sizeof target);
        if (length > 0) descriptors[std::stoi(entry.path().filename())] = std::string(target, static_cast<std::size_t>(length));
    }
    return descriptors;
}

}  // namespace kv_test
