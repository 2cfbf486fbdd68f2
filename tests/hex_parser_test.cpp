// Tests of the Intel HEX reader: the digit rule, the record layout, line ends, the address
// rules and what the image and range hold after each kind of failure.
#include "firmware/hex_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/rows.h"

namespace zelmor {

static bool operator==(const HexParseOutcome& a, const HexParseOutcome& b) {
    return a.error == b.error && a.address == b.address && a.expected == b.expected &&
           a.found == b.found;
}

static void PrintTo(const HexParseOutcome& o, std::ostream* os) {
    *os << "{error " << static_cast<int>(o.error) << ", address 0x" << std::hex << o.address
        << ", expected 0x" << o.expected << ", found 0x" << o.found << std::dec << "}";
}

namespace {

using test::RowName;

constexpr HexParseOutcome kOk{};
constexpr HexParseOutcome kInvalid{HexError::InvalidFile};

std::string Hex2(uint32_t value) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", value & 0xFFu);
    return digits;
}

// One well-formed record with its checksum, without line end.
std::string Record(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                               static_cast<uint8_t>(offset), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::string text = ":";
    uint32_t sum = 0;
    for (uint8_t b : bytes) {
        text += Hex2(b);
        sum += b;
    }
    return text + Hex2(0x100u - (sum & 0xFFu));
}

std::string Data(uint16_t offset, const std::vector<uint8_t>& data) {
    return Record(0x00, offset, data);
}
std::string Base(uint8_t first, uint8_t second) {
    return Record(0x04, 0, {first, second});
}
const std::string kEof = ":00000001FF";

std::string Join(std::initializer_list<std::string> records, std::string_view lineEnd = "\r\n",
                 bool finalLineEnd = true) {
    std::string text;
    for (const std::string& r : records) {
        if (!text.empty()) {
            text += lineEnd;
        }
        text += r;
    }
    if (finalLineEnd) {
        text += lineEnd;
    }
    return text;
}

struct DigitsCase {
    const char* name;
    std::string_view digits;
    uint32_t value;

    friend void PrintTo(const DigitsCase& row, std::ostream* os) { *os << row.name; }
};

const DigitsCase DIGITS[] = {
    {"Zero", "0", 0x0},
    {"Nine", "9", 0x9},
    {"UpperA", "A", 0xA},
    {"UpperF", "F", 0xF},
    {"LowerA", "a", 0xA},
    {"LowerF", "f", 0xF},
    {"UpperG", "G", 16},  // past 'F': letters keep counting
    {"LowerG", "g", 16},
    {"UpperZ", "Z", 35},
    {"LowerZ", "z", 35},
    {"Tilde", "~", 126 - 55},  // above 'z': taken as an upper-case letter
    {"Colon", ":", 58 - 55},   // between '9' and 'A'
    {"At", "@", 64 - 55},
    {"Slash", "/", 0xFFFFFFF8u},          // below '0': 47 - 55 wraps
    {"Space", " ", 0xFFFFFFE9u},          // 32 - 55 wraps
    {"CodeAbove127", "\xFC", 0xFC - 55},  // codes above 127 are read as unsigned bytes
    {"Upper1F", "1F", 0x1F},
    {"Lower1F", "1f", 0x1F},
    {"UpperDeadBeef", "DEADBEEF", 0xDEADBEEFu},
    {"MixedDeadBeef", "deadBEEF", 0xDEADBEEFu},
    {"NineDigits", "123456789", 0x23456789u},  // the first digit is shifted out
    {"GThenZero", "G0", 0x100},                // an oversized digit spills into the next one's bits
    {"ZeroThenG", "0G", 0x10},
    {"GThenG", "GG", 0x110},
    {"SpaceThenZero", " 0", 0xFFFFFE90u},  // a wrapped digit sets every bit above it
    {"ZeroThenSpace", "0 ", 0xFFFFFFE9u},
    {"NoDigits", "", 0},
};

struct HexDigits : testing::TestWithParam<DigitsCase> {};

TEST_P(HexDigits, FollowTheDigitRuleForEveryKindOfCharacter) {
    const DigitsCase& c = GetParam();
    EXPECT_EQ(HexDigitsToValue(c.digits.data(), static_cast<int>(c.digits.size())), c.value);
}

INSTANTIATE_TEST_SUITE_P(, HexDigits, testing::ValuesIn(DIGITS), RowName());

TEST(HexDigitsToValue, CountOfNoDigitsGivesZero) {
    EXPECT_EQ(HexDigitsToValue("FF", 0), 0u);
    EXPECT_EQ(HexDigitsToValue("FF", -1), 0u);
}

// A parse into an image that starts out stale, and checks of what it holds afterwards.
class HexParse {
protected:
    HexParseOutcome Parse(std::string_view text) {
        return ParseHexText(std::span<const char>(text.data(), text.size()), image, start, end);
    }

