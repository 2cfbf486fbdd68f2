// The command set: each question's request bytes, its retries and acceptance rule,
// the decoding into the record, the mode changes and the channel data reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/bench_fixture.h"
#include "support/rows.h"

namespace zelmor::test {
namespace {

// A USB touch controller answers controller commands itself.
struct CommandsDevice {
    // Fills by hand just the record fields the commands need, so no search runs and the device's
    // received list starts empty. That is why the tests can count requests from index 0. Call it
    // before touching usb or record().
    void Open(sim::ControllerConfig controller = {}, sim::FaultConfig faults = {}) {
        usb = f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", controller, {}, faults).primary;
        TOUCH_DEVICE_INFO& r = m().m_Devices[0];
        std::strcpy(r.szDevicePath, "sim/usb");
        r.dwCommandReportLength = 64;
        r.hDevice = m().OpenDevicePath("sim/usb", platform::HidShare::ShareRead);
        // The ASSERT macros return from the enclosing function without a value, so Open has to
        // stay void.
        ASSERT_NE(r.hDevice, INVALID_HANDLE_VALUE);
    }
    CTouchDeviceManager& m() { return f.Manager(); }
    TOUCH_DEVICE_INFO& record() { return m().m_Devices[0]; }
    // First n bytes of report i, counted from 0. at() throws when fewer reports arrived, but n is
    // not checked and must not exceed the report's length.
    std::vector<uint8_t> Sent(size_t i, size_t n) const {
        const auto& b = usb->received.at(i).bytes;
        return {b.begin(), b.begin() + static_cast<long>(n)};
    }

    BenchFixture f;
    // Owned by the bench inside f and null until Open has run.
    sim::SimInterface* usb = nullptr;
};

// CommandsDevice is a plain base, so this fixture and the parameterized ones below can share it.
struct CommandsTest : ::testing::Test, CommandsDevice {};

struct QueryCase {
    const char* name;
    bool (CTouchDeviceManager::*query)(int);
    // Leading bytes only: the comparison stops at this vector's length and ignores the rest of the
    // report.
    std::vector<uint8_t> request;
};

TEST_F(CommandsTest, QueriesSendTheirRequestsAndDecodeTheReplies) {
    sim::ControllerConfig c;
    // Not the version the firmware query returns here: with mode 'U' the answer comes from
    // bootloaderVersion, so the record ends up with 3.4.5.6.
    c.firmwareVersion = {1, 2, 0xFF, 0};
    c.command41 = {9, 8, 7, 6};
    c.protocolVersion = {5, 6};
    c.mode = 'U';
    c.bootloaderVersion = {3, 4, 5, 6};
    c.flashSizeCode = 16;
    Open(c);
    // Row order matters. The protocol row fills all four version bytes and the controller row then
    // replaces the first two; swapped, the 5 and 6 expected below would be overwritten.
    const QueryCase cases[] = {
        {"protocol", &CTouchDeviceManager::GetProtocolVersion, {3, 0xA2, 0x02}},
        {"controller protocol",
         &CTouchDeviceManager::GetControllerProtocolVersion,
         {3, 0xA3, 1, 2, 0x42}},
        {"panel", &CTouchDeviceManager::GetPanelInfo, {3, 0xA3, 1, 6, 0x20}},
        {"firmware", &CTouchDeviceManager::GetFirmwareVersion, {3, 0xA3, 1, 4, 0x40}},
        {"command 41", &CTouchDeviceManager::GetCommand41Data, {3, 0xA3, 1, 4, 0x41}},
        {"mode", &CTouchDeviceManager::GetOperationMode, {3, 0xA3, 1, 1, 0xC0}},
        {"flash size", &CTouchDeviceManager::GetFlashSize, {3, 0xA3, 1, 1, 0xC6}},
    };
    for (const QueryCase& q : cases) {
        // Taken per query, so the check below demands exactly one request: a good first answer
        // must not cause a retry.
        const size_t before = usb->received.size();
        EXPECT_TRUE((m().*q.query)(0)) << q.name;
        ASSERT_EQ(usb->received.size(), before + 1) << q.name;
        EXPECT_EQ(Sent(before, q.request.size()), q.request) << q.name;
    }
    const TOUCH_DEVICE_INFO& r = record();
    // The USB controller's own protocol version, then its first two bytes replaced.
    EXPECT_EQ(r.ProtocolVersion, (std::array<uint8_t, 4>{5, 6, 2, 0}));
    EXPECT_EQ(r.FirmwareVersion, (std::array<uint8_t, 4>{3, 4, 5, 6}));  // in its bootloader
    EXPECT_EQ(r.Command41Data, (std::array<uint8_t, 4>{9, 8, 7, 6}));
    EXPECT_EQ(r.cOperationMode, 'U');
    EXPECT_EQ(r.dwFlashSizeKB, 16u);
    EXPECT_EQ(r.dwXResolution, 1024u);
}

TEST_F(CommandsTest, PanelInfoDecodesLittleEndianValues) {
    sim::ControllerConfig c;
    c.xResolution = 0x0400;  // reply bytes 00 04 58 02 1E 12
    c.yResolution = 0x0258;
    c.xChannels = 0x1E;
    c.yChannels = 0x12;
    Open(c);
    ASSERT_TRUE(m().GetPanelInfo(0));
    // The raw reply is still in the report buffer after decoding. Its data starts at byte 4, so
    // bytes 4 and 5 are the low and high half of the X resolution.
    EXPECT_EQ(m().m_pReport[4], 0x00);
    EXPECT_EQ(m().m_pReport[5], 0x04);
    EXPECT_EQ(record().dwXResolution, 1024u);
    EXPECT_EQ(record().dwYResolution, 600u);
    EXPECT_EQ(record().dwXChannels, 30u);
    EXPECT_EQ(record().dwYChannels, 18u);
}

struct FlashSizeCase {
    const char* name;
    uint8_t code;
    uint32_t kb;

