/*
 * Wraps another HID backend so that its opens and transfers still go to the inner one but leave
 * lines in a text stream. A successful open returns a device wrapper that owns the inner device
 * and refers back to the backend, which must therefore outlive it. The wrappers send their lines
 * through the backend, whose single mutex keeps lines from different threads from mixing. A port
 * line needs a listing made through this backend before the open.
 */
#include "platform/hid_trace.h"

#include <ostream>
#include <string>

namespace zelmor::platform {

namespace {

class TracedDevice final : public HidDevice {
public:
    TracedDevice(std::unique_ptr<HidDevice> inner, std::string path, TracingHidBackend& trace)
        : m_inner(std::move(inner)), m_path(std::move(path)), m_trace(trace) {}

    std::string LastError() const override { return m_inner->LastError(); }

    bool GetAttributes(HidAttributes& attributes) override {
        return m_inner->GetAttributes(attributes);
    }
    bool GetCaps(HidCaps& caps) override { return m_inner->GetCaps(caps); }

    bool SetOutputReport(std::span<const uint8_t> report) override {
        // Traced before the call, so the bytes are on record even if the transfer blocks or fails.
        m_trace.Line('>', m_path, report);
        return Traced("SetOutputReport", m_inner->SetOutputReport(report));
    }
    bool Write(std::span<const uint8_t> report, uint32_t timeoutMs) override {
        m_trace.Line('>', m_path, report);
        return Traced("Write", m_inner->Write(report, timeoutMs));
    }
    HidReadResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs,
                       size_t& transferred) override {
        HidReadResult result = m_inner->Read(buffer, timeoutMs, transferred);
        if (result == HidReadResult::Ok || result == HidReadResult::Short) {
            // Only the bytes that arrived are shown; first() needs transferred to be no larger
            // than the buffer.
            m_trace.Line('<', m_path, buffer.first(transferred));
        } else if (result == HidReadResult::Timeout) {
            m_trace.TimeoutLine(m_path);
        } else {
            m_trace.FailureLine(m_path, "Read", m_inner->LastError());
        }
        return result;
    }

private:
    // The inner call runs as this function's argument, so LastError() is read straight after it.
    bool Traced(const char* call, bool ok) {
        if (!ok) m_trace.FailureLine(m_path, call, m_inner->LastError());
        return ok;
    }

    std::unique_ptr<HidDevice> m_inner;
    std::string m_path;
    TracingHidBackend& m_trace;
};

}  // namespace

// The stream is taken from m_owner because out has been moved from by then; m_owner must stay
// declared before m_out.
TracingHidBackend::TracingHidBackend(std::shared_ptr<HidBackend> inner,
                                     std::shared_ptr<std::ostream> out)
    : m_inner(std::move(inner)), m_owner(std::move(out)), m_out(*m_owner) {}

std::optional<std::vector<HidInterface>> TracingHidBackend::Enumerate() {
    std::optional<std::vector<HidInterface>> interfaces = m_inner->Enumerate();
    if (interfaces) {
        // Locked only after the inner listing, so a slow one does not hold up other threads'
        // lines.
        std::lock_guard lock(m_lock);
        for (const HidInterface& iface : *interfaces)
            m_portOf[iface.path] = iface.port;
    }
    return interfaces;
}

std::unique_ptr<HidDevice> TracingHidBackend::Open(const std::string& path, HidShare share,
                                                   HidOpenError* error, std::string* reason) {
    // A local text lets a failure be traced even when the caller passes no reason.
    std::string why;
    std::unique_ptr<HidDevice> device = m_inner->Open(path, share, error, &why);
    if (reason != nullptr) *reason = why;
    if (!device) {
        // FailureLine takes m_lock itself, so it must stay outside the locked block below.
        FailureLine(path, "Open", why);
        return nullptr;
    }
    {
        // "= PATH port 1-4.2" before a device's first report: where it sits.
        std::lock_guard lock(m_lock);
        const auto port = m_portOf.find(path);
        // The insert comes last: a path without a known port is not marked and can still be named
        // at a later open.
        if (port != m_portOf.end() && !port->second.empty() && m_named.insert(path).second) {
            m_out << "= " << path << " port " << port->second << '\n' << std::flush;
        }
    }
    return std::make_unique<TracedDevice>(std::move(device), path, *this);
}

void TracingHidBackend::Line(char direction, const std::string& path,
                             std::span<const uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string line;
    // Two bytes for /dev/hidraw3 need 12 + 3 + 6 = 21 characters, line end included.
    line.reserve(path.size() + 3 + bytes.size() * 3);
    line += direction;
    line += ' ';
    line += path;
    for (uint8_t b : bytes) {
        line += ' ';
        line += DIGITS[b >> 4];
        line += DIGITS[b & 0x0F];
    }
    line += '\n';
    std::lock_guard lock(m_lock);
    m_out << line << std::flush;
}

void TracingHidBackend::TimeoutLine(const std::string& path) {
    std::lock_guard lock(m_lock);
    m_out << "< " << path << " timeout\n" << std::flush;
}

void TracingHidBackend::FailureLine(const std::string& path, const char* call,
                                    const std::string& reason) {
    std::lock_guard lock(m_lock);
    // An empty reason becomes "failed", as in "! /dev/hidraw3 Read: failed".
    m_out << "! " << path << ' ' << call << ": " << (reason.empty() ? "failed" : reason) << '\n'
          << std::flush;
}

}  // namespace zelmor::platform
