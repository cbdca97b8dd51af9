/*
 * Builds the application context from build settings and embedded data: the product settings with
 * the updater's JSON, an asset table over the embedded page, a package identity with the parsed
 * version, and the window icon. start_context_thread runs create_context on a thread of its own
 * with an 8 MiB stack and joins it. The process ends when that thread cannot start or the build
 * throws. AppContext::updater reads back the JSON that UpdaterConfig::to_json writes, and desktop
 * hands the framework the part it needs.
 */
#include "lib/context.h"

#include "build_settings.h"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varnello {

namespace embedded {
extern const unsigned char index_html[];
extern const std::size_t index_html_size;
extern const unsigned char window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;
extern const unsigned window_icon_width;
extern const unsigned window_icon_height;
}  // namespace embedded

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

std::optional<std::uint64_t> number(std::string_view text) {
    // Rejects empty text and leading zeros such as "01" while allowing "0"; from_chars must
    // consume all of it, so "1a" or a value beyond 2^64 - 1 fails.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<SemanticVersion> parse_version(std::string_view text) {
    SemanticVersion version;
    // Build metadata is split off at the first '+' before the pre-release at the first '-', so
    // "1.2.3-beta.1+x-y" gives build "x-y", pre "beta.1" and 1, 2, 3; an empty tail such as
    // "1.2.3-" fails.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (version.build.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(text.substr(dash + 1));
        if (version.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        auto value = number(text.substr(0, dot));
        if (!value) return std::nullopt;
        *parts[i] = *value;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

UpdaterConfig UpdaterConfig::built_in() {
    return {{build::update_endpoint}, build::update_pubkey, "passive"};
}

nlohmann::ordered_json UpdaterConfig::to_json() const {
    nlohmann::ordered_json json;
    json["endpoints"] = endpoints;
    json["pubkey"] = pubkey;
    // Nested as windows.installMode, the path AppContext::updater reads back.
    json["windows"] = {{"installMode", windows_install_mode}};
    return json;
}

AssetTable AssetTable::embedded() {
    AssetTable table;
    // The view points into the static embedded bytes, so nothing is copied; only the index page is
    // registered.
    table.entries_.emplace("/index.html",
                           std::string_view(reinterpret_cast<const char*>(embedded::index_html), embedded::index_html_size));
    return table;
}

std::optional<std::string_view> AssetTable::get(std::string_view path) const {
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> AssetTable::paths() const {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : entries_) out.push_back(path);
    return out;
}

// Gives no hashes for any path.
std::vector<std::string> AssetTable::csp_hashes(std::string_view) const { return {}; }

UpdaterConfig AppContext::updater() const {
    // at throws when a key is missing, as when the updater entry was never written.
    const auto& json = product_config.plugins.at("updater");
    return {json.at("endpoints").get<std::vector<std::string>>(), json.at("pubkey").get<std::string>(),
            json.at("windows").at("installMode").get<std::string>()};
}

platform::desktop::Context AppContext::desktop() const {
    platform::desktop::Context context;
    context.identifier = product_config.identifier;
    context.product_name = product_config.product_name;
    context.window_icon = window_icon;
    // The closure holds the shared table, which keeps it alive as long as any copy of the
    // framework context.
    context.asset = [assets = asset_table](std::string_view path) { return assets->get(path); };
    context.invoke_windows = command_permissions.windows;
    return context;
}

AppContext create_context(AssetTable assets) {
    AppContext context;
    auto& config = context.product_config;
    config.product_name = build::product_name;
    config.version = build::version;
    config.identifier = build::identifier;
    config.frontend_dir = "ui";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.plugins["updater"] = UpdaterConfig::built_in().to_json();

    context.asset_table = std::make_shared<const AssetTable>(std::move(assets));

    auto version = parse_version(build::version);
    // Caught on the context thread, where it ends the process with code 101.
    if (!version) throw std::logic_error("the built-in version is no semantic version");
    context.package_identity = {build::product_name, *version, "",
                                "Kestrelvane Varnello: control Keynote, PowerPoint and the computer with hand signs",
                                build::package_name};

    // The icon bytes are copied into the context, unlike the page bytes.
    context.window_icon = WindowIcon{
        std::vector<std::uint8_t>(embedded::window_icon_rgba, embedded::window_icon_rgba + embedded::window_icon_rgba_size),
        embedded::window_icon_width, embedded::window_icon_height};
    return context;
}

AppContext start_context_thread(AssetTable assets) {
    // Job lives on this stack and the thread gets its address; pthread_join below returns before
    // job goes out of scope.
    struct Job {
        AssetTable assets;
        std::optional<AppContext> context;
    } job{std::move(assets), std::nullopt};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread;
    const int error = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            pthread_setname_np(pthread_self(), "gen-context");
            // Any exception leaves context empty instead of escaping the thread, and the empty
            // context is reported after the join.
            try {
                j->context = create_context(std::move(j->assets));
            } catch (...) {
                j->context.reset();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // A thread that cannot start aborts the process; a failed build exits with 101 instead.
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "creating the generated application context failed\n");
        std::exit(101);
    }
    return std::move(*job.context);
}

}  // namespace varnello
