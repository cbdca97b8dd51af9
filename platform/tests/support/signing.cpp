/*
 * Makes minisign keys and signatures for tests by running the minisign tool in a temporary folder.
 * The constructor makes the key pairs trusted and other there. sign writes the bytes to a payload
 * file in it and reads back the signature file that minisign writes beside it. The destructor
 * removes the folder. slurp, spit and base64 are the byte helpers around them.
 */
#include "signing.h"

#include "platform/process.h"
#include "platform/updater.h"
#include "temp_folder.h"

#include <sodium.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace kv_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::string release_comment(std::string_view version) {
    return "kestrelvane-varnello " + std::string(version) + " " + std::string(platform::updater::this_target());
}

Signer::Signer() : dir_(make_temp_folder("kv-signing")) {
    // With -W the secret key has no password, so minisign asks nothing.
    for (const std::string name : {"trusted", "other"}) {
        const auto made = platform::process::output_of(
            "minisign", {"-G", "-W", "-p", (dir_ / (name + ".pub")).string(), "-s", (dir_ / (name + ".key")).string()});
        if (!made) throw std::runtime_error("minisign -G: " + made.error());
    }
}

Signer::~Signer() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string Signer::public_key(const std::string& name) const { return slurp(dir_ / (name + ".pub")); }

std::string Signer::sign(std::string_view bytes, const std::string& key, bool legacy, const std::string& comment) const {
    // Every call reuses the same payload and signature files, so calls on one Signer must not
    // overlap.
    const auto file = dir_ / "payload";
    spit(file, bytes);
    std::vector<std::string> args{"-S", "-s", (dir_ / (key + ".key")).string(), "-m", file.string(), "-x",
                                  (dir_ / "payload.minisig").string(), "-t", comment};
    // -l makes minisign write a legacy signature.
    if (legacy) args.push_back("-l");
    if (const auto signed_ = platform::process::output_of("minisign", args); !signed_) {
        throw std::runtime_error("minisign -S: " + signed_.error());
    }
    return slurp(dir_ / "payload.minisig");
}

}  // namespace kv_test
