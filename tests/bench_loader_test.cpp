// Reading bench descriptions and profiles: every field reaches the bench or profile,
// and every field out of type or range is refused with its JSON pointer, the value and
// what is allowed, never with a library's own text.
#include <gtest/gtest.h>

#include "frontend/environment.h"
#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/bench_profile.h"

namespace zelmor::test {
namespace {

// Checks the reading of bench descriptions and device profiles, from JSON text to the finished
// object or the exact error message. Two tables of BadInput rows feed two parameterised tests, one
// calling Bench::FromJson and one ParseDeviceProfile, and both compare the whole message. The
// other tests load valid text and look at what comes out: profile fields, the bench's defaults
// beside the core's, and benches run on a virtual clock, so that hours of arrivals and departures
// would cost no waiting. A change to a limit, a field list or the wording of a message in the
// loaders has to be matched in the rows.
struct BadInput {
    // Becomes the last part of the test's name through PrintName. GoogleTest takes only letters,
    // digits and underscores there, and no name twice in one table; both tables may have a
    // "NotJson".
    const char* name;
    // A std::string and not a C string, because one row carries a NUL byte in the middle of its
    // text.
    std::string json;
    // The complete message, pointer included; it is compared for equality, not searched for a
    // part.
    std::string message;
};

// Passed as the last argument of both instantiations. Without it GoogleTest would number the rows,
// and a failure would not say which case it was.
std::string PrintName(const ::testing::TestParamInfo<BadInput>& info) {
    return info.param.name;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadInput. A failing row then shows its JSON instead of the raw bytes of the struct.
void PrintTo(const BadInput& input, std::ostream* out) {
    *out << input.json;
}

// A bench of one device with the given fields.
std::string OneDevice(const std::string& fields) {
    // The fields go between the braces exactly as written, so the caller gives them without braces
    // of their own. An empty string makes a device {}, which the "KindMissing" row uses. Error
    // pointers for this device start with /devices/0.
    return R"({"devices": [{)" + fields + "}]}";
}

// The inside of a JSON array, without its brackets: Zeros(3) is "0, 0, 0".
std::string Zeros(size_t count) {
    std::string out;
    // The separator goes before each element but the first. A trailing comma would make the text
    // invalid JSON, and the row would meet a syntax error instead of the length check it is for.
    for (size_t i = 0; i < count; ++i)
        out += i ? ", 0" : "0";
    return out;
}

// The shortest valid device, repeated. With 257 of them two limits are broken, as the last would
// also get the default index 256; the row expects the message about the array, so the size has to
// be checked before any device is read.
std::string ManyHids(size_t count) {
    std::string devices;
    // One operand has to be a std::string, since two string literals chosen at run time cannot be
    // joined with +.
    for (size_t i = 0; i < count; ++i)
        devices += std::string(i ? "," : "") + R"({"kind": "hid"})";
    return R"({"devices": [)" + devices + "]}";
}

// Adds nothing to GoogleTest's base class, but the separate type ties the rows to one test: each
// instantiation runs every TEST_P of its fixture, so sharing one would send bench rows through the
// profile parser.
struct BadBench : ::testing::TestWithParam<BadInput> {};

// Runs once for each row, with a new clock and the built-in profile, so no row depends on another.
TEST_P(BadBench, IsRefusedNamingTheField) {
    std::string error;
    auto bench = sim::Bench::FromJson(GetParam().json, std::make_shared<platform::VirtualClock>(),
                                      sim::BenchProfile{}, error);
    // Both halves of the contract are checked: no bench comes back, and the reason is in error.
    EXPECT_EQ(bench, nullptr);
    EXPECT_EQ(error, GetParam().message);
}

// The endings shared by several messages are kept once. A row joins the pointer and the offending
// value to one of them, with std::string around the first part because two C strings cannot be
// added.
const char* const PATH_RULE = " is not a device path (1 to 1024 characters, no control characters)";
// Serves the vendorId, productId, usage and inputLength rows, as all of these are read as 16-bit
// numbers given either way. 0 is allowed here, unlike in the profile's rule further down.
const char* const ID_RULE =
    " is not a number from 0 to 65535 (an integer, or a string such as \"0x2D1F\")";
// The rows using it cover a bus without a port number, a port number of 0 and a plain name.
const char* const PORT_RULE =
    " is not a USB port path such as \"1-4.2\" (or \"\" for an unknown port)";

// Many rows sit one past a limit: 257 devices, 65536, 600001, 86400001. Some depend on a detail.
// "JsonAfterANulByte" gives its length, 24 (15 for the object, 1 newline, 1 NUL, 7 of junk), or
// the text would end at the NUL and be valid. 1e3 is refused although 1000 is in range, because it
// is written as a floating-point number. "BootloaderIndexTakenAtTheStart" relies on the default
// bootloader index, 0 + 1 = 1. In "NotJson" the column counts from 1 and points at the brace after
// the comma.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadBench,
    ::testing::Values(
        BadInput{"NotJson", "{\"devices\": [\n  {\"kind\": \"hid\",}]}",
                 "line 2, column 18: not valid JSON"},
        BadInput{"JsonAfterANulByte", std::string("{\"devices\": []}\n\0{\"junk\"", 24),
                 "line 2, column 1: not valid JSON (a NUL byte)"},
        BadInput{"TopLevelNotAnObject", "[]", "an array of 0 values is not an object"},
        BadInput{"NoDevices", "{}", "/devices: missing (an array of devices)"},
        BadInput{"DevicesNotAnArray", R"({"devices": {}})",
                 "/devices: an object is not an array of devices"},
        BadInput{"TooManyDevices", ManyHids(257),
                 "/devices: an array of 257 values holds more than 256 devices"},
        BadInput{"UnknownTopLevelField", R"({"devices": [], "arrival": []})",
                 "/arrival: unknown field (did you mean \"arrivals\"?)"},
        BadInput{"DeviceNotAnObject", R"({"devices": [7]})", "/devices/0: 7 is not an object"},
        BadInput{"KindMissing", OneDevice(""),
                 "/devices/0/kind: missing (bridge, usb-touch or hid)"},
        BadInput{"KindUnknown", OneDevice(R"("kind": "toaster")"),
                 "/devices/0/kind: \"toaster\" is not a device kind (bridge, usb-touch or hid)"},
        BadInput{"IndexSignedOverflow", OneDevice(R"("kind": "bridge", "index": 2147483647)"),
                 "/devices/0/index: 2147483647 is not an integer from 0 to 255"},
        BadInput{"IndexHugeFloat", OneDevice(R"("kind": "bridge", "index": 1e20)"),
                 "/devices/0/index: 1e+20 is not an integer from 0 to 255"},
        BadInput{"IndexFraction", OneDevice(R"("kind": "bridge", "index": 1.5)"),
                 "/devices/0/index: 1.5 is not an integer from 0 to 255"},
        BadInput{"IndexString", OneDevice(R"("kind": "bridge", "index": "1")"),
                 "/devices/0/index: \"1\" is not an integer from 0 to 255"},
        BadInput{"NextIndexPastTheLast",
                 R"({"devices": [{"kind": "hid", "index": 255}, {"kind": "hid"}]})",
                 "/devices/1/index: missing, and the next index 256 is past 255"},
        BadInput{"IndexTaken",
                 R"({"devices": [{"kind": "hid", "index": 1, "path": "a"},
                                 {"kind": "hid", "index": 1, "path": "b"}]})",
                 "/devices/1/index: 1 is already the index of /devices/0"},
        BadInput{"PathTaken",
                 R"({"devices": [{"kind": "hid", "path": "sim/x"},
                                 {"kind": "usb-touch", "path": "sim/x"}]})",
                 "/devices/1/path: \"sim/x\" is already the path of /devices/0"},
        BadInput{"BootloaderIndexTakenAtTheStart",
                 R"({"devices": [{"kind": "hid", "index": 1},
                     {"kind": "usb-touch", "index": 0, "startInBootloader": true}]})",
                 "/devices/1/bootloaderIndex: 1 is already the index of /devices/0"},
        BadInput{"PathEmpty", OneDevice(R"("kind": "hid", "path": "")"),
                 std::string("/devices/0/path: \"\"") + PATH_RULE},
        BadInput{"PathWithControlCharacter", OneDevice(R"("kind": "hid", "path": "a\nb\u001b")"),
                 std::string("/devices/0/path: \"a\\x0Ab\\x1B\"") + PATH_RULE},
        BadInput{"MisspeltFault", OneDevice(R"("kind": "bridge", "faults": {"noAnswr": true})"),
                 "/devices/0/faults/noAnswr: unknown field (did you mean \"noAnswer\"?)"},
        BadInput{"FaultNotABoolean", OneDevice(R"("kind": "bridge", "faults": {"noAnswer": 1})"),
                 "/devices/0/faults/noAnswer: 1 is not true or false"},
        BadInput{"StaleReportsBeyondTheQueue",
                 OneDevice(R"("kind": "bridge", "faults": {"staleReports": 100000000})"),
                 "/devices/0/faults/staleReports: 100000000 is not an integer from 0 to 64"},
        BadInput{"UnplugBelowNever",
                 OneDevice(R"("kind": "usb-touch", "faults": {"unplugAfterReports": -2})"),
                 "/devices/0/faults/unplugAfterReports: -2 is not an integer from -1 to 1000000"},
        BadInput{"IgnoredCommandPastAByte",
                 OneDevice(R"("kind": "bridge", "faults": {"ignoreCommand": 256})"),
                 "/devices/0/faults/ignoreCommand: 256 is not an integer from -1 to 255"},
        BadInput{"FailPrefixByte",
                 OneDevice(R"("kind": "bridge", "faults": {"failPrefix": [3, 300]})"),
                 "/devices/0/faults/failPrefix/1: 300 is not an integer from 0 to 255"},
        BadInput{"FailPrefixLongerThanAReport",
                 OneDevice(R"("kind": "bridge", "faults": {"failPrefix": [)" + Zeros(66) + "]}"),
                 "/devices/0/faults/failPrefix: an array of 66 values is not an array of 0 to 65 "
                 "bytes"},
        BadInput{"AnswerFaultOnADeviceThatNeverAnswers",
                 OneDevice(R"("kind": "hid", "faults": {"staleReports": 1})"),
                 "/devices/0/faults/staleReports: unknown field (known here: unplugAfterReports, "
                 "failOutput, accessDenied, refuseOpensAfter, failPrefix, failPrefixSkip)"},
        BadInput{
            "VersionByte300",
            OneDevice(R"("kind": "bridge", "controller": {"firmwareVersion": [1, 0, 0, 300]})"),
            "/devices/0/controller/firmwareVersion/3: 300 is not an integer from 0 to 255"},
        BadInput{"VersionByteNegative",
                 OneDevice(R"("kind": "usb-touch", "controller": {"command41": [-5, 0, 0, 1]})"),
                 "/devices/0/controller/command41/0: -5 is not an integer from 0 to 255"},
        BadInput{"VersionTooShort",
                 OneDevice(R"("kind": "bridge", "controller": {"protocolVersion": [2]})"),
                 "/devices/0/controller/protocolVersion: an array of 1 value is not an array of 2 "
                 "bytes"},
        BadInput{"ModeOfTwoLetters", OneDevice(R"("kind": "bridge", "controller": {"mode": "ZU"})"),
                 "/devices/0/controller/mode: \"ZU\" is not a mode letter (\"Z\" application, "
                 "\"U\" bootloader, or any other one ASCII character)"},
        BadInput{"ResolutionPast16Bits",
                 OneDevice(R"("kind": "bridge", "controller": {"xResolution": 65536})"),
                 "/devices/0/controller/xResolution: 65536 is not an integer from 0 to 65535"},
        BadInput{"ChannelsPastAByte",
                 OneDevice(R"("kind": "usb-touch", "controller": {"yChannels": 256})"),
                 "/devices/0/controller/yChannels: 256 is not an integer from 0 to 255"},
        BadInput{"MoreFFBytesThanChannels",
                 OneDevice(R"("kind": "bridge", "controller": {"channelFFBytes": 511})"),
                 "/devices/0/controller/channelFFBytes: 511 is not an integer from 0 to 510"},
        BadInput{"UsbControllerNull", OneDevice(R"("kind": "usb-touch", "controller": null)"),
                 "/devices/0/controller: null is not an object"},
        BadInput{
            "ControllerOfAPlainHid", OneDevice(R"("kind": "hid", "controller": {})"),
            "/devices/0/controller: unknown field (known here: kind, index, path, port, "
            "serial, faults, vendorId, productId, usagePage, usage, inputLength, outputLength)"},
        BadInput{"RestartOfABridge", OneDevice(R"("kind": "bridge", "restartMs": 10)"),
                 "/devices/0/restartMs: unknown field (known here: kind, index, path, port, "
                 "serial, faults, controller, unplugAfterUpgradeMs)"},
        BadInput{"RestartLongerThanTenMinutes",
                 OneDevice(R"("kind": "usb-touch", "restartMs": 600001)"),
                 "/devices/0/restartMs: 600001 is not an integer from 0 to 600000"},
        BadInput{"BootloaderField",
                 OneDevice(R"("kind": "usb-touch", "bootloader": {"fault": {}})"),
                 "/devices/0/bootloader/fault: unknown field (did you mean \"faults\"?)"},
        BadInput{"VendorIdPast16Bits", OneDevice(R"("kind": "hid", "vendorId": "0x12D1F")"),
                 std::string("/devices/0/vendorId: \"0x12D1F\"") + ID_RULE},
        BadInput{"ProductIdNegative", OneDevice(R"("kind": "hid", "productId": -1)"),
                 std::string("/devices/0/productId: -1") + ID_RULE},
        BadInput{"UsageNotANumber", OneDevice(R"("kind": "hid", "usage": "0x")"),
                 std::string("/devices/0/usage: \"0x\"") + ID_RULE},
        BadInput{"LengthWithLeadingZero", OneDevice(R"("kind": "hid", "inputLength": "065")"),
                 std::string("/devices/0/inputLength: \"065\"") + ID_RULE},
        BadInput{"PortWithoutAPortNumber", OneDevice(R"("kind": "hid", "port": "1-")"),
                 std::string("/devices/0/port: \"1-\"") + PORT_RULE},
        BadInput{"PortZero", OneDevice(R"("kind": "bridge", "port": "1-4.0")"),
                 std::string("/devices/0/port: \"1-4.0\"") + PORT_RULE},
        BadInput{"PortName", OneDevice(R"("kind": "usb-touch", "port": "usb1")"),
                 std::string("/devices/0/port: \"usb1\"") + PORT_RULE},
        BadInput{"UnplugAfterUpgradeOfAPlainHid",
                 OneDevice(R"("kind": "hid", "unplugAfterUpgradeMs": 5)"),
                 "/devices/0/unplugAfterUpgradeMs: unknown field (known here: kind, index, path, "
                 "port, serial, faults, vendorId, productId, usagePage, usage, inputLength, "
                 "outputLength)"},
        BadInput{"UnplugAfterUpgradeNegative",
                 OneDevice(R"("kind": "usb-touch", "unplugAfterUpgradeMs": -1)"),
                 "/devices/0/unplugAfterUpgradeMs: -1 is not an integer from 0 to 600000"},
        BadInput{"ArrivalWithoutTime",
                 R"({"devices": [], "arrivals": [{"device": {"kind": "hid"}}]})",
                 "/arrivals/0/at: missing (the time in ms)"},
        BadInput{"ArrivalAfterADay",
                 R"({"devices": [], "arrivals": [{"at": 86400001, "device": {"kind": "hid"}}]})",
                 "/arrivals/0/at: 86400001 is not an integer from 0 to 86400000"},
        BadInput{"ArrivingDeviceOutOfRange",
                 R"({"devices": [], "arrivals": [{"at": 5, "device": {"kind": "bridge",
                     "faults": {"dropReport": 1e3}}}]})",
                 "/arrivals/0/device/faults/dropReport: 1000.0 is not an integer from -1 to "
                 "1000000"},
        BadInput{"DepartureOfAPortWithoutDevice",
                 R"({"devices": [{"kind": "hid"}], "departures": [{"at": 1, "port": "1-2"}]})",
                 "/departures/0/port: \"1-2\" is the port of no device"},
        BadInput{
            "DepartureField",
            R"({"devices": [{"kind": "hid"}], "departures": [{"at": 1, "path": "sim/hid-0"}]})",
            "/departures/0/path: unknown field (known here: at, port)"},
        // A field given twice would otherwise take its last value unseen.
        BadInput{"TopLevelFieldTwice", R"({"devices": [], "devices": [{"kind": "hid"}]})",
                 "/devices: given more than once"},
        BadInput{
            "DeviceFieldTwice",
            R"({"devices": [{"kind": "bridge", "controller": {"firmwareVersion": [1, 0, 0, 4]}},
                                 {"kind": "hid", "index": 1, "index": 2}]})",
            "/devices/1/index: given more than once"},
        BadInput{"NestedFieldTwice",
                 R"({"devices": [], "arrivals": [{"at": 5, "device": {"kind": "bridge",
                     "faults": {"staleReports": 1, "dropReport": 2, "staleReports": 3}}}]})",
                 "/arrivals/0/device/faults/staleReports: given more than once"}),
    PrintName);

