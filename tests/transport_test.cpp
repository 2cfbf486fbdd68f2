// Moving reports through the transport: which pipe each report takes, reads that time
// out or come short, and reports that were queued before the request.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "support/bench_fixture.h"

namespace zelmor::test {
namespace {

// A bench with two simulated interfaces, one for command reports and one for bootloader reports,
// and the manager under test. Tests fill device records through OpenRecord, put a report in
// m_pReport or queue input on an interface, then look at what the manager returned and what the
// interface received.
struct TransportTest : ::testing::Test {
    void SetUp() override {
        bridge = bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{}).primary;
        boot = bench->AddHid(1, "sim/boot", {0x2D1F, 1}, {0xFFA0, 1, 65, 65}).primary;
    }
    // Record `index` reached through `path`, opened as an operation opens it.
    void OpenRecord(int index, const char* path, uint32_t commandLength, uint32_t bootLength) {
        TOUCH_DEVICE_INFO& r = m.m_Devices[index];
        std::strcpy(r.szDevicePath, path);
        // These lengths decide how many bytes a transfer moves: with 64 here SendReport puts out
        // 64 bytes, and ReadReport refuses a report of 3 or 65.
        r.dwCommandReportLength = commandLength;
        r.dwBootReportLength = bootLength;
        r.hDevice = m.OpenDevicePath(path, platform::HidShare::ShareRead);
        ASSERT_NE(r.hDevice, INVALID_HANDLE_VALUE);
    }

