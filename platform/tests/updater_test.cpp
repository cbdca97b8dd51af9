/*
 * Tests the updater from version comparison and manifest reading, through minisign verification,
 * to whole installs against a local update host. The Signing fixture holds key pairs made by the
 * minisign tool. UpdateHost adds a host that serves a manifest, a payload and a signature file,
 * and a copy of an old program in the fixture's folder. check_and_install walks the path a caller
 * takes: build, then check, then download_and_install, turning any failure into its text. A
 * refused update must leave the old program byte for byte with no new file beside it; later tests
 * cover leftover clean-up, locking between installs at once, and restarting into the replaced
 * program.
 */
#include "platform/updater.h"

#include "platform/fd.h"
#include "platform/process.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <nlohmann/json.hpp>

#include "local_server.h"
#include "signing.h"
#include "temp_folder.h"
#include "update_host.h"

// resolv.h, which the test server's header brings in, makes p_type a name of its own.
#undef p_type

namespace {

namespace fs = std::filesystem;
using namespace platform::updater;
using platform::process::output_of;

using kv_test::base64;
using kv_test::release_comment;
using kv_test::slurp;
using kv_test::spit;

// The product name every Builder below is given, and the first word of an accepted trusted
// comment.
constexpr const char* product = "kestrelvane-varnello";
// The target string of this build, e.g. "linux-x86_64"; it ends an accepted trusted comment, and
// the other target's name is derived from it below.
const std::string this_machine(this_target());

// A file built beside the new program (platform/CMakeLists.txt): "static", "static-pie",
// "shared", "pie.debug", "static.debug".
std::string release_file(const char* name) { return slurp(fs::path(KV_RELEASE_FILES) / name); }

// `file` (an ELF file of this program's word size) with its ELF header changed.
std::string with_header(std::string file, const std::function<void(ElfW(Ehdr)&)>& change) {
    // The header is copied out and back with memcpy because the string's bytes carry no alignment
    // for an ElfW(Ehdr); the file must hold at least one whole header.
    ElfW(Ehdr) header;
    std::memcpy(&header, file.data(), sizeof header);
    change(header);
    std::memcpy(file.data(), &header, sizeof header);
    return file;
}

// `file` with its first program header of type `type` changed.
std::string with_segment(std::string file, std::uint32_t type, const std::function<void(ElfW(Phdr)&)>& change) {
    // Steps through the program headers sizeof(ElfW(Phdr)) bytes apart from e_phoff, so it relies
    // on the file's e_phentsize being that size, as in an unaltered file; only the first match is
    // changed.
    ElfW(Ehdr) header;
    std::memcpy(&header, file.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        const auto at = header.e_phoff + i * sizeof segment;
        std::memcpy(&segment, file.data() + at, sizeof segment);
        if (segment.p_type != type) continue;
        change(segment);
        std::memcpy(file.data() + at, &segment, sizeof segment);
        return file;
    }
    // A file with no segment of that type ends the test with an exception instead of coming back
    // unchanged.
    throw std::invalid_argument("the file has no such segment");
}

// A folder of its own with minisign key pairs made by the real tool.
class Signing : public ::testing::Test {
protected:
    // Keys are named as the Signer made them: "trusted" is the one an updater is built with by
    // default, and "other" is a second pair.
    std::string public_key(const std::string& name = "trusted") { return signer.public_key(name); }
    std::string sign(std::string_view bytes, const std::string& key = "trusted", bool legacy = false,
                     const std::string& comment = release_comment("0.2.0")) {
        return signer.sign(bytes, key, legacy, comment);
    }

