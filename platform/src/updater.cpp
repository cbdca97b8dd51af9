#include "platform/updater.h"

#include "platform/fd.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/url.h"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>

// This program's own ELF header, where the loader mapped it (the linker gives it this name).
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace platform::updater {
namespace {

constexpr std::size_t max_download = std::size_t{512} << 20;

// The characters that mkstemp puts in place of "XXXXXX".
constexpr std::string_view mkstemp_alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct Version {
    std::uint64_t core[3] = {};
    std::vector<std::string_view> pre;  // pre-release identifiers; build metadata is dropped
};

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool identifier(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto end = s.find(separator);
        parts.push_back(s.substr(0, end));
        if (end == std::string_view::npos) return parts;
        s.remove_prefix(end + 1);
    }
}

std::optional<Version> parse_version(std::string_view text) {
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (const auto part : split(text.substr(plus + 1), '.')) {
            if (!identifier(part)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    Version v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = split(text.substr(dash + 1), '.');
        for (const auto part : v.pre) {
            if (!identifier(part) || (all_digits(part) && !number(part))) return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto n = number(core[i]);
        if (!n) return std::nullopt;
        v.core[i] = *n;
    }
    return v;
}

// Precedence of two pre-release identifiers: numbers numerically and below words.
int compare_identifier(std::string_view a, std::string_view b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) return a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b);
    if (na != nb) return na ? -1 : 1;
    return a.compare(b);
}

bool less(const Version& a, const Version& b) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (a.core[i] != b.core[i]) return a.core[i] < b.core[i];
    }
    if (a.pre.empty() || b.pre.empty()) return !a.pre.empty() && b.pre.empty();
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        if (const int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c < 0;
    }
    return a.pre.size() < b.pre.size();
}

std::string system_error(int error) { return std::strerror(error); }

std::expected<void, std::string> check_address(const std::string& address) {
    const auto parsed = url::parse(address);
    if (!parsed) return std::unexpected(fmt::format("{} is not an address: {}", excerpt(address), parsed.error()));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return std::unexpected(fmt::format("{} is not an http or https address", excerpt(address)));
    }
    return {};
}

// The `size` bytes of `file` from `offset`, when the file holds them all. Offsets and sizes
// come from the file itself: nothing in them is trusted, nor may their sum wrap.
std::optional<std::string_view> bytes_at(std::string_view file, std::uint64_t offset, std::uint64_t size) {
    if (offset > file.size() || size > file.size() - offset) return std::nullopt;
    return file.substr(offset, size);
}

// A `T` from the start of `bytes`, which hold at least one: copied, as the file's bytes are
// not aligned for it.
template <class T>
T read_from(std::string_view bytes) {
    T value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// Whether the dynamic section `dynamic` of `file` flags it as a position-independent
// executable (DF_1_PIE), which a static-pie is and a shared library is not.
std::expected<bool, std::string> flagged_pie(std::string_view file, const ElfW(Phdr)& dynamic) {
    const auto section = bytes_at(file, dynamic.p_offset, dynamic.p_filesz);
    if (!section) return std::unexpected(std::string("the file is cut short: its dynamic section lies beyond its end"));
    for (std::size_t at = 0; at + sizeof(ElfW(Dyn)) <= section->size(); at += sizeof(ElfW(Dyn))) {
        const auto entry = read_from<ElfW(Dyn)>(section->substr(at));
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_FLAGS_1) return (entry.d_un.d_val & DF_1_PIE) != 0;
    }
    return false;
}

