// A program that says which descriptors it was started with: one line, the numbers of
// its open descriptors in order, each one above 2 with what it is ("0 1 2 7=pipe:[4242]").
//
//   kv_fd_probe                    writes the line on standard output and exits 0
//   kv_fd_probe FILE [COMMAND...]  appends it to FILE, then runs COMMAND in its place
//                                  (looked up in PATH), or exits 0 without one
//
// Tests put it where their subject starts a program (in PATH under that program's name,
// through a small script), so that the line tells what the program was handed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

std::string descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "unknown\n";
    std::set<int> open;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    }
    open.erase(::dirfd(dir));
    ::closedir(dir);
    std::string line;
    for (const int fd : open) {
        if (!line.empty()) line += ' ';
        line += std::to_string(fd);
        if (fd <= 2) continue;
        char target[PATH_MAX];
        const auto length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        line += '=' + (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("?"));
    }
    return line + '\n';
}

}  // namespace

int main(int argc, char** argv) {
    const std::string line = descriptors();
    if (argc < 2) return std::fputs(line.c_str(), stdout) < 0 ? 1 : 0;
    // One write of the whole line: runs that share the file do not mix their lines.
    const int file = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file < 0 || ::write(file, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    ::close(file);
    if (argc == 2) return 0;
    ::execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    return 127;
}
