// Ed25519 signatures, checked with nettle's public-key library (libhogweed), which is
// loaded the first time a signature is checked rather than at the start of every
// process. Debian has no such library for Windows, and Windows' own CNG has no Ed25519:
// the Windows build checks no signature.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace zelmor {

// Whether this build can check signatures at all.
#ifdef _WIN32
inline constexpr bool ED25519_BUILT = false;
#else
inline constexpr bool ED25519_BUILT = true;
#endif

// Why no signature can be checked here (the library is missing, or this is the Windows
// build); empty when they can be.
std::string Ed25519Unavailable();

// Whether `signature` is the key's signature of `message`; false also when no signature
// can be checked (Ed25519Unavailable).
bool Ed25519Verify(const std::array<uint8_t, 32>& key, std::span<const uint8_t> message,
                   const std::array<uint8_t, 64>& signature);

}  // namespace zelmor