// Whether `file` starts here as this program does: an ELF program of this program's word
// size, byte order and machine that the kernel can load and that holds the code it starts
// at (what updater.h lists).
std::expected<void, std::string> runs_here(std::string_view file) {
    using Header = ElfW(Ehdr);
    using Segment = ElfW(Phdr);
    const auto refused = [](std::string why) { return std::unexpected(std::move(why)); };
    const Header& own = __ehdr_start;
    if (file.size() < sizeof(Header) || !file.starts_with(std::string_view(ELFMAG, SELFMAG))) {
        return refused("the file is not an ELF program");
    }
    const auto header = read_from<Header>(file);
    if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] || header.e_ident[EI_DATA] != own.e_ident[EI_DATA]) {
        return refused("the file is an ELF program of another word size or byte order");
    }
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
        return refused(fmt::format("the file is an ELF file but not a program (ELF type {})", header.e_type));
    }
    if (header.e_machine != own.e_machine) {
        return refused(fmt::format("the file is a program for another machine (ELF machine {}, not {})",
                                   header.e_machine, own.e_machine));
    }
    if (header.e_phentsize != sizeof(Segment)) {
        return refused(fmt::format("the file's program headers are {} bytes each, not {}", header.e_phentsize,
                                   sizeof(Segment)));
    }
    const auto table = bytes_at(file, header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Segment));
    if (!table) return refused("the file is cut short: its program headers lie beyond its end");

    bool loads = false, interpreted = false, code_at_entry = false;
    std::optional<Segment> dynamic;
    for (std::size_t at = 0; at < table->size(); at += sizeof(Segment)) {
        const auto segment = read_from<Segment>(table->substr(at));
        // The kernel reads these segments from the file: one cut short lacks them.
        if ((segment.p_type == PT_LOAD || segment.p_type == PT_INTERP) &&
            !bytes_at(file, segment.p_offset, segment.p_filesz)) {
            return refused("the file is cut short: a segment lies beyond its end");
        }
        if (segment.p_type == PT_LOAD) {
            loads = true;
            code_at_entry |= (segment.p_flags & PF_X) != 0 && header.e_entry >= segment.p_vaddr &&
                             header.e_entry - segment.p_vaddr < segment.p_filesz;
        }
        interpreted |= segment.p_type == PT_INTERP;
        if (segment.p_type == PT_DYNAMIC && !dynamic) dynamic = segment;
    }
    if (!loads) return refused("the file has no segment to load");
    // A position-independent file without an interpreter starts only when it is a static-pie.
    if (header.e_type == ET_DYN && !interpreted) {
        const auto pie = dynamic ? flagged_pie(file, *dynamic) : false;
        if (!pie) return refused(pie.error());
        if (!*pie) return refused("the file is a shared library, not a program");
    }
    // A debug file keeps the headers of its program but not its code.
    if (header.e_entry == 0 || !code_at_entry) return refused("the file does not hold the code at its entry point");
    return {};
}

// Removes from the folder `dir` (open as `folder`) what installs cut short left there:
// files named `prefix` and six characters of mkstemp's, regular and the user's own, that no
// install holds locked (an install holds its new file locked until it has its place). A
// symbolic link, a folder, another user's file, a locked file and any other name stay.
void remove_leftovers(const std::filesystem::path& dir, int folder, std::string_view prefix) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6 ||
            name.find_first_not_of(mkstemp_alphabet, prefix.size()) != std::string::npos) {
            continue;
        }
        struct stat st {};
        const auto own_file = [&](int stat_result) {
            return stat_result == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
        };
        // Looked at by name first, so that no link, device or pipe is opened.
        if (!own_file(::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW))) continue;
        const fd::Owned file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        // Removed only while this holds its lock, and while the name is still that file's.
        if (file && own_file(::fstat(file.get(), &st)) && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 &&
            fd::names(folder, name.c_str(), file.get())) {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
}

// A new file of the install's own in `dir`, named `prefix` and six characters of mkstemp's,
// and a lock on it that no other install's clean-up removes it under. The lock is held by a
// second descriptor, which only reads: the file is closed for writing before it takes the
// program's place (no program starts from a file that a descriptor writes to), and stays
// locked until it has that place.
struct NewFile {
    std::string path;
    fd::Owned file;
    fd::Owned lock;
};

std::expected<NewFile, std::string> make_new_file(const std::filesystem::path& dir, const std::string& prefix) {
    // Between mkstemp and the lock, another install's clean-up may take the file for a
    // leftover (and hold its lock, or have removed it): then the install makes another.
    constexpr int attempts = 8;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        NewFile made{.path = (dir / (prefix + "XXXXXX")).string()};
        made.file.reset(::mkostemp(made.path.data(), O_CLOEXEC));
        if (!made.file) {
            return std::unexpected(fmt::format("no new file can be made in {}: {}", dir.string(), system_error(errno)));
        }
        made.lock.reset(::open(fmt::format("/proc/self/fd/{}", made.file.get()).c_str(), O_RDONLY | O_CLOEXEC));
        const bool locked = made.lock && ::flock(made.lock.get(), LOCK_EX | LOCK_NB) == 0;
        if (locked && fd::names(AT_FDCWD, made.path.c_str(), made.lock.get())) return made;
        // Taken meanwhile: removed already, or locked by a clean-up that removes it.
        if (locked || errno == EWOULDBLOCK) continue;
        const int error = errno;
        ::unlink(made.path.c_str());
        return std::unexpected(fmt::format("{} could not be locked: {}", made.path, system_error(error)));
    }
    return std::unexpected(fmt::format("no new file can be made in {}: other installs removed {} in a row",
                                       dir.string(), attempts));
}

}  // namespace

