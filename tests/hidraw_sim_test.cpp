// The search, the probes, the USB upgrade and calibration through the real hidraw
// backend, with the simulated bench's device models behind fake hidraw nodes. Runs
// under umockdev-wrapper.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "hidraw/sim_nodes.h"
#include "support/bench_fixture.h"
#include "support/hex_files.h"

namespace zelmor::test {
namespace {

using platform::HidCaps;

constexpr uint16_t VID = TOUCH_VENDOR_ID;
// Usage page, usage, input length, output length. Each length counts the report ID byte in front
// of the data, so 64 bytes of data give 65 even though this interface uses no report IDs.
constexpr HidCaps BOOT_CAPS{0xFFA0, 1, 65, 65};

// Every field of a record but its path, handle, port and instance, which name places
// and appearances each backend names its own way.
std::string Describe(const TOUCH_DEVICE_INFO& r) {
    auto bytes = [](const std::array<uint8_t, 4>& b) {
        std::ostringstream out;
        out << int{b[0]} << '.' << int{b[1]} << '.' << int{b[2]} << '.' << int{b[3]};
        return out.str();
    };
    std::ostringstream out;
    // One labelled string per record, so that a failed comparison prints both records whole and
    // shows which field differs. The single-byte fields go through int{} for the same reason as
    // above.
    out << "kind " << r.dwKind << " id " << r.dwVendorID << ':' << r.dwProductID << " res "
        << r.dwXResolution << 'x' << r.dwYResolution << " channels " << r.dwXChannels << 'x'
        << r.dwYChannels << " command " << r.dwCommandReportLength << '/' << r.dwCommandInputLength
        << " boot " << r.dwBootReportLength << '/' << r.dwBootInputLength << " firmware "
        << bytes(r.FirmwareVersion) << " cmd41 " << bytes(r.Command41Data) << " protocol "
        << bytes(r.ProtocolVersion) << " mode " << int{r.cOperationMode} << " flash "
        << r.dwFlashSizeKB << " i2c " << int{r.I2cAddress} << '/' << int{r.I2cLength} << " serial "
        << r.szSerial;
    return out.str();
}

// Copies how each report arrived together with its bytes, in order of arrival, so that two benches
// can be compared with ==. It takes no lock itself: for a bench behind nodes the caller holds the
// bench lock, because umockdev's thread adds to the list.
std::vector<std::pair<sim::Via, Bytes>> Exchanges(const sim::SimInterface& iface) {
    std::vector<std::pair<sim::Via, Bytes>> out;
    for (const auto& r : iface.received)
        out.emplace_back(r.via, r.bytes);
    return out;
}

// Lowers this thread's right to override file permissions while it lives, so that a
// test running as root still meets a node it may not open.
class WithoutDacOverride {
public:
    // A constructor cannot end a test, so a failure is kept for ok(), which the test asserts
    // before it relies on the node being closed to it.
    WithoutDacOverride() { m_ok = Set(false); }
    ~WithoutDacOverride() { Set(true); }
    bool ok() const { return m_ok; }

private:
    // Reads the thread's capability sets, changes two bits of the effective set and writes
    // everything back. The permitted set stays as it was, which is what lets the destructor raise
    // the bits again.
    static bool Set(bool enabled) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) != 0) return false;
        // Capabilities 1 and 2, so the mask is 0b110. Both are below 32 and therefore sit in
        // data[0]; data[1] goes back as it was read.
        const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        // Raising is limited to bits the thread is permitted. A process that never had them asks
        // for no change, where asking for more would make capset fail.
        data[0].effective =
            enabled ? data[0].effective | (data[0].permitted & bits) : data[0].effective & ~bits;
        return syscall(SYS_capset, &header, data) == 0;
    }
    bool m_ok = false;
};