    // The image starts out stale, so the reset to 0xFF is seen.
    std::vector<uint8_t> image = std::vector<uint8_t>(HEX_IMAGE_SIZE, 0x5A);
    uint32_t start = 0x1234;
    uint32_t end = 0x5678;

    void ExpectBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            EXPECT_EQ(image[address + i], bytes[i]) << "at 0x" << std::hex << address + i;
        }
    }
    // Every byte outside [from, to) is 0xFF.
    void ExpectBlankOutside(uint32_t from, uint32_t to) {
        for (uint32_t a = 0; a < HEX_IMAGE_SIZE; ++a) {
            if ((a < from || a >= to) && image[a] != 0xFF) {
                ADD_FAILURE() << "byte at 0x" << std::hex << a << " is 0x" << int{image[a]};
                return;
            }
        }
    }
    void ExpectRange(uint32_t expectedStart, uint32_t expectedEnd) {
        EXPECT_EQ(start, expectedStart);
        EXPECT_EQ(end, expectedEnd);
    }
};

class HexParseTest : public testing::Test, protected HexParse {};

// A table of texts to parse: one test instance per row.
template <typename Row>
class HexParseTable : public testing::TestWithParam<Row>, protected HexParse {};

struct SpellingCase {
    const char* name;
    std::string_view record;

    friend void PrintTo(const SpellingCase& row, std::ostream* os) { *os << row.name; }
};

const SpellingCase SPELLINGS[] = {
    {"Upper", ":10010000214601360121470136007EFE09D2190140"},
    {"Lower", ":10010000214601360121470136007efe09d2190140"},
    {"Mixed", ":10010000214601360121470136007eFe09D2190140"},
};

struct HexDigitCase : HexParseTable<SpellingCase> {};

TEST_P(HexDigitCase, UpperAndLowerCaseDigitsLoadTheSameBytes) {
    const std::vector<uint8_t> bytes{0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01,
                                     0x36, 0x00, 0x7E, 0xFE, 0x09, 0xD2, 0x19, 0x01};
    ASSERT_EQ(Parse(GetParam().record), kOk);
    ExpectRange(0x100, 0x110);
    ExpectBytes(0x100, bytes);
    ExpectBlankOutside(0x100, 0x110);
}

INSTANTIATE_TEST_SUITE_P(, HexDigitCase, testing::ValuesIn(SPELLINGS), RowName());

const std::vector<uint8_t> FIRST{0x01, 0x02, 0x03};
const std::vector<uint8_t> SECOND{0xA0, 0xB0};

struct LineEndCase {
    const char* name;
    std::string_view lineEnd;
    bool finalLineEnd;

    friend void PrintTo(const LineEndCase& row, std::ostream* os) { *os << row.name; }
};

const LineEndCase LINE_ENDS[] = {
    {"CrLfAfterEveryRecord", "\r\n", true}, {"CrLfBetween", "\r\n", false},
    {"LfAfterEveryRecord", "\n", true},     {"LfBetween", "\n", false},
    {"CrAfterEveryRecord", "\r", true},     {"CrBetween", "\r", false},
    {"BarAfterEveryRecord", "|", true},
};

struct HexLineEnd : HexParseTable<LineEndCase> {};

TEST_P(HexLineEnd, AnyLineEndAndNoFinalOneIsAccepted) {
    const LineEndCase& c = GetParam();
    const std::string text = Join({Base(0, 1), Data(0x0010, FIRST), Data(0x0020, SECOND), kEof},
                                  c.lineEnd, c.finalLineEnd);
    ASSERT_EQ(Parse(text), kOk);
    ExpectRange(0x10010, 0x10022);
    ExpectBytes(0x10010, FIRST);
    ExpectBytes(0x10020, SECOND);
}

