/*
 * Parses minisign public keys and checks minisign signature files against a message with
 * libsodium. PublicKey::parse base64-decodes the key's first non-comment line into a two-byte
 * algorithm tag, an 8-byte key id and a 32-byte Ed25519 key. verify reads the four-line signature
 * file, requires its key id to match the key's, checks the signature over the message, then checks
 * the global signature over that signature and the trusted comment, which it returns. libsodium is
 * initialised once, on the first call to verify.
 */
#include "platform/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

namespace platform::minisign {
namespace {

// Length of the key id that follows the two-byte algorithm tag in both keys and signatures.
constexpr std::size_t id_size = 8;
constexpr std::size_t sig_size = crypto_sign_BYTES;  // 64

// Splits on '\n' and drops one trailing '\r' per line; a final newline adds no empty line, and
// empty text gives no lines. For example "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A function-local static, so sodium_init runs once even across threads, and its result, failure
// included, is kept for every later call.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // Every 4 base64 characters give at most 3 bytes, and 3 more bytes give slack. For example, 8
    // characters get a 9-byte buffer.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // With no characters to ignore, decoding stops at the first non-base64 character; requiring
    // `end` to reach the text's end rejects trailing spaces, newlines or anything else.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::unexpected(std::string("not base64"));
    }
    bytes.resize(length);
    return bytes;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    std::string text;
    // Writes the bytes from last to first in uppercase hex, so {0x01, ..., 0x08} reads
    // "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
    return text;
}

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view text) {
    // The whole key file may come base64-encoded itself.
    if (const auto file = base64_decode(text); file && file->starts_with("untrusted comment:")) return parse(*file);
    // Stays empty when there is no such line; decoding then gives no bytes and the size check
    // fails.
    std::string_view line;
    for (const auto l : lines_of(text)) {
        if (l.empty() || l.starts_with("untrusted comment:")) continue;
        line = l;
        break;
    }
    const auto bytes = base64_decode(line);
    // 2 bytes of tag, 8 of key id and 32 of Ed25519 public key: 42 in all.
    if (!bytes || bytes->size() != 2 + id_size + 32) return std::unexpected(std::string("not a minisign public key"));
    if (!bytes->starts_with("Ed")) return std::unexpected(std::string("the public key's algorithm is not Ed25519"));
    PublicKey key;
    std::copy_n(bytes->begin() + 2, id_size, key.key_id.begin());
    std::copy_n(bytes->begin() + 2 + id_size, key.key.size(), key.key.begin());
    return key;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view message,
                                               std::string_view signature_file) {
    if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
    const auto lines = lines_of(signature_file);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix)) {
        return std::unexpected(std::string("the signature is not a minisign signature file"));
    }
    const auto signature = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    // The signature is 2 + 8 + 64 = 74 bytes; the global signature is 64.
    if (!signature || signature->size() != 2 + id_size + sig_size || !global || global->size() != sig_size) {
        return std::unexpected(std::string("the signature is not a minisign signature file"));
    }
    const auto algorithm = std::string_view(*signature).substr(0, 2);
    // "Ed" signs the message itself; "ED" signs the 64-byte BLAKE2b hash of the message.
    if (algorithm != "ED" && algorithm != "Ed") {
        return std::unexpected(std::string("the signature's algorithm is not supported"));
    }
    std::array<std::uint8_t, id_size> id{};
    std::copy_n(signature->begin() + 2, id_size, id.begin());
    if (id != key.key_id) {
        return std::unexpected(fmt::format("the signature was made with key {}, not with the trusted key {}",
                                           key_id_text(id), key_id_text(key.key_id)));
    }
    // Points into `signature`'s buffer, past the tag and the key id, to its 64 signature bytes.
    const auto* sig = reinterpret_cast<const unsigned char*>(signature->data()) + 2 + id_size;

    bool valid = false;
    if (algorithm == "ED") {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), nullptr, 0);
        valid = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.key.data()) == 0;
    } else {
        valid = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                            message.size(), key.key.data()) == 0;
    }
    if (!valid) return std::unexpected(std::string("the signature does not match the file"));

    const auto comment = lines[2].substr(trusted_prefix.size());
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, binding the comment to this signature.
    std::string signed_comment(reinterpret_cast<const char*>(sig), sig_size);
    signed_comment += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return std::unexpected(std::string("the signature of the trusted comment does not match"));
    }
    return std::string(comment);
}

}  // namespace platform::minisign
