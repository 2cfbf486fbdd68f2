// The files of signify (OpenBSD's signing tool; signify-openbsd on Debian) for Ed25519:
// a public key (KEY.pub) and a detached signature (FILE.sig). Each is two lines: an
// "untrusted comment: " line, then the base64 of the algorithm "Ed", the signing key's
// 8-byte number and the 32-byte key or the 64-byte signature.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelmor {

using SignifyKeyNumber = std::array<uint8_t, 8>;

struct SignifyPublicKey {
    SignifyKeyNumber number{};
    std::array<uint8_t, 32> key{};
};

struct SignifySignature {
    SignifyKeyNumber number{};  // of the key that made it
    std::array<uint8_t, 64> signature{};
};

// The file's contents, or nullopt with what is wrong in `error` ("the second line is
// not base64"). Nothing but the two lines may be in the file.
std::optional<SignifyPublicKey> ParseSignifyPublicKey(std::string_view text, std::string& error);
std::optional<SignifySignature> ParseSignifySignature(std::string_view text, std::string& error);

// The key number as 16 lower-case hexadecimal digits, as records name the key.
std::string KeyNumberHex(const SignifyKeyNumber& number);

}  // namespace zelmor