INSTANTIATE_TEST_SUITE_P(, HexLineEnd, testing::ValuesIn(LINE_ENDS), RowName());

TEST_F(HexParseTest, FileMixingCrLfAndLfLinesIsAccepted) {
    const std::string mixed = Base(0, 1) + "\n" + Data(0x0010, FIRST) + "\r\n" +
                              Data(0x0020, SECOND) + "\n" + kEof + "\r\n";
    ASSERT_EQ(Parse(mixed), kOk);
    ExpectRange(0x10010, 0x10022);
    ExpectBytes(0x10020, SECOND);
}

struct TailCase {
    const char* name;
    std::string tail;

    friend void PrintTo(const TailCase& row, std::ostream* os) { *os << row.name; }
};

const TailCase BLANK_TAILS[] = {
    {"CrLfLines", "\r\n\r\n\r\n"},
    {"LfLines", "\n\n"},
    {"SpacesAndTabs", "\r\n \t \r\n"},
    {"Cr", "\r"},
    {"Spaces", "     "},
    {"LongEnoughToSpellARecord", std::string(2000, '\n')},
};

struct HexBlankTail : HexParseTable<TailCase> {};

TEST_P(HexBlankTail, TrailingBlankLinesAreIgnored) {
    ASSERT_EQ(Parse(Join({Data(0x0040, {0x11, 0x22}), kEof}) + GetParam().tail), kOk);
    ExpectRange(0x40, 0x42);
    ExpectBytes(0x40, {0x11, 0x22});
}

INSTANTIATE_TEST_SUITE_P(, HexBlankTail, testing::ValuesIn(BLANK_TAILS), RowName());

// The record that the cut-short tails are cut from.
const std::string NEXT_RECORD = Data(0x0100, {0x01, 0x02, 0x03, 0x04});

const TailCase CUT_TAILS[] = {
    {"StartCharacterOnly", NEXT_RECORD.substr(0, 1)},
    {"ByteCountOnly", NEXT_RECORD.substr(0, 3)},
    {"NoChecksum", NEXT_RECORD.substr(0, 10)},
    {"DataCut", NEXT_RECORD.substr(0, NEXT_RECORD.size() - 4)},
    {"HalfAChecksum", NEXT_RECORD.substr(0, NEXT_RECORD.size() - 1)},
    {"PartialRecordAfterBlankLines", "\r\n  " + NEXT_RECORD.substr(0, 5)},
    // Complete, but its base digits would lie past the text.
    {"BaseDigitsPastTheText", ":00000004FC"},
};

struct HexCutShort : HexParseTable<TailCase> {};

TEST_P(HexCutShort, RecordCutShortByTheEndOfTheTextIsInvalid) {
    const std::string good = Data(0x0000, {0xC0, 0xFF, 0xEE}) + "\r\n";
    EXPECT_EQ(Parse(good + GetParam().tail), kInvalid);
    ExpectRange(0x0, 0x3);
    ExpectBytes(0x0, {0xC0, 0xFF, 0xEE});
    ExpectBlankOutside(0x0, 0x3);
}

INSTANTIATE_TEST_SUITE_P(, HexCutShort, testing::ValuesIn(CUT_TAILS), RowName());

TEST_F(HexParseTest, RecordsAfterEndOfFileAreLoaded) {
    ASSERT_EQ(Parse(Join({Data(0x0000, {0x01}), kEof, Data(0x0200, {0x02}), kEof})), kOk);
    ExpectRange(0x0, 0x201);
    ExpectBytes(0x0, {0x01});
    ExpectBytes(0x200, {0x02});
}

struct BaseCase {
    const char* name;
    uint8_t first;
    uint8_t second;
    uint32_t base;
    uint32_t start;  // the range the text below gives
    uint32_t end;

    friend void PrintTo(const BaseCase& row, std::ostream* os) { *os << row.name; }
};

const BaseCase BASES[] = {
    {"Data0001", 0x00, 0x01, 0x10000, 0x30, 0x10021},
    {"Data0100", 0x01, 0x00, 0x00000, 0x10, 0x31},  // the first byte is ignored, not shifted by 24
    {"DataFF03", 0xFF, 0x03, 0x30000, 0x30, 0x30021},
};

