// Test helper: programs that record the descriptors they were started with, made of the
// probe program KV_FD_PROBE (fd_probe.cpp). While this lives, a folder of its own comes
// first in PATH; `stand_in` puts a program there under the name that the code under test
// runs, and `runs` reads what each of its runs recorded.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include "platform/fd.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "file_text.h"
#include "temp_folder.h"

namespace kv_test {

class FdProbes {
public:
    FdProbes() { ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1); }
    ~FdProbes() { ::setenv("PATH", saved_path_.c_str(), 1); }
    FdProbes(const FdProbes&) = delete;
    FdProbes& operator=(const FdProbes&) = delete;

    // The shell command that records its descriptors as a run of `name`; for a script of
    // the test's, which may follow it with a command to run in the probe's place.
    std::string command(const std::string& name) const {
        return "'" KV_FD_PROBE "' '" + record(name).string() + "'";
    }
    // The file in which the runs of `name` record their descriptors, one line each.
    std::filesystem::path record(const std::string& name) const { return dir_ / (name + ".fds"); }
    // Puts a program called `name` first in PATH: it records its descriptors and exits 0.
    // Its path.
    std::string stand_in(const std::string& name) const {
        std::ofstream(dir_ / name) << "#!/bin/sh\nexec " << command(name) << "\n";
        std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
        return (dir_ / name).string();
    }
    // What each run of `name` recorded so far, in order.
    std::vector<std::string> runs(const std::string& name) const {
        std::vector<std::string> lines;
        std::istringstream text(file_text(record(name)));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

private:
    TempFolder dir_{"kv-fd-probes"};
    std::string saved_path_ = std::getenv("PATH");
};

// A descriptor of the test process opened without O_CLOEXEC, as libraries open theirs:
// the read end of a pipe.
inline platform::fd::Owned leaky_descriptor() {
    int ends[2];
    if (::pipe(ends) != 0) return {};
    ::close(ends[1]);
    return platform::fd::Owned(ends[0]);
}

// The descriptors above 2 that a recorded line names ("7=pipe:[4242]"), space-separated;
// "" when the run held only its standard streams.
inline std::string beyond_the_streams(std::string_view line) {
    std::string beyond;
    std::istringstream items{std::string(line)};
    for (std::string item; items >> item;) {
        if (item.find('=') == std::string::npos) continue;  // 0, 1 or 2
        if (!beyond.empty()) beyond += ' ';
        beyond += item;
    }
    return beyond;
}

}  // namespace kv_test
