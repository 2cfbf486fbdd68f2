// Capabilities read from report descriptors shaped like the ones the controllers, their
// bootloader and ordinary HID devices send, and the malformed ones a broken or hostile
// device might.
#include "platform/hid_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/rows.h"

namespace zelmor::platform {
namespace {

using test::RowName;

using Bytes = std::vector<uint8_t>;

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::optional<HidCaps> Read(const Bytes& descriptor) {
    HidCaps caps;
    if (!ReadHidCaps(descriptor, caps)) return std::nullopt;
    return caps;
}

// The controller's command interface: vendor page 0xFF00, report ID 3, 63 data bytes
// each way.
const Bytes kCommandDevice = {
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x03,        //   Report ID (3)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x3F,        //   Report Count (63)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x02,        //   Output (Data, Var, Abs)
    0xC0,              // End Collection
};

// The bootloader: page 0xFFA0, no report IDs, 64 data bytes each way.
const Bytes kBootloader = {
    0x06, 0xA0, 0xFF,                                      // Usage Page (0xFFA0)
    0x09, 0x01,                                            // Usage (1)
    0xA1, 0x01,                                            // Collection (Application)
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,  //   Report Count (64)
    0x09, 0x02, 0x81, 0x02,                                //   Usage (2), Input
    0x09, 0x03, 0x91, 0x02,                                //   Usage (3), Output
    0xC0,
};

// A boot keyboard: 8 input bytes (modifiers, reserved, six keys) and 5 LED bits.
const Bytes kKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,              // Generic Desktop, Keyboard
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,  // modifier keys
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,  //   8 x 1 bit input
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,              //   reserved byte
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,  // LEDs
    0x29, 0x05, 0x91, 0x02,                          //   5 x 1 bit output
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,              //   3 bits padding
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,  // key array
    0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,  //   6 x 8 bit input
    0xC0,
};

struct ShapeCase {
    const char* name;
    Bytes descriptor;
    HidCaps expected;

    friend void PrintTo(const ShapeCase& row, std::ostream* os) { *os << row.name; }
};

const ShapeCase SHAPES[] = {
    {"CommandDevice", kCommandDevice, {0xFF00, 0x01, 64, 64}},
    {"BootloaderWithoutReportIds", kBootloader, {0xFFA0, 0x01, 65, 65}},
    {"Keyboard", kKeyboard, {0x0001, 0x06, 9, 2}},
};

struct HidDescriptorShape : ::testing::TestWithParam<ShapeCase> {};

TEST_P(HidDescriptorShape, ReadsTheShapesTheDeviceSearchClassifies) {
    const ShapeCase& c = GetParam();
    const std::optional<HidCaps> caps = Read(c.descriptor);
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->usagePage, c.expected.usagePage);
    EXPECT_EQ(caps->usage, c.expected.usage);
    EXPECT_EQ(caps->inputReportByteLength, c.expected.inputReportByteLength);
    EXPECT_EQ(caps->outputReportByteLength, c.expected.outputReportByteLength);
}

INSTANTIATE_TEST_SUITE_P(, HidDescriptorShape, ::testing::ValuesIn(SHAPES), RowName());

// What follows the head of each case: one input byte, the end of the collection.
const Bytes REPORT_BODY = {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0};

struct UsageCase {
    const char* name;
    Bytes head;
    uint16_t usagePage;
    uint16_t usage;

    friend void PrintTo(const UsageCase& row, std::ostream* os) { *os << row.name; }
};

const UsageCase USAGES[] = {
    // The bootloader's other identity: Generic Desktop with no usage at all.
    {"NoUsage", {0x05, 0x01, 0xA1, 0x01}, 0x0001, 0x0000},
    {"ExtendedUsageBringsItsPage",
     {0x05, 0x01, 0x0B, 0x01, 0x00, 0x00, 0xFF, 0xA1, 0x01},
     0xFF00,
     0x0001},
    {"PageSetAfterTheUsageStillApplies",
     {0x09, 0x01, 0x06, 0xA0, 0xFF, 0xA1, 0x01},
     0xFFA0,
     0x0001},
    {"UsageMinimumCountsAsTheFirstUsage",
     {0x06, 0x00, 0xFF, 0x19, 0x07, 0x29, 0x09, 0xA1, 0x01},
     0xFF00,
     0x0007},
    {"SecondUsageDoesNotReplaceTheFirst",
     {0x06, 0x00, 0xFF, 0x09, 0x01, 0x09, 0x02, 0xA1, 0x01},
     0xFF00,
     0x0001},
    {"UsagesBeforeAnEarlierMainItemAreForgotten",
     {0x06, 0x00, 0xFF, 0x09, 0x05, 0xA1, 0x02, 0xC0, 0xA1, 0x01},
     0xFF00,
     0x0000},
    {"NonApplicationTopLevelCollectionIsPassedOver",
     {0x05, 0x01, 0x09, 0x02, 0xA1, 0x00, 0xC0, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01},
     0xFF00,
     0x0001},
};