struct HexExtendedLinearAddress : HexParseTable<BaseCase> {};

TEST_P(HexExtendedLinearAddress, TakesOnlyItsSecondDataByte) {
    const BaseCase& c = GetParam();
    // The base holds for every following record, until the next type 04 record.
    const std::string text = Join({Base(c.first, c.second), Data(0x0010, {0xAA}),
                                   Data(0x0020, {0xBB}), Base(0, 0), Data(0x0030, {0xCC}), kEof});
    ASSERT_EQ(Parse(text), kOk);
    EXPECT_EQ(image[c.base + 0x10], 0xAA);
    EXPECT_EQ(image[c.base + 0x20], 0xBB);
    EXPECT_EQ(image[0x30], 0xCC);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
}

INSTANTIATE_TEST_SUITE_P(, HexExtendedLinearAddress, testing::ValuesIn(BASES), RowName());

TEST_F(HexParseTest, OtherRecordTypesAreCheckedButHaveNoEffect) {
    // Type 02 would move the segment to 0x10000 and type 03 / 05 carry a start address in
    // other readers; here none of them moves anything.
    const std::string text =
        Join({Record(0x02, 0, {0x10, 0x01}), Record(0x03, 0, {0, 0, 0x12, 0x34}),
              Record(0x05, 0, {0, 0x01, 0, 0}), Record(0x7F, 0x1234, {0xEE}), Data(0x0008, {0x5E}),
              kEof});
    ASSERT_EQ(Parse(text), kOk);
    ExpectRange(0x8, 0x9);
    ExpectBytes(0x8, {0x5E});
    ExpectBlankOutside(0x8, 0x9);

    // A wrong checksum fails whatever the type.
    std::string badSegment = Record(0x02, 0, {0x10, 0x00});
    badSegment.back() = badSegment.back() == '0' ? '1' : '0';
    EXPECT_EQ(Parse(badSegment).error, HexError::Checksum);
}

TEST_F(HexParseTest, LaterRecordOverwritesEarlierOne) {
    ASSERT_EQ(Parse(Join({Data(0x0010, {1, 2, 3, 4}), Data(0x0012, {9, 9}), Data(0x000F, {7})})),
              kOk);
    ExpectRange(0xF, 0x14);
    ExpectBytes(0xF, {7, 1, 2, 9, 9});
}

TEST_F(HexParseTest, GapsReadAsErasedFlashInsideTheRangeToo) {
    ASSERT_EQ(Parse(Join({Data(0x0020, {0x01, 0x02}), Data(0x0000, {0x03}), kEof})), kOk);
    ExpectRange(0x0, 0x22);
    ExpectBytes(0x0, {0x03, 0xFF, 0xFF});
    ExpectBytes(0x1E, {0xFF, 0xFF, 0x01, 0x02, 0xFF});
    ExpectBlankOutside(0x0, 0x22);
}

const TailCase WITHOUT_DATA[] = {
    {"Empty", ""},
    {"EndOfFileOnly", ":00000001FF"},
    {"EndOfFileAndLineEnd", ":00000001FF\r\n"},
    {"LineEndOnly", "\r\n"},
};

struct HexWithoutData : HexParseTable<TailCase> {};

TEST_P(HexWithoutData, FileGivesTheInvertedEmptyRange) {
    ASSERT_EQ(Parse(GetParam().tail), kOk);
    ExpectRange(HEX_IMAGE_SIZE, 0);
    ExpectBlankOutside(0, 0);
}

INSTANTIATE_TEST_SUITE_P(, HexWithoutData, testing::ValuesIn(WITHOUT_DATA), RowName());

TEST_F(HexParseTest, ChecksumFailureReportsTheRecordAndKeepsEarlierBytes) {
    // 04 + 01 + 00 + 00 + BF + 00 + 00 + 00 = C4, which calls for 3C; the file says 3D.
    const std::string bad = ":04010000BF0000003D";
    ASSERT_EQ(Parse(Join({Data(0x0000, {0x10, 0x11}), Data(0x0080, {0x20}), bad, kEof})),
              (HexParseOutcome{HexError::Checksum, 0x100, 0x3C, 0x3D}));
    ExpectRange(0x0, 0x81);
    ExpectBytes(0x0, {0x10, 0x11});
    ExpectBytes(0x80, {0x20});
    ExpectBlankOutside(0x0, 0x81);  // nothing of the failing record was stored

    // The reported address includes the extended base.
    EXPECT_EQ(Parse(Join({Base(0, 2), bad})),
              (HexParseOutcome{HexError::Checksum, 0x20100, 0x3C, 0x3D}));
}

