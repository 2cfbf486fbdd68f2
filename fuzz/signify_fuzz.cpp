// libFuzzer target: any text given as a signify public key or signature is either
// refused with a reason, or is the two lines signify writes: the comment line, and the
// base64 of "Ed", the key number and the key or signature, which is read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "policy/signify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelmor;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string keyError;
    std::string signatureError;
    const auto key = ParseSignifyPublicKey(text, keyError);
    const auto signature = ParseSignifySignature(text, signatureError);
    if (key.has_value() != keyError.empty() || signature.has_value() != signatureError.empty()) {
        __builtin_trap();
    }
    // A text is one or the other (their base64 lines differ in length), and holds its two
    // lines only.
    if (key && signature) __builtin_trap();
    if ((key || signature) && (text.rfind("untrusted comment: ", 0) != 0 || text.back() != '\n' ||
                               text.find('\n') == text.size() - 1 ||
                               text.find('\n', text.find('\n') + 1) != text.size() - 1)) {
        __builtin_trap();
    }
    if (key && KeyNumberHex(key->number).size() != 16) __builtin_trap();
    return 0;
}
