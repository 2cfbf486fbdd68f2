// libhogweed is opened when a release policy is first checked (platform/on_demand.h): a
// process that never checks one never loads it.
#include "policy/ed25519.h"

#ifndef _WIN32
#include <nettle/eddsa.h>

#include "platform/on_demand.h"
#endif

namespace zelmor {

#ifdef _WIN32

std::string Ed25519Unavailable() {
    return "this Windows build cannot check Ed25519 signatures (there is no verifier for "
           "Windows among its libraries); check release policies with the Linux build";
}

bool Ed25519Verify(const std::array<uint8_t, 32>&, std::span<const uint8_t>,
                   const std::array<uint8_t, 64>&) {
    return false;
}

#else

namespace {

constexpr const char* LIBRARY = "libhogweed.so.6";

using VerifyFunction = decltype(&::nettle_ed25519_sha512_verify);

// The library's function, or null when it cannot be loaded.
VerifyFunction Verifier() {
    static const VerifyFunction verify = [] {
        VerifyFunction function = nullptr;
        OnDemandLibrary(LIBRARY).Find("nettle_ed25519_sha512_verify", function);
        return function;
    }();
    return verify;
}

}  // namespace

static_assert(ED25519_KEY_SIZE == 32 && ED25519_SIGNATURE_SIZE == 64);

std::string Ed25519Unavailable() {
    if (Verifier() != nullptr) return {};
    return std::string("nettle's public-key library (") + LIBRARY +
           ") cannot be loaded, so no signature can be checked (install libhogweed6)";
}

bool Ed25519Verify(const std::array<uint8_t, 32>& key, std::span<const uint8_t> message,
                   const std::array<uint8_t, 64>& signature) {
    const VerifyFunction verify = Verifier();
    return verify != nullptr &&
           verify(key.data(), message.size(), message.data(), signature.data()) == 1;
}

#endif

}  // namespace zelmor