struct ReachCase {
    const char* name;
    uint8_t base;
    uint16_t offset;
    size_t count;
    uint32_t address;  // where the data record's bytes go
    bool accepted;

    friend void PrintTo(const ReachCase& row, std::ostream* os) { *os << row.name; }
};

const ReachCase REACHES[] = {
    {"StartsPastTheImage", 0x04, 0x0001, 1, 0x40001, false},
    {"EmptyPastTheImage", 0x04, 0x0001, 0, 0x40001, false},
    {"StartsAtTheEndOfTheImage", 0x04, 0x0000, 1, 0x40000, false},
    {"RunsOneBytePastIt", 0x03, 0xFFF0, 17, 0x3FFF0, false},
    {"EndsExactlyAtTheEnd", 0x03, 0xFFF0, 16, 0x3FFF0, true},
    {"EmptyAtTheEnd", 0x04, 0x0000, 0, 0x40000, true},
    {"HighestAddressAFileCanName", 0xFF, 0xFFFF, 1, 0xFFFFFF, false},
};

struct HexDataReach : HexParseTable<ReachCase> {};

TEST_P(HexDataReach, DataReachingPastTheImageIsRejected) {
    const ReachCase& c = GetParam();
    const std::vector<uint8_t> data(c.count, 0x42);
    const HexParseOutcome outcome =
        Parse(Join({Data(0x0000, {0x01}), Base(0, c.base), Data(c.offset, data), kEof}));
    if (c.accepted) {
        ASSERT_EQ(outcome, kOk);
        ExpectRange(0x0, 0x40000);  // both accepted rows end at the end of the image
        ExpectBytes(c.address, data);
    } else {
        ASSERT_EQ(outcome, kInvalid);
        ExpectRange(0x0, 0x1);
        ExpectBytes(0x0, {0x01});
        ExpectBlankOutside(0x0, 0x1);
    }
}

INSTANTIATE_TEST_SUITE_P(, HexDataReach, testing::ValuesIn(REACHES), RowName());

TEST_F(HexParseTest, EmptyDataRecordTakesPartInTheRange) {
    ASSERT_EQ(Parse(Join({Data(0x0200, {}), kEof})), kOk);
    ExpectRange(0x200, 0x200);
    ExpectBlankOutside(0, 0);

    ASSERT_EQ(Parse(Join({Data(0x0010, {0xAB}), Data(0x0200, {}), Data(0x0008, {})})), kOk);
    ExpectRange(0x8, 0x200);
    ExpectBlankOutside(0x10, 0x11);
}

TEST_F(HexParseTest, StartCharacterIsNotExamined) {
    std::string text = Join({Data(0x0000, {0x01}), Data(0x0001, {0x02}), Data(0x0002, {0x03})});
    text[0] = ';';
    text[15] = 'S';  // the second record's first character
    text[30] = ' ';
    ASSERT_EQ(Parse(text), kOk);
    ExpectRange(0x0, 0x3);
    ExpectBytes(0x0, {0x01, 0x02, 0x03});
}

struct OddSpellingCase {
    const char* name;
    std::string_view spelling;
    uint8_t byte;

    friend void PrintTo(const OddSpellingCase& row, std::ostream* os) { *os << row.name; }
};

const OddSpellingCase ODD_SPELLINGS[] = {
    {"GThenOne", "G1", 0x01},       // (16 << 4 | 1) modulo 256
    {"LowerGThenG", "gg", 0x10},    // (16 << 4 | 16) modulo 256
    {"Tildes", "~~", 0x77},         // (71 << 4 | 71) modulo 256
    {"SpaceThenZero", " 0", 0x90},  // 32 - 55 wraps; its low bits remain
    {"ZeroThenSpace", "0 ", 0xE9},
};

struct HexOddSpelling : HexParseTable<OddSpellingCase> {};

