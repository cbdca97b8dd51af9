// Minisign keys and signatures made by the real `minisign` tool, in a folder of the test's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv_test {

std::string slurp(const std::filesystem::path& path);
void spit(const std::filesystem::path& path, std::string_view bytes);
std::string base64(std::string_view bytes);

// The trusted comment that a release of `version` for this machine is signed with.
std::string release_comment(std::string_view version);

class Signer {
public:
    // Makes the key pairs "trusted" and "other" in a new temporary folder.
    Signer();
    ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // The text of a public key file.
    std::string public_key(const std::string& name = "trusted") const;
    // The text of the signature file that minisign makes for `bytes`.
    std::string sign(std::string_view bytes, const std::string& key = "trusted", bool legacy = false,
                     const std::string& comment = release_comment("0.2.0")) const;

private:
    std::filesystem::path dir_;
};

}  // namespace kv_test