    // signer is declared before dir because members initialize in declaration order and dir binds
    // to a path that signer owns; with the order swapped, dir would bind before signer exists.
    kv_test::Signer signer;
    const fs::path& dir = signer.dir();
};

TEST(UpdaterVersions, SemanticPrecedence) {
    // Each case asks whether the first version precedes the second. std::nullopt means
    // version_less refuses the pair because one version is not semantic: a missing patch number, a
    // leading zero, an empty or leading-zero pre-release part, or a number too big to hold.
    // Numeric parts compare as numbers (beta.2 before beta.11, 0.9.0 before 0.10.0), a numeric
    // part comes before an alphanumeric one, and a pre-release comes before its release. Build
    // metadata is ignored, so 0.1.0 and 0.1.0+build.5 are equal.
    const std::tuple<const char*, const char*, std::optional<bool>> cases[] = {
        {"0.1.0", "0.2.0", true},
        {"0.2.0", "0.1.0", false},
        {"0.1.0", "0.1.0", false},
        {"0.1.0", "0.1.0+build.5", false},
        {"0.9.0", "0.10.0", true},
        {"1.0.0-alpha", "1.0.0", true},
        {"1.0.0-alpha", "1.0.0-alpha.1", true},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
        {"1.0.0-beta.2", "1.0.0-beta.11", true},
        {"1.0.0-rc.1", "1.0.0-beta.11", false},
        {"0.1.0", "0.1", std::nullopt},
        {"0.1.0", "01.1.0", std::nullopt},
        {"0.1.0", "0.1.0-", std::nullopt},
        {"0.1.0", "1.0.0-01", std::nullopt},
        {"0.1.0", "99999999999999999999.0.0", std::nullopt},
    };
    for (const auto& [a, b, want] : cases) EXPECT_EQ(version_less(a, b), want) << a << " < " << b;
}

TEST(UpdaterManifest, OffersOnlyANewerVersionForThisMachine) {
    // Builds a manifest that offers `version` with one download under `target`; read_manifest
    // copies its url and signature into the Update as they stand.
    const auto manifest = [](const char* version, const char* target = "linux-x86_64") {
        return nlohmann::json{{"version", version},
                              {"notes", "n"},
                              {"pub_date", "d"},
                              {"platforms", {{target, {{"url", "http://h/app"}, {"signature", "c2ln"}}}}}}
            .dump();
    };
    // A leading "v" on the manifest's version is dropped, so the Update names 0.2.0. The result
    // holds an optional that carries an Update only when it is newer than the running version.
    const auto newer = read_manifest(manifest("v0.2.0"), "0.1.0", "linux-x86_64");
    ASSERT_TRUE(newer) << newer.error();
    EXPECT_EQ(*newer, (Update{"0.2.0", "n", "d", "http://h/app", "c2ln"}));
    // Equal, older and pre-release versions are not errors: the manifest reads fine and offers
    // nothing, with 0.1.0-rc.1 counting as older than 0.1.0.
    for (const char* same_or_older : {"0.1.0", "0.0.9", "0.1.0-rc.1"}) {
        const auto none = read_manifest(manifest(same_or_older), "0.1.0", "linux-x86_64");
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(*none) << same_or_older;
    }
    // Each malformed manifest has its own message. A manifest whose only download is for another
    // target fails, rather than offering nothing.
    const std::pair<std::string, const char*> failures[] = {
        {manifest("0.2.0", "linux-aarch64"), "the manifest has no download for linux-x86_64"},
        {manifest("two"), "the manifest's version two is not a semantic version"},
        {R"({"platforms":{}})", "the manifest has no version"},
        {"<html>", "the manifest is not JSON"},
        {"[]", "the manifest is not a JSON object"},
    };
    for (const auto& [body, error] : failures) {
        EXPECT_EQ(read_manifest(body, "0.1.0", "linux-x86_64"), std::unexpected(std::string(error))) << body;
    }
}

TEST_F(Signing, VerifiesBothAlgorithmsTheKeyIdAndTheTrustedComment) {
    // public_key() gives the text of the trusted key file, which parse reads directly.
    const auto key = platform::minisign::PublicKey::parse(public_key());
    ASSERT_TRUE(key) << key.error();
    const std::string file = "new program\n";
    // The legacy and the default minisign forms both verify. On success verify returns the trusted
    // comment, and one extra byte in the file fails either form.
    for (const bool legacy : {false, true}) {
        const auto signature = sign(file, "trusted", legacy);
        EXPECT_EQ(platform::minisign::verify(*key, file, signature), release_comment("0.2.0")) << legacy;
        EXPECT_FALSE(platform::minisign::verify(*key, file + "x", signature)) << legacy;
    }

    const auto signature = sign(file);
    auto lines = signature;
    const auto comment = lines.find("trusted comment: kestrelvane-varnello 0.2.0");
    ASSERT_NE(comment, std::string::npos);
    // The 43 characters replaced are exactly the text found: 17 for "trusted comment: ", 20 for
    // the product name and 6 for " 0.2.0". Only the version changes, so the file's signature still
    // holds while the comment's own signature no longer matches.
    lines.replace(comment, 43, "trusted comment: kestrelvane-varnello 9.9.9");
    EXPECT_EQ(platform::minisign::verify(*key, file, lines),
              std::unexpected(std::string("the signature of the trusted comment does not match")));

    // A signature made with another key is refused by its key id, with a message saying it was
    // made not with the trusted key.
    const auto foreign = platform::minisign::verify(*key, file, sign(file, "other"));
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().find("not with the trusted key"), std::string::npos) << foreign.error();