TEST_P(HexOddSpelling, OddCharactersSpellBytesByTheDigitRule) {
    const OddSpellingCase& c = GetParam();
    const std::string text =
        ":01000000" + std::string(c.spelling) + Hex2(0x100u - ((1u + c.byte) & 0xFFu));
    ASSERT_EQ(Parse(text), kOk);
    ExpectRange(0x0, 0x1);
    EXPECT_EQ(image[0], c.byte);
}

INSTANTIATE_TEST_SUITE_P(, HexOddSpelling, testing::ValuesIn(ODD_SPELLINGS), RowName());

TEST_F(HexParseTest, OddCharactersSpellCountTypeAndChecksumByTheDigitRule) {
    // "G1" is a count of 1, "G0" the data type and "L5" (21 << 4 | 5) the checksum 0x55.
    ASSERT_EQ(Parse(":G10000G0AAL5"), kOk);
    ExpectRange(0x0, 0x1);
    EXPECT_EQ(image[0], 0xAA);
    // A wrong checksum is reported as the byte it spells.
    EXPECT_EQ(Parse(":G10000G0AAL6"), (HexParseOutcome{HexError::Checksum, 0x0, 0x55, 0x56}));
}

TEST_F(HexParseTest, EveryDigitPairSpellsTheSameByteAtEveryPlaceOfARecord) {
    // Long records are read many digits at a time (16 and 8 bytes), the rest pair by
    // pair. Each of the 65,536 pairs of character codes goes, in one text or another, to
    // every place of records of these lengths, and must give the byte of the digit rule.
    for (const uint32_t count : {7u, 8u, 16u, 31u}) {
        for (uint32_t rotation = 0; rotation < 16; ++rotation) {
            std::string text;
            std::vector<uint8_t> bytes;
            // Pair v lies at place v + rotation: the text starts with the last pairs.
            uint32_t pair = 0x10000 - rotation;
            for (uint32_t address = 0; address < 0x10000 + rotation; address += count) {
                if (address % 0x10000 < count) {
                    text += Base(0, static_cast<uint8_t>(address >> 16)) + "\r\n";
                }
                std::string digits;
                uint32_t sum = count + ((address >> 8) & 0xFFu) + (address & 0xFFu);
                for (uint32_t i = 0; i < count; ++i, ++pair) {
                    const char spelling[2] = {static_cast<char>((pair >> 8) & 0xFFu),
                                              static_cast<char>(pair & 0xFFu)};
                    digits.append(spelling, 2);
                    bytes.push_back(static_cast<uint8_t>(HexDigitsToValue(spelling, 2)));
                    sum += bytes.back();
                }
                text += ":" + Hex2(count) + Hex2(address >> 8) + Hex2(address) + "00" + digits +
                        Hex2(0x100u - (sum & 0xFFu)) + "\r\n";
            }
            SCOPED_TRACE(testing::Message() << count << "-byte records, rotation " << rotation);
            ASSERT_EQ(Parse(text), kOk);
            ExpectRange(0x0, static_cast<uint32_t>(bytes.size()));
            ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), image.begin()));
        }
    }
}

// The four offset digits are combined unmasked: "G000" is 0x10000, and "000 " is
// 0xFFFFFFE9, which lies 0x17 below the base (in wrapping 32-bit arithmetic).
const std::string SPILLED_OFFSET = ":01G00000AA55";
const std::string NEGATIVE_OFFSET = ":01000 00AA6C";  // offset bytes 00 E9 in the checksum

struct OffsetCase {
    const char* name;
    std::string text;
    HexParseOutcome outcome;
    uint32_t address;

    friend void PrintTo(const OffsetCase& row, std::ostream* os) { *os << row.name; }
};

const OffsetCase ODD_OFFSETS[] = {
    {"Spilled", SPILLED_OFFSET, kOk, 0x10000},
    {"BelowAddressZero", NEGATIVE_OFFSET, kInvalid, 0},  // outside the image
    {"BelowABase", Join({Base(0, 1), NEGATIVE_OFFSET}), kOk, 0xFFE9},
};

struct HexOddOffset : HexParseTable<OffsetCase> {};

