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

TEST(HexDigitsToValue, FollowsTheDigitRuleForEveryKindOfCharacter) {
    struct Case {
        std::string_view digits;
        uint32_t value;
    };
    const Case cases[] = {
        {"0", 0x0},
        {"9", 0x9},
        {"A", 0xA},
        {"F", 0xF},
        {"a", 0xA},
        {"f", 0xF},
        {"G", 16},  // past 'F': letters keep counting
        {"g", 16},
        {"Z", 35},
        {"z", 35},
        {"~", 126 - 55},  // above 'z': taken as an upper-case letter
        {":", 58 - 55},   // between '9' and 'A'
        {"@", 64 - 55},
        {"/", 0xFFFFFFF8u},   // below '0': 47 - 55 wraps
        {" ", 0xFFFFFFE9u},   // 32 - 55 wraps
        {"\xFC", 0xFC - 55},  // codes above 127 are read as unsigned bytes
        {"1F", 0x1F},
        {"1f", 0x1F},
        {"DEADBEEF", 0xDEADBEEFu},
        {"deadBEEF", 0xDEADBEEFu},
        {"123456789", 0x23456789u},  // the first digit is shifted out
        {"G0", 0x100},               // an oversized digit spills into the next one's bits
        {"0G", 0x10},
        {"GG", 0x110},
        {" 0", 0xFFFFFE90u},  // a wrapped digit sets every bit above it
        {"0 ", 0xFFFFFFE9u},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "digits \"" << c.digits << "\"");
        EXPECT_EQ(HexDigitsToValue(c.digits.data(), static_cast<int>(c.digits.size())), c.value);
    }
    EXPECT_EQ(HexDigitsToValue("FF", 0), 0u);
    EXPECT_EQ(HexDigitsToValue("FF", -1), 0u);
}