// Same row type as the bench table, but a fixture of its own, so these rows reach only the profile
// test.
struct BadProfile : ::testing::TestWithParam<BadInput> {};

// A refused profile must leave the caller's object as it was, so the parser may not write a field
// before the whole text has passed.
TEST_P(BadProfile, IsRefusedNamingTheFieldAndChangesNothing) {
    DeviceProfile profile;
    // Set to something other than the default 0x2D1F, so that a parser which reset the profile to
    // its defaults before failing would be caught as well.
    profile.vendorId = 0x1234;
    std::string error;
    EXPECT_FALSE(ParseDeviceProfile(GetParam().json, profile, error));
    EXPECT_EQ(error, GetParam().message);
    EXPECT_EQ(profile.vendorId, 0x1234);
    // Covers the rows that give a signature: "SignatureIsTheReturnKey" is well formed byte by byte
    // and fails only when compared with the other key, so an early write would show here.
    EXPECT_EQ(profile.bootloaderSignature, BOOTLOADER_SIGNATURE);
}

// Narrower than the rule for a bench device's IDs: 0 and 65535 are both refused, and
// "VendorIdNone" and "VendorIdAllOnes" test the two ends.
const char* const VENDOR_RULE =
    " is not a number from 1 to 65534 (an integer, or a string such as \"0x2D1F\")";

