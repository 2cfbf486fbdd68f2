#include "platform/sha256.h"

#include <array>
#include <stdexcept>

#ifdef _WIN32
#include "platform/windows_api.h"
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#else
#include <nettle/sha2.h>
#endif

namespace zelmor {

namespace {

constexpr size_t DIGEST_SIZE = 32;

std::string Hex(const std::array<uint8_t, DIGEST_SIZE>& digest) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * DIGEST_SIZE);
    for (uint8_t byte : digest) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text;
}

#ifdef _WIN32
// Windows' own provider (CNG), there since Vista.
std::array<uint8_t, DIGEST_SIZE> Digest(std::span<const uint8_t> bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
        throw std::runtime_error("SHA-256 is not available");
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    while (ok && !bytes.empty()) {
        const size_t chunk = std::min<size_t>(bytes.size(), ULONG_MAX);
        ok = BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(chunk), 0) ==
             0;
        bytes = bytes.subspan(chunk);
    }
    std::array<uint8_t, DIGEST_SIZE> digest{};
    ok = ok && BCryptFinishHash(hash, digest.data(), DIGEST_SIZE, 0) == 0;
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) throw std::runtime_error("SHA-256 failed");
    return digest;
}
#else
std::array<uint8_t, DIGEST_SIZE> Digest(std::span<const uint8_t> bytes) {
    static_assert(SHA256_DIGEST_SIZE == DIGEST_SIZE);
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), bytes.data());
    std::array<uint8_t, DIGEST_SIZE> digest{};
    sha256_digest(&context, digest.size(), digest.data());
    return digest;
}
#endif

}  // namespace

std::string Sha256Hex(std::span<const uint8_t> bytes) {
    return Hex(Digest(bytes));
}

}  // namespace zelmor
