// A fake xdg-open first in PATH while it lives, in a folder of its own. Each run writes
// down its arguments (one a line) and its process id, writes a line on standard output
// and one on standard error, then ends as the test said: at once with an exit status (0
// unless told), or staying like a browser until `release` (a minute at most).
//
// Told to start a browser, it runs one in its foreground first, as xdg-open does when no
// browser was running: a program that writes a line on standard output and one on
// standard error every 50 ms, as browsers write their warnings, and counts those
// writes, until `release` (a minute at most). When the browser ends, the fake writes
// down how (its shell's status: 141 for SIGPIPE) and goes on as told.
//
// `OpenerWatch` stands where the opener's caller stands: it hears the failures that the
// opener tells, and knows when no more can come.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"
#include "file_text.h"
#include "processes.h"
#include "temp_folder.h"

namespace kv_test {

class FakeOpener {
public:
    FakeOpener() : dir_(make_temp_folder("kv-xdg-open")) {
        write("xdg-open",
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "rm -f \"$dir/ended\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args\"\n"
              "echo $$ >> \"$dir/pids\"\n"
              "echo \"opening $1\"\n"
              "echo \"no method available for opening '$1'\" >&2\n"
              "if [ -e \"$dir/browser\" ]; then\n"
              "  sh -c 'echo $$ > \"$1/browser-pid\"; i=0\n"
              "    while [ ! -e \"$1/release\" ] && [ $i -lt 1200 ]; do\n"
              "      echo \"browser: drawing\"; echo \"browser: warning\" >&2; echo >> \"$1/writes\"\n"
              "      sleep 0.05; i=$((i+1))\n"
              "    done' browser \"$dir\"\n"
              "  echo $? > \"$dir/browser-status\"\n"
              "fi\n"
              "i=0\n"
              "while [ -e \"$dir/stay\" ] && [ ! -e \"$dir/release\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
              ": > \"$dir/ended\"\n"
              "exit $(cat \"$dir/status\" 2>/dev/null || echo 0)\n");
        std::filesystem::permissions(dir_ / "xdg-open", std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    }
    // Releases every run and the browser and waits for them to end; what still runs
    // after a minute is killed.
    ~FakeOpener() {
        ::setenv("PATH", saved_path_.c_str(), 1);
        release();
        const auto ours = [&] {
            auto pids = pids_in("pids");
            pids.push_back(browser_pid());
            return pids;
        };
        const auto gone = [&] { return std::ranges::none_of(ours(), [&](pid_t pid) { return running(pid); }); };
        // A run that was starting as the test ended writes its id (and more) in the folder
        // after the others have gone: the folder goes once nothing is written there any more.
        const auto removed = [&] {
            if (!gone()) return false;
            std::error_code error;
            std::filesystem::remove_all(dir_, error);
            if (error) release();  // for that run, which may have seen the folder half removed
            return !error;
        };
        if (!eventually(removed)) {
            for (const pid_t pid : ours()) {
                if (running(pid)) ::kill(pid, SIGKILL);
            }
            eventually(removed);
        }
    }
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    void exit_with(int status) { write("status", std::to_string(status)); }
    void stay() { write("stay", ""); }
    void start_browser() { write("browser", ""); }
    void release() { write("release", ""); }

    bool ended() const { return std::filesystem::exists(dir_ / "ended"); }
    // The last run's arguments, once it has written them (a minute at most).
    std::string recorded() const {
        std::string text;
        eventually([&] { return !(text = read("args")).empty(); });
        return text;
    }
    // Whether every run so far has been reaped (a minute at most): no process, not even a zombie.
    bool reaped() const {
        std::vector<pid_t> pids;
        if (!eventually([&] { return !(pids = pids_in("pids")).empty(); })) return false;
        return eventually([&] {
            return std::ranges::none_of(pids, [](pid_t pid) { return std::filesystem::exists(proc_of(pid)); });
        });
    }

    // How many times the browser has written on both its streams.
    std::size_t browser_writes() const {
        const auto text = read("writes");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    bool browser_running() const { return running(browser_pid()); }
    // How the browser ended, as its shell gives it ("141": SIGPIPE); "" while it runs or
    // when it took the fake with it.
    std::string browser_status() const {
        const auto text = read("browser-status");
        return text.substr(0, text.find('\n'));
    }

private:
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
    std::string read(const std::string& name) const { return file_text(dir_ / name); }
    // The process ids that the file `name` holds, one a line.
    std::vector<pid_t> pids_in(const std::string& name) const {
        std::vector<pid_t> pids;
        std::istringstream lines(read(name));
        for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
        return pids;
    }
    pid_t browser_pid() const {
        const auto pids = pids_in("browser-pid");
        return pids.empty() ? 0 : pids.front();
    }
    // Whether `pid` is one of this fake's processes and runs (a zombie does not): its
    // command line names this folder.
    bool running(pid_t pid) const {
        if (pid <= 0) return false;
        if (file_text(proc_of(pid) / "cmdline").find(dir_.string()) == std::string::npos) return false;
        const char state = process_state(pid);
        return state != '\0' && state != 'Z';
    }

    std::filesystem::path dir_;
    std::string saved_path_ = std::getenv("PATH");
};

// Stands where the opener's caller stands: makes the functions that the opener tells its
// failures to, records what they are told, and knows when the opener has let go of them
// all (the reaper drops each once its xdg-open has ended), after which nothing more comes.
class OpenerWatch {
public:
    using Failed = std::move_only_function<void(std::string failure)>;

    // A function to hand to the opener; it passes each failure on to `then`, when given.
    Failed failed(Failed then = nullptr) {
        return [held = std::make_shared<Held>(record_), then = std::move(then)](std::string failure) mutable {
            {
                const std::lock_guard lock(held->record->mutex);
                held->record->told.push_back(failure);
            }
            if (then) then(std::move(failure));
        };
    }
    std::vector<std::string> told() const {
        const std::lock_guard lock(record_->mutex);
        return record_->told;
    }
    // Whether the opener has let go of every function made here (a minute at most).
    bool let_go() const {
        return eventually([&] {
            const std::lock_guard lock(record_->mutex);
            return record_->held == 0;
        });
    }

private:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> told;
        int held = 0;  // functions made here that are still alive
    };
    // Counts one function while it lives.
    struct Held {
        explicit Held(std::shared_ptr<Record> r) : record(std::move(r)) {
            const std::lock_guard lock(record->mutex);
            ++record->held;
        }
        ~Held() {
            const std::lock_guard lock(record->mutex);
            --record->held;
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        const std::shared_ptr<Record> record;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace kv_test