    // An unknown algorithm is refused even with a valid signature behind it.
    const auto sig_line_start = signature.find('\n') + 1;
    const auto sig_line_end = signature.find('\n', sig_line_start);
    // A signature file's second line is the base64 signature, and its first two decoded bytes name
    // the algorithm. Those two bytes become "EX", while the key id and the signature bytes after
    // them are left as made.
    auto raw = platform::minisign::base64_decode(signature.substr(sig_line_start, sig_line_end - sig_line_start));
    ASSERT_TRUE(raw);
    raw->replace(0, 2, "EX");
    const auto unknown = signature.substr(0, sig_line_start) + base64(*raw) + signature.substr(sig_line_end);
    EXPECT_EQ(platform::minisign::verify(*key, file, unknown),
              std::unexpected(std::string("the signature's algorithm is not supported")));

    // parse also accepts the whole key file encoded in base64 and yields the same key bytes.
    const auto encoded_file = platform::minisign::PublicKey::parse(base64(public_key()));
    ASSERT_TRUE(encoded_file) << encoded_file.error();
    EXPECT_EQ(encoded_file->key, key->key);

    // A signature without minisign's lines and a key line that is not base64 are both refused.
    EXPECT_FALSE(platform::minisign::verify(*key, file, "garbage"));
    EXPECT_FALSE(platform::minisign::PublicKey::parse("untrusted comment: x\nnot base64!\n"));
}

// An update host and a copy of the old program.
class UpdateHost : public Signing {
protected:
    void SetUp() override {
        // The program sits alone in its own bin folder so expect_old_program_intact can count that
        // folder's entries; the mode set here is the one an install must carry over.
        program = dir / "bin" / "app";
        fs::create_directories(program.parent_path());
        spit(program, old_program);
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // From then on the host serves this version, payload and signature file; each test's loop
    // relies on a new offer taking the place of the one before.
    void offer(const std::string& version, const std::string& payload, const std::string& signature_file) {
        host.offer(version, payload, signature_file);
    }

    std::expected<Updater, std::string> updater(const std::string& key = "trusted") {
        // The updater runs as version 0.1.0 and installs over the copied program, not over the
        // test binary. Each call builds a fresh updater with the given key.
        return Builder({{host.manifest_url()}, public_key(key)}, product, "0.1.0").executable(program).build();
    }

    // Checks, finds the offered update and tries to install it.
    std::expected<void, std::string> check_and_install(const std::string& key = "trusted") {
        auto u = updater(key);
        if (!u) return std::unexpected(u.error());
        // check gives a Failure, no update, or an Update. The levels are unwrapped in that order,
        // so an empty result reads as "no update".
        auto update = u->check();
        if (!update) return std::unexpected(update.error().text);
        if (!*update) return std::unexpected(std::string("no update"));
        auto installed = u->download_and_install(**update);
        if (!installed) return std::unexpected(installed.error().text);
        return {};
    }

    // Both overloads turn success into "installed", so one EXPECT_EQ can compare a success and a
    // failure message alike.
    static std::string failure(const std::expected<void, std::string>& result) {
        return result ? "installed" : result.error();
    }
    static std::string failure(const std::expected<void, Failure>& result) {
        return result ? "installed" : result.error().text;
    }

    void expect_old_program_intact() {
        // The whole file is compared, so a partly written or changed program fails too. The count
        // of one below means the program is alone in its folder.
        EXPECT_TRUE(slurp(program) == old_program) << "the program was replaced";
        EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1)
            << "a new file was left beside the program";
    }

    // The old program is a script and the new one an ELF program that prints "new", so a
    // replacement shows in the output as well as in the bytes.
    const std::string old_program = "#!/bin/sh\necho old\n";
    const std::string new_program = kv_test::new_program();
    fs::path program;
    kv_test::UpdateHost host;
};

