// The account answers' strict reader, and minisign verification of an update-sized file
// with both algorithms.
#include "account/records.h"
#include "platform/minisign.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

namespace {

void read_poll(benchmark::State& state) {
    const std::string body =
        R"({"status":"ok","token":"tok-0123456789abcdef","me":{"user":{"name":"Ada Lovelace","email":"ada@example.org"},)"
        R"("workspace":{"id":"w-42","name":"Analytical Engines"},"plan":"pro","varnello":true},"extra":[1,2,{"a":null}]})";
    for (auto _ : state) benchmark::DoNotOptimize(varnello::account::read_poll(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(read_poll);

// sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the last
// character is dropped to leave only the base64 text.
std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// A key and a signature file as minisign writes them, made with libsodium.
struct Signed {
    platform::minisign::PublicKey key;
    std::string signature_file;
};

// Builds a fresh Ed25519 key pair on each call and lays the signature out as minisign reads it.
// The 74 bytes are two algorithm letters, the 8-byte key id, then the 64-byte signature. With
// `prehash` the signature covers the 64-byte BLAKE2b hash of the message; otherwise it covers the
// message itself.
Signed sign(const std::string& message, bool prehash) {
    // libsodium must be initialised before the key pair is made; a negative result means it cannot
    // be used.
    if (sodium_init() < 0) std::abort();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    Signed out;
    std::copy_n(pk, 32, out.key.key.begin());
    // Any id works, as long as the signature below carries the same one.
    out.key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};

    unsigned char signature[2 + 8 + 64];
    signature[0] = 'E';
    signature[1] = prehash ? 'D' : 'd';
    std::copy_n(out.key.key_id.begin(), 8, signature + 2);
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
    if (prehash) {
        crypto_sign_detached(signature + 10, nullptr, hash, sizeof hash, sk);
    } else {
        crypto_sign_detached(signature + 10, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), sk);
    }
    const std::string comment = "timestamp:0";
    // The global signature covers the 64 signature bytes followed by the trusted comment text.
    std::string global_message(reinterpret_cast<const char*>(signature + 10), 64);
    global_message += comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    // Four lines: untrusted comment, base64 signature, trusted comment, base64 global signature.
    out.signature_file = "untrusted comment: bench\n" + base64(signature, sizeof signature) + "\ntrusted comment: " +
                         comment + "\n" + base64(global, sizeof global) + "\n";
    return out;
}

void verify(benchmark::State& state) {
    // The first argument is in MiB: 32 << 20 gives 33,554,432 bytes.
    const std::string file(static_cast<std::size_t>(state.range(0)) << 20, 'x');
    const auto signed_ = sign(file, state.range(1) != 0);
    for (auto _ : state) {
        if (!platform::minisign::verify(signed_.key, file, signed_.signature_file)) state.SkipWithError("not verified");
    }
    // Each iteration verifies the whole file, so throughput is reported as iterations times file
    // size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
// 32 MiB, prehashed ("ED") and legacy ("Ed").
BENCHMARK(verify)->Args({32, 1})->Args({32, 0})->Unit(benchmark::kMillisecond);

}  // namespace