    // GoogleTest finds this by argument lookup when it prints a parameter; without it a failure
    // would show the struct as raw bytes.
    friend void PrintTo(const FlashSizeCase& row, std::ostream* os) { *os << row.name; }
};

// The codes 8, 16, 32 and 64 stand for themselves in KB; 0 and 48 show that a value below or
// between them falls back to 128.
const FlashSizeCase FLASH_SIZES[] = {
    {"Code8", 8, 8},    {"Code16", 16, 16}, {"Code32", 32, 32},
    {"Code64", 64, 64}, {"Code0", 0, 128},  {"Code48", 48, 128},
};

struct FlashSizeCode : ::testing::TestWithParam<FlashSizeCase>, CommandsDevice {};

TEST_P(FlashSizeCode, OutsideTheKnownSizesMeans128) {
    sim::ControllerConfig c;
    c.flashSizeCode = GetParam().code;
    Open(c);
    ASSERT_TRUE(m().GetFlashSize(0));
    EXPECT_EQ(record().dwFlashSizeKB, GetParam().kb);
}

// The empty first argument leaves the suite without a prefix. The row names become test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, FlashSizeCode, ::testing::ValuesIn(FLASH_SIZES), RowName());

TEST_F(CommandsTest, StaleReportIsSkippedByAskingAgain) {
    sim::FaultConfig faults;
    faults.staleReports = 1;
    Open({}, faults);
    EXPECT_TRUE(m().GetFirmwareVersion(0));
    // One request whose answer was the stale report, and one more that got the real answer.
    EXPECT_EQ(usb->received.size(), 2u);
    EXPECT_EQ(record().FirmwareVersion, (std::array<uint8_t, 4>{1, 0, 0, 4}));
}

TEST_F(CommandsTest, WrongEchoesAreRejectedUntilTheRightOneComes) {
    sim::FaultConfig faults;
    // Nine is the most that can still succeed: the tenth request gets the right echo, and ten is
    // where the silent device below makes the query give up.
    faults.wrongEchoReplies = 9;
    Open({}, faults);
    EXPECT_TRUE(m().GetOperationMode(0));
    EXPECT_EQ(usb->received.size(), 10u);
}

TEST_F(CommandsTest, SilentDeviceFailsAfterTenTriesAndLeavesTheRecord) {
    sim::FaultConfig faults;
    faults.noAnswer = true;
    Open({}, faults);
    // A marker the device never sends, so a failed query that cleared or overwrote the record
    // would show.
    record().FirmwareVersion = {7, 7, 7, 7};
    const uint64_t before = f.clock->NowMs();
    EXPECT_FALSE(m().GetFirmwareVersion(0));
    EXPECT_EQ(usb->received.size(), 10u);
    // Ten tries in 3000 ms of bench time, or 300 ms of waiting for each unanswered try.
    EXPECT_EQ(f.clock->NowMs() - before, 3000u);
    EXPECT_EQ(record().FirmwareVersion, (std::array<uint8_t, 4>{7, 7, 7, 7}));
}

TEST_F(CommandsTest, ModeChangeEnablesWritingPausesThenSwitches) {
    Open();
    const uint64_t before = f.clock->NowMs();
    ASSERT_TRUE(m().ChangeToBootloaderMode(0));
    // Exactly 500 ms, so the pause is all that moves the clock; the two answered requests take no
    // bench time.
    EXPECT_EQ(f.clock->NowMs() - before, 500u);
    ASSERT_EQ(usb->received.size(), 2u);
    EXPECT_EQ(Sent(0, 5), (std::vector<uint8_t>{3, 0xA3, 1, 0, 0xC4}));
    EXPECT_EQ(Sent(1, 5), (std::vector<uint8_t>{3, 0xA3, 1, 0, 0xC2}));
    ASSERT_TRUE(m().GetOperationMode(0));
    EXPECT_EQ(record().cOperationMode, 'U');
    ASSERT_TRUE(m().ChangeToApplicationMode(0));
    // Reports 0 and 1 were the first mode change and 2 was the mode query, so the second change
    // starts at 3.
    EXPECT_EQ(Sent(3, 5), (std::vector<uint8_t>{3, 0xA3, 1, 0, 0xC4}));
    EXPECT_EQ(Sent(4, 5), (std::vector<uint8_t>{3, 0xA3, 1, 0, 0xC1}));
}

TEST_F(CommandsTest, ModeChangeWhoseFirstSendFailsReturnsAtOnce) {
    sim::FaultConfig faults;
    faults.failOutput = true;
    Open({}, faults);
    const uint64_t before = f.clock->NowMs();
    EXPECT_FALSE(m().ChangeToBootloaderMode(0));
    // An unmoved clock shows that the 500 ms pause was not reached after the failed send.
    EXPECT_EQ(f.clock->NowMs(), before);
}

struct ChannelCase {
    const char* name;
    uint8_t channels;
    // Each count is the chunk's channels plus 2. 59 channels split into 58 and 1, giving 60 and 3;
    // 120 split into 58, 58 and 4, giving 60, 60 and 6. Zero channels still cost one request, with
    // count 2.
    std::vector<uint8_t> requestedCounts;  // byte 3 of each request