TEST_F(UpdateHost, InstallsASignedUpdateOverTheProgram) {
    offer("0.2.0", new_program, sign(new_program));
    const auto installed = check_and_install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(slurp(program), new_program);
    // st_mode & 0777 keeps the permission bits. 0750 is owner_all (0700) plus group_read (040) and
    // group_exec (010) from SetUp, so the new program takes the old one's mode.
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // Running the new program proves the installed file is whole and executable.
    EXPECT_EQ(output_of(program.string(), {}), "new\n");
}

TEST_F(UpdateHost, NoUpdateWhenTheHostHasNothingNewer) {
    auto u = updater();
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->check(), std::nullopt);  // 204
    // Offering 0.1.0, the running version, still gives nothing, since only a newer version counts.
    offer("0.1.0", new_program, sign(new_program));
    EXPECT_EQ(u->check(), std::nullopt);
}

TEST_F(UpdateHost, NothingIsInstalledWithoutAValidSignature) {
    // One valid signature of the real program, reused by the cases that change the payload or the
    // key instead of the signature.
    const auto signature = sign(new_program);
    struct Case {
        const char* what;
        std::string served;
        std::string signature;
        std::string key;
        const char* error;
    };
    auto tampered_comment = signature;
    // Changes the first "0.2.0" in the signature file; its signatures stay as made but no longer
    // cover the changed text.
    tampered_comment.replace(tampered_comment.find("0.2.0"), 5, "0.3.0");
    const Case cases[] = {
        {"tampered payload", new_program + "rm -rf ~\n", signature, "trusted", "the signature does not match the file"},
        {"tampered trusted comment", new_program, tampered_comment, "trusted", "trusted comment"},
        {"wrong key", new_program, signature, "other", "not with the trusted key"},
        {"legacy signature by another key", new_program, sign(new_program, "other", true), "trusted", "not with"},
    };
    // Each case replaces the host's offer and builds an updater with the case's key, while the
    // program stays the old one throughout.
    for (const auto& c : cases) {
        offer("0.2.0", c.served, c.signature);
        const auto result = check_and_install(c.key);
        ASSERT_FALSE(result) << c.what;
        // Only part of each message is required: the words that tell the case's cause.
        EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
        expect_old_program_intact();
    }
}

TEST_F(UpdateHost, TheSignatureMustNameThisProductAndTheOfferedVersion) {
    // Each refused comment differs from the exact release comment in one thing, and the full
    // message quotes both, so the match is character for character. A comment in minisign's own
    // default form is refused as well.
    const std::pair<std::string, const char*> refused[] = {
        {"kestrelvane-varnello 0.0.9 " + this_machine, "an older version"},
        {"kestrelvane-varnello 0.3.0 " + this_machine, "another version"},
        {"other-product 0.2.0 " + this_machine, "another product"},
        {"kestrelvane-varnello " + this_machine, "no version"},
        {"0.2.0 " + this_machine, "no product"},
        {"kestrelvane-varnello 0.2.0 " + this_machine + " hotfix", "extra text"},
        {"kestrelvane-varnello  0.2.0 " + this_machine, "two spaces"},
        {"timestamp:1797477668\tfile:app\thashed", "minisign's own comment"},
    };
    for (const auto& [comment, what] : refused) {
        offer("0.2.0", new_program, sign(new_program, "trusted", false, comment));
        EXPECT_EQ(failure(check_and_install()),
                  "the signature's trusted comment is \"" + comment + "\", not \"" + release_comment("0.2.0") + "\"")
            << what;
        expect_old_program_intact();
    }
    // The manifest may write "v0.2.0"; the signature names the version without the "v".
    offer("v0.2.0", new_program, sign(new_program, "trusted", false, release_comment("0.2.0")));
    const auto installed = check_and_install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(slurp(program), new_program);
}