TEST(HidrawSim, SearchOfTheDefaultBenchGivesTheTableOfTheSimulatedBackend) {
    HidrawBenchFixture real;
    // The bench has to be replaced before the first Manager() call, which makes the nodes from
    // whatever bench the fixture holds by then.
    real.bench = sim::Bench::MakeDefault(real.clock, ToBenchProfile(real.profile));
    BenchFixture simulated;
    simulated.bench = sim::Bench::MakeDefault(simulated.clock, ToBenchProfile(simulated.profile));

    ASSERT_EQ(real.Manager().SearchDevices(), 3);
    ASSERT_EQ(simulated.Manager().SearchDevices(), 3);
    // Runs over the whole table and not just the three records found, so a stray entry in an
    // unused record shows up as well.
    for (int i = 0; i < MAX_TOUCH_DEVICES; ++i) {
        EXPECT_EQ(Describe(real.Manager().m_Devices[i]), Describe(simulated.Manager().m_Devices[i]))
            << "record " << i;
    }
    // The controller behind the bridge is reached through the bridge's node.
    const auto& d = real.Manager().m_Devices;
    EXPECT_STREQ(d[0].szDevicePath, "/dev/hidraw0");
    EXPECT_STREQ(d[1].szDevicePath, "/dev/hidraw0");
    EXPECT_STREQ(d[2].szDevicePath, "/dev/hidraw1");
    EXPECT_EQ(real.frame->LogLines(), simulated.frame->LogLines());
    // Every report reached the models as it does through the simulated backend.
    std::lock_guard lock(real.bench->Lock());
    // Read after both searches are over: the node handlers take the bench lock around every model
    // call, so a search run while this thread held it could get no answer.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Exchanges(*real.bench->Devices()[i].primary),
                  Exchanges(*simulated.bench->Devices()[i].primary))
            << real.bench->Devices()[i].name;
    }
}

TEST(HidrawSim, DescriptorsAreClassifiedByTheSearchRules) {
    struct Case {
        const char* path;
        uint16_t product;
        HidCaps caps;
        Bytes descriptor;  // empty: one made from the caps
        uint32_t kind;
    };
    // Used with the same caps as the first case, which is listed as a bootloader, so the
    // descriptor alone accounts for the different result.
    const Bytes truncated = {0x06, 0xA0, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75};
    const Case cases[] = {
        {"sim/boot", 1, BOOT_CAPS, {}, DEVICE_USB_BOOTLOADER},
        {"sim/input-32", 1, {0xFF00, 1, 32, 64}, {}, DEVICE_NONE},
        {"sim/boot-0001", 16, {0x0001, 0, 9, 9}, {}, DEVICE_USB_BOOTLOADER},
        {"sim/usage-2", 1, {0xFF00, 2, 64, 64}, {}, DEVICE_NONE},
        {"sim/no-output", 1, {0xFFA0, 1, 65, 0}, {}, DEVICE_NONE},
        {"sim/truncated", 1, BOOT_CAPS, truncated, DEVICE_NONE},
        {"sim/long-reports", 3, {0xFFA0, 1, 1025, 513}, {}, DEVICE_USB_BOOTLOADER},
    };
    HidrawBenchFixture f;
    std::vector<sim::SimInterface*> ifaces;
    // The case's index is also its member index. Nodes are made in member order and take the
    // lowest free number, so case i ends up at /dev/hidraw<i>.
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const Case& c = cases[i];
        ifaces.push_back(f.bench->AddHid(i, c.path, {VID, c.product}, c.caps).primary);
        // Has to come before Manager(), whose sync makes the nodes: a descriptor set later would
        // not reach a node that already exists. Nodes() by itself makes none yet.
        if (!c.descriptor.empty()) f.Nodes().SetDescriptor(ifaces.back(), c.descriptor);
    }

    CTouchDeviceManager& m = f.Manager();
    int listed = 0;
    const int count = m.SearchDevices();
    std::lock_guard lock(f.bench->Lock());
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(ifaces[i]->received.empty()) << "classified without any exchange";
        // A rejected interface has no record to look at. Were it listed after all, it would push
        // the later records out of step or make the final count differ.
        if (c.kind == DEVICE_NONE) continue;
        // Records are packed while node numbers are not: the listed cases 0, 2 and 6 are records
        // 0, 1 and 2, with the paths hidraw0, hidraw2 and hidraw6.
        const TOUCH_DEVICE_INFO& record = m.m_Devices[listed++];
        EXPECT_EQ(record.dwKind, c.kind);
        EXPECT_EQ(record.dwProductID, c.product);
        EXPECT_EQ(record.szDevicePath, "/dev/hidraw" + std::to_string(i));
    }
    EXPECT_EQ(count, listed);
}