// The rows on equal keys give only one key each. [90, 66, 76, 68] is 5A 42 4C 44, the default
// signature, given as the return key; so the check has to compare given fields with defaults, and
// the pointer names the field that was given. 241 is 0xF1, the engineer mode opcode.
// "EscapedFieldTwice" shows the JSON pointer escapes, ~1 for a slash and ~0 for a tilde, and that
// a repeated field is reported ahead of an unknown one.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadProfile,
    ::testing::Values(
        BadInput{"NotJson", R"({"vendorId": })", "line 1, column 14: not valid JSON"},
        BadInput{"NotAnObject", "5", "5 is not an object"},
        BadInput{"MisspeltField", R"({"vendorID": 1})",
                 "/vendorID: unknown field (did you mean \"vendorId\"?)"},
        BadInput{"VendorIdPast16Bits", R"({"vendorId": 70000})",
                 std::string("/vendorId: 70000") + VENDOR_RULE},
        BadInput{"VendorIdHexPast16Bits", R"({"vendorId": "0x12D1F"})",
                 std::string("/vendorId: \"0x12D1F\"") + VENDOR_RULE},
        BadInput{"VendorIdWithoutDigits", R"({"vendorId": "0x"})",
                 std::string("/vendorId: \"0x\"") + VENDOR_RULE},
        BadInput{"VendorIdNone", R"({"vendorId": 0})", std::string("/vendorId: 0") + VENDOR_RULE},
        BadInput{"VendorIdAllOnes", R"({"vendorId": "0xFFFF"})",
                 std::string("/vendorId: \"0xFFFF\"") + VENDOR_RULE},
        BadInput{"KeyByte300", R"({"bootloaderEntryKey": [300, 1]})",
                 "/bootloaderEntryKey/0: 300 is not an integer from 0 to 255"},
        BadInput{"KeyByteNegative", R"({"bootloaderSignature": [90, -5, 76, 68]})",
                 "/bootloaderSignature/1: -5 is not an integer from 0 to 255"},
        BadInput{"KeyTooShort", R"({"applicationReturnKey": [90, 82, 85]})",
                 "/applicationReturnKey: an array of 3 values is not an array of 4 bytes"},
        BadInput{"ReturnKeyIsTheSignature", R"({"applicationReturnKey": [90, 66, 76, 68]})",
                 "/applicationReturnKey: [90, 66, 76, 68] is both the bootloader signature and "
                 "the application return key; the bootloader could not tell the start of a "
                 "download from its end"},
        BadInput{"SignatureIsTheReturnKey", R"({"bootloaderSignature": [90, 82, 85, 78]})",
                 "/bootloaderSignature: [90, 82, 85, 78] is both the bootloader signature and "
                 "the application return key; the bootloader could not tell the start of a "
                 "download from its end"},
        BadInput{"ReturnKeyOfErasedFlash", R"({"applicationReturnKey": [255, 255, 255, 255]})",
                 "/applicationReturnKey: [255, 255, 255, 255] is one byte repeated, as blank or "
                 "filled image data is; the bootloader would take such data for the key"},
        BadInput{"SignatureOfZeros", R"({"bootloaderSignature": [0, 0, 0, 0]})",
                 "/bootloaderSignature: [0, 0, 0, 0] is one byte repeated, as blank or filled "
                 "image data is; the bootloader would take such data for the key"},
        BadInput{"EntryKeyIsACommand", R"({"bootloaderEntryKey": [241, 1]})",
                 "/bootloaderEntryKey: [241, 1] begins with 0xF1, an opcode of the command set; "
                 "the controller could not tell the key from that command"},
        BadInput{"FieldTwice", R"({"vendorId": "0x2D1F", "vendorId": "0x1234"})",
                 "/vendorId: given more than once"},
        BadInput{"EscapedFieldTwice", R"({"a/b~": 1, "a/b~": 1})",
                 "/a~1b~0: given more than once"}),
    PrintName);