// Every file of a release is signed by the same key: only the one signed for this
// machine's target, and only a program that starts here, takes the program's place.
TEST_F(UpdateHost, OnlyAProgramForThisMachineInstalls) {
    // Flips e_machine between AArch64 and x86-64, so the file names the other of the two,
    // whichever one this build runs on.
    const auto other_machine =
        with_header(new_program, [](auto& h) { h.e_machine = h.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64; });
    const auto other_size = with_header(new_program, [](auto& h) {
        // Swapping ELFCLASS64 and ELFCLASS32 here, and the byte order below, gives a header naming
        // a word size or byte order this build does not have.
        h.e_ident[EI_CLASS] = h.e_ident[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    });
    const auto other_order = with_header(new_program, [](auto& h) {
        h.e_ident[EI_DATA] = h.e_ident[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
    });
    // ET_REL, shown as "ELF type 1" in the message below, marks a relocatable object rather than a
    // program.
    const auto object_file = with_header(new_program, [](auto& h) { h.e_type = ET_REL; });
    const std::string other_target = this_machine == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
    const auto exact = release_comment("0.2.0");
    const auto comment_refused = "the signature's trusted comment is";
    struct Case {
        const char* what;
        std::string payload;
        std::string comment;
        const char* failure;
    };
    // The trusted comment is checked before the file's header: another machine's build signed for
    // its own target fails on the comment, and the machine check only speaks when the comment is
    // exact. The gzip stub, a header cut to 20 bytes (shorter than any ELF header) and a script
    // all fail the first test, whether the bytes begin an ELF program.
    const Case cases[] = {
        {"another machine's build", other_machine, exact, "the file is a program for another machine (ELF machine "},
        {"another machine's build, signed for it", other_machine, "kestrelvane-varnello 0.2.0 " + other_target,
         comment_refused},
        {"this machine's build, signed for another", new_program, "kestrelvane-varnello 0.2.0 " + other_target,
         comment_refused},
        {"the comment without a target", new_program, "kestrelvane-varnello 0.2.0", comment_refused},
        {"another word size", other_size, exact, "the file is an ELF program of another word size or byte order"},
        {"another byte order", other_order, exact, "the file is an ELF program of another word size or byte order"},
        {"an object file", object_file, exact, "the file is an ELF file but not a program (ELF type 1)"},
        {"a gzip stub", std::string("\x1f\x8b\x08\0\0\0\0", 7), exact, "the file is not an ELF program"},
        {"an ELF header cut short", new_program.substr(0, 20), exact, "the file is not an ELF program"},
        {"a script", "#!/bin/sh\necho new\n", exact, "the file is not an ELF program"},
    };
    for (const auto& c : cases) {
        offer("0.2.0", c.payload, sign(c.payload, "trusted", false, c.comment));
        const auto result = failure(check_and_install());
        // starts_with is used because some messages, such as the machine one, go on with the value
        // found.
        EXPECT_TRUE(result.starts_with(c.failure)) << c.what << ": " << result;
        expect_old_program_intact();
    }
    // After all the refusals, the same update built for here and signed with the exact comment
    // installs and runs.
    offer("0.2.0", new_program, sign(new_program, "trusted", false, exact));
    EXPECT_EQ(failure(check_and_install()), "installed");
    EXPECT_EQ(output_of(program.string(), {}), "new\n");
}

TEST_F(UpdateHost, AProgramInstallsAndStartsHoweverItIsLinked) {
    // A dynamically linked position-independent program, a static one and a static-pie must all
    // pass the checks and start.
    const std::pair<const char*, std::string> programs[] = {
        {"position-independent, with an interpreter", new_program},
        {"static", release_file("static")},
        {"static-pie", release_file("static-pie")},
    };
    // Each round installs again over the last one, since the running version stays 0.1.0 and every
    // check offers 0.2.0 again.
    for (const auto& [what, file] : programs) {
        offer("0.2.0", file, sign(file));
        EXPECT_EQ(failure(check_and_install()), "installed") << what;
        EXPECT_EQ(output_of(program.string(), {}), "new\n") << what;
    }
}

// A release step that signs every file of a target with the target's comment also signs
// its libraries and debug files; nor does a file cut short start.
TEST_F(UpdateHost, OnlyAFileThatStartsAsAProgramInstalls) {
    ElfW(Ehdr) header;
    std::memcpy(&header, new_program.data(), sizeof header);
    // End of the program header table: e_phoff plus e_phnum entries of e_phentsize bytes, e.g. 64
    // + 13 × 56 = 792 for a 64-bit file with 13 headers. A file cut there keeps its headers but
    // loses everything after them.
    const auto headers_end = header.e_phoff + std::size_t{header.e_phnum} * header.e_phentsize;
    // With far one below the maximum, any size of 2 or more wraps: far + 56 gives 54 in 64 bits, a
    // sum well inside the file.
    constexpr auto far = std::numeric_limits<ElfW(Off)>::max() - 1;  // an offset whose sum with a size wraps
    // The cut-short messages name the header table, a segment or the dynamic section. On a 64-bit
    // build the first 64 bytes are exactly the ELF header, so it is whole but the program headers
    // after it are missing.
    const auto cut = "the file is cut short: ";
    // Both debug files get past the type and header checks but fail here, as does an entry point
    // of 0; a shared library is refused earlier by its type.
    const auto no_code = "the file does not hold the code at its entry point";
    struct Case {
        const char* what;
        std::string payload;
        std::string failure;
    };
    // One byte less than ElfW(Phdr) gives e.g. "55 bytes each, not 56" on a 64-bit build, so the
    // entry size must match exactly. An interpreter whose offset is the file's size starts exactly
    // at the end, so a segment of any nonzero size lies beyond it.
    const Case cases[] = {
        {"a shared library", release_file("shared"), "the file is a shared library, not a program"},
        {"a program's debug file", release_file("pie.debug"), no_code},
        {"a static program's debug file", release_file("static.debug"), no_code},
        {"the first 64 bytes of a program", new_program.substr(0, 64),
         std::string(cut) + "its program headers lie beyond its end"},
        {"a program cut after its headers", new_program.substr(0, headers_end),
         std::string(cut) + "a segment lies beyond its end"},
        {"program headers of another size", with_header(new_program, [](auto& h) { --h.e_phentsize; }),
         "the file's program headers are " + std::to_string(sizeof(ElfW(Phdr)) - 1) + " bytes each, not " +
             std::to_string(sizeof(ElfW(Phdr)))},
        {"program headers at an offset that wraps", with_header(new_program, [&](auto& h) { h.e_phoff = far; }),
         std::string(cut) + "its program headers lie beyond its end"},
        {"no program headers", with_header(new_program, [](auto& h) { h.e_phnum = 0; }),
         "the file has no segment to load"},
        {"an entry point of 0", with_header(new_program, [](auto& h) { h.e_entry = 0; }), no_code},
        {"a segment at an offset that wraps", with_segment(new_program, PT_LOAD, [&](auto& p) { p.p_offset = far; }),
         std::string(cut) + "a segment lies beyond its end"},
        {"an interpreter beyond the end",
         with_segment(new_program, PT_INTERP, [&](auto& p) { p.p_offset = new_program.size(); }),
         std::string(cut) + "a segment lies beyond its end"},
        {"a static-pie's dynamic section at an offset that wraps",
         with_segment(release_file("static-pie"), PT_DYNAMIC, [&](auto& p) { p.p_offset = far; }),
         std::string(cut) + "its dynamic section lies beyond its end"},
    };
    for (const auto& c : cases) {
        offer("0.2.0", c.payload, sign(c.payload));
        EXPECT_EQ(failure(check_and_install()), c.failure) << c.what;
        expect_old_program_intact();
    }
}

// An install cut short (the program ended by a signal meanwhile) leaves its new file
// beside the program; the next install removes such files, and only those.
TEST_F(UpdateHost, TheNextInstallRemovesWhatInstallsCutShortLeft) {
    const auto bin = program.parent_path();
    // Each leftover is a dot, the program's name, ".update-" and six letters or digits: the shape
    // mkostemp gives the template ".app.update-XXXXXX".
    for (const char* leftover : {".app.update-a1B2c3", ".app.update-ZZ9900"}) spit(bin / leftover, "part of a program");
    // Each look-alike misses that shape in one thing: five or seven characters, an underscore, no
    // leading dot, "updates", another program's name, or an unrelated name.
    const std::vector<std::string> look_alikes = {
        ".app.update-a1B2c", ".app.update-a1B2c3d", ".app.update-a1B_c3", "app.update-a1B2c3", ".app.updates-a1B2c3",
        ".other.update-a1B2c3", "notes.txt"};
    for (const auto& name : look_alikes) spit(bin / name, "keep");
    spit(dir / "elsewhere", "keep");
    // A symbolic link and a folder of the leftover shape stay too, and the link's target outside
    // the folder keeps its contents.
    fs::create_symlink(dir / "elsewhere", bin / ".app.update-L1nk00");
    fs::create_directory(bin / ".app.update-D1r000");
    std::vector<std::string> staying = look_alikes;
    staying.insert(staying.end(), {"app", ".app.update-L1nk00", ".app.update-D1r000"});
    if (::geteuid() == 0) {  // a file of another user's (only root can make one)
        spit(bin / ".app.update-N0b0dy", "keep");
        // chown to ids other than root's makes a leftover owned by someone else, which has to
        // stay.
        ASSERT_EQ(::chown((bin / ".app.update-N0b0dy").c_str(), 65534, 65534), 0);
        staying.push_back(".app.update-N0b0dy");
    }

    offer("0.2.0", new_program, sign(new_program));
    EXPECT_EQ(failure(check_and_install()), "installed");
    std::vector<std::string> left;
    // Every name left in the folder is gathered and the sorted lists are compared, so an extra
    // file and a missing one both fail.
    for (const auto& entry : fs::directory_iterator(bin)) left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    std::ranges::sort(staying);
    EXPECT_EQ(left, staying);
    EXPECT_EQ(slurp(dir / "elsewhere"), "keep");
}

// An install holds a lock on its new file from its making to its rename, and the next
// install's clean-up removes only files that no one holds: another install at the same
// time (a second instance, or a manual check beside the background one) keeps its file.
TEST_F(UpdateHost, AnInstallLeavesTheNewFileOfAnotherInstallInPlace) {
    const auto bin = program.parent_path();
    // Another install, between making its new file and renaming it: made and locked as an install does.
    std::string others = (bin / ".app.update-XXXXXX").string();
    platform::fd::Owned other(::mkostemp(others.data(), O_CLOEXEC));
    ASSERT_TRUE(other) << std::strerror(errno);
    // The exclusive flock is what marks this file as in use; the install below must leave it even
    // though it has the leftover shape, unlike the unlocked file made next.
    ASSERT_EQ(::flock(other.get(), LOCK_EX), 0) << std::strerror(errno);
    ASSERT_TRUE(platform::fd::write_all(other.get(), "#!/bin/sh\necho other\n"));
    ASSERT_EQ(::fchmod(other.get(), 0700), 0);
    spit(bin / ".app.update-a1B2c3", "part of a program");  // left by an install cut short

    offer("0.2.0", new_program, sign(new_program));
    EXPECT_EQ(failure(check_and_install()), "installed");
    EXPECT_TRUE(fs::exists(others)) << "the other install's new file was removed";
    EXPECT_FALSE(fs::exists(bin / ".app.update-a1B2c3"));
    // The other install ends as installs do: its file takes the program's place.
    ASSERT_EQ(::rename(others.c_str(), program.c_str()), 0) << std::strerror(errno);
    other.reset();
    EXPECT_EQ(output_of(program.string(), {}), "other\n");
}

// Installs at once, each as an instance makes it: none removes the new file of another,
// not even in the moment between its making and its lock.
TEST_F(UpdateHost, InstallsAtOnceAllEndWell) {
    offer("0.2.0", new_program, sign(new_program));
    // Four threads of eight rounds make 32 installs over one program; every round installs again,
    // since the running version stays 0.1.0.
    constexpr int installs = 4, rounds = 8;
    std::mutex mutex;
    std::vector<std::string> failures;
    // The latch holds each thread until all four have arrived, so their first installs overlap.
    std::latch start(installs);
    {
        // The jthreads join when this block ends, so failures and the folder are read only after
        // every install has finished.
        std::vector<std::jthread> threads;
        for (int i = 0; i < installs; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int round = 0; round < rounds; ++round) {
                    if (auto result = failure(check_and_install()); result != "installed") {
                        // failures is shared between the threads, so the mutex guards each push.
                        const std::lock_guard lock(mutex);
                        failures.push_back(std::move(result));
                    }
                }
            });
        }
    }
    // No install may fail, and the program must end as the new one, alone in its folder.
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(slurp(program), new_program);
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1)
        << "a new file was left beside the program";
}