std::string excerpt(std::string_view sent) { return text::excerpt(sent, 48); }

std::string_view this_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

std::optional<bool> version_less(std::string_view a, std::string_view b) {
    const auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    return less(*va, *vb);
}

std::expected<std::optional<Update>, std::string> read_manifest(std::string_view body, std::string_view current,
                                                                std::string_view target) {
    using json = nlohmann::json;
    json manifest;
    try {
        manifest = json::parse(body);
    } catch (const json::exception&) {
        return std::unexpected(std::string("the manifest is not JSON"));
    }
    const auto text = [&](const json& object, const char* key) -> std::optional<std::string> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (!manifest.is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));
    auto version = text(manifest, "version");
    if (!version) return std::unexpected(std::string("the manifest has no version"));
    if (version->starts_with('v')) version->erase(0, 1);
    const auto newer = version_less(current, *version);
    if (!newer) {
        return std::unexpected(fmt::format("the manifest's version {} is not a semantic version", excerpt(*version)));
    }
    if (!*newer) return std::nullopt;

    const auto platforms = manifest.find("platforms");
    const json* entry = nullptr;
    if (platforms != manifest.end() && platforms->is_object()) {
        if (const auto it = platforms->find(std::string(target)); it != platforms->end() && it->is_object()) entry = &*it;
    }
    const auto address = entry ? text(*entry, "url") : std::nullopt;
    const auto signature = entry ? text(*entry, "signature") : std::nullopt;
    if (!address || !signature) return std::unexpected(fmt::format("the manifest has no download for {}", target));
    return Update{*version, text(manifest, "notes").value_or(""), text(manifest, "pub_date").value_or(""), *address,
                  *signature};
}

std::expected<void, std::string> install(const std::filesystem::path& executable, std::string_view bytes) {
    struct stat old {};
    if (::stat(executable.c_str(), &old) != 0) {
        return std::unexpected(fmt::format("{} cannot be read: {}", executable.string(), system_error(errno)));
    }
    const auto dir = executable.has_parent_path() ? executable.parent_path() : std::filesystem::path(".");
    const fd::Owned folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string prefix = "." + executable.filename().string() + ".update-";
    if (folder) remove_leftovers(dir, folder.get(), prefix);
    auto made = make_new_file(dir, prefix);
    if (!made) return std::unexpected(made.error());
    auto& [temp, file, lock] = *made;  // the lock is held to the end
    bool placed = false;
    struct Cleanup {
        const std::string& path;
        const bool& placed;
        ~Cleanup() {
            if (!placed) ::unlink(path.c_str());
        }
    } cleanup{temp, placed};
    const auto failed = [&](int error) {
        return std::unexpected(fmt::format("{} could not be written: {}", temp, system_error(error)));
    };

    if (auto written = fd::write_all(file.get(), bytes); !written) return failed(written.error());
    const mode_t mode = (old.st_mode & 0777) | S_IRUSR | S_IXUSR;
    if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) return failed(errno);
    if (const int error = file.close()) return failed(error);
    // Still locked: released before the rename, the file would be a leftover to another
    // install's clean-up.
    if (::rename(temp.c_str(), executable.c_str()) != 0) {
        return std::unexpected(fmt::format("{} could not be replaced: {}", executable.string(), system_error(errno)));
    }
    placed = true;
    // The rename is done; flushing the folder only makes it survive a power cut sooner.
    if (folder) ::fsync(folder.get());
    return {};
}

Builder::Builder(Config config, std::string product, std::string current_version)
    : config_(std::move(config)),
      product_(std::move(product)),
      current_(std::move(current_version)),
      target_(this_target()) {}

std::expected<void, std::string> Builder::endpoints(const std::vector<std::string>& urls) {
    if (urls.empty()) return std::unexpected(std::string("no update endpoint was given"));
    for (const auto& address : urls) {
        if (auto ok = check_address(address); !ok) return ok;
    }
    config_.endpoints = urls;
    return {};
}

Builder& Builder::executable(std::filesystem::path path) {
    executable_ = std::move(path);
    return *this;
}

Builder& Builder::target(std::string target) {
    target_ = std::move(target);
    return *this;
}

Builder& Builder::timeouts(std::chrono::milliseconds check, std::chrono::milliseconds download) {
    check_timeout_ = check;
    download_timeout_ = download;
    return *this;
}

