// Test helpers for cameras that cannot be opened: a folder of video device nodes made by
// the test, which the camera list reads in place of /dev, and a thread on which file
// permissions hold for root as they hold for any user, so that a device "this user may not
// use" can be made while the tests run as root.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "temp_folder.h"

namespace kv_test {

class DeviceFolder {
public:
    DeviceFolder() {
        // Others may look in, as in /dev: a program run as another user meets the device's own bits.
        std::filesystem::permissions(path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    }

    const std::filesystem::path& path() const { return folder_.path(); }

    // A Video4Linux device node `name` (major 81) whose number no driver serves: opening it
    // fails with ENXIO, or ENODEV where the Video4Linux core is loaded. Making a device node
    // takes root (CAP_MKNOD): the error says so.
    std::expected<std::filesystem::path, std::string> node_without_driver(const std::string& name) const {
        const auto node = folder_ / name;
        if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(81, 255)) != 0) {
            return std::unexpected(std::string("a device node cannot be made here (mknod: ") + std::strerror(errno) +
                                   ")");
        }
        ::chmod(node.c_str(), 0666);  // whatever the umask took away
        return node;
    }

    // A file `name` whose permission bits are `mode`, with `text` in it.
    std::filesystem::path file(const std::string& name, ::mode_t mode, const std::string& text = "") const {
        const auto file = folder_ / name;
        std::ofstream(file) << text;
        ::chmod(file.c_str(), mode);
        return file;
    }

private:
    TempFolder folder_{"kv-devices"};
};

// Runs `body` on a thread of its own for which, even as root, a file's permission bits
// hold as for any user (no CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH), and so for the
// threads it starts and the programs they run. False, without running it, when root's
// capabilities could not be given up here.
inline bool as_plain_user(const std::function<void()>& body) {
    bool ran = false;
    std::thread([&] {
        if (::geteuid() == 0) {
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
                if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return;  // the programs it runs
            }
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            if (::syscall(SYS_capget, &header, data) != 0) return;
            const auto without = ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            data[0].effective &= without;
            data[0].permitted &= without;
            if (::syscall(SYS_capset, &header, data) != 0) return;  // this thread and those it starts
        }
        ran = true;
        body();
    }).join();
    return ran;
}

}  // namespace kv_test