struct HidDescriptorUsage : ::testing::TestWithParam<UsageCase> {};

TEST_P(HidDescriptorUsage, CollectionUsageComesFromItsFirstUsage) {
    const UsageCase& c = GetParam();
    const std::optional<HidCaps> caps = Read(Join({c.head, REPORT_BODY}));
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->usagePage, c.usagePage);
    EXPECT_EQ(caps->usage, c.usage);
    EXPECT_EQ(caps->inputReportByteLength, 2);
}

INSTANTIATE_TEST_SUITE_P(, HidDescriptorUsage, ::testing::ValuesIn(USAGES), RowName());

TEST(HidDescriptor, LongestReportPerIdWinsAndEachIdIsSummedOnItsOwn) {
    const Bytes descriptor = {
        0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  // vendor application collection
        0x75, 0x08,                                // Report Size (8)
        0x85, 0x01, 0x95, 0x21, 0x81, 0x02,        // ID 1: 33 bytes in
        0x85, 0x02, 0x95, 0x14, 0x81, 0x02,        // ID 2: 20 bytes in ...
        0xA1, 0x02,                                // Logical collection
        0x85, 0x01, 0x95, 0x02, 0x91, 0x02,        //   ID 1: 2 bytes out
        0x85, 0x02, 0x95, 0x14, 0x81, 0x02,        //   ID 2: ... and 20 more: 40 in
        0xC0,                                      //
        0x85, 0x04, 0x95, 0x10, 0x91, 0x02,        // ID 4: 16 bytes out
        0x85, 0x05, 0x75, 0x03, 0x95, 0x01, 0x91,  // ID 5: 3 + 6 bits out ...
        0x02, 0x75, 0x06, 0x91, 0x02,              //   ... rounds up to 2 bytes
        0x85, 0x06, 0x75, 0x08, 0x95, 0x30, 0xB1,  // ID 6: 48 bytes, but a feature
        0x02, 0xC0,                                //
    };
    const std::optional<HidCaps> caps = Read(descriptor);
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->inputReportByteLength, 41);
    EXPECT_EQ(caps->outputReportByteLength, 17);
}

TEST(HidDescriptor, BitsOfOneReportRoundUpToWholeBytes) {
    // 3 + 6 bits of output under one ID: two bytes, not one (9 bits) nor three.
    const Bytes descriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x05, 0x95,
                              0x01, 0x75, 0x03, 0x91, 0x02, 0x75, 0x06, 0x91, 0x02, 0xC0};
    const std::optional<HidCaps> caps = Read(descriptor);
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->outputReportByteLength, 3);
    EXPECT_EQ(caps->inputReportByteLength, 0);  // no input reports at all
}

TEST(HidDescriptor, OnlyTheFirstApplicationCollectionIsDescribed) {
    // A second top-level collection with longer reports belongs to a device of its own.
    const Bytes second = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x07, 0x75,
                          0x08, 0x95, 0x50, 0x81, 0x02, 0x91, 0x02, 0xC0};
    const std::optional<HidCaps> caps = Read(Join({kCommandDevice, second}));
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->usagePage, 0xFF00);
    EXPECT_EQ(caps->usage, 1);
    EXPECT_EQ(caps->inputReportByteLength, 64);
    EXPECT_EQ(caps->outputReportByteLength, 64);
}

TEST(HidDescriptor, PopRestoresTheGlobalsThatPushSaved) {
    const Bytes descriptor = {
        0x06, 0x00, 0xFF,        // Usage Page (0xFF00)
        0x75, 0x08, 0x95, 0x3F,  // 8 bits x 63
        0xA4,                    // Push
        0x05, 0x01,              //   Usage Page (Generic Desktop)
        0x75, 0x10, 0x95, 0x40,  //   16 bits x 64
        0xB4,                    // Pop: page 0xFF00, 8 x 63 again
        0x09, 0x01, 0xA1, 0x01,  // Usage (1), Collection (Application)
        0x85, 0x03, 0x81, 0x02,  //   ID 3 in: 63 bytes
        0xA4, 0x85, 0x09, 0x75,  //   Push; ID 9, 1 bit x 63 ...
        0x01, 0x91, 0x02, 0xB4,  //   ... out; Pop
        0x91, 0x02,              //   ID 3 out: 63 bytes
        0xC0,
    };
    const std::optional<HidCaps> caps = Read(descriptor);
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->usagePage, 0xFF00);
    EXPECT_EQ(caps->inputReportByteLength, 64);
    EXPECT_EQ(caps->outputReportByteLength, 64);
}

