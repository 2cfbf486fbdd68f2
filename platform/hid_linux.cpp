#include "platform/hid_linux.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/hid_descriptor.h"
#include "platform/usb_serial.h"

// Sends an output report through the control pipe (Linux 5.11 and later); older
// kernel headers lack the request, whose number is fixed by the kernel ABI.
#ifndef HIDIOCSOUTPUT
#define HIDIOCSOUTPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0B, len)
#endif

namespace zelmor::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The ioctl's size field has 14 bits.
constexpr size_t kMaxIoctlReportLength = (1u << _IOC_SIZEBITS) - 1;

class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (m_fd >= 0) ::close(m_fd);
    }

    int get() const { return m_fd; }

private:
    int m_fd;
};

template <typename... Args>
int IoctlRetry(int fd, unsigned long request, Args... args) {
    int result;
    do {
        result = ::ioctl(fd, request, args...);
    } while (result < 0 && errno == EINTR);
    return result;
}

// The system's text for an errno value.
std::string ErrnoText(int error) {
    char buffer[128];
    // The GNU variant: it returns the text, which need not be in the buffer.
    return ::strerror_r(error, buffer, sizeof(buffer));
}

constexpr const char* kTimedOut = "timed out";

// The pause before a write the node refused for now (EAGAIN) is tried again.
constexpr std::chrono::milliseconds kWriteRetryPause{1};

enum class Wait { Ready, Timeout, Failed };

// Waits until `events` can be done on fd or the deadline passes. A hang-up or error
// condition on the node (the device was unplugged) fails at once; `error` then holds
// the errno value that tells why.
Wait WaitUntil(int fd, short events, Clock::time_point deadline, int& error) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return Wait::Failed;
        }
        if (ready == 0) return Wait::Timeout;
        if (entry.revents & POLLNVAL) {
            error = EBADF;
            return Wait::Failed;
        }
        if (entry.revents & (POLLERR | POLLHUP)) {
            error = ENODEV;  // what the node's calls give once its device is gone
            return Wait::Failed;
        }
        if (entry.revents & events) return Wait::Ready;
    }
}

class HidrawDevice final : public HidDevice {
public:
    // The kernel sends a written output report with time-outs of its own;
    // `commandWriteTimeout` only bounds the wait for the node to take a command report.
    HidrawDevice(UniqueFd fd, std::chrono::milliseconds commandWriteTimeout)
        : m_fd(std::move(fd)), m_commandWriteTimeout(commandWriteTimeout) {}

    std::string LastError() const override { return m_lastError; }

    bool GetAttributes(HidAttributes& attributes) override {
        m_lastError.clear();
        hidraw_devinfo info{};
        if (IoctlRetry(m_fd.get(), HIDIOCGRAWINFO, &info) < 0) return FailErrno(errno);
        attributes.vendorId = static_cast<uint16_t>(info.vendor);
        attributes.productId = static_cast<uint16_t>(info.product);
        return true;
    }

