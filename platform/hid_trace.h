// A HID backend that writes every report to a stream before passing it on: ">" for a
// report sent, "<" for one read, the device path, and every byte in hexadecimal.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>

#include "platform/hid.h"

namespace zelmor::platform {

class TracingHidBackend final : public HidBackend {
public:
    TracingHidBackend(std::shared_ptr<HidBackend> inner, std::ostream& out);

    std::optional<std::vector<HidInterface>> Enumerate() override { return m_inner->Enumerate(); }
    std::unique_ptr<HidDevice> Open(const std::string& path, HidShare share,
                                    HidOpenError* error) override;
    std::string Name() const override { return m_inner->Name(); }
    std::string AccessDeniedHint() const override { return m_inner->AccessDeniedHint(); }
    HidHotplug* Hotplug() override { return m_inner->Hotplug(); }

    // One trace line; used by the traced devices.
    void Line(char direction, const std::string& path, std::span<const uint8_t> bytes);
    void TimeoutLine(const std::string& path);

private:
    std::shared_ptr<HidBackend> m_inner;
    std::ostream& m_out;
    std::mutex m_lock;
};

}  // namespace zelmor::platform
