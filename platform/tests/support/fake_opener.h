// A fake xdg-open first in PATH while it lives, in a folder of its own. Each run writes
// down its arguments (one a line) and its process id, writes a line on standard output
// and one on standard error, then ends as the test said: at once with an exit status (0
// unless told), or staying like a browser until `release` (a minute at most).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "eventually.h"

namespace kv_test {

class FakeOpener {
public:
    FakeOpener() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-xdg-open-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        write("xdg-open",
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "rm -f \"$dir/ended\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args\"\n"
              "echo $$ > \"$dir/pid\"\n"
              "echo \"opening $1\"\n"
              "echo \"no method available for opening '$1'\" >&2\n"
              "i=0\n"
              "while [ -e \"$dir/stay\" ] && [ ! -e \"$dir/release\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
              ": > \"$dir/ended\"\n"
              "exit $(cat \"$dir/status\" 2>/dev/null || echo 0)\n");
        std::filesystem::permissions(dir_ / "xdg-open", std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    }
    ~FakeOpener() {
        ::setenv("PATH", saved_path_.c_str(), 1);
        release();
        if (std::filesystem::exists(dir_ / "pid")) eventually([&] { return ended(); });
        std::filesystem::remove_all(dir_);
    }
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    void exit_with(int status) { write("status", std::to_string(status)); }
    void stay() { write("stay", ""); }
    void release() { write("release", ""); }

    bool ended() const { return std::filesystem::exists(dir_ / "ended"); }
    // The last run's arguments, once it has written them (a minute at most).
    std::string recorded() const {
        std::string text;
        eventually([&] { return !(text = read("args")).empty(); });
        return text;
    }
    // Whether the last run has been reaped (a minute at most): no process, not even a zombie.
    bool reaped() const {
        std::string pid;
        if (!eventually([&] { return !(pid = read("pid")).empty(); })) return false;
        const std::filesystem::path proc = "/proc/" + pid.substr(0, pid.find('\n'));
        return eventually([&] { return !std::filesystem::exists(proc); });
    }

private:
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path dir_;
    std::string saved_path_ = std::getenv("PATH");
};

}  // namespace kv_test