TEST(HidrawSim, UsbUpgradeFindsTheBootloaderOnTheNodeTheControllerFreed) {
    HidrawBenchFixture f;
    sim::UsbUnit& unit = *f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {}).usb;
    // Holds hidraw1 throughout, so the number the controller frees is a gap below a used one. A
    // bootloader given the next unused number would appear at hidraw2 instead. Being another
    // vendor's, this interface is not counted by the search.
    f.bench->AddHid(2, "sim/other", {0x1234, 1}, {0xFF00, 1, 64, 64});
    CTouchDeviceManager& m = f.Manager();
    ASSERT_EQ(m.SearchDevices(), 1);
    const Bytes image = Pattern(0x1234);
    LoadImage(m, 0, image);
    RunProcedure(m, *f.frame, Procedure::UsbUpgrade, 0);

    EXPECT_EQ(f.frame->LogLines().back(), "Upgrade firmware success");
    {
        // Released at the end of this block, before History() and the next search. The nodes' own
        // lock is taken before the bench lock, so calling into them while holding this one would
        // reverse that order.
        std::lock_guard lock(f.bench->Lock());
        Bytes expected = image;
        // 74 * 64 = 4736 bytes, with 0xFF after the end of the image.
        expected.resize(74 * 64, 0xFF);  // whole blocks
        EXPECT_EQ(unit.bootFlash, expected);
        EXPECT_EQ(unit.downloads, 1);
        const auto& sent = unit.bootloader->received;
        // all_of also holds for an empty list; the flash contents checked above show that reports
        // did arrive.
        EXPECT_TRUE(std::all_of(sent.begin(), sent.end(),
                                [](const auto& r) { return r.via == sim::Via::Write; }));
    }

    // The kernel hands out the lowest free number: the bootloader gets the controller's.
    const TOUCH_DEVICE_INFO& boot = m.m_Devices[m.m_nUpgradeIndex];
    // The upgrade's record still describes the bootloader, although the unit has already returned
    // to its application, as the last history entry shows. It takes a new search to replace the
    // record.
    EXPECT_EQ(boot.dwKind, DEVICE_USB_BOOTLOADER);
    EXPECT_STREQ(boot.szDevicePath, "/dev/hidraw0");
    EXPECT_EQ(
        f.Nodes().History(),
        (std::vector<std::string>{"+hidraw0 sim/usb", "+hidraw1 sim/other", "-hidraw0 sim/usb",
                                  "+hidraw0 sim/boot", "-hidraw0 sim/boot", "+hidraw0 sim/usb"}));

    // Back in its application on the same node.
    ASSERT_EQ(m.SearchDevices(), 1);
    EXPECT_EQ(m.m_Devices[0].dwKind, DEVICE_USB_TOUCH);
    EXPECT_STREQ(m.m_Devices[0].szDevicePath, "/dev/hidraw0");
}

TEST(HidrawSim, BootloaderThatVanishesMidDownloadFailsTheUpgrade) {
    HidrawBenchFixture f;
    sim::UsbUnitConfig inBootloader;
    inBootloader.startInBootloader = true;
    sim::UsbUnit& unit = *f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {}, inBootloader).usb;
    // Unplugged once the signature and three blocks are in.
    f.Nodes().AfterEachReport([&unit](sim::SimInterface& iface) {
        // The hook runs after the model has handled the report, so the size includes the current
        // one: 1 signature + 3 blocks = 4. It already runs under the bench lock and must not call
        // the nodes object; the node is removed later, by a sync.
        if (&iface == unit.bootloader && iface.received.size() == 4) iface.Leave();
    });
    CTouchDeviceManager& m = f.Manager();
    ASSERT_EQ(m.SearchDevices(), 1);
    LoadImage(m, 0, Pattern(0x1234));
    RunProcedure(m, *f.frame, Procedure::UsbUpgrade, 0);

    const auto boxes = f.frame->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Upgrade firmware failed");
    {
        std::lock_guard lock(f.bench->Lock());
        EXPECT_EQ(unit.bootloader->received.size(), 4u) << "nothing reached it after it left";
        // The fourth report was handled before the interface left, so its block counts: three
        // blocks, 192 bytes.
        EXPECT_EQ(unit.bootFlash.size(), 3u * 64u);
    }
    // No "+" entry follows the removal: the unit came back neither as bootloader nor as
    // controller.
    EXPECT_EQ(f.Nodes().History().back(), "-hidraw0 sim/boot");
    EXPECT_EQ(m.SearchDevices(), 0);
}