class HexParseTest : public testing::Test {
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

TEST_F(HexParseTest, UpperAndLowerCaseDigitsLoadTheSameBytes) {
    const std::vector<uint8_t> bytes{0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01,
                                     0x36, 0x00, 0x7E, 0xFE, 0x09, 0xD2, 0x19, 0x01};
    for (std::string_view record : {":10010000214601360121470136007EFE09D2190140",
                                    ":10010000214601360121470136007efe09d2190140",
                                    ":10010000214601360121470136007eFe09D2190140"}) {
        SCOPED_TRACE(record);
        ASSERT_EQ(Parse(record), kOk);
        ExpectRange(0x100, 0x110);
        ExpectBytes(0x100, bytes);
        ExpectBlankOutside(0x100, 0x110);
    }
}

TEST_F(HexParseTest, AcceptsAnyLineEndAndNoFinalOne) {
    const std::vector<uint8_t> first{0x01, 0x02, 0x03};
    const std::vector<uint8_t> second{0xA0, 0xB0};
    struct Case {
        std::string_view lineEnd;
        bool finalLineEnd;
    };
    const Case cases[] = {{"\r\n", true}, {"\r\n", false}, {"\n", true}, {"\n", false},
                          {"\r", true},   {"\r", false},   {"|", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line end " << testing::PrintToString(c.lineEnd)
                                        << (c.finalLineEnd ? " after every record" : " between"));
        const std::string text = Join({Base(0, 1), Data(0x0010, first), Data(0x0020, second), kEof},
                                      c.lineEnd, c.finalLineEnd);
        ASSERT_EQ(Parse(text), kOk);
        ExpectRange(0x10010, 0x10022);
        ExpectBytes(0x10010, first);
        ExpectBytes(0x10020, second);
    }
    // Files mixing CR LF and LF lines.
    const std::string mixed = Base(0, 1) + "\n" + Data(0x0010, first) + "\r\n" +
                              Data(0x0020, second) + "\n" + kEof + "\r\n";
    ASSERT_EQ(Parse(mixed), kOk);
    ExpectRange(0x10010, 0x10022);
    ExpectBytes(0x10020, second);
}

TEST_F(HexParseTest, TrailingBlankLinesAreIgnored) {
    const std::string longTail(2000, '\n');  // long enough to spell a whole record
    for (std::string_view tail : {std::string_view("\r\n\r\n\r\n"), std::string_view("\n\n"),
                                  std::string_view("\r\n \t \r\n"), std::string_view("\r"),
                                  std::string_view("     "), std::string_view(longTail)}) {
        SCOPED_TRACE(testing::PrintToString(tail));
        ASSERT_EQ(Parse(Join({Data(0x0040, {0x11, 0x22}), kEof}) + std::string(tail)), kOk);
        ExpectRange(0x40, 0x42);
        ExpectBytes(0x40, {0x11, 0x22});
    }
}

TEST_F(HexParseTest, RecordCutShortByTheEndOfTheTextIsInvalid) {
    const std::string good = Data(0x0000, {0xC0, 0xFF, 0xEE}) + "\r\n";
    const std::string next = Data(0x0100, {0x01, 0x02, 0x03, 0x04});
    const std::string tails[] = {
        next.substr(0, 1),                // start character only
        next.substr(0, 3),                // byte count only
        next.substr(0, 10),               // no checksum
        next.substr(0, next.size() - 4),  // data cut
        next.substr(0, next.size() - 1),  // half a checksum
        "\r\n  " + next.substr(0, 5),     // blank lines, then a partial record
        ":00000004FC",                    // complete, but its base digits would lie past the text
    };
    for (const std::string& tail : tails) {
        SCOPED_TRACE(tail);
        EXPECT_EQ(Parse(good + tail), kInvalid);
        ExpectRange(0x0, 0x3);
        ExpectBytes(0x0, {0xC0, 0xFF, 0xEE});
        ExpectBlankOutside(0x0, 0x3);
    }
}

TEST_F(HexParseTest, RecordsAfterEndOfFileAreLoaded) {
    ASSERT_EQ(Parse(Join({Data(0x0000, {0x01}), kEof, Data(0x0200, {0x02}), kEof})), kOk);
    ExpectRange(0x0, 0x201);
    ExpectBytes(0x0, {0x01});
    ExpectBytes(0x200, {0x02});
}

TEST_F(HexParseTest, ExtendedLinearAddressTakesOnlyItsSecondDataByte) {
    struct Case {
        uint8_t first;
        uint8_t second;
        uint32_t base;
    };
    const Case cases[] = {
        {0x00, 0x01, 0x10000},
        {0x01, 0x00, 0x00000},  // the first byte is ignored, not shifted by 24
        {0xFF, 0x03, 0x30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "data " << Hex2(c.first) << Hex2(c.second));
        // The base holds for every following record, until the next type 04 record.
        const std::string text =
            Join({Base(c.first, c.second), Data(0x0010, {0xAA}), Data(0x0020, {0xBB}), Base(0, 0),
                  Data(0x0030, {0xCC}), kEof});
        ASSERT_EQ(Parse(text), kOk);
        EXPECT_EQ(image[c.base + 0x10], 0xAA);
        EXPECT_EQ(image[c.base + 0x20], 0xBB);
        EXPECT_EQ(image[0x30], 0xCC);
        EXPECT_EQ(start, c.base == 0 ? 0x10u : 0x30u);
        EXPECT_EQ(end, std::max(c.base + 0x21, 0x31u));
    }
}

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

TEST_F(HexParseTest, FileWithoutDataGivesTheInvertedEmptyRange) {
    for (std::string_view text : {"", ":00000001FF", ":00000001FF\r\n", "\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        image.assign(HEX_IMAGE_SIZE, 0x5A);
        ASSERT_EQ(Parse(text), kOk);
        ExpectRange(HEX_IMAGE_SIZE, 0);
        ExpectBlankOutside(0, 0);
    }
}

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

TEST_F(HexParseTest, DataReachingPastTheImageIsRejected) {
    struct Case {
        uint8_t base;
        uint16_t offset;
        size_t count;
        bool accepted;
    };
    const Case cases[] = {
        {0x04, 0x0001, 1, false},   // starts past the image
        {0x04, 0x0001, 0, false},   // even with no data
        {0x04, 0x0000, 1, false},   // starts right at the end of the image
        {0x03, 0xFFF0, 17, false},  // runs one byte past it
        {0x03, 0xFFF0, 16, true},   // ends exactly at the end
        {0x04, 0x0000, 0, true},    // empty, at the end
        {0xFF, 0xFFFF, 1, false},   // the highest address a file can name
    };
    for (const Case& c : cases) {
        const uint32_t address = (uint32_t{c.base} << 16) + c.offset;
        SCOPED_TRACE(testing::Message()
                     << "address 0x" << std::hex << address << ", count " << std::dec << c.count);
        const std::vector<uint8_t> data(c.count, 0x42);
        const HexParseOutcome outcome =
            Parse(Join({Data(0x0000, {0x01}), Base(0, c.base), Data(c.offset, data), kEof}));
        if (c.accepted) {
            ASSERT_EQ(outcome, kOk);
            ExpectRange(0x0, address + static_cast<uint32_t>(c.count));
            ExpectBytes(address, data);
        } else {
            ASSERT_EQ(outcome, kInvalid);
            ExpectRange(0x0, 0x1);
            ExpectBytes(0x0, {0x01});
            ExpectBlankOutside(0x0, 0x1);
        }
    }
}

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

TEST_F(HexParseTest, OddCharactersSpellBytesByTheDigitRule) {
    struct Case {
        std::string_view spelling;
        uint8_t byte;
    };
    const Case cases[] = {
        {"G1", 0x01},  // (16 << 4 | 1) modulo 256
        {"gg", 0x10},  // (16 << 4 | 16) modulo 256
        {"~~", 0x77},  // (71 << 4 | 71) modulo 256
        {" 0", 0x90},  // 32 - 55 wraps; its low bits remain
        {"0 ", 0xE9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spelling);
        const std::string text =
            ":01000000" + std::string(c.spelling) + Hex2(0x100u - ((1u + c.byte) & 0xFFu));
        ASSERT_EQ(Parse(text), kOk);
        ExpectRange(0x0, 0x1);
        EXPECT_EQ(image[0], c.byte);
    }

    // The count, type and checksum fields follow the same rule: "G1" is a count of 1, "G0" the
    // data type and "L5" (21 << 4 | 5) the checksum 0x55.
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

TEST_F(HexParseTest, OddLoadOffsetDigitsMoveTheAddressByTheirFullValue) {
    // The four offset digits are combined unmasked: "G000" is 0x10000, and "000 " is
    // 0xFFFFFFE9, which lies 0x17 below the base (in wrapping 32-bit arithmetic).
    const std::string spilled = ":01G00000AA55";
    const std::string negative = ":01000 00AA6C";  // offset bytes 00 E9 in the checksum
    struct Case {
        std::string text;
        HexParseOutcome outcome;
        uint32_t address;
    };
    const Case cases[] = {
        {spilled, kOk, 0x10000},
        {negative, kInvalid, 0},  // below address 0: outside the image
        {Join({Base(0, 1), negative}), kOk, 0xFFE9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(Parse(c.text), c.outcome);
        if (c.outcome == kOk) {
            ExpectRange(c.address, c.address + 1);
            EXPECT_EQ(image[c.address], 0xAA);
        } else {
            ExpectBlankOutside(0, 0);
        }
    }
}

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

}  // namespace
}  // namespace zelmor