TEST(HidDescriptor, LongItemsAreSkippedWhole) {
    // The long item's data holds bytes that read as short items (End Collection, a
    // 64-byte report count, an input) and must not be parsed.
    const Bytes longItem = {0xFE, 0x07, 0x10, 0xC0, 0x95, 0x40, 0x81, 0x02, 0xC0, 0xC0};
    const Bytes emptyLongItem = {0xFE, 0x00, 0x11};
    const Bytes head(kCommandDevice.begin(), kCommandDevice.begin() + 7);
    const Bytes tail(kCommandDevice.begin() + 7, kCommandDevice.end());
    const std::optional<HidCaps> caps = Read(Join({head, longItem, emptyLongItem, tail}));
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->inputReportByteLength, 64);
    EXPECT_EQ(caps->outputReportByteLength, 64);
}

// Pieces of malformed descriptors.
const Bytes kOpen = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
const Bytes kClose = {0xC0};
const Bytes kPush = {0xA4};
const Bytes kPop = {0xB4};
const Bytes kPushes8(8, 0xA4);
const Bytes kPushes9(9, 0xA4);

struct MalformedCase {
    const char* name;
    Bytes descriptor;

    friend void PrintTo(const MalformedCase& row, std::ostream* os) { *os << row.name; }
};

const MalformedCase MALFORMED[] = {
    {"Empty", {}},
    {"NoApplicationCollection", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x00, 0xC0}},
    {"ReportsOutsideAnyCollectionOnly", {0x05, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
    {"TruncatedShortItem", {0x06, 0x00}},
    {"TruncatedFourByteItem", Join({kOpen, kClose, {0x0B, 0x01, 0x00, 0x00}})},
    {"TruncatedLongItemHeader", Join({kOpen, kClose, {0xFE, 0x05}})},
    {"TruncatedLongItemData", Join({kOpen, kClose, {0xFE, 0x05, 0x00, 0x01, 0x02}})},
    {"EndCollectionWithoutCollection", Join({kClose, kOpen, kClose})},
    {"UnclosedCollection", kOpen},
    {"UnclosedNestedCollection", Join({kOpen, {0xA1, 0x02}, kClose})},
    {"PopWithoutPush", Join({kOpen, kPop, kClose})},
    {"MorePopsThanPushes", Join({kPush, kOpen, kPop, kPop, kClose})},
    {"PushStackOverflow", Join({kPushes9, kOpen, kClose})},
    {"ReportSizeAbove256Bits", Join({kOpen, {0x76, 0x01, 0x01}, kClose})},
    {"ReportId0", Join({kOpen, {0x85, 0x00}, kClose})},
    {"ReportIdAbove255", Join({kOpen, {0x86, 0x00, 0x01}, kClose})},
    {"UsagePageWiderThan16Bits", {0x07, 0x00, 0xFF, 0x01, 0x00, 0x09, 0x01, 0xA1, 0x01, 0xC0}},
    {"UnknownGlobalItem", Join({kOpen, {0xC4}, kClose})},
    {"OneItemLongerThanAReportCanBe",
     Join({kOpen, {0x75, 0x08, 0x96, 0xFF, 0xFF, 0x81, 0x02}, kClose})},
    {"ItemsThatAddUpBeyondAReport",
     Join({kOpen, {0x75, 0x08, 0x96, 0x40, 0x9C, 0x81, 0x02, 0x81, 0x02}, kClose})},
    {"ReportCountSoLargeTheProductWouldWrap32Bits",
     Join({kOpen, {0x76, 0x00, 0x01, 0x97, 0x00, 0x00, 0x00, 0x01, 0x81, 0x02}, kClose})},
};

struct MalformedHidDescriptor : ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedHidDescriptor, HasNoCapabilities) {
    HidCaps caps{0x1234, 0x56, 7, 8};
    EXPECT_FALSE(ReadHidCaps(GetParam().descriptor, caps));
    // Nothing of a rejected descriptor reaches the caller.
    EXPECT_EQ(caps.usagePage, 0x1234);
    EXPECT_EQ(caps.usage, 0x56);
    EXPECT_EQ(caps.inputReportByteLength, 7);
    EXPECT_EQ(caps.outputReportByteLength, 8);
}

INSTANTIATE_TEST_SUITE_P(, MalformedHidDescriptor, ::testing::ValuesIn(MALFORMED), RowName());

TEST(HidDescriptor, LimitsOfMalformedDescriptorsAreAccepted) {
    // Eight pushes, the longest expressible report.
    EXPECT_TRUE(Read(Join({kPushes8, kOpen, kClose})).has_value());
    const std::optional<HidCaps> longest =
        Read(Join({kOpen, {0x75, 0x08, 0x96, 0xFE, 0xFF, 0x81, 0x02}, kClose}));
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->inputReportByteLength, 0xFFFF);
}

TEST(HidDescriptor, EveryTruncationOfAValidDescriptorIsHandled) {
    // Each prefix of the keyboard ends in a truncated item or an open collection;
    // none may be accepted or read past its end (the sanitizer builds check the latter).
    for (size_t n = 0; n < kKeyboard.size(); ++n) {
        SCOPED_TRACE(n);
        HidCaps caps;
        EXPECT_FALSE(ReadHidCaps(std::span(kKeyboard.data(), n), caps));
    }
}

}  // namespace
}  // namespace zelmor::platform