TEST_F(UpdateHost, AnUpdateMustBeNewerThanTheRunningVersion) {
    auto u = updater();
    ASSERT_TRUE(u) << u.error();
    // An older version on the host is not offered.
    offer("0.0.9", new_program, sign(new_program, "trusted", false, release_comment("0.0.9")));
    EXPECT_EQ(u->check(), std::nullopt);
    // Handed over directly, an update signed for what it is still needs a newer version.
    for (const std::string version : {"0.0.9", "0.1.0", "0.1.0+build.2", "0.1.0-rc.1", "latest"}) {
        // The Update's signature field carries the signature file in base64.
        const Update update{version, "", "", host.download_url(),
                            base64(sign(new_program, "trusted", false, release_comment(version)))};
        EXPECT_EQ(failure(u->download_and_install(update)),
                  "the update's version " + version + " is not newer than the running version 0.1.0");
        expect_old_program_intact();
    }
}

TEST_F(UpdateHost, FailuresOfTheHostAndOfTheSettings) {
    offer("0.2.0", new_program, sign(new_program));
    // An address on a port where no connection is reached; check must fail naming the address,
    // with NoConnection as its kind.
    const auto closed = "http://127.0.0.1:" + std::to_string(kv_test::closed_port()) + "/latest.json";
    auto unreachable = Builder({{closed}, public_key()}, product, "0.1.0").executable(program).build();
    ASSERT_TRUE(unreachable) << unreachable.error();
    const auto checked = unreachable->check();
    ASSERT_FALSE(checked);
    // The failure keeps both its text and the host's failure, whose kind tells an unreachable host
    // apart from an answer.
    EXPECT_TRUE(checked.error().text.starts_with(closed + " could not be reached: ")) << checked.error().text;
    ASSERT_TRUE(checked.error().host);
    EXPECT_EQ(checked.error().host->kind, platform::http::Failure::Kind::NoConnection);

    // The first endpoint that answers decides.
    auto second = Builder({{closed, host.manifest_url()}, public_key()}, product, "0.1.0").executable(program).build();
    ASSERT_TRUE(second);
    // value_or(std::nullopt) turns a failure into a false result too, so only a found update
    // passes.
    EXPECT_TRUE(second->check().value_or(std::nullopt));

    const auto missing_url = host.manifest_url() + ".missing";
    auto missing = Builder({{missing_url}, public_key()}, product, "0.1.0").executable(program).build();
    // A 404 is a failure, not "no update": the text names the address and status, and host holds
    // the status failure.
    EXPECT_EQ(missing->check(),
              std::unexpected(Failure(missing_url + " answered 404 Not Found", platform::http::status_failure(404))));

    Builder builder({{host.manifest_url()}, public_key()}, product, "0.1.0");
    // endpoints refuses an empty list, an ftp address and text that is no address at all; an https
    // address is accepted.
    for (const std::vector<std::string>& refused :
         std::vector<std::vector<std::string>>{{}, {"ftp://host/latest.json"}, {"no address"}}) {
        EXPECT_FALSE(builder.endpoints(refused));
    }
    EXPECT_TRUE(builder.endpoints({"https://updates.example/latest.json"}));
    // build fails on an empty endpoint list and on a key that does not parse.
    EXPECT_FALSE(Builder({{}, public_key()}, product, "0.1.0").build());
    EXPECT_FALSE(Builder({{host.manifest_url()}, "not a key"}, product, "0.1.0").build());
    // None of the failed checks or builds touched the program.
    expect_old_program_intact();
}