    bool GetCaps(HidCaps& caps) override {
        m_lastError.clear();
        int size = 0;
        if (IoctlRetry(m_fd.get(), HIDIOCGRDESCSIZE, &size) < 0) return FailErrno(errno);
        if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
            return Fail("report descriptor of " + std::to_string(size) + " bytes");
        }
        auto descriptor = std::make_unique<hidraw_report_descriptor>();
        descriptor->size = static_cast<uint32_t>(size);
        if (IoctlRetry(m_fd.get(), HIDIOCGRDESC, descriptor.get()) < 0) return FailErrno(errno);
        if (!ReadHidCaps(std::span<const uint8_t>(descriptor->value, descriptor->size), caps)) {
            return Fail("report descriptor not understood");
        }
        return true;
    }

    bool SetOutputReport(std::span<const uint8_t> report) override {
        m_lastError.clear();
        if (report.empty()) return Fail("empty report");
        if (!m_outputByWrite) {
            if (report.size() > kMaxIoctlReportLength) {
                return Fail("report of " + std::to_string(report.size()) + " bytes");
            }
            // The request is declared read-write, so it gets a buffer of its own.
            std::vector<uint8_t> buffer(report.begin(), report.end());
            const int sent = IoctlRetry(m_fd.get(), HIDIOCSOUTPUT(buffer.size()), buffer.data());
            if (sent >= 0) return Whole(static_cast<size_t>(sent), report.size());
            if (errno != ENOTTY && errno != EINVAL) return FailErrno(errno);
            // A kernel before 5.11 does not know the request (EINVAL from hidraw's check
            // of the request's direction, ENOTTY elsewhere). An output report written
            // to the node reaches the device the same way, through the interrupt OUT
            // endpoint or as a SET_REPORT, so this device goes that way from now on.
            m_outputByWrite = true;
        }
        return WriteReport(report, Clock::now() + m_commandWriteTimeout);
    }

    bool Write(std::span<const uint8_t> report, uint32_t timeoutMs) override {
        m_lastError.clear();
        if (report.empty()) return Fail("empty report");
        return WriteReport(report, Clock::now() + std::chrono::milliseconds(timeoutMs));
    }

    HidReadResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs,
                       size_t& transferred) override {
        m_lastError.clear();
        transferred = 0;
        // A read of zero bytes would still take a report off the queue.
        if (buffer.empty()) {
            Fail("empty buffer");
            return HidReadResult::Error;
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The read is issued only once a report is queued, so nothing of a timed-out
            // call can arrive in the buffer afterwards.
            int error = 0;
            switch (WaitUntil(m_fd.get(), POLLIN, deadline, error)) {
                case Wait::Ready:
                    break;
                case Wait::Timeout:
                    m_lastError = kTimedOut;
                    return HidReadResult::Timeout;
                case Wait::Failed:
                    FailErrno(error);
                    return HidReadResult::Error;
            }
            // One byte more than asked for shows a longer report, which the kernel would
            // otherwise cut to the buffer's length.
            m_staging.resize(buffer.size() + 1);
            const ssize_t got = ::read(m_fd.get(), m_staging.data(), m_staging.size());
            if (got > 0) {
                if (static_cast<size_t>(got) > buffer.size()) {
                    Fail("report longer than " + std::to_string(buffer.size()) + " bytes");
                    return HidReadResult::Error;
                }
                transferred = static_cast<size_t>(got);
                std::memcpy(buffer.data(), m_staging.data(), transferred);
                return transferred == buffer.size() ? HidReadResult::Ok : HidReadResult::Short;
            }
            if (got < 0 && errno == EINTR) continue;
            // EAGAIN: another opener of a shared node took the report first. The next
            // one may still come in time, but the deadline holds even where the node
            // keeps polling as readable.
            if (got < 0 && errno == EAGAIN) {
                if (Clock::now() < deadline) continue;
                m_lastError = kTimedOut;
                return HidReadResult::Timeout;
            }
            // ENODEV, EIO, or end of file: the device is gone.
            if (got == 0) {
                Fail("end of file");
            } else {
                FailErrno(errno);
            }
            return HidReadResult::Error;
        }
    }

private:
    bool Fail(std::string text) {
        m_lastError = std::move(text);
        return false;
    }
    bool FailErrno(int error) { return Fail(ErrnoText(error)); }

    // True when the device took all of the report.
    bool Whole(size_t sent, size_t length) {
        if (sent == length) return true;
        return Fail("sent " + std::to_string(sent) + " of " + std::to_string(length) + " bytes");
    }

    bool WriteReport(std::span<const uint8_t> report, Clock::time_point deadline) {
        for (;;) {
            int error = 0;
            switch (WaitUntil(m_fd.get(), POLLOUT, deadline, error)) {
                case Wait::Ready:
                    break;
                case Wait::Timeout:
                    return Fail(kTimedOut);
                case Wait::Failed:
                    return FailErrno(error);
            }
            const ssize_t written = ::write(m_fd.get(), report.data(), report.size());
            if (written >= 0) return Whole(static_cast<size_t>(written), report.size());
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return FailErrno(errno);
            // A hidraw node always polls as writable, so one that refuses for now is
            // asked again a moment later, until the deadline.
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return Fail(kTimedOut);
            std::this_thread::sleep_for(
                std::min<Clock::duration>(kWriteRetryPause, deadline - now));
        }
    }

    UniqueFd m_fd;
    const std::chrono::milliseconds m_commandWriteTimeout;
    bool m_outputByWrite = false;    // the kernel refused HIDIOCSOUTPUT: write() instead
    std::vector<uint8_t> m_staging;  // what read() returns, before it reaches the caller
    std::string m_lastError;
};

HidOpenError OpenErrorFromErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return HidOpenError::AccessDenied;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return HidOpenError::NotFound;
        case EBUSY:
            return HidOpenError::Busy;
        default:
            return HidOpenError::Other;
    }
}

