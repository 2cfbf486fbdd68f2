// The Windows HID backend without hardware: files and named pipes stand in for
// devices, since the backend opens and transfers through the same calls for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_windows.h"
#include "platform/native_path.h"
#include "platform/windows_api.h"

namespace zelmor::platform {
namespace {

// Exercises the Windows HID backend and the UTF-8 path helpers with ordinary files, a named pipe
// and made-up device tree texts. Files cover opening, sharing and whole transfers; the pipe covers
// what needs a live other end, such as time-outs, queued reports and a device that goes away. The
// folder made here is created on first use and shared by the tests of one process, so they give
// their files different names. The enumeration test works with whatever HID devices the machine
// has.
std::filesystem::path Scratch() {
    static const std::filesystem::path dir = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("zelmor-hid-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

// A file in the scratch folder with these bytes; its path in UTF-8.
std::string MakeFile(const std::wstring& name, const std::string& contents) {
    const auto path = Scratch() / name;
    // The stream is a temporary, closed at the end of this statement. The backend can then open
    // the file exclusively, which a handle still open here would prevent.
    std::ofstream(path, std::ios::binary) << contents;
    return *Utf8FromWide(path.wstring());
}

// Bytes count up from first, wrapping at 256, so a shifted, cut or swapped report shows up in a
// comparison. Report(65, 0) starts with report ID 0, Report(64, 3) with 3.
std::vector<uint8_t> Report(size_t length, uint8_t first) {
    std::vector<uint8_t> report(length);
    for (size_t i = 0; i < length; ++i)
        report[i] = static_cast<uint8_t>(first + i);
    return report;
}

// Both directions are checked on the same pairs. The three bytes E2 82 AC become the one unit
// 20AC, while the four bytes F0 9F 98 80 become two units, D83D and DE00. Empty text is valid and
// gives an empty string, not nullopt.
TEST(NativePathText, Utf8AndUtf16RoundTrip) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    const Case cases[] = {
        {"", L""},
        {"\\\\?\\hid#vid_2d1f&pid_0003#7&1a2b", L"\\\\?\\hid#vid_2d1f&pid_0003#7&1a2b"},
        {"C:\\Users\\J\xC3\xBCrgen\\\xE2\x82\xAC.hex", L"C:\\Users\\J\u00FCrgen\\\u20AC.hex"},
        {"\xF0\x9F\x98\x80", L"\U0001F600"},  // beyond the BMP: a surrogate pair
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WideFromUtf8(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(Utf8FromWide(c.wide), c.utf8) << c.utf8;
    }
}

TEST(NativePathText, InvalidSequencesAreRefused) {
    // The literal is split because a hex escape takes as many hex digits as follow; written in one
    // piece, the b would become part of the escape.
    EXPECT_EQ(WideFromUtf8("a\xFF"
                           "b"),
              std::nullopt);
    EXPECT_EQ(WideFromUtf8("\xC3"), std::nullopt);                            // cut short
    EXPECT_EQ(WideFromUtf8("\xC0\xAF"), std::nullopt);                        // overlong '/'
    EXPECT_EQ(Utf8FromWide(std::wstring(1, wchar_t(0xD800))), std::nullopt);  // lone surrogate
}

TEST(NativePathText, FilesWithNonAsciiNamesOpenByTheirUtf8Path) {
    const std::string path = MakeFile(L"fw-J\u00FCrgen-\u20AC.hex", ":00000001FF\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(NativePath(path)));
    std::FILE* file = OpenFile(path, "rb");
    ASSERT_NE(file, nullptr);
    char text[16] = {};
    // Eleven characters and the newline make 12 bytes; binary mode leaves the newline alone. The
    // buffer is zeroed and larger than that, so the text is terminated for the comparison below.
    EXPECT_EQ(std::fread(text, 1, sizeof(text), file), 12u);
    std::fclose(file);
    EXPECT_STREQ(text, ":00000001FF\n");

    // A path that is not UTF-8 is refused, not repaired: OpenFile gives a null pointer and
    // NativePath an empty path.
    EXPECT_EQ(OpenFile(path + "\xFF", "rb"), nullptr);
    EXPECT_TRUE(NativePath("fw\xFF.hex").empty());
}

TEST(HidWindowsEnumerate, ListsOnlyInterfacesThatOpenOrSayWhyNot) {
    HidWindowsBackend backend;
    const auto interfaces = backend.Enumerate();
    ASSERT_TRUE(interfaces.has_value());
    int previous = -1;
    for (const HidInterface& iface : *interfaces) {
        // Indexes must rise strictly but may have gaps, as interfaces can be left out of the list.
        // A machine without HID devices passes with an empty list.
        EXPECT_GT(iface.memberIndex, previous);
        previous = iface.memberIndex;
        ASSERT_FALSE(iface.path.empty());
        HidOpenError error = HidOpenError::None;
        // An interface can be taken or unplugged between the listing and this call, so a failed
        // open is accepted as long as it gives a reason.
        auto device = backend.Open(iface.path, HidShare::ShareRead, &error);
        if (device) {
            HidAttributes attributes;
            EXPECT_TRUE(device->GetAttributes(attributes)) << iface.path;
        } else {
            EXPECT_NE(error, HidOpenError::None) << iface.path;
        }
    }
}

// Works on texts alone, with no device needed. The ancestors run from the nearest upwards and the
// USB device itself decides: the MI_00 entry of a composite device is passed over, and so is the
// root hub behind it.
TEST(HidWindowsEnumerate, ThePortAndTheSerialAreThoseOfTheUsbDevice) {
    const std::wstring location = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USB(2)";
    const std::string port = *Utf8FromWide(location);
    // Without a serial number of its own the device's ID ends in one Windows made up.
    const std::wstring device = L"USB\\VID_2D1F&PID_0003\\5&1A2B3C4D&0&2";
    const std::wstring withSerial = L"USB\\VID_2D1F&PID_0001\\ZTP20417";
    const DeviceNodeText rootHub{L"USB\\ROOT_HUB30\\4&2E3F&0&0",
                                 L"PCIROOT(0)#PCI(1400)#USBROOT(0)"};
    const DeviceNodeText composite{L"USB\\VID_2D1F&PID_0003&MI_00\\6&11&0&0000",
                                   location + L"#USBMI(0)"};
    const struct {
        const char* what;
        std::vector<DeviceNodeText> ancestors;
        std::string port;
        std::string serial;
    } cases[] = {
        {"a device of one interface", {{device, location}, rootHub}, port, ""},
        {"a device with a serial number", {{withSerial, location}, rootHub}, port, "ZTP20417"},
        {"an interface of a composite device", {composite, {device, location}, rootHub}, port, ""},
        {"an interface of a composite device with a serial number",
         {composite, {withSerial, location}, rootHub},
         port,
         "ZTP20417"},
        {"a device without a location path",
         {{L"usb\\vid_2d1f&pid_0003\\ztp-20417", L""}, rootHub},
         "usb\\vid_2d1f&pid_0003\\ztp-20417",
         "ztp-20417"},
        {"an ID without its last part", {{L"USB\\VID_2D1F&PID_0001", location}}, port, ""},
        {"no USB device", {{L"BTHENUM\\{00001124}_VID&0002046D\\9&1", L""}}, "", ""},
        {"no ancestors", {}, "", ""},
    };
    // Where the location path is empty, the device's ID serves as the port with its spelling
    // unchanged, as the lower-case row shows. Without a USB device among the ancestors both
    // results are empty.
    for (const auto& c : cases) {
        EXPECT_EQ(PortFromAncestors(c.ancestors), c.port) << c.what;
        EXPECT_EQ(SerialFromAncestors(c.ancestors), c.serial) << c.what;
    }
}

// Each row must give a null device, the right error and a readable reason. In the NUL row the file
// named before the NUL exists, so a backend that stopped at the NUL would open it; NotFound shows
// that the whole path counts.
TEST(HidWindowsOpen, FailuresSayWhy) {
    const std::string folder = *Utf8FromWide(Scratch().wstring());
    const struct {
        const char* what;
        std::string path;
        HidOpenError expected;
    } cases[] = {
        {"no such device interface",
         "\\\\?\\hid#vid_2d1f&pid_7777#0&0&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         HidOpenError::NotFound},
        {"no such file", folder + "\\missing.bin", HidOpenError::NotFound},
        {"no such folder", folder + "\\missing\\device", HidOpenError::NotFound},
        {"empty path", "", HidOpenError::NotFound},
        {"not UTF-8", folder + "\\\xFF.bin", HidOpenError::NotFound},
        {"cut by a NUL", MakeFile(L"nul-cut.bin", "x") + std::string(1, '\0') + "more",
         HidOpenError::NotFound},
        {"a folder", folder, HidOpenError::AccessDenied},
    };
    HidWindowsBackend backend;
    for (const auto& c : cases) {
        // Starts at None, so a failed open that forgot to set the error would be noticed.
        HidOpenError error = HidOpenError::None;
        std::string reason;
        EXPECT_EQ(backend.Open(c.path, HidShare::Exclusive, &error, &reason), nullptr) << c.what;
        EXPECT_EQ(error, c.expected) << c.what;
        // The system's text, one line without its full stop.
        EXPECT_FALSE(reason.empty()) << c.what;
        EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << c.what;
        EXPECT_NE(reason.back(), '.') << c.what;
    }
}

TEST(HidWindowsOpen, ExclusiveKeepsEveryoneOutAndShareReadAdmitsReaders) {
    HidWindowsBackend backend;
    const std::string path = MakeFile(L"share-\u00E4\u20AC.bin", "report");

    // Starts at Other to show that a successful open writes None itself.
    HidOpenError error = HidOpenError::Other;
    auto held = backend.Open(path, HidShare::Exclusive, &error);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(error, HidOpenError::None);
    // While the exclusive handle is held, even an open that would share reading fails, and the
    // error is Busy rather than AccessDenied.
    for (HidShare share : {HidShare::Exclusive, HidShare::ShareRead}) {
        EXPECT_EQ(backend.Open(path, share, &error), nullptr);
        EXPECT_EQ(error, HidOpenError::Busy);
    }
    // The file must be free again before the reader below can open it.
    held.reset();

    // Someone reading the device: a shared open joins, an exclusive one cannot.
    HANDLE reader =
        CreateFileW(WideFromUtf8(path)->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The device returned here is a temporary and is closed again at once, so the next open
    // competes with the reader alone.
    EXPECT_NE(backend.Open(path, HidShare::ShareRead, &error), nullptr);
    EXPECT_EQ(backend.Open(path, HidShare::Exclusive, &error), nullptr);
    EXPECT_EQ(error, HidOpenError::Busy);
    CloseHandle(reader);
}

TEST(HidWindowsDevice, HidQueriesFailOnSomethingThatIsNoHidDevice) {
    HidWindowsBackend backend;
    // Opening succeeds on a plain file, so being openable does not make something a HID device.
    // The queries have to fail on their own and leave an error text.
    auto device = backend.Open(MakeFile(L"not-hid.bin", "x"), HidShare::Exclusive);
    ASSERT_NE(device, nullptr);
    HidAttributes attributes;
    HidCaps caps;
    EXPECT_FALSE(device->GetAttributes(attributes));
    EXPECT_FALSE(device->LastError().empty());
    EXPECT_FALSE(device->GetCaps(caps));
    EXPECT_FALSE(device->LastError().empty());
    const auto report = Report(64, 3);
    EXPECT_FALSE(device->SetOutputReport(report));
    EXPECT_FALSE(device->LastError().empty());
}

TEST(HidWindowsDevice, OverlappedWriteAndReadMoveWholeReports) {
    HidWindowsBackend backend;
    auto device = backend.Open(MakeFile(L"transfer.bin", ""), HidShare::Exclusive);
    ASSERT_NE(device, nullptr);
    // 65 bytes, the length of a report with its ID. The file starts empty, so what is read back
    // can only come from this write.
    const auto report = Report(65, 0);
    EXPECT_TRUE(device->Write(report, 300));
    EXPECT_EQ(device->LastError(), "");

    std::vector<uint8_t> buffer(65, 0xEE);
    // A value no transfer here produces, so a count left unset would be noticed.
    size_t transferred = 99;
    EXPECT_EQ(device->Read(buffer, 300, transferred), HidReadResult::Ok);
    EXPECT_EQ(transferred, 65u);
    EXPECT_EQ(buffer, report);

    // A longer buffer: the 65 bytes at its start, the rest as it was.
    std::vector<uint8_t> longer(80, 0xEE);
    // The same 65 bytes arrive again, so a transfer starts at the beginning of the file instead of
    // where the last one ended. With room for 80 the result is Short, and the last 15 bytes keep
    // their fill.
    EXPECT_EQ(device->Read(longer, 300, transferred), HidReadResult::Short);
    EXPECT_EQ(transferred, 65u);
    EXPECT_TRUE(std::equal(report.begin(), report.end(), longer.begin()));
    EXPECT_TRUE(
        std::all_of(longer.begin() + 65, longer.end(), [](uint8_t b) { return b == 0xEE; }));

    // An empty buffer is an error in both directions, not a transfer of zero bytes that succeeds.
    std::vector<uint8_t> none;
    EXPECT_EQ(device->Read(none, 300, transferred), HidReadResult::Error);
    EXPECT_FALSE(device->Write(none, 300));
    EXPECT_EQ(device->LastError(), "empty report");
}

TEST(HidWindowsDevice, ReadOfNothingFailsAndLeavesTheBuffer) {
    HidWindowsBackend backend;
    auto device = backend.Open(MakeFile(L"empty.bin", ""), HidShare::Exclusive);
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> buffer(64, 0xEE);
    size_t transferred = 99;
    // The end of the file is an Error, not a Timeout or a Short read. The count is set to 0, and
    // the fill shows that the buffer was not touched.
    EXPECT_EQ(device->Read(buffer, 300, transferred), HidReadResult::Error);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE));
}

// The device's side of a named pipe in message mode: one message is one report.
class PipeDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // A pipe name of its own for each test, as for the scratch folder by process and here also
        // by serial.
        static int serial = 0;
        m_name = L"\\\\.\\pipe\\zelmor-hid-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++serial);
        // The pipe has to exist before the backend opens its name. It takes a single client, and
        // its buffers of 4096 bytes hold several reports, so the device side can send before
        // anyone reads.
        m_server = CreateNamedPipeW(m_name.c_str(), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                    4096, 0, nullptr);
        ASSERT_NE(m_server, INVALID_HANDLE_VALUE);
        HidOpenError error = HidOpenError::Other;
        // Opening the client end is what connects the pipe; the server does not have to wait for a
        // connection first.
        m_device = m_backend.Open(*Utf8FromWide(m_name), HidShare::Exclusive, &error);
        ASSERT_NE(m_device, nullptr) << static_cast<int>(error);
    }
    // Runs even if SetUp failed half-way, hence the check of the server handle. The device is
    // closed first, while the other end of its pipe still exists.
    void TearDown() override {
        m_device.reset();
        if (m_server != INVALID_HANDLE_VALUE) CloseHandle(m_server);
    }

    // One call sends one message and so one report. It must be smaller than the pipe's buffer, or
    // the call would wait for a reader on the same thread.
    void DeviceSends(const std::vector<uint8_t>& report) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(m_server, report.data(), static_cast<DWORD>(report.size()), &written,
                              nullptr));
        ASSERT_EQ(written, report.size());
    }