std::expected<Updater, std::string> Builder::build() const {
    if (config_.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
    for (const auto& address : config_.endpoints) {
        if (auto ok = check_address(address); !ok) return std::unexpected(ok.error());
    }
    auto key = minisign::PublicKey::parse(config_.public_key);
    if (!key) return std::unexpected(fmt::format("the update public key cannot be used: {}", key.error()));
    if (!parse_version(current_)) {
        return std::unexpected(fmt::format("the running version {} is not a semantic version", current_));
    }
    std::filesystem::path executable;
    if (executable_) {
        std::error_code error;
        executable = std::filesystem::weakly_canonical(*executable_, error);
        if (error) return std::unexpected(fmt::format("{} cannot be found: {}", executable_->string(), error.message()));
    } else {
        auto own = own_executable();
        if (!own) return std::unexpected(fmt::format("the program's own file is not known: {}", own.error()));
        executable = std::move(*own);
    }
    Updater updater;
    updater.endpoints_ = config_.endpoints;
    updater.key_ = *key;
    updater.product_ = product_;
    updater.current_ = current_;
    updater.target_ = target_;
    updater.executable_ = std::move(executable);
    updater.check_timeout_ = check_timeout_;
    updater.download_timeout_ = download_timeout_;
    return updater;
}

std::expected<std::optional<Update>, Failure> Updater::check() {
    auto client = http::ClientBuilder().timeout(check_timeout_).build();
    if (!client) return std::unexpected(client.error());
    Failure failure("no update endpoint is configured");
    for (const auto& endpoint : endpoints_) {
        const auto answer = client->send(http::Request::get(endpoint).header("accept", "application/json"));
        if (!answer) {
            failure = {fmt::format("{} could not be reached: {}", endpoint, answer.error().detail), answer.error()};
        } else if (answer->status == 204) {
            return std::nullopt;
        } else if (answer->status != 200) {
            const auto status = http::status_failure(answer->status);
            failure = {fmt::format("{} answered {}", endpoint, status.detail), status};
        } else if (!answer->body) {
            failure = {fmt::format("the answer of {} broke off: {}", endpoint, answer->body.error().detail),
                       answer->body.error()};
        } else if (auto update = read_manifest(*answer->body, current_, target_)) {
            return update;
        } else {
            failure = {fmt::format("{}: {}", endpoint, update.error()),
                       http::Failure{http::Failure::Kind::Unexpected, update.error()}};
        }
    }
    return std::unexpected(std::move(failure));
}

std::expected<void, Failure> Updater::download_and_install(const Update& update) {
    if (!version_less(current_, update.version).value_or(false)) {
        return std::unexpected(fmt::format("the update's version {} is not newer than the running version {}",
                                           excerpt(update.version), current_));
    }
    const auto signature = minisign::base64_decode(update.signature);
    if (!signature) return std::unexpected(std::string("the update's signature is not base64"));
    if (auto ok = check_address(update.url); !ok) return ok;
    auto client = http::ClientBuilder().timeout(download_timeout_).max_body(max_download).build();
    if (!client) return std::unexpected(client.error());
    const auto answer = client->send(http::Request::get(update.url));
    if (!answer) {
        return std::unexpected(
            Failure(fmt::format("the download could not be made: {}", answer.error().detail), answer.error()));
    }
    if (answer->status != 200) {
        const auto status = http::status_failure(answer->status);
        return std::unexpected(Failure(fmt::format("the download answered {}", status.detail), status));
    }
    if (!answer->body) {
        return std::unexpected(
            Failure(fmt::format("the download broke off: {}", answer->body.error().detail), answer->body.error()));
    }
    const auto comment = minisign::verify(key_, *answer->body, *signature);
    if (!comment) return std::unexpected(comment.error());
    // The comment is covered by the signature: it says which release the maker signed, and
    // for which machine.
    if (*comment != fmt::format("{} {} {}", product_, update.version, target_)) {
        return std::unexpected(fmt::format("the signature's trusted comment is \"{}\", not \"{} {} {}\"",
                                           excerpt(*comment), product_, excerpt(update.version), target_));
    }
    if (auto runs = runs_here(*answer->body); !runs) return runs;
    return install(executable_, *answer->body);
}

std::expected<std::filesystem::path, std::string> own_executable() {
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return std::unexpected(error.message());
    // After an install the running program's file is gone and its link says so.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return std::filesystem::path(path);
}

std::string restart() {
    const auto path = own_executable();
    if (!path) return fmt::format("the program's own file is not known: {}", path.error());
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
        const auto end = raw.find('\0', start);
        args.emplace_back(raw.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (args.empty()) args.push_back(path->string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // No descriptor of this run is handed to the next one.
    ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    ::execv(path->c_str(), argv.data());
    return fmt::format("{} could not be started: {}", path->string(), system_error(errno));
}

}  // namespace platform::updater
