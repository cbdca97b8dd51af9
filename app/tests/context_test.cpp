/*
 * Tests the program's start-up context. It checks the embedded asset table, which holds one page,
 * and the product name, version, icons and desktop settings built from it. It also checks the
 * updater entry with its signing key, and the strict parser for semantic versions.
 */
#include "lib/context.h"

#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using varnello::AssetTable;
using varnello::SemanticVersion;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes standard base64 for the key checks. Each character adds six bits, and a byte is taken
// whenever eight are collected. For example, "QUJD" has indices 16, 20, 9 and 3, which make the 24
// bits 0x41 0x42 0x43, giving "ABC". Decoding stops at the first '='. A character outside the
// alphabet returns a marker so that the comparisons fail.
std::string base64_decode(std::string_view text) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, value = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto index = alphabet.find(c);
        if (index == std::string_view::npos) return "<not base64>";
        value = (value << 6) | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

// Lookups match the exact path only: no leading slash, another extension, the root or an empty
// path all miss.
TEST(Context, EmbedsTheSettingsPageAsItsOneAsset) {
    const auto assets = AssetTable::embedded();
    EXPECT_EQ(assets.paths(), std::vector<std::string>{"/index.html"});
    ASSERT_TRUE(assets.get("/index.html").has_value());
    EXPECT_EQ(std::string(*assets.get("/index.html")), read_file(KV_APP_DIR "/ui/index.html"));
    for (const char* other : {"index.html", "/index.htm", "/", ""}) EXPECT_FALSE(assets.get(other).has_value()) << other;
    EXPECT_TRUE(assets.csp_hashes("/index.html").empty());
}

TEST(Context, DescribesTheProduct) {
    const auto context = varnello::create_context(AssetTable::embedded());
    const auto& config = context.product_config;
    EXPECT_EQ(config.product_name, "Kestrelvane Varnello");
    EXPECT_EQ(config.version, "0.1.0");
    EXPECT_EQ(config.frontend_dir, "ui");
    EXPECT_TRUE(config.declared_windows.empty());
    EXPECT_TRUE(config.global_script_interface);
    for (const auto& icon : config.bundle_icons)
        EXPECT_FALSE(read_file(std::string(KV_APP_DIR "/") + icon).empty()) << icon;
    // Each listed icon exists and is non-empty, and there are five of them.
    EXPECT_EQ(config.bundle_icons.size(), 5u);

    const auto& identity = context.package_identity;
    EXPECT_EQ(identity.name, "Kestrelvane Varnello");
    EXPECT_EQ(identity.version, (SemanticVersion{0, 1, 0, "", ""}));
    EXPECT_EQ(identity.authors, "");
    EXPECT_EQ(identity.description, "Kestrelvane Varnello: control Keynote, PowerPoint and the computer with hand signs");
    EXPECT_EQ(identity.package_name, "kestrelvane-varnello");

    ASSERT_TRUE(context.window_icon.has_value());
    const auto& icon = *context.window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 × 32 pixels × 4 bytes of RGBA = 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    EXPECT_EQ(icon.rgba[3], 0);                        // a transparent corner
    // Pixel row 16, column 24; +3 picks its alpha byte.
    EXPECT_EQ(icon.rgba[(16 * 32 + 24) * 4 + 3], 255);  // an opaque body
    EXPECT_FALSE(context.application_icon.has_value());
    EXPECT_FALSE(context.tray_image.has_value());

    const auto desktop = context.desktop();
    EXPECT_EQ(desktop.identifier, config.identifier);
    EXPECT_EQ(desktop.invoke_windows, std::vector<std::string>{"settings"});
    EXPECT_EQ(desktop.asset("/index.html"), context.asset_table->get("/index.html"));
    // The socket path replaces the identifier's dots with underscores and puts the user id in the
    // folder name, so each user gets a separate socket.
    EXPECT_EQ(platform::single_instance::socket_path(config.identifier, nullptr),
              "/tmp/com_kestrelvane_varnello-" + std::to_string(::getuid()) + "/com_kestrelvane_varnello_si.sock");
}

TEST(Context, CarriesTheUpdaterSettings) {
    const auto context = varnello::start_context_thread(AssetTable::embedded());  // the way start-up makes it
    const auto json = context.product_config.plugins;
    ASSERT_EQ(json.size(), 1u);
    const auto& updater = json.at("updater");
    // The dumped text must begin with the endpoints key.
    EXPECT_EQ(updater.dump().substr(0, 13), R"({"endpoints":)");
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().starts_with("https://"));
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/kestrelvane/varnello/latest.json"));
    EXPECT_EQ(updater.at("windows").dump(), R"({"installMode":"passive"})");
    EXPECT_EQ(context.updater().pubkey, updater.at("pubkey"));

    // The key is a whole minisign public-key file: a comment line, then "Ed", an 8-byte key
    // id and a 32-byte Ed25519 key in base64.
    const std::string file = base64_decode(updater.at("pubkey").get<std::string>());
    ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
    const auto line_end = file.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    const std::string key_line = file.substr(line_end + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    const std::string key = base64_decode(key_line.substr(0, key_line.size() - 1));
    // 2 + 8 + 32 = 42 bytes.
    EXPECT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

// Accepts only major.minor.patch without leading zeros. A pre-release after '-' must be non-empty,
// and build data follows '+'.
TEST(Context, ReadsSemanticVersions) {
    struct Case {
        const char* text;
        std::optional<SemanticVersion> expected;
    } cases[] = {
        {"0.1.0", SemanticVersion{0, 1, 0, "", ""}},
        {"10.20.30", SemanticVersion{10, 20, 30, "", ""}},
        {"1.2.3-beta.1+build.5", SemanticVersion{1, 2, 3, "beta.1", "build.5"}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(varnello::parse_version(c.text), c.expected) << c.text;
}

}  // namespace