TEST_P(HexOddOffset, OddLoadOffsetDigitsMoveTheAddressByTheirFullValue) {
    const OffsetCase& c = GetParam();
    ASSERT_EQ(Parse(c.text), c.outcome);
    if (c.outcome == kOk) {
        ExpectRange(c.address, c.address + 1);
        EXPECT_EQ(image[c.address], 0xAA);
    } else {
        ExpectBlankOutside(0, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(, HexOddOffset, testing::ValuesIn(ODD_OFFSETS), RowName());

TEST_F(HexParseTest, FillsTheWholeImage) {
    std::string text;
    auto pattern = [](uint32_t address) {
        return static_cast<uint8_t>(address * 7 + (address >> 9));
    };
    for (uint32_t address = 0; address < HEX_IMAGE_SIZE; address += 32) {
        if (address % 0x10000 == 0) {
            text += Base(0, static_cast<uint8_t>(address >> 16)) + "\r\n";
        }
        std::vector<uint8_t> data(32);
        for (uint32_t i = 0; i < 32; ++i) {
            data[i] = pattern(address + i);
        }
        text += Data(static_cast<uint16_t>(address), data) + "\r\n";
    }
    text += kEof + "\r\n";

    ASSERT_EQ(Parse(text), kOk);
    ExpectRange(0x0, HEX_IMAGE_SIZE);
    for (uint32_t a = 0; a < HEX_IMAGE_SIZE; ++a) {
        if (image[a] != pattern(a)) {
            FAIL() << "byte at 0x" << std::hex << a;
        }
    }
}

TEST_F(HexParseTest, ImageOfTheWrongSizeIsRejectedUntouched) {
    std::vector<uint8_t> small(HEX_IMAGE_SIZE - 1, 0x5A);
    const std::string text = Data(0x0000, {0x01});
    EXPECT_EQ(ParseHexText(std::span<const char>(text.data(), text.size()), small, start, end),
              kInvalid);
    EXPECT_EQ(small, std::vector<uint8_t>(HEX_IMAGE_SIZE - 1, 0x5A));
    ExpectRange(0x1234, 0x5678);
}

// The reader of the filled range only: ParseHexText's outcome, range and bytes of the
// range, with the pages of the image that the range does not reach left as they were.
TEST(HexParseRange, GivesTheRangeOfTheWholeParseAndLeavesOtherPagesAlone) {
    const std::string bad = ":04010000BF0000003D";  // checksum 3C expected
    const std::vector<uint8_t> block(16, 0x42);
    const std::string texts[] = {
        Join({Data(0x0000, block), kEof}),
        Join({Base(0, 1), Data(0x0FF8, block), Data(0x3000, {7}), kEof}),  // gap of whole pages
        Join({Data(0x2FFF, {1, 2}), Data(0x1000, {3}), kEof}),             // across a page end
        Join({Base(0, 3), Data(0xFFF0, block), Data(0x0000, {9}), kEof}),  // the last page
        Join({Data(0x0010, block), Data(0x8000, {5}), bad, kEof}),         // fails on the way
        Join({Data(0x0000, {1}), Base(0, 4), Data(0x0000, {1}), kEof}),    // past the image
        Join({Data(0x5000, {}), Data(0x6000, {}), kEof}),                  // empty records only
        Join({Data(0x7000, {1}), Base(0, 4), Data(0x0000, {}), kEof}),     // empty at the end
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::span<const char> chars(text.data(), text.size());
        std::vector<uint8_t> whole(HEX_IMAGE_SIZE, 0x5A);
        uint32_t wholeStart = 0, wholeEnd = 0;
        const HexParseOutcome expected = ParseHexText(chars, whole, wholeStart, wholeEnd);
        std::vector<uint8_t> range(HEX_IMAGE_SIZE, 0x5A);
        uint32_t start = 0, end = 0;
        EXPECT_EQ(ParseHexRange(chars, range, start, end), expected);
        ASSERT_EQ(start, wholeStart);
        ASSERT_EQ(end, wholeEnd);
        for (uint32_t a = 0; a < HEX_IMAGE_SIZE; ++a) {
            const bool inRange = a >= start && a < end;
            const bool reached =
                start < end && a >> 12 >= start >> 12 && a >> 12 <= (end - 1) >> 12;
            if (inRange ? range[a] != whole[a] : !reached && range[a] != 0x5A) {
                ADD_FAILURE() << "byte at 0x" << std::hex << a << " is 0x" << int{range[a]};
                break;
            }
        }
    }
}

}  // namespace
}  // namespace zelmor
