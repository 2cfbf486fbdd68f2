#include "firmware/hex_parser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace zelmor {
namespace {

// Digit value of every character code, by the rule HexDigitsToValue describes. Codes below 55
// wrap around to large unsigned values on purpose: OR-ed into a field they set its high bits.
constexpr std::array<uint32_t, 256> MakeDigitTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t code = 0; code < table.size(); ++code) {
        if (code >= '0' && code <= '9') {
            table[code] = code - 48u;
        } else if (code >= 'a' && code <= 'z') {
            table[code] = code - 87u;
        } else {
            table[code] = code - 55u;
        }
    }
    return table;
}

constexpr std::array<uint32_t, 256> kDigitValue = MakeDigitTable();

static_assert(kDigitValue['0'] == 0 && kDigitValue['9'] == 9);
static_assert(kDigitValue['A'] == 10 && kDigitValue['F'] == 15);
static_assert(kDigitValue['a'] == 10 && kDigitValue['z'] == 35);
static_assert(kDigitValue[' '] == 0xFFFFFFE9u);

// The byte spelled by the two characters at `p`: both digits combined, modulo 256. The count,
// type, data, checksum and base fields are read this way.
inline uint32_t ByteAt(const unsigned char* p) {
    return ((kDigitValue[p[0]] << 4) | kDigitValue[p[1]]) & 0xFFu;
}

// The load offset: four digits combined as they are, not masked. A digit above 15 spills into
// higher bits and a wrapped one makes the offset "negative", so that in wrapping 32-bit
// arithmetic base + offset lies below the base. Either may land outside the image, which the
// data record's bound check then rejects.
inline uint32_t LoadOffsetAt(const unsigned char* p) {
    return (kDigitValue[p[0]] << 12) | (kDigitValue[p[1]] << 8) | (kDigitValue[p[2]] << 4) |
           kDigitValue[p[3]];
}

// Character offsets of the fields from a record's first character (its start character, which
// is never examined).
constexpr size_t kCountField = 1;
constexpr size_t kLoadOffsetField = 3;
constexpr size_t kTypeField = 7;
constexpr size_t kDataField = 9;
// A type 04 record's base is its second data byte, read here whatever the byte count says.
constexpr size_t kExtendedBaseField = 11;
// Characters of a record with no data: start, count, load offset, type and checksum.
constexpr size_t kEmptyRecordLength = 11;

constexpr uint32_t kTypeData = 0x00;
constexpr uint32_t kTypeExtendedLinearAddress = 0x04;

bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Outcome for a record that the end of the text cuts short: blank trailing lines are fine, a
// partial record is a damaged file.
HexParseOutcome CutShort(const unsigned char* record, const unsigned char* textEnd) {
    if (std::all_of(record, textEnd, IsBlank)) {
        return {};
    }
    return {HexError::InvalidFile};
}

}  // namespace

uint32_t HexDigitsToValue(const char* characters, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 4) | kDigitValue[static_cast<unsigned char>(characters[i])];
    }
    return value;
}

HexParseOutcome ParseHexText(std::span<const char> text, std::span<uint8_t> image, uint32_t& start,
                             uint32_t& end) {
    if (image.size() != HEX_IMAGE_SIZE) {
        return {HexError::InvalidFile};
    }
    start = HEX_IMAGE_SIZE;
    end = 0;
    std::memset(image.data(), 0xFF, image.size());

    const auto* const textBegin = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const textEnd = textBegin + text.size();
    // Blank lines after the last record end the file, however many there are.
    const unsigned char* contentEnd = textEnd;
    while (contentEnd > textBegin && IsBlank(contentEnd[-1]))
        --contentEnd;
    uint32_t base = 0;
    const unsigned char* record = textBegin;

    while (record < contentEnd) {
        const auto left = static_cast<size_t>(textEnd - record);
        if (left < kEmptyRecordLength) {
            return CutShort(record, textEnd);
        }
        const uint32_t count = ByteAt(record + kCountField);
        const uint32_t type = ByteAt(record + kTypeField);
        // Characters up to and including the checksum; the line end starts right after.
        const size_t length = kEmptyRecordLength + 2 * size_t{count};
        if (left < length ||
            (type == kTypeExtendedLinearAddress && left < kExtendedBaseField + 2)) {
            return CutShort(record, textEnd);
        }

        const unsigned char* const loadOffset = record + kLoadOffsetField;
        const uint32_t address = base + LoadOffsetAt(loadOffset);  // wraps modulo 2^32

        // The data is decoded aside and stored only once the checksum holds, so a failing
        // record leaves the image as the records before it made it.
        uint8_t data[255];
        uint32_t sum = count + ByteAt(loadOffset) + ByteAt(loadOffset + 2) + type;
        const unsigned char* digits = record + kDataField;
        for (uint32_t i = 0; i < count; ++i, digits += 2) {
            const uint32_t byte = ByteAt(digits);
            sum += byte;
            data[i] = static_cast<uint8_t>(byte);
        }
        const uint32_t expected = (0x100u - (sum & 0xFFu)) & 0xFFu;
        const uint32_t found = ByteAt(digits);
        if (found != expected) {
            return {HexError::Checksum, address, expected, found};
        }

        if (type == kTypeData) {
            if (address > HEX_IMAGE_SIZE || count > HEX_IMAGE_SIZE - address) {
                return {HexError::InvalidFile};
            }
            start = std::min(start, address);
            end = std::max(end, address + count);
            std::memcpy(image.data() + address, data, count);
        } else if (type == kTypeExtendedLinearAddress) {
            base = ByteAt(record + kExtendedBaseField) << 16;
        }
        // Any other type (end of file included) is checked and otherwise ignored.

        // CR LF ends a line; otherwise any one character does.
        if (left >= length + 2 && record[length] == '\r' && record[length + 1] == '\n') {
            record += length + 2;
        } else {
            record += std::min(length + 1, left);
        }
    }
    return {};
}

}  // namespace zelmor