    // The buffer is larger than the reports used here, so a single read takes a whole message. The
    // pipe blocks, so call it after a report has been written; a failed read gives an empty
    // vector.
    std::vector<uint8_t> DeviceReceives() {
        std::vector<uint8_t> message(256);
        DWORD got = 0;
        if (!ReadFile(m_server, message.data(), static_cast<DWORD>(message.size()), &got,
                      nullptr)) {
            return {};
        }
        message.resize(got);
        return message;
    }

    HidWindowsBackend m_backend;
    std::wstring m_name;
    HANDLE m_server = INVALID_HANDLE_VALUE;
    std::unique_ptr<HidDevice> m_device;
};

TEST_F(PipeDevice, ReadTimesOutWithoutTakingTheNextReport) {
    std::vector<uint8_t> buffer(64, 0xEE);
    size_t transferred = 99;
    // Nothing has been sent yet, so the 30 ms must run out. Both the count of 0 and the untouched
    // fill belong to the result.
    EXPECT_EQ(m_device->Read(buffer, 30, transferred), HidReadResult::Timeout);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(m_device->LastError(), "timed out");

    // The cancelled read is gone: the next report reaches the next read, and nothing
    // reaches the buffer of the one that timed out.
    const auto report = Report(64, 3);
    DeviceSends(report);
    std::vector<uint8_t> next(64, 0);
    EXPECT_EQ(m_device->Read(next, 300, transferred), HidReadResult::Ok);
    EXPECT_EQ(next, report);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE));
}