// Covers the accepted forms: every field given at once, then a single field with the rest left at
// their defaults.
TEST(ProfileLoader, GivenFieldsReplaceTheBuiltInOnes) {
    DeviceProfile profile;
    std::string error;
    // The key bytes run from 1 to 10 without a repeat, so keys stored in each other's place or
    // bytes out of order would fail the comparisons below.
    ASSERT_TRUE(ParseDeviceProfile(R"({"vendorId": "0x1234", "bootloaderEntryKey": [1, 2],
        "bootloaderSignature": [3, 4, 5, 6], "applicationReturnKey": [7, 8, 9, 10]})",
                                   profile, error))
        << error;
    EXPECT_EQ(profile.vendorId, 0x1234);
    EXPECT_EQ(profile.bootloaderEntryKey, (std::array<uint8_t, 2>{1, 2}));
    EXPECT_EQ(profile.bootloaderSignature, (std::array<uint8_t, 4>{3, 4, 5, 6}));
    EXPECT_EQ(profile.applicationReturnKey, (std::array<uint8_t, 4>{7, 8, 9, 10}));

    DeviceProfile decimal;
    // The same field as a plain integer: 11551 is 0x2D00 (11520) plus 0x1F (31).
    ASSERT_TRUE(ParseDeviceProfile(R"({"vendorId": 11551})", decimal, error)) << error;
    EXPECT_EQ(decimal.vendorId, 0x2D1F);
    // A field that is not given keeps the value the profile had before the call.
    EXPECT_EQ(decimal.applicationReturnKey, APPLICATION_RETURN_KEY);
}

