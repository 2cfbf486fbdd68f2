// libFuzzer target: devices whose every answer comes from the input. Whatever they
// say (any capabilities, garbage replies, short reports, failed transfers, devices
// that vanish), a search, an upgrade and a calibration must end normally, touch no
// memory outside their buffers, and post exactly one completion message each.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "device/touch_device_manager.h"

namespace {

using namespace zelmor;

// The fuzzer's bytes, read front to back; zeros once they run out.
class Script {
public:
    Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    // Past the end, the zeros steer towards the simplest path: Enumerate lists nothing, Open is
    // refused, Read times out and the other scripted device calls fail.
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    bool Empty() const { return m_pos >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A device that draws its results from the Script it shares with the backend and the other
// devices, so the order of calls decides which byte means what. Only a reference is kept, so the
// Script must outlive it.
class ScriptedDevice final : public platform::HidDevice {
public:
    ScriptedDevice(Script& script, uint16_t product, platform::HidCaps caps)
        : m_script(script), m_product(product), m_caps(caps) {}

    bool GetAttributes(platform::HidAttributes& attributes) override {
        attributes = {TOUCH_VENDOR_ID, m_product};
        return (m_script.Byte() & 0x0F) != 0;
    }
    bool GetCaps(platform::HidCaps& caps) override {
        caps = m_caps;
        return (m_script.Byte() & 0x0F) != 0;
    }
    bool SetOutputReport(std::span<const uint8_t> report) override { return Output(report); }
    bool Write(std::span<const uint8_t> report, uint32_t) override { return Output(report); }

    platform::HidReadResult Read(std::span<uint8_t> buffer, uint32_t,
                                 size_t& transferred) override {
        transferred = 0;
        const uint8_t action = m_script.Byte();
        // The low two bits choose timeout, error or, for 2 and 3, a reply; bit 2 asks for full
        // length, bit 3 for the echo, bit 4 for the change to byte 2. So 0x1E is a full reply with
        // an echoed start and byte 2 replaced.
        switch (action & 0x03) {
            case 0:
                return platform::HidReadResult::Timeout;
            case 1:
                return platform::HidReadResult::Error;
            default: {
                // An echo of the last request (so replies get accepted often), then bytes.
                const size_t length =
                    (action & 0x04) ? buffer.size() : m_script.Byte() % buffer.size();
                // Without bit 2 the length is a remainder, so it stays below the buffer's size and
                // the read ends as Short; the buffer must not be empty then.
                for (size_t i = 0; i < length; ++i) {
                    const bool echo = i < 4 && i < m_last.size() && (action & 0x08);
                    buffer[i] = echo ? m_last[i] : m_script.Byte();
                }
                // This comes after the loop because it overwrites the third byte, echoed or not,
                // with the request's fifth, or 0 if the request was shorter.
                if (length > 2 && (action & 0x10)) buffer[2] = m_last.size() > 4 ? m_last[4] : 0;
                transferred = length;
                return length == buffer.size() ? platform::HidReadResult::Ok
                                               : platform::HidReadResult::Short;
            }
        }
    }

private:
    bool Output(std::span<const uint8_t> report) {
        // The request is kept even if the send is then reported as failed, so a later Read can
        // still echo it.
        m_last.assign(report.begin(), report.end());
        return (m_script.Byte() & 0x1F) != 0;
    }

    Script& m_script;
    uint16_t m_product;
    platform::HidCaps m_caps;
    std::vector<uint8_t> m_last;
};

class ScriptedBackend final : public platform::HidBackend {
public:
    explicit ScriptedBackend(Script& script) : m_script(script) {}

    std::optional<std::vector<platform::HidInterface>> Enumerate() override {
        if (m_script.Byte() == 0xFF) return std::nullopt;
        std::vector<platform::HidInterface> list;
        const int count = m_script.Byte() % 5;
        for (int i = 0; i < count; ++i) {
            platform::HidInterface iface;
            iface.memberIndex = static_cast<int>(m_script.Byte() % 70);
            iface.path = "fuzz/" + std::to_string(i);
            list.push_back(std::move(iface));
        }
        // Member indexes run from 0 to 69 and may repeat; the list is ordered by them, while the
        // paths keep the numbers of their creation.
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.memberIndex < b.memberIndex; });
        return list;
    }