TEST(UpdaterInstall, AFailedInstallLeavesNothingBehind) {
    // A folder that does not exist fails at once.
    EXPECT_FALSE(install("/nonexistent-dir/app", "x"));
    const kv_test::TempFolder dir("kv-install");
    spit(dir / "app", "old");
    // The folder is read-only: no new file can be made beside the program.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const auto result = install(dir / "app", "new");
    // Write permission is restored before the assertions, so the folder can be removed whatever
    // they find.
    fs::permissions(dir.path(), fs::perms::owner_all);
    if (::geteuid() != 0) {  // root writes anyway
        EXPECT_FALSE(result);
        EXPECT_EQ(slurp(dir / "app"), "old");
    }
}

TEST(UpdaterRestart, RunsTheReplacedProgramWithTheSameArguments) {
    const kv_test::TempFolder dir("kv-restart");
    const auto app = dir / "app";
    // The probe is copied in as app beside app.next, a script that prints its argument count and
    // its first two arguments; running app must end in that script's output.
    fs::copy_file(KV_RESTART_PROBE, app);
    spit(dir / "app.next", "#!/bin/sh\necho \"next $# $1|$2\"\n");
    fs::permissions(dir / "app.next", fs::perms::owner_all);
    auto child = platform::process::Child::spawn(app.string(), {"a b", "c"},
                                                 {.out = platform::process::Stdio::Pipe});
    ASSERT_TRUE(child) << child.error();
    std::string out;
    char buf[256];
    // Reads the child's output until end of file, which comes once every holder of the pipe's
    // write end has exited.
    for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    const auto exit = child->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    // "next 2 a b|c" shows the script ran with exactly two arguments and kept "a b" as one, just
    // as the probe was given them.
    EXPECT_EQ(out, "next 2 a b|c\n");
}

}  // namespace
