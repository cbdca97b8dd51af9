// The compiled-in description of the application: identity, the embedded settings page,
// the window icon, the updater's settings and which windows may call commands. Built once
// at start-up by `create_context` (on a thread of its own, `start_context_thread`) and
// read-only afterwards.
#pragma once

#include "platform/desktop.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnello {

using WindowIcon = platform::desktop::Icon;  // 32 x 32, decoded at build time from icons/32x32.png

// The self-updater's settings.
struct UpdaterConfig {
    std::vector<std::string> endpoints;  // the update manifest; KV_UPDATE_URL replaces it at run time
    std::string pubkey;                  // base64 of a whole minisign public-key file
    std::string windows_install_mode;    // "passive"; no effect here

    static UpdaterConfig built_in();
    nlohmann::ordered_json to_json() const;  // {"endpoints": [...], "pubkey": "...", "windows": {"installMode": ...}}
};

struct ProductConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dir;
    std::vector<std::string> declared_windows;  // none: the settings window is made in code
    bool declared_tray = false;                 // none: the tray is made in code
    bool global_script_interface = true;        // the page bridge's global object
    std::vector<std::string> bundle_icons;
    nlohmann::ordered_json plugins;  // {"updater": UpdaterConfig}
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;
    auto operator<=>(const SemanticVersion&) const = default;
};

// "0.1.0"-style text (with optional "-pre" and "+build"); none when malformed.
std::optional<SemanticVersion> parse_version(std::string_view text);

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;  // also names the fallback settings folder in the temporary folder
};

// The embedded web files, fixed at build time: one entry, "/index.html".
class AssetTable {
public:
    static AssetTable embedded();
    std::optional<std::string_view> get(std::string_view path) const;
    std::vector<std::string> paths() const;
    std::vector<std::string> csp_hashes(std::string_view html_path) const;  // always empty

private:
    std::map<std::string, std::string_view, std::less<>> entries_;
};

// Which windows may call the application's commands: only "settings", showing our own page.
// No remote origin is granted anything, and the URL opener and the updater offer the page
// no command at all.
struct CommandPermissions {
    std::vector<std::string> windows{"settings"};
};

struct AppContext {
    ProductConfig product_config;
    PackageIdentity package_identity;
    std::optional<WindowIcon> window_icon;
    std::optional<WindowIcon> application_icon;  // none
    std::optional<WindowIcon> tray_image;        // none: the tray uses the window icon
    CommandPermissions command_permissions;
    std::shared_ptr<const AssetTable> asset_table;

    UpdaterConfig updater() const;
    // What the desktop framework is built with.
    platform::desktop::Context desktop() const;
};

AppContext create_context(AssetTable assets);

// Runs `create_context` on a new thread with an 8 MiB stack and waits for it. When the thread
// cannot be made the process stops with "unable to create thread with 8MiB stack"; when it
// fails, one line goes to standard error and the process ends with exit code 101.
AppContext start_context_thread(AssetTable assets);

}  // namespace varnello