    std::unique_ptr<platform::HidDevice> Open(const std::string&, platform::HidShare,
                                              platform::HidOpenError* error,
                                              std::string*) override {
        if ((m_script.Byte() & 0x07) == 0) {
            if (error) *error = platform::HidOpenError::AccessDenied;
            return nullptr;
        }
        static constexpr uint16_t PRODUCTS[] = {1, 2, 3, 16};
        static constexpr platform::HidCaps CAPS[] = {
            {0xFF00, 1, 64, 64}, {0xFFA0, 1, 65, 65}, {0x0001, 0, 9, 9}, {0xFF00, 1, 32, 64}};
        // Bits 0 and 1 choose the product, bits 2 and 3 the caps, independently: 0x0D gives
        // product 2 with the last caps entry.
        const uint8_t pick = m_script.Byte();
        return std::make_unique<ScriptedDevice>(m_script, PRODUCTS[pick & 3],
                                                CAPS[(pick >> 2) & 3]);
    }

    std::string Name() const override { return "fuzz"; }

private:
    Script& m_script;
};

class CountingFrame final : public platform::MessageTarget {
public:
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t) override {
        if (msg == platform::UWM_LOG_TEXT &&
            std::strlen(reinterpret_cast<const char*>(wParam)) > 1000) {
            __builtin_trap();  // every log text is a short line
        }
        return 1;
    }
    bool Post(uint32_t msg, uintptr_t wParam, intptr_t) override {
        if (msg == platform::UWM_PROGRESS && wParam > 100) __builtin_trap();
        if (msg == platform::UWM_UPGRADE_DONE || msg == platform::UWM_CALIBRATE_DONE) ++done;
        return true;
    }
    // A message box is answered at once with OK, so the run does not wait for a person.
    int MessageBox(std::string_view, std::string_view, uint32_t) override { return platform::IDOK; }
    int done = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Declared first so that it is destroyed last: the backend and its devices hold references to
    // it.
    Script script(data, size);
    auto clock = std::make_shared<platform::VirtualClock>();
    auto frame = std::make_shared<CountingFrame>();
    auto manager = CTouchDeviceManager::Create(
        {std::make_shared<ScriptedBackend>(script), clock, nullptr, DeviceProfile{}});
    manager->SetMainFrame(frame);

    const int count = manager->SearchDevices();
    if (count < 0 || count > MAX_TOUCH_DEVICES) __builtin_trap();
    for (int i = 0; i < count; ++i) {
        if (manager->m_Devices[i].dwKind < DEVICE_I2C_TOUCH ||
            manager->m_Devices[i].dwKind > DEVICE_BRIDGE) {
            __builtin_trap();  // every counted record holds a device
        }
    }
    if (script.Empty()) return 0;

    // An upgrade of whichever record the input names, with a small image.
    std::memset(manager->m_pFirmwareImage, 0xA5, 0x100);
    manager->m_dwHexStart = script.Byte() & 0x3F;
    manager->m_dwHexEnd = manager->m_dwHexStart + 0x100;
    // With no devices the index is 0, which avoids a remainder by zero; the upgrade still runs and
    // must still report its end.
    manager->m_nUpgradeIndex = count ? script.Byte() % count : 0;
    manager->m_bCancel = 0;
    manager->UpgradeDevice();
    // The count is read right after the call, so the completion message must be posted before
    // UpgradeDevice returns.
    if (frame->done != 1) __builtin_trap();

    // Unlike the upgrade, this may choose a record beyond the count found, and its channel numbers
    // are overwritten with 0 to 255, whatever the search stored.
    manager->m_nCalibrateIndex = script.Byte() % MAX_TOUCH_DEVICES;
    manager->m_Devices[manager->m_nCalibrateIndex].dwXChannels = script.Byte();
    manager->m_Devices[manager->m_nCalibrateIndex].dwYChannels = script.Byte();
    manager->CalibrateDevice();
    // The counter was not reset, so 2 means one message from each procedure.
    if (frame->done != 2) __builtin_trap();
    return 0;
}