TEST(HidrawSim, BridgeThatVanishesBeforeItsAnswerIsReadIsSkipped) {
    HidrawBenchFixture f;
    sim::SimInterface* bridge =
        f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{}).primary;
    f.bench->AddHid(1, "sim/boot", {VID, 1}, BOOT_CAPS);
    // Unplugged right after the first question, its answer unread.
    f.Nodes().AfterEachReport([bridge](sim::SimInterface& iface) {
        // The last received report is the one just handled; its byte 0 is the report ID and byte 1
        // the command. Comparing the interface first keeps the hook from looking into reports of
        // other interfaces.
        if (&iface == bridge && iface.received.back().bytes[1] == CMD_GET_CONFIG) iface.Leave();
    });
    CTouchDeviceManager& m = f.Manager();
    ASSERT_EQ(m.SearchDevices(), 1);
    EXPECT_EQ(m.m_Devices[0].dwKind, DEVICE_USB_BOOTLOADER);
    // The freed hidraw0 does not renumber the others: a node keeps its number for as long as it
    // exists.
    EXPECT_STREQ(m.m_Devices[0].szDevicePath, "/dev/hidraw1");
    std::lock_guard lock(f.bench->Lock());
    // The model recorded the one question it handled before leaving. Later attempts fail at the
    // node and never reach it, so they leave no entry here.
    EXPECT_EQ(std::count_if(bridge->received.begin(), bridge->received.end(),
                            [](const auto& r) { return r.bytes[1] == CMD_GET_CONFIG; }),
              1)
        << "the retries found the device gone";
}

TEST(HidrawSim, CalibrationThroughABridge) {
    HidrawBenchFixture f;
    sim::BenchDeviceInfo& bridge = f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{});
    CTouchDeviceManager& m = f.Manager();
    ASSERT_EQ(m.SearchDevices(), 2);
    ASSERT_EQ(m.m_Devices[1].dwKind, DEVICE_I2C_TOUCH);
    // Taken after the search, so that any virtual time the search uses does not count towards the
    // calibration.
    const uint64_t before = f.clock->NowMs();
    // Index 1 is the controller behind the bridge; the reports still travel through the bridge's
    // node, which is why the last one is looked up on the bridge's interface below.
    RunProcedure(m, *f.frame, Procedure::Calibration, 1);

    EXPECT_EQ(
        f.frame->LogLines(),
        (std::vector<std::string>{"Please, do not touch screen", "Remain 5 second(s)",
                                  "Remain 4 second(s)", "Remain 3 second(s)", "Remain 2 second(s)",
                                  "Remain 1 second(s)", "Calibrate touch device success"}));
    EXPECT_EQ(f.clock->NowMs() - before, 6000u) << "the waits passed on the virtual clock";
    std::lock_guard lock(f.bench->Lock());
    EXPECT_EQ(bridge.controller->Calibrations(), 1);
    const Bytes& last = bridge.primary->received.back().bytes;
    // Only the start of the report is compared: report ID 3, the command and its first argument.
    // The bytes after them are left unchecked.
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 3), (Bytes{3, CMD_TEST_MODE_CONTROL, 0}));
}

