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
#include <utility>
#include <vector>

#include "platform/hid_descriptor.h"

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

enum class Wait { Ready, Timeout, Failed };

// Waits until `events` can be done on fd or the deadline passes. A hang-up or error
// condition on the node (the device was unplugged) fails at once.
Wait WaitUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        if (ready == 0) return Wait::Timeout;
        if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) return Wait::Failed;
        if (entry.revents & events) return Wait::Ready;
    }
}

class HidrawDevice final : public HidDevice {
public:
    explicit HidrawDevice(UniqueFd fd) : m_fd(std::move(fd)) {}

    bool GetAttributes(HidAttributes& attributes) override {
        hidraw_devinfo info{};
        if (IoctlRetry(m_fd.get(), HIDIOCGRAWINFO, &info) < 0) return false;
        attributes.vendorId = static_cast<uint16_t>(info.vendor);
        attributes.productId = static_cast<uint16_t>(info.product);
        return true;
    }

    bool GetCaps(HidCaps& caps) override {
        int size = 0;
        if (IoctlRetry(m_fd.get(), HIDIOCGRDESCSIZE, &size) < 0) return false;
        if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return false;
        auto descriptor = std::make_unique<hidraw_report_descriptor>();
        descriptor->size = static_cast<uint32_t>(size);
        if (IoctlRetry(m_fd.get(), HIDIOCGRDESC, descriptor.get()) < 0) return false;
        return ReadHidCaps(std::span<const uint8_t>(descriptor->value, descriptor->size), caps);
    }

    bool SetOutputReport(std::span<const uint8_t> report) override {
        if (report.empty() || report.size() > kMaxIoctlReportLength) return false;
        // The request is declared read-write, so it gets a buffer of its own.
        std::vector<uint8_t> buffer(report.begin(), report.end());
        const int sent = IoctlRetry(m_fd.get(), HIDIOCSOUTPUT(buffer.size()), buffer.data());
        return sent >= 0 && static_cast<size_t>(sent) == report.size();
    }

    bool Write(std::span<const uint8_t> report, uint32_t timeoutMs) override {
        if (report.empty()) return false;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (WaitUntil(m_fd.get(), POLLOUT, deadline) != Wait::Ready) return false;
            const ssize_t written = ::write(m_fd.get(), report.data(), report.size());
            if (written >= 0) return static_cast<size_t>(written) == report.size();
            if (errno != EINTR && errno != EAGAIN) return false;
        }
    }

    HidReadResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs,
                       size_t& transferred) override {
        transferred = 0;
        // A read of zero bytes would still take a report off the queue.
        if (buffer.empty()) return HidReadResult::Error;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The read is issued only once a report is queued, so nothing of a timed-out
            // call can arrive in the buffer afterwards.
            switch (WaitUntil(m_fd.get(), POLLIN, deadline)) {
                case Wait::Ready:
                    break;
                case Wait::Timeout:
                    return HidReadResult::Timeout;
                case Wait::Failed:
                    return HidReadResult::Error;
            }
            const ssize_t got = ::read(m_fd.get(), buffer.data(), buffer.size());
            if (got > 0) {
                transferred = static_cast<size_t>(got);
                return transferred == buffer.size() ? HidReadResult::Ok : HidReadResult::Short;
            }
            // EAGAIN: another opener of a shared node took the report first.
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return HidReadResult::Error;  // ENODEV, EIO, or end of file: the device is gone
        }
    }

private:
    UniqueFd m_fd;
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
};

template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

struct Node {
    unsigned long number = 0;
    std::string path;
};

// The N of hidrawN; names without one sort last.
unsigned long NodeNumber(udev_device* device) {
    const char* sysnum = udev_device_get_sysnum(device);
    if (sysnum == nullptr || *sysnum == '\0') return ULONG_MAX;
    return std::strtoul(sysnum, nullptr, 10);
}

}  // namespace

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
        nodes.push_back({NodeNumber(device.get()), devnode});
    }
    // udev lists by name, which puts hidraw10 before hidraw2.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
        return a.number != b.number ? a.number < b.number : a.path < b.path;
    });

    std::vector<HidInterface> interfaces;
    interfaces.reserve(nodes.size());
    for (Node& node : nodes) {
        interfaces.push_back({static_cast<int>(interfaces.size()), std::move(node.path), {}});
    }
    return interfaces;
}

std::unique_ptr<HidDevice> HidrawBackend::Open(const std::string& path, HidShare share,
                                               HidOpenError* error) {
    auto fail = [error](HidOpenError reason) -> std::unique_ptr<HidDevice> {
        if (error != nullptr) *error = reason;
        return nullptr;
    };

    int raw;
    do {
        raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return fail(OpenErrorFromErrno(errno));
    UniqueFd fd(raw);

    const int lock = share == HidShare::Exclusive ? LOCK_EX : LOCK_SH;
    int locked;
    do {
        locked = ::flock(fd.get(), lock | LOCK_NB);
    } while (locked < 0 && errno == EINTR);
    if (locked < 0) return fail(errno == EWOULDBLOCK ? HidOpenError::Busy : HidOpenError::Other);

    if (error != nullptr) *error = HidOpenError::None;
    return std::make_unique<HidrawDevice>(std::move(fd));
}

}  // namespace zelmor::platform
