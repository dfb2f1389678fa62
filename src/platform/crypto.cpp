#include "platform/crypto.h"

#include <sodium.h>

#include "platform/system.h"

namespace kestrive {

namespace {

// The group order L, little-endian as the signature stores S. libsodium
// refuses S >= L itself; the check stays in front of it so that the refusal
// of malleable signatures does not rest on one library's version.
constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool scalarBelowOrder(std::string_view s) {
    for (int i = 31; i >= 0; --i) {
        auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
        if (b != kOrder[i]) return b < kOrder[i];
    }
    return false;  // equal to L
}

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The 64-byte secret key libsodium signs with: the seed and its public key.
// Wiped when it goes out of scope.
struct SecretKey {
    unsigned char sk[crypto_sign_SECRETKEYBYTES] = {};
    unsigned char pk[crypto_sign_PUBLICKEYBYTES] = {};
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { sodium_memzero(sk, sizeof sk); }
    bool from(std::string_view seed) {
        return seed.size() == crypto_sign_SEEDBYTES && crypto_sign_seed_keypair(pk, sk, bytes(seed)) == 0;
    }
};

static_assert(kEd25519KeyBytes == crypto_sign_PUBLICKEYBYTES && kEd25519KeyBytes == crypto_sign_SEEDBYTES);
static_assert(kEd25519SignatureBytes == crypto_sign_BYTES);

}  // namespace

std::string sha256(std::string_view data) {
    cryptoInit();
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), bytes(data), data.size());
    return out;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) return false;
    if (!scalarBelowOrder(signature.substr(32))) return false;
    cryptoInit();
    return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), bytes(publicKey)) ==
           0;
}

Result<std::string> ed25519PublicKey(std::string_view seed) {
    cryptoInit();
    SecretKey key;
    if (!key.from(seed)) return {{}, Error::code("CRYPTO_KEY")};
    return {std::string(reinterpret_cast<const char*>(key.pk), sizeof key.pk), {}};
}

Result<std::string> ed25519Sign(std::string_view seed, std::string_view message) {
    cryptoInit();
    SecretKey key;
    if (!key.from(seed)) return {{}, Error::code("CRYPTO_KEY")};
    std::string out(crypto_sign_BYTES, '\0');
    if (crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr, bytes(message),
                             message.size(), key.sk) != 0)
        return {{}, Error::code("CRYPTO_SIGN")};
    return {out, {}};
}

}  // namespace kestrive