// The bench writes its defaults out apart from the core's; field by field they must be
// the same, or the default bench would answer to keys that the tool does not send.
TEST(ProfileLoader, TheBenchsDefaultsAreTheCores) {
    // Neither object is loaded from text, so what is compared is the initialisers of the two
    // structs. A field added to both needs its own line here, or a difference in it would go
    // unnoticed.
    const DeviceProfile core;
    const sim::BenchProfile bench;
    EXPECT_EQ(bench.vendorId, core.vendorId);
    EXPECT_EQ(bench.bootloaderEntryKey, core.bootloaderEntryKey);
    EXPECT_EQ(bench.bootloaderSignature, core.bootloaderSignature);
    EXPECT_EQ(bench.applicationReturnKey, core.applicationReturnKey);
}

// Loads one description that uses the fields of all three kinds, reads each value back from the
// bench, then moves the clock to see the schedule act. Each kind is covered by its own device; the
// arrival adds the bridge without a controller.
TEST(BenchLoader, EveryFieldReachesTheBench) {
    auto clock = std::make_shared<platform::VirtualClock>();
    std::string error;
    auto bench = sim::Bench::FromJson(R"({"devices": [
        {"kind": "bridge", "index": 3, "path": "sim/b", "port": "2-1.4",
         "controller": {"mode": "U", "firmwareVersion": [9, 8, 7, 6],
                        "bootloaderVersion": [5, 4, 3, 2], "protocolVersion": [7, 1],
                        "command41": [1, 2, 3, 4], "xResolution": 800, "yResolution": 480,
                        "xChannels": 20, "yChannels": 12, "flashSizeCode": 64,
                        "channelValue": 16, "channelFFBytes": 3, "modeNeverChanges": true,
                        "rejectCalibrate": true},
         "faults": {"noAnswer": true, "staleReports": 2, "wrongEchoReplies": 3,
                    "unplugAfterReports": 4, "garbleReport": 5, "dropReport": 6,
                    "failOutput": true, "accessDenied": true, "refuseOpensAfter": 7,
                    "ignoreCommand": 64, "failPrefix": [3, 163], "failPrefixSkip": 8},
         "unplugAfterUpgradeMs": 1500},
        {"kind": "usb-touch", "restartMs": 100, "bootloaderNeverComes": true,
         "startInBootloader": true, "bootloaderIndex": 9, "bootloaderPath": "sim/boot",
         "serial": "ZT-77", "bootloaderKeepsSerial": false, "returnNeedsDownload": true,
         "bootloader": {"faults": {"failOutput": true}}},
        {"kind": "hid", "vendorId": "0x046D", "productId": 49, "usagePage": "0xFF00",
         "usage": 1, "inputLength": 9, "outputLength": 2, "port": "",
         "faults": {"accessDenied": true}}],
      "arrivals": [{"at": 2000, "device": {"kind": "bridge", "controller": null}}],
      "departures": [{"at": 5000, "port": "2-1.4"}]})",
                                      clock, sim::BenchProfile{}, error);
    ASSERT_NE(bench, nullptr) << error;
    auto& devices = bench->Devices();
    // Three devices and one arrival: an arriving device is in the list from the load on, before
    // its time has come. Arrivals stand after the devices, which is why it is devices[3]. An
    // assertion that stops the test, since the code below indexes the list.
    ASSERT_EQ(devices.size(), 4u);

    const sim::BenchDeviceInfo& bridge = devices[0];
    EXPECT_EQ(bridge.primary->index, 3);
    EXPECT_EQ(bridge.primary->path, "sim/b");
    EXPECT_EQ(bridge.primary->port, "2-1.4");
    EXPECT_EQ(bridge.unplugAfterUpgradeMs, 1500u);
    // The bridge has a controller model because its description gives one; the arrival at the end
    // of this test has none.
    const sim::ControllerConfig& c = bridge.controller->Config();
    EXPECT_EQ(c.mode, 'U');
    EXPECT_EQ(c.firmwareVersion, (std::array<uint8_t, 4>{9, 8, 7, 6}));
    EXPECT_EQ(c.bootloaderVersion, (std::array<uint8_t, 4>{5, 4, 3, 2}));
    EXPECT_EQ(c.protocolVersion, (std::array<uint8_t, 2>{7, 1}));
    EXPECT_EQ(c.command41, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(std::make_tuple(c.xResolution, c.yResolution, c.xChannels, c.yChannels),
              std::make_tuple(800, 480, 20, 12));
    EXPECT_EQ(std::make_tuple(c.flashSizeCode, c.channelValue, c.channelFFBytes),
              std::make_tuple(64, 16, 3u));
    EXPECT_TRUE(c.modeNeverChanges && c.rejectCalibrate);
    const sim::FaultConfig& f = bridge.primary->faults;
    EXPECT_TRUE(f.noAnswer && f.failOutput && f.accessDenied);
    // The numbers in this comparison all differ, so two faults read into each other's place cannot
    // cancel out.
    EXPECT_EQ(
        std::make_tuple(f.staleReports, f.wrongEchoReplies, f.unplugAfterReports, f.garbleReport,
                        f.dropReport, f.refuseOpensAfter, f.ignoreCommand, f.failPrefixSkip),
        std::make_tuple(2, 3, 4, 5, 6, 7, 64, 8));
    EXPECT_EQ(f.failPrefix, (std::vector<uint8_t>{3, 163}));
    // Checked before any report is sent: the stale reports are queued when the bench is built.
    EXPECT_EQ(bridge.primary->input.size(), 2u);  // the stale reports

    // Defaults count on from the device before: the index after 3, the next port.
    const sim::BenchDeviceInfo& usb = devices[1];
    // Counted on from the bridge, which was given 3. The default path is made from the same
    // number.
    EXPECT_EQ(usb.usb->application->index, 4);
    EXPECT_EQ(usb.usb->application->path, "sim/usb-touch-4");
    // Given in the description; without bootloaderIndex it would be 5, one after the
    // application's.
    EXPECT_EQ(usb.usb->bootloader->index, 9);
    EXPECT_EQ(usb.usb->bootloader->path, "sim/boot");
    // The default port goes by the place in the list: the second device gets 1-2 and the fourth
    // 1-4, although the first and third were given ports. Both interfaces of the unit show the
    // same port.
    EXPECT_EQ(usb.usb->application->port, "1-2");
    EXPECT_EQ(usb.usb->bootloader->port, "1-2");
    EXPECT_EQ(usb.usb->config.restartMs, 100u);
    EXPECT_TRUE(usb.usb->config.bootloaderNeverComes && usb.usb->config.startInBootloader);
    // The faults under "bootloader" reach that interface alone; the pair of checks would fail if
    // they were shared or swapped.
    EXPECT_TRUE(usb.usb->bootloader->faults.failOutput);
    EXPECT_FALSE(usb.usb->application->faults.failOutput);
    // Not given is kept apart from 0, which would be a valid delay.
    EXPECT_FALSE(usb.unplugAfterUpgradeMs.has_value());
    EXPECT_EQ(usb.usb->application->serial, "ZT-77");
    EXPECT_EQ(usb.usb->bootloader->serial, "");  // this bootloader has none of its own
    EXPECT_TRUE(usb.usb->config.returnNeedsDownload);
    EXPECT_EQ(bridge.primary->serial, "");

    const sim::SimInterface& hid = *devices[2].primary;
    // One past the higher index of the touch unit before it: max(4, 9) + 1.
    EXPECT_EQ(hid.index, 10);
    EXPECT_EQ(hid.path, "sim/hid-10");
    // An empty port in the description replaces the default one; it is not treated as a field left
    // out.
    EXPECT_EQ(hid.port, "");
    // Given as the string "0x046D", while the product ID is the number 49: one of each accepted
    // form.
    EXPECT_EQ(hid.attributes.vendorId, 0x046D);
    EXPECT_EQ(hid.attributes.productId, 49);
    EXPECT_EQ(std::make_tuple(hid.caps.usagePage, hid.caps.usage, hid.caps.inputReportByteLength,
                              hid.caps.outputReportByteLength),
              std::make_tuple(0xFF00, 1, 9, 2));
    EXPECT_TRUE(hid.faults.accessDenied);

    const sim::BenchDeviceInfo& arrival = devices[3];
    // The path was fixed at load time from the running count, 10 + 1. The index it gets on arrival
    // is another matter, checked further down.
    EXPECT_EQ(arrival.primary->path, "sim/bridge-11");
    EXPECT_EQ(arrival.primary->port, "1-4");
    // "controller": null means a bridge without a controller model, not one with the default
    // controller.
    EXPECT_EQ(arrival.controller, nullptr);

    // The schedule: the arrival at 2 s, the bridge on 2-1.4 leaving at 5 s.
    auto backend = bench->Backend();
    // Asks the backend anew at each call, so the same lambda shows the bus as it is at the clock's
    // present time.
    auto paths = [&] {
        std::vector<std::string> out;
        const auto present = backend->Enumerate();
        for (const auto& iface : *present)
            out.push_back(iface.path);
        return out;
    };
    // At time 0 the arrival is still missing, and the touch unit shows its bootloader's path
    // because it starts in its bootloader.
    EXPECT_EQ(paths(), (std::vector<std::string>{"sim/b", "sim/boot", "sim/hid-10"}));
    // Lands exactly on the arrival's time, so an event has to take effect at its own millisecond
    // and not one later.
    clock->Advance(2000);
    // An arrival takes the lowest member index no device holds, as hidraw numbers go.
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"sim/bridge-11", "sim/b", "sim/boot", "sim/hid-10"}));
    // The indexes 3, 9 and 10 are held, which leaves 0 as the lowest free one. The path still says
    // 11, and the new index puts the bridge at the front of the list above. "arrival" is a
    // reference into the bench, so it sees the change.
    EXPECT_EQ(arrival.primary->index, 0);
    // Brings the clock to 5000 ms in all, the time at which port 2-1.4 is unplugged; only the
    // bridge "sim/b" leaves.
    clock->Advance(3000);
    EXPECT_EQ(paths(), (std::vector<std::string>{"sim/bridge-11", "sim/boot", "sim/hid-10"}));
}