struct UdevDeleter {
    void operator()(udev* handle) const { udev_unref(handle); }
    void operator()(udev_enumerate* handle) const { udev_enumerate_unref(handle); }
    void operator()(udev_device* handle) const { udev_device_unref(handle); }
    void operator()(udev_monitor* handle) const { udev_monitor_unref(handle); }
};

template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

struct Node {
    unsigned long number = 0;
    std::string path;
    std::string port;
    std::string serial;
    std::string instance;
};

// A HID_PHYS without the interface's tail: "usb-0000:00:14.0-4.2/input0" is the
// device at "usb-0000:00:14.0-4.2".
std::string WithoutInputTail(std::string phys) {
    const size_t slash = phys.rfind('/');
    if (slash == std::string::npos) return phys;
    const std::string_view tail = std::string_view(phys).substr(slash + 1);
    constexpr std::string_view kInput = "input";
    if (tail.size() > kInput.size() && tail.substr(0, kInput.size()) == kInput &&
        tail.find_first_not_of("0123456789", kInput.size()) == std::string_view::npos) {
        phys.resize(slash);
    }
    return phys;
}

// Where a hidraw node's device sits: the kernel's name of its USB device ("1-4.2", as
// lsusb -t shows it), which stays the same for whatever device is on that port, the
// controller's bootloader included. Without a USB device (uhid, I2C, Bluetooth) the
// HID device's phys as its driver gave it, without the interface (for Bluetooth the
// adapter's address, which all its devices share); empty when neither is known.
std::string PortOf(udev_device* hidraw) {
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
    if (usb != nullptr) {
        const char* name = udev_device_get_sysname(usb);
        if (name != nullptr && *name != '\0') return name;
    }
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    const char* phys = hid != nullptr ? udev_device_get_property_value(hid, "HID_PHYS") : nullptr;
    return phys != nullptr ? WithoutInputTail(phys) : std::string();
}

// The serial number string of the USB device a hidraw node belongs to, as the kernel
// read it when the device was plugged in; empty without a USB device, without a serial
// number, or with one that is no usable text.
std::string SerialOf(udev_device* hidraw) {
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
    const char* serial = usb != nullptr ? udev_device_get_sysattr_value(usb, "serial") : nullptr;
    return serial != nullptr ? UsbSerialNumber(serial) : std::string();
}

// The kernel's name of the HID device a hidraw node belongs to ("0003:2D1F:0001.000A").
// Its last part numbers every HID device the kernel has made since it started, so a
// device that leaves the bus and comes back, a controller's restart included, has a new
// name even where it gets the same node and port.
std::string InstanceOf(udev_device* hidraw) {
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    const char* name = hid != nullptr ? udev_device_get_sysname(hid) : nullptr;
    return name != nullptr ? name : std::string();
}

// The vendor of the HID device a hidraw node belongs to, from its HID_ID (bus, vendor
// and product: "0003:00002D1F:00000001"); 0 when it has none.
uint16_t VendorOf(udev_device* hidraw) {
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    const char* id = hid != nullptr ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    if (id == nullptr) return 0;
    char* end = nullptr;
    std::strtoul(id, &end, 16);
    if (end == id || *end != ':') return 0;
    const char* vendorText = end + 1;
    const unsigned long vendor = std::strtoul(vendorText, &end, 16);
    if (end == vendorText || *end != ':' || vendor > 0xFFFF) return 0;
    return static_cast<uint16_t>(vendor);
}

// The N of hidrawN; names without one sort last.
unsigned long NodeNumber(udev_device* device) {
    const char* sysnum = udev_device_get_sysnum(device);
    if (sysnum == nullptr || *sysnum == '\0') return ULONG_MAX;
    return std::strtoul(sysnum, nullptr, 10);
}

}  // namespace

// A udev monitor of the hidraw subsystem: every node that arrives or leaves.
class HidrawBackend::Monitor final : public HidHotplug {
public:
    bool Start() {
        m_udev.reset(udev_new());
        if (!m_udev) return false;
        m_monitor.reset(udev_monitor_new_from_netlink(m_udev.get(), "udev"));
        if (!m_monitor ||
            udev_monitor_filter_add_match_subsystem_devtype(m_monitor.get(), "hidraw", nullptr) <
                0 ||
            udev_monitor_enable_receiving(m_monitor.get()) < 0) {
            return false;
        }
        m_fd = udev_monitor_get_fd(m_monitor.get());
        return m_fd >= 0;
    }

