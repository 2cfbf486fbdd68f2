#include "firmware/hex_parser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// The digit value of each of 16 characters, modulo 256: code - 55, code - 48 for '0'..'9'
// and code - 87 for 'a'..'z', as in the table.
inline __m128i DigitValues(__m128i codes) {
    const __m128i sinceZero = _mm_sub_epi8(codes, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(sinceZero, _mm_set1_epi8(9)), sinceZero);
    const __m128i sinceA = _mm_sub_epi8(codes, _mm_set1_epi8('a'));
    const __m128i lower = _mm_cmpeq_epi8(_mm_min_epu8(sinceA, _mm_set1_epi8(25)), sinceA);
    __m128i values = _mm_sub_epi8(codes, _mm_set1_epi8(55));
    values = _mm_add_epi8(values, _mm_and_si128(digit, _mm_set1_epi8(7)));
    return _mm_sub_epi8(values, _mm_and_si128(lower, _mm_set1_epi8(32)));
}

// ByteAt of the 8 character pairs among 16 characters, one per 16-bit lane: the first
// digit's low 4 bits shifted up, OR-ed with all 8 bits of the second (which is how
// ByteAt's mask leaves them).
inline __m128i PairBytes(const unsigned char* p) {
    const __m128i values = DigitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128i first = _mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0x0F)), 4);
    return _mm_or_si128(first, _mm_srli_epi16(values, 8));
}
#endif

// Decodes `count` data bytes from their digits into `data`; the sum of the bytes.
inline uint32_t DecodeData(const unsigned char* digits, uint32_t count, uint8_t* data) {
    uint32_t sum = 0;
    uint32_t i = 0;
#if defined(__SSE2__)
    // 16 bytes (32 characters) at a time, the usual record size, then 8.
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16, digits += 32) {
        const __m128i bytes = _mm_packus_epi16(PairBytes(digits), PairBytes(digits + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(data + i), bytes);
        const __m128i sums = _mm_sad_epu8(bytes, zero);
        sum += static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    }
    if (i + 8 <= count) {
        const __m128i bytes = _mm_packus_epi16(PairBytes(digits), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(data + i), bytes);
        sum += static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_sad_epu8(bytes, zero)));
        i += 8;
        digits += 16;
    }
#endif
    for (; i < count; ++i, digits += 2) {
        const uint32_t byte = ByteAt(digits);
        sum += byte;
        data[i] = static_cast<uint8_t>(byte);
    }
    return sum;
}

// memcpy of a record's bytes in 16-byte pieces: a copy of variable length is compiled
// into a string instruction whose start-up costs more than a short record.
inline void CopyData(uint8_t* destination, const uint8_t* data, uint32_t count) {
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16)
        std::memcpy(destination + i, data + i, 16);
    for (; i < count; ++i)
        destination[i] = data[i];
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

namespace {

// What one record did: the outcome where it ends the parse, or where the next starts.
struct RecordStep {
    std::optional<HexParseOutcome> stop;
    const unsigned char* next = nullptr;
};

// The 4 KiB pages of the image, one bit each, that have been set to 0xFF: a reader that
// needs only the filled range sets a page when the first record reaches it, and leaves
// the pages no record reaches as they are (untouched, they cost no memory).
class ErasedPages {
public:
    static constexpr uint32_t PAGE_SHIFT = 12;
    static_assert(HEX_IMAGE_SIZE >> PAGE_SHIFT == 64, "one bit per page");

