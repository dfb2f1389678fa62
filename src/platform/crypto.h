// SHA-256 and pure Ed25519 (RFC 8032: no pre-hash, no context) on libsodium.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrive {

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// The 32-byte SHA-256 of the bytes.
std::string sha256(std::string_view bytes);

// True only for a 32-byte key, a 64-byte signature whose S is below the group
// order, and a signature that verifies over the message.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// The maker's side: a private key is its 32-byte seed. Errors: "CRYPTO_KEY",
// "CRYPTO_SIGN".
Result<std::string> ed25519PublicKey(std::string_view seed);
Result<std::string> ed25519Sign(std::string_view seed, std::string_view message);

}  // namespace kestrive
