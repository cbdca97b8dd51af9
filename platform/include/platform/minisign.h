// Verification of minisign signatures with libsodium: Ed25519 over the file itself
// ("Ed", legacy) or over its BLAKE2b-512 hash ("ED", prehashed), the signer's key id,
// and the global signature that binds the trusted comment to the file's signature.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // From the text of a public key file (its comment line is skipped), that text in
    // base64, or the file's base64 key line alone.
    static std::expected<PublicKey, std::string> parse(std::string_view text);
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Checks `message` against the text of a signature file; gives the trusted comment.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view message,
                                               std::string_view signature_file);

// Standard base64 (with padding) to bytes, or "not base64".
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace platform::minisign