// Both reports wait in the pipe before the first read. With 128 bytes queued, each read must still
// return one message of 64 and leave the other for the next.
TEST_F(PipeDevice, QueuedReportsArriveInOrder) {
    const auto first = Report(64, 3);
    const auto second = Report(64, 100);
    DeviceSends(first);
    DeviceSends(second);
    std::vector<uint8_t> buffer(64);
    size_t transferred = 0;
    ASSERT_EQ(m_device->Read(buffer, 300, transferred), HidReadResult::Ok);
    EXPECT_EQ(buffer, first);
    ASSERT_EQ(m_device->Read(buffer, 300, transferred), HidReadResult::Ok);
    EXPECT_EQ(buffer, second);
}

TEST_F(PipeDevice, WrittenReportsArriveWhole) {
    const auto report = Report(65, 0);
    EXPECT_TRUE(m_device->Write(report, 300));
    // The received length is that of the message, so the comparison also shows that the 65 bytes
    // went out in one piece with the leading report ID.
    EXPECT_EQ(DeviceReceives(), report);
}

TEST_F(PipeDevice, AVanishedDeviceFailsEveryTransfer) {
    // Cuts the connection while the backend's handle stays open, much as when a device is
    // unplugged. The read must then report Error rather than wait and return Timeout.
    DisconnectNamedPipe(m_server);
    std::vector<uint8_t> buffer(64, 0xEE);
    size_t transferred = 99;
    EXPECT_EQ(m_device->Read(buffer, 300, transferred), HidReadResult::Error);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE));
    EXPECT_FALSE(m_device->Write(Report(65, 0), 300));
}

TEST(WindowsRealClock, TicksInMilliseconds) {
    RealClock clock;
    const uint32_t start = clock.TickMs();
    clock.SleepMs(100);
    // Unsigned subtraction gives the right distance even if the 32-bit tick counter wraps during
    // the sleep. A sleep of 100 ms less one step of 16 is 84, just above the lower limit.
    const uint32_t elapsed = clock.TickMs() - start;
    // The tick counter steps in up to 16 ms; a counter in other units is far off.
    EXPECT_GE(elapsed, 80u);
    EXPECT_LT(elapsed, 10000u);
}

}  // namespace
}  // namespace zelmor::platform