    bool WaitForChange(uint32_t timeoutMs) override {
        pollfd ready{m_fd, POLLIN, 0};
        int result;
        do {
            result = ::poll(&ready, 1, static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX)));
        } while (result < 0 && errno == EINTR);
        if (result <= 0) return false;
        // The monitor's socket does not block: every event that has come is taken.
        bool changed = false;
        while (udev_device* device = udev_monitor_receive_device(m_monitor.get())) {
            udev_device_unref(device);
            changed = true;
        }
        return changed;
    }

private:
    UdevPtr<udev> m_udev;
    UdevPtr<udev_monitor> m_monitor;
    int m_fd = -1;
};

HidrawBackend::HidrawBackend() : HidrawBackend(kCommandWriteTimeout) {}
HidrawBackend::HidrawBackend(std::chrono::milliseconds commandWriteTimeout)
    : m_commandWriteTimeout(commandWriteTimeout) {}
HidrawBackend::~HidrawBackend() = default;

HidHotplug* HidrawBackend::Hotplug() {
    std::lock_guard lock(m_monitorLock);
    if (!m_monitorTried) {
        m_monitorTried = true;
        auto monitor = std::make_unique<Monitor>();
        if (monitor->Start()) m_monitor = std::move(monitor);
    }
    return m_monitor.get();
}

std::optional<std::vector<HidInterface>> HidrawBackend::Enumerate() {
    UdevPtr<udev> context(udev_new());
    if (!context) return std::nullopt;
    UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate) return std::nullopt;
    if (udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return std::nullopt;
    }

    std::vector<Node> nodes;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevPtr<udev_device> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!device) continue;  // vanished between the scan and now
        const char* devnode = udev_device_get_devnode(device.get());
        if (devnode == nullptr) continue;
        nodes.push_back({NodeNumber(device.get()), devnode, PortOf(device.get()),
                         SerialOf(device.get()), InstanceOf(device.get())});
    }
    // udev lists by name, which puts hidraw10 before hidraw2.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
        return a.number != b.number ? a.number < b.number : a.path < b.path;
    });

    std::vector<HidInterface> interfaces;
    interfaces.reserve(nodes.size());
    for (Node& node : nodes) {
        HidInterface iface;
        iface.memberIndex = static_cast<int>(interfaces.size());
        iface.path = std::move(node.path);
        iface.port = std::move(node.port);
        iface.serial = std::move(node.serial);
        iface.instance = std::move(node.instance);
        interfaces.push_back(std::move(iface));
    }
    return interfaces;
}

uint16_t HidrawBackend::VendorIdOf(const std::string& path) const {
    // The nodes are /dev/hidrawN, named after their devices.
    constexpr std::string_view kDev = "/dev/";
    if (path.compare(0, kDev.size(), kDev) != 0) return 0;
    const std::string name = path.substr(kDev.size());
    if (name.empty() || name.find('/') != std::string::npos) return 0;
    UdevPtr<udev> context(udev_new());
    if (!context) return 0;
    UdevPtr<udev_device> node(
        udev_device_new_from_subsystem_sysname(context.get(), "hidraw", name.c_str()));
    return node ? VendorOf(node.get()) : 0;
}

std::unique_ptr<HidDevice> HidrawBackend::Open(const std::string& path, HidShare share,
                                               HidOpenError* error, std::string* reason) {
    auto fail = [error, reason](HidOpenError kind, std::string text) -> std::unique_ptr<HidDevice> {
        if (error != nullptr) *error = kind;
        if (reason != nullptr) *reason = std::move(text);
        return nullptr;
    };

    int raw;
    do {
        raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        const int openError = errno;
        return fail(OpenErrorFromErrno(openError), ErrnoText(openError));
    }
    UniqueFd fd(raw);

    const int lock = share == HidShare::Exclusive ? LOCK_EX : LOCK_SH;
    int locked;
    do {
        locked = ::flock(fd.get(), lock | LOCK_NB);
    } while (locked < 0 && errno == EINTR);
    if (locked < 0) {
        const int lockError = errno;
        if (lockError == EWOULDBLOCK) return fail(HidOpenError::Busy, "locked by another program");
        return fail(HidOpenError::Other, ErrnoText(lockError));
    }

    if (error != nullptr) *error = HidOpenError::None;
    if (reason != nullptr) reason->clear();
    return std::make_unique<HidrawDevice>(std::move(fd), m_commandWriteTimeout);
}

}  // namespace zelmor::platform
