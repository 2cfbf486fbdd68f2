// A HID backend that writes every report to a stream before passing it on: ">" for a
// report sent, "<" for one read, the device path, and every byte in hexadecimal. A
// transfer or open that fails adds "!", the path, the call and the reason
// ("! /dev/hidraw3 SetOutputReport: Broken pipe"); a read that times out is
// "< PATH timeout".
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/hid.h"

namespace zelmor::platform {

class TracingHidBackend final : public HidBackend {
public:
    // The backend shares the stream, so a worker that outlives its front end still
    // writes to a live one.
    TracingHidBackend(std::shared_ptr<HidBackend> inner, std::shared_ptr<std::ostream> out);

    // Keeps every interface's port, for the line that names it on its first open.
    std::optional<std::vector<HidInterface>> Enumerate() override;
    std::unique_ptr<HidDevice> Open(const std::string& path, HidShare share,
                                    HidOpenError* error = nullptr,
                                    std::string* reason = nullptr) override;
    uint16_t VendorIdOf(const std::string& path) const override {
        return m_inner->VendorIdOf(path);
    }
    std::string Name() const override { return m_inner->Name(); }
    std::string AccessDeniedHint() const override { return m_inner->AccessDeniedHint(); }
    HidHotplug* Hotplug() override { return m_inner->Hotplug(); }

    // One trace line; used by the traced devices.
    void Line(char direction, const std::string& path, std::span<const uint8_t> bytes);
    void TimeoutLine(const std::string& path);
    void FailureLine(const std::string& path, const char* call, const std::string& reason);

private:
    std::shared_ptr<HidBackend> m_inner;
    std::shared_ptr<std::ostream> m_owner;
    std::ostream& m_out;
    std::mutex m_lock;
    std::map<std::string, std::string> m_portOf;  // by path, as the last listing gave them
    std::set<std::string> m_named;                // paths whose port line was written
};

}  // namespace zelmor::platform
