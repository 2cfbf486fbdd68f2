// The one HID interface every backend implements: what the device search and the
// report transport need from the operating system, and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelmor::platform {

struct HidAttributes {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

// Report lengths are counted as the Windows HID class driver counts them: the report
// ID byte included, and 1 added where the device uses no report IDs.
struct HidCaps {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    uint16_t inputReportByteLength = 0;
    uint16_t outputReportByteLength = 0;
};

// One present HID interface: its member index in the enumeration (0, 1, 2, ... with
// possible gaps) and the path it is opened by.
struct HidInterface {
    int memberIndex = 0;
    std::string path;
    // The USB port path of the device it belongs to ("1-4.2"); empty when unknown.
    std::string port;
    // The USB serial number string of the device it belongs to; empty when it has none.
    std::string serial;
    // Tells one plugging-in from the next: the system's name for this appearance of the
    // device, which changes whenever it leaves the bus and comes back (a restart
    // included), also where the path and the port stay the same; empty when unknown.
    std::string instance;
};

enum class HidShare {
    Exclusive,  // nobody else may open the device while we hold it
    ShareRead,  // others may read, as the procedures that reopen a device ask for
};

enum class HidReadResult {
    Ok,       // a whole report of the requested length arrived
    Short,    // a report arrived but was shorter; its bytes are at the buffer's start
    Timeout,  // nothing arrived in time; the buffer is untouched
    Error,    // the device failed or vanished, or sent a report longer than the buffer;
              // the buffer is untouched
};

// An open device. Every transfer either completes within its call or fails: nothing
// of a failed transfer can reach the caller's buffer later.
class HidDevice {
public:
    virtual ~HidDevice() = default;

    // Why the last call failed, in the system's words ("Broken pipe", "timed out");
    // empty when it succeeded (a short report included) or nothing was called yet.
    virtual std::string LastError() const { return {}; }

    virtual bool GetAttributes(HidAttributes& attributes) = 0;
    virtual bool GetCaps(HidCaps& caps) = 0;

    // A command report through the control pipe. True when the whole report moved.
    virtual bool SetOutputReport(std::span<const uint8_t> report) = 0;

    // A report through the interrupt pipe, waiting at most timeoutMs. True when the
    // whole report moved.
    virtual bool Write(std::span<const uint8_t> report, uint32_t timeoutMs) = 0;

    // The oldest queued input report, waiting at most timeoutMs for one. The report
    // (report ID first) is copied into the buffer; `transferred` tells how many bytes.
    virtual HidReadResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs,
                               size_t& transferred) = 0;
};

// Why an open failed, so a search can tell the user about missing access rights.
enum class HidOpenError {
    None,
    NotFound,
    AccessDenied,
    Busy,  // held exclusively by someone else
    Other,
};

// What a backend can offer besides the list: word of interfaces arriving and leaving,
// so that a caller waits for a change instead of enumerating over and over.
class HidHotplug {
public:
    virtual ~HidHotplug() = default;

    // Waits at most timeoutMs for an interface to arrive or leave. True when one has
    // since the previous call (or since the backend was made): enumerate again to see
    // what changed. False when the time ran out without a change.
    virtual bool WaitForChange(uint32_t timeoutMs) = 0;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // The interfaces present now, sorted by member index. nullopt when the list of
    // present interfaces cannot be obtained at all.
    virtual std::optional<std::vector<HidInterface>> Enumerate() = 0;

    // Opens a device for reading and writing; nullptr on failure, with the kind of
    // failure in `error` and the system's text for it in `reason`.
    virtual std::unique_ptr<HidDevice> Open(const std::string& path, HidShare share,
                                            HidOpenError* error = nullptr,
                                            std::string* reason = nullptr) = 0;

    // The vendor ID that the system's description of the interface at `path` gives,
    // read without opening it, so also for one the user may not open; 0 when unknown.
    virtual uint16_t VendorIdOf(const std::string& /*path*/) const { return 0; }

    // A short name for messages ("simulated bench", "hidraw").
    virtual std::string Name() const = 0;

    // What the user can do when opens fail for lack of rights ("install the udev rule
    // ..."); empty where such failures are normal and nothing is to be done.
    virtual std::string AccessDeniedHint() const { return {}; }

    // Word of arrivals and departures, where the backend can give it; nullptr where the
    // caller has to enumerate to find out. The object lives as long as the backend.
    virtual HidHotplug* Hotplug() { return nullptr; }
};

}  // namespace zelmor::platform