TEST(HidrawSim, UnansweredQuestionTimesOutAndIsAskedAgain) {
    sim::FaultConfig faults;
    faults.dropReport = 2;  // the first question, for the protocol version
    HidrawBenchFixture real;
    sim::SimInterface* usb =
        real.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {}, {}, faults).primary;
    BenchFixture simulated;
    simulated.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {}, {}, faults);

    ASSERT_EQ(real.Manager().SearchDevices(), 1);
    ASSERT_EQ(simulated.Manager().SearchDevices(), 1);
    // The repeated question must leave no trace in the result: the record equals the one the
    // simulated backend gets under the same fault.
    EXPECT_EQ(Describe(real.Manager().m_Devices[0]), Describe(simulated.Manager().m_Devices[0]));
    std::lock_guard lock(real.bench->Lock());
    ASSERT_GE(usb->received.size(), 4u);
    // A dropped report is still recorded as received, so the lost question and its repeat stand
    // next to each other at indices 2 and 3. The size check above keeps index 3 within the list.
    for (size_t i : {2, 3}) {
        const Bytes& question = usb->received[i].bytes;
        EXPECT_EQ(Bytes(question.begin(), question.begin() + 3),
                  (Bytes{3, CMD_GET_CONFIG, CONFIG_PROTOCOL_VERSION}))
            << "report " << i;
    }
}

TEST(HidrawSim, NodesThatCannotBeOpenedAreLoggedOnce) {
    HidrawBenchFixture f;
    sim::FaultConfig denied;
    denied.accessDenied = true;
    f.bench->AddBridge(0, "sim/bridge-a", sim::ControllerConfig{}, denied);
    f.bench->AddHid(1, "sim/boot", {VID, 1}, BOOT_CAPS);
    // A second denied node, without which the test could not tell one message per search from one
    // per node.
    f.bench->AddBridge(2, "sim/bridge-b", sim::ControllerConfig{}, denied);
    CTouchDeviceManager& m = f.Manager();
    int count = -1;
    {
        // Covers just the search. The nodes were made by Manager() above with the thread's full
        // rights, and the destructor gives those rights back at the end of the block.
        WithoutDacOverride restricted;
        ASSERT_TRUE(restricted.ok());
        count = m.SearchDevices();
    }
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(m.m_Devices[0].szDevicePath, "/dev/hidraw1");
    EXPECT_EQ(f.frame->LogLines(),
              (std::vector<std::string>{"Search touch device...",
                                        "Some HID devices cannot be opened: permission denied "
                                        "(install the udev rule 70-zelmor-tptool.rules)",
                                        "Search touch device completed"}));
}

TEST(HidrawSim, DeniedNodesOfOtherVendorsAskForNoUdevRule) {
    // Keyboards' and mice's nodes are root's on every desktop; only the vendor's own
    // nodes are the udev rule's business.
    const std::string hint =
        "Some HID devices cannot be opened: permission denied "
        "(install the udev rule 70-zelmor-tptool.rules)";
    const struct {
        const char* what;
        bool vendorDenied;
        std::vector<std::string> lines;
    } cases[] = {
        {"a keyboard", false, {"Search touch device...", "Search touch device completed"}},
        {"a keyboard and a bridge",
         true,
         {"Search touch device...", hint, "Search touch device completed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so the log starts empty and holds the lines of a single
        // search.
        HidrawBenchFixture f;
        // Denied in both cases, so the hint in the second one can come only from the bridge. The
        // fault is set on the model before Manager() makes the node, which is when it has to be in
        // place.
        f.bench->AddHid(0, "sim/keyboard", {0x046D, 0xC31C}, {0x0001, 6, 9, 9})
            .primary->faults.accessDenied = true;
        sim::FaultConfig denied;
        denied.accessDenied = c.vendorDenied;
        f.bench->AddBridge(1, "sim/bridge", sim::ControllerConfig{}, denied);
        CTouchDeviceManager& m = f.Manager();
        {
            WithoutDacOverride restricted;
            ASSERT_TRUE(restricted.ok());
            m.SearchDevices();
        }
        // Comparing the whole log also proves the absence of the hint in the first case, and that
        // it appears once in the second, where two nodes are denied.
        EXPECT_EQ(f.frame->LogLines(), c.lines);
    }
}

}  // namespace
}  // namespace zelmor::test