    // Declared first because bench and m below are bound to it, and members are initialised in
    // declaration order.
    BenchFixture f;
    std::shared_ptr<sim::Bench>& bench = f.bench;
    sim::SimInterface* bridge = nullptr;
    sim::SimInterface* boot = nullptr;
    CTouchDeviceManager& m = f.Manager();
};

TEST_F(TransportTest, ReportIdChoosesThePipe) {
    OpenRecord(0, "sim/bridge", 64, 0);
    OpenRecord(1, "sim/boot", 0, 65);
    m.m_pReport[0] = COMMAND_REPORT_ID;
    m.m_pReport[1] = CMD_ENGINEER_MODE;
    ASSERT_TRUE(m.SendReport(0));
    m.m_pReport[0] = BOOT_REPORT_ID;
    ASSERT_TRUE(m.SendReport(1));
    m.m_pReport[0] = 7;  // no report of ours has this ID
    EXPECT_FALSE(m.SendReport(0));

    // A count of one on both sides also shows that the report with ID 7 reached neither interface.
    ASSERT_EQ(bridge->received.size(), 1u);
    EXPECT_EQ(bridge->received[0].via, sim::Via::SetOutputReport);
    EXPECT_EQ(bridge->received[0].bytes.size(), 64u);
    ASSERT_EQ(boot->received.size(), 1u);
    EXPECT_EQ(boot->received[0].via, sim::Via::Write);
    EXPECT_EQ(boot->received[0].bytes.size(), 65u);
}

TEST_F(TransportTest, ReadThatTimesOutFailsAfter300msAndLeavesTheBuffer) {
    OpenRecord(0, "sim/bridge", 64, 0);
    std::memset(m.m_pReport, 0x77, REPORT_BUFFER_SIZE);
    const uint64_t before = f.clock->NowMs();
    EXPECT_FALSE(m.ReadReport(0));
    EXPECT_EQ(f.clock->NowMs() - before, 300u);
    for (size_t i = 0; i < REPORT_BUFFER_SIZE; ++i)
        ASSERT_EQ(m.m_pReport[i], 0x77) << i;
}

TEST_F(TransportTest, ShortReportFailsWithItsBytesAtTheStart) {
    OpenRecord(0, "sim/bridge", 64, 0);
    std::memset(m.m_pReport, 0x77, REPORT_BUFFER_SIZE);
    // Three bytes where the record expects 64: they land in m_pReport[0] to [2], and index 3 is
    // the first to keep the 0x77 fill.
    bridge->input.push_back({3, 0xA2, 0x02});
    EXPECT_FALSE(m.ReadReport(0));
    EXPECT_EQ(m.m_pReport[1], 0xA2);
    EXPECT_EQ(m.m_pReport[3], 0x77);
}

TEST_F(TransportTest, LongerReportFailsAndLeavesTheBuffer) {
    OpenRecord(0, "sim/bridge", 64, 0);
    std::memset(m.m_pReport, 0x77, REPORT_BUFFER_SIZE);
    std::vector<uint8_t> longer(65, 0xA2);
    longer[0] = COMMAND_REPORT_ID;
    bridge->input.push_back(longer);
    // QueueReply makes a full-length report of these two bytes, unlike input.push_back, which
    // delivers bytes as they are: the second read succeeds where three pushed bytes fail as short.
    bridge->QueueReply({3, 0xEE});
    EXPECT_FALSE(m.ReadReport(0));
    for (size_t i = 0; i < REPORT_BUFFER_SIZE; ++i)
        ASSERT_EQ(m.m_pReport[i], 0x77) << i;
    // Only the longer report was taken.
    ASSERT_TRUE(m.ReadReport(0));
    EXPECT_EQ(m.m_pReport[1], 0xEE);
}

TEST_F(TransportTest, QueuedReportIsReadFirst) {
    OpenRecord(0, "sim/bridge", 64, 0);
    bridge->QueueReply({3, 0xEE, 1});
    // Sending must not discard input already waiting: the 0xEE report queued earlier comes out
    // first and the answer to this command second.
    ASSERT_TRUE(m.SendCommand(0, {3, CMD_GET_CONFIG, CONFIG_PROTOCOL_VERSION}));
    ASSERT_TRUE(m.ReadReport(0));
    EXPECT_EQ(m.m_pReport[1], 0xEE);
    ASSERT_TRUE(m.ReadReport(0));
    EXPECT_EQ(m.m_pReport[1], CMD_GET_CONFIG);
}

TEST_F(TransportTest, TransfersFailOnceTheDeviceIsGone) {
    OpenRecord(0, "sim/bridge", 64, 0);
    // Queued before the device leaves, so the read below fails even though a reply had been
    // waiting.
    bridge->QueueReply({3, 0xEE});
    {
        std::lock_guard lock(bench->Lock());
        bridge->Leave();
    }
    bench->Replug(bridge);  // back on the bus, but the open handle named the old device
    EXPECT_FALSE(m.SendCommand(0, {3, CMD_ENGINEER_MODE, 1}));
    EXPECT_FALSE(m.ReadReport(0));
    EXPECT_TRUE(bridge->received.empty());
}

TEST_F(TransportTest, ClosedOrUnknownHandleFails) {
    OpenRecord(0, "sim/bridge", 64, 0);
    m.CloseDeviceHandle(m.m_Devices[0].hDevice);
    EXPECT_EQ(m.m_Devices[0].hDevice, INVALID_HANDLE_VALUE);
    // A valid report ID, so that the refusal comes from the closed handle and not from the ID.
    m.m_pReport[0] = COMMAND_REPORT_ID;
    EXPECT_FALSE(m.SendReport(0));
    EXPECT_FALSE(m.ReadReport(0));
    // One below the first index, then MAX_TOUCH_DEVICES itself: an index out of range gives false
    // for sending and reading alike.
    EXPECT_FALSE(m.SendReport(-1));
    EXPECT_FALSE(m.ReadReport(MAX_TOUCH_DEVICES));
}

TEST_F(TransportTest, FailedCallsKeepTheirReason) {
    sim::FaultConfig denied;
    denied.accessDenied = true;
    bench->AddBridge(2, "sim/denied", sim::ControllerConfig{}, denied);
    struct Case {
        const char* what;
        std::function<bool()> call;  // fails
        const char* reason;
    };
    // Sends through whatever handle record 0 holds when it is called, so the cases and the check
    // after each of them can share it.
    auto sendCommand = [&] { return m.SendCommand(0, {3, CMD_ENGINEER_MODE, 1}); };
    const Case cases[] = {
        {"refused command report",
         [&] {
             bridge->faults.failOutput = true;
             return sendCommand();
         },
         "SetOutputReport: Broken pipe"},
        {"refused bootloader report",
         [&] {
             boot->faults.failOutput = true;
             m.m_pReport[0] = BOOT_REPORT_ID;
             return m.SendReport(1);
         },
         "Write: Broken pipe"},
        {"read without an answer", [&] { return m.ReadReport(0); }, "Read: timed out"},
        {"short report",
         [&] {
             bridge->input.push_back({3, 0xA2, 0x02});
             return m.ReadReport(0);
         },
         "Read: short report (3 of 64 bytes)"},
        {"longer report",
         [&] {
             // Parentheses make this 65 bytes of value 3, one more than the record's 64; the first
             // is the report ID.
             bridge->input.push_back(std::vector<uint8_t>(65, 3));
             return m.ReadReport(0);
         },
         "Read: report longer than 64 bytes"},
        {"device gone",
         [&] {
             bridge->Leave();
             return sendCommand();
         },
         "SetOutputReport: No such device"},
        {"open refused",
         [&] {
             return m.OpenDevicePath("sim/denied", platform::HidShare::ShareRead) !=
                    INVALID_HANDLE_VALUE;
         },
         "Open sim/denied: Permission denied"},
        {"open of nothing",
         [&] {
             return m.OpenDevicePath("sim/none", platform::HidShare::ShareRead) !=
                    INVALID_HANDLE_VALUE;
         },
         "Open sim/none: No such file or directory"},
    };
    EXPECT_EQ(m.LastDeviceError(), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenRecord(0, "sim/bridge", 64, 0);
        OpenRecord(1, "sim/boot", 0, 65);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(m.LastDeviceError(), c.reason);
        // A later success leaves the reason of the failure.
        bench->Replug(bridge);
        // Faults stay set until cleared: a failOutput left over from the case would make the send
        // below fail too.
        bridge->faults = {};
        boot->faults = {};
        // OpenRecord overwrites hDevice without closing it, so open handles are closed before a
        // record is opened again.
        m.CloseDeviceHandle(m.m_Devices[0].hDevice);
        m.CloseDeviceHandle(m.m_Devices[1].hDevice);
        OpenRecord(0, "sim/bridge", 64, 0);
        EXPECT_TRUE(sendCommand());
        EXPECT_EQ(m.LastDeviceError(), c.reason);
        m.CloseDeviceHandle(m.m_Devices[0].hDevice);
    }
}

TEST_F(TransportTest, OpenDeviceInterfaceCopiesThePathOnlyWhenAsked) {
    char path[DEVICE_PATH_SIZE];
    // No terminator anywhere in the buffer: the comparison below holds only if the call writes the
    // path with its own.
    std::memset(path, 'x', sizeof(path));
    HidHandle h = m.OpenDeviceInterface({0, "sim/bridge", {}, {}, {}}, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // OpenDeviceInterface opens exclusively, so this handle has to go before the same path can be
    // opened again.
    m.CloseDeviceHandle(h);
    h = m.OpenDeviceInterface({0, "sim/bridge", {}, {}, {}}, path);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(path, "sim/bridge");
    m.CloseDeviceHandle(h);
}

TEST_F(TransportTest, OpenDeviceInterfaceRefusesAPathThatDoesNotFit) {
    const std::string longPath = "sim/" + std::string(DEVICE_PATH_SIZE, 'p');
    // The device exists under this path, so the refusal is about the length and not a missing
    // device.
    bench->AddHid(2, longPath, {0x2D1F, 1}, {0xFFA0, 1, 65, 65});
    char path[DEVICE_PATH_SIZE] = "untouched";
    EXPECT_EQ(m.OpenDeviceInterface({2, longPath, {}, {}, {}}, path), INVALID_HANDLE_VALUE);
    EXPECT_STREQ(path, "untouched");
}

TEST_F(TransportTest, ExclusiveOpenKeepsOthersOut) {
    HidHandle first = m.OpenDeviceInterface({0, "sim/bridge", {}, {}, {}}, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(m.OpenDevicePath("sim/bridge", platform::HidShare::ShareRead), INVALID_HANDLE_VALUE);
    m.CloseDeviceHandle(first);
    // Succeeds once the first handle is closed, which shows that the handle, not the path or the
    // sharing mode, kept the second open out.
    EXPECT_NE(m.OpenDevicePath("sim/bridge", platform::HidShare::ShareRead), INVALID_HANDLE_VALUE);
}

}  // namespace
}  // namespace zelmor::test