// Arrivals without an index take the lowest indexes free when they arrive, however many
// come and go: a long station run's bench holds far more units than indexes.
TEST(BenchLoader, ArrivalsWithoutAnIndexAreNotCountedPastTheLast) {
    // 200 units with two indexes each count up to 400, well past the limit of 255, while the
    // number of events stays below the 1024 that the loader accepts in each list.
    constexpr int UNITS = 200;  // two indexes each
    std::string arrivals;
    std::string departures;
    for (int i = 0; i < UNITS; ++i) {
        // Unit i arrives at 1000 + 1000 * i ms and leaves 500 ms later, before the next one comes:
        // the first is there from 1000 to 1500, the second from 2000 to 2500. No two units are on
        // the bus together, so the indexes of one are free again for the next.
        const std::string at = std::to_string(1000 + i * 1000);
        // All units use the same port, as on a station where one is plugged in after another. A
        // departure names only that port, so it has to take the unit that is there at the time.
        arrivals += std::string(i ? "," : "") + R"({"at": )" + at +
                    R"(, "device": {"kind": "usb-touch", "port": "1-3"}})";
        departures += std::string(i ? "," : "") + R"({"at": )" + std::to_string(1500 + i * 1000) +
                      R"(, "port": "1-3"})";
    }
    auto clock = std::make_shared<platform::VirtualClock>();
    std::string error;
    // The hid device is on the bus throughout and holds index 0, so the lowest index left for an
    // arrival is 1.
    auto bench = sim::Bench::FromJson(R"({"devices": [{"kind": "hid"}], "arrivals": [)" + arrivals +
                                          R"(], "departures": [)" + departures + "]}",
                                      clock, sim::BenchProfile{}, error);
    ASSERT_NE(bench, nullptr) << error;
    auto backend = bench->Backend();
    // One step to 200000 ms, the arrival of the last unit. The 199 departures before it fall
    // within the step and its own, at 200500, does not, so the bench has to work through the
    // events in order of time.
    clock->Advance(1000 + (UNITS - 1) * 1000);
    const auto present = backend->Enumerate();
    // The hid device and the last unit. A larger number would mean that earlier units had not
    // left.
    ASSERT_EQ(present->size(), 2u);
    const sim::BenchDeviceInfo& last = bench->Devices().back();
    // The default path still follows the count made at load time: the hid device takes 0 and each
    // unit two numbers, so the last unit's application is 1 + 2 * 199 = 399. A number past 255 is
    // fine in a path, as it is only a name there.
    EXPECT_EQ(last.usb->application->path, "sim/usb-touch-" + std::to_string(1 + 2 * (UNITS - 1)));
    EXPECT_EQ(last.usb->application->index, 1) << "the lowest index the hid device leaves free";
}

}  // namespace
}  // namespace zelmor::test
