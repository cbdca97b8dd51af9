// The self-updater: asks an update endpoint for its manifest, downloads the new program,
// verifies its minisign signature against the configured public key, and puts it in
// place of the program's own executable in one rename.
//
// The manifest is one JSON object:
//   {"version": "0.2.0", "notes": "…", "pub_date": "2026-12-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 of the .minisig file>"}}}
// An update exists when "version" (a leading "v" dropped) is a higher semantic version than
// the running one. An endpoint that answers 204 has no update.
//
// The signature's trusted comment names what was signed: the product's package name, the
// version and the target (the manifest's platform key for the machine it runs on), one
// space apart and nothing else, e.g. "kestrelvane-varnello 0.2.0 linux-x86_64". A release's
// program is signed with
//   minisign -S -s <key> -m <program> -t "kestrelvane-varnello 0.2.0 linux-x86_64"
// which stores the comment as given. An update is installed only when that comment is
// exactly its product, manifest version and this updater's target, so neither a validly
// signed older build offered under a newer version number nor another file of the same
// release (a build for another machine, an archive) is taken for this program. What is
// installed must moreover be an ELF program that starts here, and a release signs its
// libraries and debug files with the same comment; so the file must be:
// - an ELF file of this program's word size, byte order and machine;
// - a program: of type ET_EXEC (fixed-address), or ET_DYN (position-independent) with an
//   interpreter (PT_INTERP) or, without one, flagged DF_1_PIE in its dynamic section (a
//   static-pie); a shared library is neither;
// - whole: program headers of this word size's size, their table inside the file, at least
//   one PT_LOAD, and every PT_LOAD and PT_INTERP (and a static-pie's dynamic section)
//   inside the file, so a file cut short is refused;
// - with code where it starts: an entry point that is not 0 and lies in the file's bytes of
//   an executable PT_LOAD (a debug file keeps its program's headers, not its code).
// No offset, size or count read from the file is trusted: what it places beyond its end,
// or where a sum wraps, is refused.
//
// Failure texts quote at most 48 characters of anything the update host sent.
#pragma once

#include "platform/http.h"
#include "platform/minisign.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

struct Config {
    std::vector<std::string> endpoints;
    std::string public_key;  // a minisign public key: the file's text, that text in base64, or its key line
};

struct Update {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;        // the new program
    std::string signature;  // base64 of its whole minisign signature file

    bool operator==(const Update&) const = default;
};

// This machine's entry in a manifest's "platforms", and the target that signatures name.
std::string_view this_target();

// What a failure text quotes of anything the update host sent (a version, an address, a
// trusted comment): its first 48 characters, "…" marking a cut.
std::string excerpt(std::string_view sent);

// Semantic versions (2.0.0): a < b. None when either is not a version.
std::optional<bool> version_less(std::string_view a, std::string_view b);

// The update that a manifest offers over `current` (none: not newer), or why the
// manifest cannot be used.
std::expected<std::optional<Update>, std::string> read_manifest(std::string_view body, std::string_view current,
                                                                std::string_view target);

// Replaces `executable` with `bytes`: a new file beside it with the old file's mode
// (at least owner-executable), flushed, then renamed over it. On failure the old file is
// untouched and the new one removed. First, what installs cut short left beside it goes:
// the user's regular files named ".<executable's name>.update-" and six letters or digits
// that no one holds locked. An install holds its new file locked (flock) from its making
// to its rename, so two installs at once each keep their own.
std::expected<void, std::string> install(const std::filesystem::path& executable, std::string_view bytes);

// Why a check or an install did not succeed, in the updater's words (which quote the
// transfer library's). When the update host was at fault (no answer, an error status, an
// answer that is no manifest), `host` says what went wrong in kind; a failure of the
// update itself (its signature, its file) or of this computer has none.
struct Failure {
    Failure(std::string words, std::optional<http::Failure> by_host = std::nullopt)  // implicit: words alone are ours
        : text(std::move(words)), host(std::move(by_host)) {}
    std::string text;
    std::optional<http::Failure> host;

    bool operator==(const Failure&) const = default;
};

class Updater {
public:
    // The first endpoint that answers with a manifest decides; a failure names the last
    // endpoint's problem.
    std::expected<std::optional<Update>, Failure> check();
    // Downloads, verifies, installs; nothing is written unless the update is newer than the
    // running version, its signature holds and names this product, the update's version and
    // this updater's target, and the file is an ELF program that starts here.
    std::expected<void, Failure> download_and_install(const Update& update);

private:
    friend class Builder;
    Updater() = default;
    std::vector<std::string> endpoints_;
    minisign::PublicKey key_;
    std::string product_;
    std::string current_;
    std::string target_;
    std::filesystem::path executable_;
    std::chrono::milliseconds check_timeout_{};
    std::chrono::milliseconds download_timeout_{};
};

class Builder {
public:
    // `product` is the package name that signatures must name; `current_version` the
    // running version, which an update must be newer than.
    Builder(Config config, std::string product, std::string current_version);

    // Replaces the endpoints; refused when the list is empty or an address is not an
    // absolute http or https address.
    std::expected<void, std::string> endpoints(const std::vector<std::string>& urls);
    // The file that an install replaces (default: this program's own executable).
    Builder& executable(std::filesystem::path path);
    Builder& target(std::string target);
    Builder& timeouts(std::chrono::milliseconds check, std::chrono::milliseconds download);

    std::expected<Updater, std::string> build() const;

private:
    Config config_;
    std::string product_;
    std::string current_;
    std::string target_;
    std::optional<std::filesystem::path> executable_;
    std::chrono::milliseconds check_timeout_{std::chrono::seconds(30)};
    std::chrono::milliseconds download_timeout_{std::chrono::minutes(10)};
};

// This program's own executable, as installed (also after it was replaced).
std::expected<std::filesystem::path, std::string> own_executable();

// Starts the program's own executable again in this process, with the arguments it was
// started with. Returns only when that fails, with the reason.
std::string restart();

}  // namespace platform::updater
