/*
 * Turns the text of a signify key or signature file into fixed-size arrays; it reads no files and
 * verifies no signature. Both public parsers go through Parse, which checks the comment line, the
 * line feeds, the base64, the decoded length and the algorithm in that order, and stops at the
 * first failure with a message in `error`. Their copies by fixed offset rely on that length check.
 * No state is kept between calls.
 */
#include "policy/signify.h"

#include <algorithm>
#include <vector>

namespace zelmor {

namespace {

constexpr std::string_view COMMENT = "untrusted comment: ";
// signify's own limit on the comment.
constexpr size_t MAX_COMMENT_BYTES = 1024;

// The value 0 to 63 of a base64 character, or -1 for any other, '=' included, so padding in the
// middle of the text is refused.
int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with its padding, nothing else in it; nullopt otherwise.
std::optional<std::vector<uint8_t>> Base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    // At most two are counted: a third '=' stays among the digits and fails there.
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const int digit = Base64Digit(text[i]);
        if (digit < 0) return std::nullopt;
        // Old bits may shift out at the top: at most 12 are pending here, and only those are used.
        bits = (bits << 6) | static_cast<uint32_t>(digit);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> held));
        }
    }
    // The bits after the last byte are zero in a canonical encoding.
    if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
    return bytes;
}

// The bytes of the file's second line: "Ed", the key number, then `payload` bytes.
std::optional<std::vector<uint8_t>> Parse(std::string_view text, size_t payload, const char* what,
                                          std::string& error) {
    if (text.substr(0, COMMENT.size()) != COMMENT) {
        error = std::string("not a signify ") + what + ": it does not begin with \"" +
                std::string(COMMENT) + "\"";
        return std::nullopt;
    }
    const size_t commentEnd = text.find('\n');
    // The subtraction cannot wrap: the prefix matched and holds no line feed, so commentEnd is at
    // least its length.
    if (commentEnd == std::string_view::npos || commentEnd - COMMENT.size() > MAX_COMMENT_BYTES) {
        error = std::string("not a signify ") + what + ": its comment line has no end within " +
                std::to_string(MAX_COMMENT_BYTES) + " characters";
        return std::nullopt;
    }
    const std::string_view rest = text.substr(commentEnd + 1);
    const size_t lineEnd = rest.find('\n');
    // The first line feed must also be the last character, which rules out a third line as well as
    // a missing end.
    if (lineEnd == std::string_view::npos || lineEnd + 1 != rest.size()) {
        error = std::string("not a signify ") + what +
                ": it must be two lines, the comment and the base64 line, each ending in a "
                "line feed";
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> bytes = Base64(rest.substr(0, lineEnd));
    // With the payloads used below this is 42 bytes for a key and 74 for a signature.
    if (!bytes || bytes->size() != 2 + 8 + payload) {
        error = std::string("not a signify ") + what + ": its second line is not the base64 of " +
                std::to_string(2 + 8 + payload) + " bytes";
        return std::nullopt;
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        error = std::string("not a signify ") + what + " of Ed25519 (the algorithm is not \"Ed\")";
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::optional<SignifyPublicKey> ParseSignifyPublicKey(std::string_view text, std::string& error) {
    SignifyPublicKey key;
    const auto bytes = Parse(text, key.key.size(), "public key", error);
    if (!bytes) return std::nullopt;
    // Bytes 0 and 1 are "Ed", 2 to 9 the number, and the payload starts at 10.
    std::copy_n(bytes->begin() + 2, key.number.size(), key.number.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

std::optional<SignifySignature> ParseSignifySignature(std::string_view text, std::string& error) {
    SignifySignature signature;
    const auto bytes = Parse(text, signature.signature.size(), "signature", error);
    if (!bytes) return std::nullopt;
    std::copy_n(bytes->begin() + 2, signature.number.size(), signature.number.begin());
    std::copy_n(bytes->begin() + 10, signature.signature.size(), signature.signature.begin());
    return signature;
}

std::string KeyNumberHex(const SignifyKeyNumber& number) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : number) {
        // High half first, in stored order: 0x0A becomes "0a".
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text;
}

}  // namespace zelmor