    // Sets the pages of [from, to) that are not yet set; `to` > `from`.
    void Erase(std::span<uint8_t> image, uint32_t from, uint32_t to) {
        const uint32_t first = from >> PAGE_SHIFT;
        const uint32_t last = (to - 1) >> PAGE_SHIFT;
        const uint64_t wanted = (~uint64_t{0} >> (63 - last)) & (~uint64_t{0} << first);
        if ((m_erased & wanted) == wanted) return;
        for (uint32_t page = first; page <= last; ++page) {
            if (m_erased & (uint64_t{1} << page)) continue;
            std::memset(image.data() + (page << PAGE_SHIFT), 0xFF, size_t{1} << PAGE_SHIFT);
        }
        m_erased |= wanted;
    }

private:
    uint64_t m_erased = 0;
};

// Checks one record, then stores its data into the image or takes its base address.
// With `pages`, the pages it stores into are set to 0xFF first.
inline RecordStep ParseRecord(const unsigned char* record, const unsigned char* textEnd,
                              std::span<uint8_t> image, uint32_t& base, uint32_t& start,
                              uint32_t& end, ErasedPages* pages) {
    const auto left = static_cast<size_t>(textEnd - record);
    if (left < kEmptyRecordLength) return {CutShort(record, textEnd)};
    const uint32_t count = ByteAt(record + kCountField);
    const uint32_t type = ByteAt(record + kTypeField);
    // Characters up to and including the checksum; the line end starts right after.
    const size_t length = kEmptyRecordLength + 2 * size_t{count};
    if (left < length || (type == kTypeExtendedLinearAddress && left < kExtendedBaseField + 2)) {
        return {CutShort(record, textEnd)};
    }

    const unsigned char* const loadOffset = record + kLoadOffsetField;
    const uint32_t address = base + LoadOffsetAt(loadOffset);  // wraps modulo 2^32

    // The data is decoded aside and stored only once the checksum holds, so a failing
    // record leaves the image as the records before it made it.
    uint8_t data[255];
    const uint32_t sum = count + ByteAt(loadOffset) + ByteAt(loadOffset + 2) + type +
                         DecodeData(record + kDataField, count, data);
    const uint32_t expected = (0x100u - (sum & 0xFFu)) & 0xFFu;
    const uint32_t found = ByteAt(record + kDataField + 2 * size_t{count});
    if (found != expected) return {HexParseOutcome{HexError::Checksum, address, expected, found}};

    if (type == kTypeData) {
        if (address > HEX_IMAGE_SIZE || count > HEX_IMAGE_SIZE - address) {
            return {HexParseOutcome{HexError::InvalidFile}};
        }
        start = std::min(start, address);
        end = std::max(end, address + count);
        if (pages && count > 0) pages->Erase(image, address, address + count);
        CopyData(image.data() + address, data, count);
    } else if (type == kTypeExtendedLinearAddress) {
        base = ByteAt(record + kExtendedBaseField) << 16;
    }
    // Any other type (end of file included) is checked and otherwise ignored.

    // CR LF ends a line; otherwise any one character does.
    if (left >= length + 2 && record[length] == '\r' && record[length + 1] == '\n') {
        return {std::nullopt, record + length + 2};
    }
    return {std::nullopt, record + std::min(length + 1, left)};
}

}  // namespace

namespace {

// ParseHexText, or with `pages` ParseHexRange.
HexParseOutcome ParseText(std::span<const char> text, std::span<uint8_t> image, uint32_t& start,
                          uint32_t& end, ErasedPages* pages) {
    if (image.size() != HEX_IMAGE_SIZE) {
        return {HexError::InvalidFile};
    }
    start = HEX_IMAGE_SIZE;
    end = 0;
    if (!pages) std::memset(image.data(), 0xFF, image.size());

    const auto* const textBegin = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const textEnd = textBegin + text.size();
    // Blank lines after the last record end the file, however many there are.
    const unsigned char* contentEnd = textEnd;
    while (contentEnd > textBegin && IsBlank(contentEnd[-1]))
        --contentEnd;
    uint32_t base = 0;
    for (const unsigned char* record = textBegin; record < contentEnd;) {
        const RecordStep step = ParseRecord(record, textEnd, image, base, start, end, pages);
        if (step.stop) return *step.stop;
        record = step.next;
    }
    return {};
}

}  // namespace

HexParseOutcome ParseHexText(std::span<const char> text, std::span<uint8_t> image, uint32_t& start,
                             uint32_t& end) {
    return ParseText(text, image, start, end, nullptr);
}

HexParseOutcome ParseHexRange(std::span<const char> text, std::span<uint8_t> image, uint32_t& start,
                              uint32_t& end) {
    ErasedPages pages;
    const HexParseOutcome outcome = ParseText(text, image, start, end, &pages);
    // The gaps of whole pages between the records.
    if (start < end) pages.Erase(image, start, end);
    return outcome;
}

}  // namespace zelmor