    friend void PrintTo(const ChannelCase& row, std::ostream* os) { *os << row.name; }
};

const ChannelCase CHANNEL_CASES[] = {
    {"Channels30", 30, {32}},          {"Channels0", 0, {2}},
    {"Channels58", 58, {60}},          {"Channels59", 59, {60, 3}},
    {"Channels120", 120, {60, 60, 6}},
};

// A row of CHANNEL_CASES, read from the X axis (true) or the Y axis.
struct ChannelRead : ::testing::TestWithParam<std::tuple<ChannelCase, bool>>, CommandsDevice {};

TEST_P(ChannelRead, DataIsReadInChunksOfAtMost58) {
    const auto& [c, x] = GetParam();
    sim::ControllerConfig config;
    config.xChannels = config.yChannels = c.channels;
    config.channelFFBytes = 1000;  // every channel reads 0xFF
    Open(config);
    // The read takes its channel count from the record, which is set by hand because GetPanelInfo
    // is not called here.
    record().dwXChannels = record().dwYChannels = c.channels;
    // A filler other than 0xFF, so the bytes checked at the end can only come from this read.
    std::memset(m().m_pReport, 0x11, REPORT_BUFFER_SIZE);
    ASSERT_TRUE(x ? m().ReadXChannelData(0) : m().ReadYChannelData(0));
    ASSERT_EQ(usb->received.size(), c.requestedCounts.size());
    for (size_t i = 0; i < c.requestedCounts.size(); ++i) {
        EXPECT_EQ(Sent(i, 5), (std::vector<uint8_t>{3, 0xA3, 1, c.requestedCounts[i],
                                                    uint8_t(x ? 0xE0 : 0xE1)}));
    }
    // The chunks are joined without their reply headers: channel i is at index i from the start of
    // the buffer.
    for (int i = 0; i < c.channels; ++i)
        ASSERT_EQ(m().m_pReport[i], 0xFF) << i;
}

INSTANTIATE_TEST_SUITE_P(, ChannelRead,
                         ::testing::Combine(::testing::ValuesIn(CHANNEL_CASES), ::testing::Bool()),
                         [](const auto& row) {
                             // The axis suffix keeps the two tests made from one row apart, as in
                             // Channels59_X and Channels59_Y.
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "_X" : "_Y");
                         });

TEST_F(CommandsTest, RejectedChunkIsDroppedAndLeavesZerosAtTheEnd) {
    sim::ControllerConfig config;
    config.xChannels = 120;
    config.channelFFBytes = 1000;
    sim::FaultConfig faults;
    faults.wrongEchoReplies = 1;  // the first chunk's answer is not accepted
    Open(config, faults);
    record().dwXChannels = 120;
    ASSERT_TRUE(m().ReadXChannelData(0));
    // The chunks hold 58, 58 and 4 channels. With the first one dropped, the other 62 bytes move
    // to the front instead of keeping their places, and the read still reports success.
    for (int i = 0; i < 62; ++i)
        ASSERT_EQ(m().m_pReport[i], 0xFF) << i;
    for (int i = 62; i < 120; ++i)
        ASSERT_EQ(m().m_pReport[i], 0x00) << i;
}

TEST_F(CommandsTest, YChannelReplyMustCarryTheChunkLengthAsItsCount) {
    Open();
    record().dwYChannels = 4;
    // A reply with count k + 2 (as the request's byte 3) instead of k is not the answer.
    auto reply = [&](uint8_t count, uint8_t lead) {
        std::lock_guard lock(f.bench->Lock());
        // Silences the controller's own answer, so the queued reply is the only one the read can
        // get.
        usb->faults.noAnswer = true;
        usb->QueueReply({3, 0xA3, 0xE1, count, lead, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    };
    // Four channels make the request's count 6. The three replies change one byte at a time: count
    // 6 is refused, count 4 with lead 0x00 is refused too, and only count 4 with lead 0x80
    // delivers data.
    reply(6, 0x80);
    std::memset(m().m_pReport, 0x11, REPORT_BUFFER_SIZE);
    ASSERT_TRUE(m().ReadYChannelData(0));
    EXPECT_EQ(m().m_pReport[0], 0x00);
    reply(4, 0x00);
    ASSERT_TRUE(m().ReadYChannelData(0));
    EXPECT_EQ(m().m_pReport[0], 0x00);
    reply(4, 0x80);
    ASSERT_TRUE(m().ReadYChannelData(0));
    EXPECT_EQ(m().m_pReport[0], 0xFF);
}

TEST_F(CommandsTest, ChannelReadFailsAtOnceWhenNothingAnswers) {
    sim::FaultConfig faults;
    faults.noAnswer = true;
    Open({}, faults);
    record().dwXChannels = 120;
    EXPECT_FALSE(m().ReadXChannelData(0));
    // Unlike the queries, a channel read does not ask again: the first of the three chunks goes
    // unanswered and the other two are not requested.
    EXPECT_EQ(usb->received.size(), 1u);
}

}  // namespace
}  // namespace zelmor::test
