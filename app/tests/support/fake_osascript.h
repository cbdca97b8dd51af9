// Test helper: a fake osascript program in a private temporary folder. It finds the
// application's bundle identifier in the script it is given, records the application
// (in `calls`) and the script's bytes (in `last_script`), and answers from what the
// test set for that application: standard output, standard error, exit code, or never
// ending.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "slideshow/slideshow.h"
#include "temp_folder.h"

namespace test_support {

class FakeOsascript {
public:
    FakeOsascript() {
        write("osascript",
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "app=none\n"
              "for id in com.apple.Keynote com.apple.iWork.Keynote com.microsoft.Powerpoint; do\n"
              "  case \"$2\" in *\"\\\"$id\\\"\"*) app=$id;; esac\n"
              "done\n"
              "echo \"$app\" >>\"$dir/calls\"\n"
              "printf '%s' \"$2\" >\"$dir/last_script\"\n"
              "echo $$ >\"$dir/pid\"\n"
              "[ -f \"$dir/$app.hang\" ] && exec sleep 60\n"
              "[ -f \"$dir/$app.out\" ] && cat \"$dir/$app.out\"\n"
              "[ -f \"$dir/$app.err\" ] && cat \"$dir/$app.err\" >&2\n"
              "exit $(cat \"$dir/$app.code\" 2>/dev/null || echo 0)\n");
        std::filesystem::permissions(dir_ / "osascript", std::filesystem::perms::owner_all);
    }
    FakeOsascript(const FakeOsascript&) = delete;
    FakeOsascript& operator=(const FakeOsascript&) = delete;

    std::string path() const { return (dir_ / "osascript").string(); }

    void answer(varnello::SlideApp app, const std::string& out, const std::string& err = "", int code = 0) {
        const std::string id(varnello::bundle_id(app));
        write(id + ".out", out);
        write(id + ".err", err);
        write(id + ".code", std::to_string(code));
    }
    void hang(varnello::SlideApp app) { write(std::string(varnello::bundle_id(app)) + ".hang", ""); }

    // The bundle identifiers of the applications asked, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> ids;
        std::istringstream in(read("calls"));
        for (std::string line; std::getline(in, line);) ids.push_back(line);
        return ids;
    }
    std::string last_script() const { return read("last_script"); }
    pid_t last_pid() const { return static_cast<pid_t>(std::stol(read("pid"))); }
    // Whether a run has got as far as writing down its pid.
    bool started() const { return !read("pid").empty(); }

    // The slideshow system with this program and the given applications running.
    varnello::slideshow::System system(std::vector<varnello::SlideApp> running = {}) const {
        return {path(), [running](varnello::SlideApp app) {
                    return std::find(running.begin(), running.end(), app) != running.end();
                }};
    }

private:
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    kv_test::TempFolder dir_{"kv-osascript"};
};

}  // namespace test_support
