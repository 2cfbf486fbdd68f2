// The hidraw backend against hidraw nodes faked in a umockdev testbed: the sysfs entries
// as the kernel shows them, the hidraw ioctls and writes answered by a handler, and
// input reports fed through a packet-mode FIFO at the node's place, which keeps one
// report per read as a real hidraw node does. Runs under umockdev-wrapper.
#include "platform/hid_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/text.h"

#ifndef HIDIOCSOUTPUT
#define HIDIOCSOUTPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0B, len)
#endif

namespace zelmor::platform {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVendor = 0x2D1F;

// Command interface: page 0xFF00, report ID 3, 63 bytes in and out.
const Bytes kCommandDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03,
                                  0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x3F,
                                  0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0};
// Bootloader: page 0xFFA0, no report IDs, 64 bytes in and out.
const Bytes kBootloaderDescriptor = {0x06, 0xA0, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                     0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x02,
                                     0x81, 0x02, 0x09, 0x03, 0x91, 0x02, 0xC0};

Bytes Report(uint8_t id, uint8_t tag, size_t length) {
    Bytes report(length);
    report[0] = id;
    for (size_t i = 1; i < length; ++i)
        report[i] = static_cast<uint8_t>(tag + i);
    return report;
}

// Raises or lowers this thread's right to override file permissions, so that a test
// running as root still meets a node it may not open.
bool SetDacOverride(bool enabled) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective =
        enabled ? data[0].effective | (data[0].permitted & bits) : data[0].effective & ~bits;
    return syscall(SYS_capset, &header, data) == 0;
}

// One faked hidraw device: answers the backend's ioctls and writes on umockdev's
// worker thread and takes input reports for the node's FIFO.
class FakeHidraw {
public:
    FakeHidraw(uint16_t product, Bytes descriptor)
        : m_product(product), m_descriptor(std::move(descriptor)) {}

    ~FakeHidraw() {
        if (m_feed >= 0) close(m_feed);
        if (m_handler != nullptr) g_object_unref(m_handler);
    }

    // Puts a FIFO in packet mode at `nodePath` and attaches the handler to `devnode`.
    ::testing::AssertionResult Attach(UMockdevTestbed* testbed, const std::string& nodePath,
                                      const std::string& devnode) {
        unlink(nodePath.c_str());
        if (mkfifo(nodePath.c_str(), 0600) != 0) {
            return ::testing::AssertionFailure() << "mkfifo: " << std::strerror(errno);
        }
        m_feed = open(nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // Writes of a packet-mode writer stay separate reports for every reader.
        if (m_feed < 0 || fcntl(m_feed, F_SETFL, fcntl(m_feed, F_GETFL) | O_DIRECT) != 0) {
            return ::testing::AssertionFailure() << "FIFO feed: " << std::strerror(errno);
        }
        m_handler = umockdev_ioctl_base_new();
        g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&FakeHidraw::OnIoctl), this);
        g_signal_connect(m_handler, "handle-write", G_CALLBACK(&FakeHidraw::OnWrite), this);
        g_signal_connect(m_handler, "handle-read", G_CALLBACK(&FakeHidraw::OnRead), this);
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), m_handler, &error)) {
            auto failure = ::testing::AssertionFailure() << "attach: " << error->message;
            g_error_free(error);
            return failure;
        }
        return ::testing::AssertionSuccess();
    }

    // Queues one input report, as the device sending it.
    void Feed(const Bytes& report) const {
        ASSERT_EQ(write(m_feed, report.data(), report.size()), static_cast<ssize_t>(report.size()));
    }

    // Fills the node's FIFO, which then no longer polls as writable: a node that never
    // takes a report. (A real hidraw node always polls as writable.)
    void FillNode() const {
        const uint8_t byte = 0;
        while (write(m_feed, &byte, 1) == 1) {
        }
        ASSERT_EQ(errno, EAGAIN);
    }

    // Makes reads fail with this errno value while reports are queued (0: they read).
    void FailReadsWith(int error) { m_readError = error; }
    // Makes the device take one byte less than it was given.
    void AnswerShort(bool value) { m_answerShort = value; }
    // Makes output reports fail with this errno value (0: they succeed).
    void FailOutputWith(int error) { m_outputError = error; }
    // Makes HIDIOCSOUTPUT fail with this errno value alone, as a kernel without the
    // request does (0: it works).
    void RefuseSetOutputWith(int error) { m_setOutputError = error; }
    int SetOutputRequests() const { return m_setOutputRequests; }

    std::vector<Bytes> OutputReports() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_outputReports;
    }
    std::vector<Bytes> Writes() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_writes;
    }

private:
    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
        static_cast<FakeHidraw*>(data)->HandleIoctl(client);
        return TRUE;
    }
    static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
        static_cast<FakeHidraw*>(data)->HandleWrite(client);
        return TRUE;
    }
    // Unhandled reads read the FIFO.
    static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
        const int error = static_cast<FakeHidraw*>(data)->m_readError;
        if (error == 0) return FALSE;
        umockdev_ioctl_client_complete(client, -1, error);
        return TRUE;
    }

    // The memory behind the ioctl's pointer argument, copied from and back to the caller.
    static UMockdevIoctlData* Argument(UMockdevIoctlClient* client, size_t length) {
        return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, length,
                                           nullptr);
    }

    void HandleIoctl(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        if (request == HIDIOCGRAWINFO) {
            UMockdevIoctlData* arg = Argument(client, sizeof(hidraw_devinfo));
            if (arg == nullptr) return umockdev_ioctl_client_complete(client, -1, EFAULT);
            hidraw_devinfo info{};
            info.bustype = 3;  // BUS_USB
            info.vendor = static_cast<int16_t>(kVendor);
            info.product = static_cast<int16_t>(m_product);
            std::memcpy(arg->data, &info, sizeof(info));
            return umockdev_ioctl_client_complete(client, 0, 0);
        }
        if (request == HIDIOCGRDESCSIZE) {
            UMockdevIoctlData* arg = Argument(client, sizeof(int));
            if (arg == nullptr) return umockdev_ioctl_client_complete(client, -1, EFAULT);
            const int size = static_cast<int>(m_descriptor.size());
            std::memcpy(arg->data, &size, sizeof(size));
            return umockdev_ioctl_client_complete(client, 0, 0);
        }
        if (request == HIDIOCGRDESC) {
            UMockdevIoctlData* arg = Argument(client, sizeof(hidraw_report_descriptor));
            if (arg == nullptr) return umockdev_ioctl_client_complete(client, -1, EFAULT);
            uint32_t wanted = 0;
            std::memcpy(&wanted, arg->data, sizeof(wanted));
            const size_t length = std::min<size_t>(wanted, m_descriptor.size());
            std::memcpy(arg->data + offsetof(hidraw_report_descriptor, value), m_descriptor.data(),
                        length);
            return umockdev_ioctl_client_complete(client, 0, 0);
        }
        if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == _IOC_NR(HIDIOCSOUTPUT(0)) &&
            _IOC_DIR(request) == (_IOC_WRITE | _IOC_READ)) {
            const size_t length = _IOC_SIZE(request);
            ++m_setOutputRequests;
            if (m_setOutputError != 0) {
                return umockdev_ioctl_client_complete(client, -1, m_setOutputError);
            }
            UMockdevIoctlData* arg = Argument(client, length);
            if (arg == nullptr) return umockdev_ioctl_client_complete(client, -1, EFAULT);
            if (m_outputError != 0)
                return umockdev_ioctl_client_complete(client, -1, m_outputError);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_outputReports.emplace_back(arg->data, arg->data + length);
            }
            return umockdev_ioctl_client_complete(client, Taken(length), 0);
        }
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }

    void HandleWrite(UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        const size_t length = static_cast<size_t>(arg->data_len);
        if (m_outputError != 0) return umockdev_ioctl_client_complete(client, -1, m_outputError);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_writes.emplace_back(arg->data, arg->data + length);
        }
        umockdev_ioctl_client_complete(client, Taken(length), 0);
    }

    glong Taken(size_t length) const {
        return static_cast<glong>(m_answerShort ? length - 1 : length);
    }

    const uint16_t m_product;
    const Bytes m_descriptor;
    std::atomic<bool> m_answerShort{false};
    std::atomic<int> m_outputError{0};
    std::atomic<int> m_readError{0};
    std::atomic<int> m_setOutputError{0};
    std::atomic<int> m_setOutputRequests{0};
    std::mutex m_lock;
    std::vector<Bytes> m_outputReports;
    std::vector<Bytes> m_writes;
    int m_feed = -1;
    UMockdevIoctlBase* m_handler = nullptr;
};

class HidrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_testbed = umockdev_testbed_new();
        // Only meaningful once a testbed exists.
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run this test under umockdev-wrapper";
        gchar* root = umockdev_testbed_get_root_dir(m_testbed);
        m_root = root;
        g_free(root);
    }

    void TearDown() override {
        // The testbed's worker thread calls into the fakes, so it goes first.
        g_object_unref(m_testbed);
        m_fakes.clear();
    }

    static std::string Devnode(int number) { return "/dev/hidraw" + std::to_string(number); }
    std::string NodeInTestbed(int number) const { return m_root + Devnode(number); }

    // Where a node's HID device sits.
    struct Location {
        // The name of its USB device in sysfs ("1-4.2", under hub 1-4 of bus 1); empty:
        // a virtual device without one, as uhid makes them.
        std::string usbDevice;
        std::string phys;  // its HID_PHYS; empty: none
        // The USB device's `serial` attribute as sysfs has it, line end included;
        // nullopt: the device has no serial number.
        std::optional<std::string> serial = std::nullopt;
    };

    // hidrawN under a HID device of its own, as sysfs shows it: by default on an
    // interface of USB device 1-(N+1).
    void AddNode(int number, uint16_t product, const Bytes& descriptor,
                 std::optional<Location> where = std::nullopt) {
        const std::string n = std::to_string(number);
        if (!where) where = Location{"1-" + std::to_string(number + 1), ""};
        char ids[64];
        std::snprintf(ids, sizeof(ids), "%04X:%04X.%04X", kVendor, product, number + 1);
        char hidId[64];
        std::snprintf(hidId, sizeof(hidId), "0003:%08X:%08X", kVendor, product);
        char usbIds[64];
        std::snprintf(usbIds, sizeof(usbIds), "A: idVendor=%04x\nA: idProduct=%04x\n", kVendor,
                      product);
        std::string description;
        std::string parent = "/devices/virtual/misc/uhid";
        std::string usb;
        if (!where->usbDevice.empty()) {
            // The bus's root hub, then every hub on the way: "1-4", then "1-4.2".
            const std::string& name = where->usbDevice;
            const size_t dash = name.find('-');
            parent = "/devices/pci0000:00/0000:00:14.0/usb" + name.substr(0, dash);
            for (size_t end = name.find('.', dash);; end = name.find('.', end + 1)) {
                parent += "/" + name.substr(0, end);
                const bool last = end == std::string::npos;
                description += "P: " + parent + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
                               (last ? usbIds : "") + "\n";
                if (last) break;
            }
            usb = parent;
            parent += "/" + name + ":1.0";
            description += "P: " + parent + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n";
        }
        const std::string hid = parent + "/0003:" + ids;
        const std::string phys = where->phys.empty() ? "" : "\nE: HID_PHYS=" + where->phys;
        // The node is created as a plain file ("=00") rather than a pseudo-terminal;
        // tests replace it by what they need.
        description +=
            "P: " + hid + "\nE: SUBSYSTEM=hid\nE: HID_ID=" + hidId + "\nE: HID_NAME=ZELMOR Touch" +
            phys + "\nH: report_descriptor=" + test::HexDigits(descriptor) + "\n\n" + "P: " + hid +
            "/hidraw/hidraw" + n + "\nN: hidraw" + n + "=00\nE: DEVNAME=" + Devnode(number) +
            "\nE: SUBSYSTEM=hidraw\nE: MAJOR=240\nE: MINOR=" + n + "\nA: dev=240:" + n + "\n";
        m_lastNodeSyspath = "/sys" + hid + "/hidraw/hidraw" + n;
        GError* error = nullptr;
        const bool added = umockdev_testbed_add_from_string(m_testbed, description.c_str(), &error);
        ASSERT_TRUE(added) << error->message;
        if (where->serial && !usb.empty()) {
            std::string value = *where->serial;
            umockdev_testbed_set_attribute_binary(m_testbed, ("/sys" + usb).c_str(), "serial",
                                                  reinterpret_cast<guint8*>(value.data()),
                                                  static_cast<gint>(value.size()));
        }
    }
    std::string m_lastNodeSyspath;  // the sysfs path of the node AddNode made last

    // A node with a fake device behind it.
    FakeHidraw& AddDevice(int number, uint16_t product = 0x0003,
                          const Bytes& descriptor = kCommandDescriptor) {
        AddNode(number, product, descriptor);
        m_fakes.push_back(std::make_unique<FakeHidraw>(product, descriptor));
        EXPECT_TRUE(m_fakes.back()->Attach(m_testbed, NodeInTestbed(number), Devnode(number)));
        return *m_fakes.back();
    }

    std::unique_ptr<HidDevice> Open(int number, HidShare share = HidShare::Exclusive) {
        HidOpenError error = HidOpenError::Other;
        std::unique_ptr<HidDevice> device = m_backend.Open(Devnode(number), share, &error);
        EXPECT_EQ(device != nullptr, error == HidOpenError::None);
        return device;
    }

    UMockdevTestbed* m_testbed = nullptr;
    std::string m_root;
    std::vector<std::unique_ptr<FakeHidraw>> m_fakes;
    HidrawBackend m_backend;
};

TEST_F(HidrawTest, EnumeratesNodesInNumberOrderAsConsecutiveMembers) {
    const std::optional<std::vector<HidInterface>> none = m_backend.Enumerate();
    ASSERT_TRUE(none.has_value()) << "no hidraw node is an empty list, not a failure";
    EXPECT_TRUE(none->empty());

    for (int number : {10, 2, 0})
        AddNode(number, 0x0003, kCommandDescriptor);
    const std::optional<std::vector<HidInterface>> interfaces = m_backend.Enumerate();
    ASSERT_TRUE(interfaces.has_value());
    ASSERT_EQ(interfaces->size(), 3u);
    const char* expected[] = {"/dev/hidraw0", "/dev/hidraw2", "/dev/hidraw10"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*interfaces)[i].memberIndex, static_cast<int>(i));
        EXPECT_EQ((*interfaces)[i].path, expected[i]);
    }
}

TEST_F(HidrawTest, HotplugTellsOfNodesThatArriveAndLeave) {
    HidHotplug* hotplug = m_backend.Hotplug();
    ASSERT_NE(hotplug, nullptr);
    EXPECT_FALSE(hotplug->WaitForChange(0)) << "nothing has happened yet";

    AddNode(3, 0x0001, kCommandDescriptor);
    const std::string syspath = m_lastNodeSyspath;
    umockdev_testbed_uevent(m_testbed, syspath.c_str(), "add");
    EXPECT_TRUE(hotplug->WaitForChange(2000)) << "the arrival";
    ASSERT_EQ(m_backend.Enumerate()->size(), 1u);
    EXPECT_FALSE(hotplug->WaitForChange(0)) << "each event is told once";

    umockdev_testbed_uevent(m_testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(m_testbed, syspath.c_str());
    EXPECT_TRUE(hotplug->WaitForChange(2000)) << "the departure";
    EXPECT_EQ(m_backend.Hotplug(), hotplug) << "one monitor for the backend";
}

TEST_F(HidrawTest, InterfacesCarryThePortOfTheirUsbDevice) {
    struct Case {
        Location where;
        const char* port;
    };
    const Case cases[] = {
        // The USB device's name, not the phys its driver gives, nor its hub's name.
        {{"1-4.2", "usb-0000:00:14.0-4.2/input0"}, "1-4.2"},
        {{"2-1", ""}, "2-1"},
        // Without a USB device (uhid): the phys as declared, without its interface.
        {{"", "zelmor-bench/port-7/input1"}, "zelmor-bench/port-7"},
        {{"", "zelmor-bench/port-8"}, "zelmor-bench/port-8"},
        {{"", "zelmor-bench/input"}, "zelmor-bench/input"},
        {{"", ""}, ""},
    };
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        AddNode(i, 0x0003, kCommandDescriptor, cases[i].where);
    const std::optional<std::vector<HidInterface>> interfaces = m_backend.Enumerate();
    ASSERT_TRUE(interfaces.has_value());
    ASSERT_EQ(interfaces->size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ((*interfaces)[i].path, Devnode(static_cast<int>(i)));
        EXPECT_EQ((*interfaces)[i].port, cases[i].port) << (*interfaces)[i].path;
    }
}

TEST_F(HidrawTest, InterfacesCarryTheirUnitsSerialAndTheNameOfTheirHidDevice) {
    // 126 characters in 127 bytes: the limit counts characters, as a string descriptor does.
    const std::string longest = std::string(125, 'Z') + "\xC3\x9C";
    const struct {
        const char* what;
        Location where;
        std::string serial;
    } cases[] = {
        {"a serial number", {"1-1", "", "ZTP20417\n"}, "ZTP20417"},
        {"none", {"1-2", ""}, ""},
        {"an empty one", {"1-3", "", "\n"}, ""},
        {"126 characters", {"1-4", "", longest + "\n"}, longest},
        {"127 characters", {"1-5", "", "A" + longest + "\n"}, ""},
        {"a control character", {"1-6", "", "ZTP\t20417\n"}, ""},
        {"a C1 control character", {"1-7", "", "ZTP20417\xC2\x85\n"}, ""},
        {"bytes that are no UTF-8", {"1-8", "", "ZTP\xFF\n"}, ""},
        {"no USB device (uhid)", {"", "zelmor-bench/port-1/input0"}, ""},
    };
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        AddNode(i, 0x0001, kBootloaderDescriptor, cases[i].where);
    // A node without a HID device above it has no instance.
    const std::string orphan =
        "P: /devices/virtual/hidraw/hidraw20\nN: hidraw20=00\nE: DEVNAME=/dev/hidraw20\n"
        "E: SUBSYSTEM=hidraw\nE: MAJOR=240\nE: MINOR=20\nA: dev=240:20\n";
    ASSERT_TRUE(umockdev_testbed_add_from_string(m_testbed, orphan.c_str(), nullptr));

    const std::optional<std::vector<HidInterface>> interfaces = m_backend.Enumerate();
    ASSERT_TRUE(interfaces.has_value());
    ASSERT_EQ(interfaces->size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const HidInterface& iface = (*interfaces)[i];
        EXPECT_EQ(iface.serial, cases[i].serial) << cases[i].what;
        // The kernel's name of the node's HID device, numbered as it was added.
        char instance[32];
        std::snprintf(instance, sizeof(instance), "0003:%04X:0001.%04zX", kVendor, i + 1);
        EXPECT_EQ(iface.instance, instance) << cases[i].what;
    }
    EXPECT_EQ(interfaces->back().path, Devnode(20));
    EXPECT_EQ(interfaces->back().serial, "");
    EXPECT_EQ(interfaces->back().instance, "");
}

TEST_F(HidrawTest, TheVendorComesFromSysfsWithoutOpeningTheNode) {
    // A node without a USB device above it, which the user may not open.
    AddNode(0, 0x0003, kCommandDescriptor, Location{"", "zelmor-bench/port-1/input0"});
    ASSERT_EQ(chmod(NodeInTestbed(0).c_str(), 0), 0);
    ASSERT_TRUE(SetDacOverride(false));
    const uint16_t vendor = m_backend.VendorIdOf(Devnode(0));
    const uint16_t absent = m_backend.VendorIdOf(Devnode(7));
    const uint16_t other = m_backend.VendorIdOf("sim/bridge");
    ASSERT_TRUE(SetDacOverride(true));
    EXPECT_EQ(vendor, kVendor);
    EXPECT_EQ(absent, 0);
    EXPECT_EQ(other, 0);
}

TEST_F(HidrawTest, AttributesAndCapsComeFromTheDevice) {
    struct Case {
        int number;
        uint16_t product;
        const Bytes& descriptor;
        bool capsRead;
        HidCaps caps;
    };
    const Bytes malformed = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75};
    const Case cases[] = {
        {0, 0x0003, kCommandDescriptor, true, {0xFF00, 0x01, 64, 64}},
        {1, 0x0010, kBootloaderDescriptor, true, {0xFFA0, 0x01, 65, 65}},
        {2, 0x0001, malformed, false, {}},
    };
    for (const Case& c : cases)
        AddDevice(c.number, c.product, c.descriptor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        std::unique_ptr<HidDevice> device = Open(c.number);
        ASSERT_NE(device, nullptr);
        HidAttributes attributes;
        ASSERT_TRUE(device->GetAttributes(attributes));
        EXPECT_EQ(attributes.vendorId, kVendor);
        EXPECT_EQ(attributes.productId, c.product);
        HidCaps caps;
        ASSERT_EQ(device->GetCaps(caps), c.capsRead);
        if (!c.capsRead) continue;
        EXPECT_EQ(caps.usagePage, c.caps.usagePage);
        EXPECT_EQ(caps.usage, c.caps.usage);
        EXPECT_EQ(caps.inputReportByteLength, c.caps.inputReportByteLength);
        EXPECT_EQ(caps.outputReportByteLength, c.caps.outputReportByteLength);
    }
}

TEST_F(HidrawTest, LocksKeepOutOtherOpenersAsTheShareModeAsks) {
    AddDevice(0);
    struct Case {
        HidShare first;
        HidShare second;
        bool secondOpens;
    };
    const Case cases[] = {
        {HidShare::Exclusive, HidShare::Exclusive, false},
        {HidShare::Exclusive, HidShare::ShareRead, false},
        {HidShare::ShareRead, HidShare::Exclusive, false},
        {HidShare::ShareRead, HidShare::ShareRead, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(c.first) << " then " << static_cast<int>(c.second));
        std::unique_ptr<HidDevice> holder = Open(0, c.first);
        ASSERT_NE(holder, nullptr);
        HidOpenError error = HidOpenError::None;
        std::string reason = "unset";
        std::unique_ptr<HidDevice> second = m_backend.Open(Devnode(0), c.second, &error, &reason);
        EXPECT_EQ(second != nullptr, c.secondOpens);
        EXPECT_EQ(error, c.secondOpens ? HidOpenError::None : HidOpenError::Busy);
        EXPECT_EQ(reason, c.secondOpens ? "" : "locked by another program");
        second.reset();
        // Closing the holder gives the lock back.
        holder.reset();
        EXPECT_NE(Open(0, c.second), nullptr);
    }
}

TEST_F(HidrawTest, OpenFailuresSayWhy) {
    AddDevice(0);
    HidOpenError error = HidOpenError::None;
    std::string reason;
    EXPECT_EQ(m_backend.Open(Devnode(7), HidShare::Exclusive, &error, &reason), nullptr);
    EXPECT_EQ(error, HidOpenError::NotFound);
    EXPECT_EQ(reason, "No such file or directory");

    ASSERT_EQ(chmod(NodeInTestbed(0).c_str(), 0), 0);
    ASSERT_TRUE(SetDacOverride(false));
    error = HidOpenError::None;
    std::unique_ptr<HidDevice> denied =
        m_backend.Open(Devnode(0), HidShare::Exclusive, &error, &reason);
    ASSERT_TRUE(SetDacOverride(true));
    EXPECT_EQ(denied, nullptr);
    EXPECT_EQ(error, HidOpenError::AccessDenied);
    EXPECT_EQ(reason, "Permission denied");
}

TEST_F(HidrawTest, OutputReportsReachTheDeviceWhole) {
    FakeHidraw& fake = AddDevice(0);
    std::unique_ptr<HidDevice> device = Open(0);
    ASSERT_NE(device, nullptr);

    const Bytes command = Report(3, 0x40, 64);
    const Bytes block = Report(0, 0x80, 65);
    EXPECT_TRUE(device->SetOutputReport(command));
    EXPECT_TRUE(device->Write(block, 100));
    EXPECT_EQ(fake.OutputReports(), std::vector<Bytes>{command});
    EXPECT_EQ(fake.Writes(), std::vector<Bytes>{block});

    // A device that takes less than the whole report has not received it.
    fake.AnswerShort(true);
    EXPECT_FALSE(device->SetOutputReport(command));
    EXPECT_EQ(device->LastError(), "sent 63 of 64 bytes");
    EXPECT_FALSE(device->Write(block, 100));
    EXPECT_EQ(device->LastError(), "sent 64 of 65 bytes");
}

TEST_F(HidrawTest, WithoutHidiocsoutputCommandReportsAreWritten) {
    // Kernels before 5.11 refuse the request: EINVAL from hidraw's own check of read
    // requests, ENOTTY elsewhere. Any other failure is the device's.
    const struct {
        int refusal;
        bool written;
    } cases[] = {{EINVAL, true}, {ENOTTY, true}, {EPIPE, false}};
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.refusal));
        FakeHidraw& fake = AddDevice(number);
        fake.RefuseSetOutputWith(c.refusal);
        std::unique_ptr<HidDevice> device = Open(number++);
        ASSERT_NE(device, nullptr);
        const Bytes first = Report(3, 0x40, 64);
        const Bytes second = Report(3, 0x50, 64);
        EXPECT_EQ(device->SetOutputReport(first), c.written);
        EXPECT_EQ(device->SetOutputReport(second), c.written);
        EXPECT_TRUE(fake.OutputReports().empty());
        if (c.written) {
            EXPECT_EQ(fake.Writes(), (std::vector<Bytes>{first, second}));
            EXPECT_EQ(fake.SetOutputRequests(), 1) << "the refusal is remembered";
            EXPECT_EQ(device->LastError(), "");
        } else {
            EXPECT_TRUE(fake.Writes().empty());
            EXPECT_EQ(device->LastError(), "Broken pipe");
        }
    }
}

TEST_F(HidrawTest, FailedCallsKeepTheSystemsReasonUntilTheNextCall) {
    FakeHidraw& fake = AddDevice(0);
    std::unique_ptr<HidDevice> device = Open(0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->LastError(), "");

    fake.FailOutputWith(EPIPE);
    EXPECT_FALSE(device->SetOutputReport(Report(3, 0x40, 64)));
    EXPECT_EQ(device->LastError(), "Broken pipe");
    fake.FailOutputWith(EIO);
    EXPECT_FALSE(device->Write(Report(0, 0x80, 65), 100));
    EXPECT_EQ(device->LastError(), "Input/output error");

    Bytes buffer(64);
    size_t transferred = 0;
    EXPECT_EQ(device->Read(buffer, 10, transferred), HidReadResult::Timeout);
    EXPECT_EQ(device->LastError(), "timed out");

    fake.FailOutputWith(0);
    EXPECT_TRUE(device->SetOutputReport(Report(3, 0x40, 64)));
    EXPECT_EQ(device->LastError(), "");
}

TEST_F(HidrawTest, TransfersThatCannotCompleteFailWhenTheirTimeOutEnds) {
    enum class Stall {
        NodeFull,  // the node never polls as writable
        Refused,   // the node polls as ready, and every call then fails with EAGAIN
    };
    enum class Call { Write, CommandByWrite, Read };
    const struct {
        const char* what;
        Stall stall;
        Call call;
    } cases[] = {
        {"a report the node never takes", Stall::NodeFull, Call::Write},
        {"a command report the node never takes", Stall::NodeFull, Call::CommandByWrite},
        {"a report the node refuses for now, again and again", Stall::Refused, Call::Write},
        {"a command report the node refuses, again and again", Stall::Refused,
         Call::CommandByWrite},
        {"a report that another opener always reads first", Stall::Refused, Call::Read},
    };
    constexpr std::chrono::milliseconds kTimeout{100};
    // Command reports wait as long as the other transfers here: 5 s would slow the test.
    HidrawBackend backend(kTimeout);
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHidraw& fake = AddDevice(number);
        // A kernel without HIDIOCSOUTPUT: command reports are written to the node.
        fake.RefuseSetOutputWith(EINVAL);
        std::unique_ptr<HidDevice> device =
            backend.Open(Devnode(number++), HidShare::Exclusive, nullptr);
        ASSERT_NE(device, nullptr);
        if (c.stall == Stall::NodeFull) {
            fake.FillNode();
        } else {
            fake.FailOutputWith(EAGAIN);
            fake.FailReadsWith(EAGAIN);
            fake.Feed(Report(3, 0x10, 64));  // the node polls as readable
        }

        const auto start = std::chrono::steady_clock::now();
        bool completed = false;
        switch (c.call) {
            case Call::Write:
                completed = device->Write(Report(0, 0x80, 65), kTimeout.count());
                break;
            case Call::CommandByWrite:
                completed = device->SetOutputReport(Report(3, 0x40, 64));
                break;
            case Call::Read: {
                Bytes buffer(64);
                size_t transferred = 0;
                completed =
                    device->Read(buffer, kTimeout.count(), transferred) != HidReadResult::Timeout;
                break;
            }
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(completed);
        EXPECT_EQ(device->LastError(), "timed out");
        EXPECT_GE(elapsed, kTimeout) << "gave up before its time-out";
        // At its deadline, not at a later one (nor after the default 5 s).
        EXPECT_LT(elapsed, 20 * kTimeout);
        EXPECT_TRUE(fake.Writes().empty());
    }
}

TEST_F(HidrawTest, ReadsKeepReportBoundaries) {
    FakeHidraw& fake = AddDevice(0);
    std::unique_ptr<HidDevice> device = Open(0);
    ASSERT_NE(device, nullptr);

    const Bytes first = Report(3, 0x10, 64);
    const Bytes second = Report(3, 0x20, 64);
    const Bytes shorter = Report(3, 0x30, 20);
    const Bytes longer = Report(3, 0x40, 64);
    const Bytes after = Report(3, 0x50, 64);
    for (const Bytes& report : {first, second, shorter, longer, after})
        fake.Feed(report);

    Bytes buffer(64);
    size_t transferred = 0;
    for (const Bytes& expected : {first, second}) {
        ASSERT_EQ(device->Read(buffer, 100, transferred), HidReadResult::Ok);
        EXPECT_EQ(transferred, 64u);
        EXPECT_EQ(buffer, expected);
    }

    std::fill(buffer.begin(), buffer.end(), uint8_t{0xCC});
    ASSERT_EQ(device->Read(buffer, 100, transferred), HidReadResult::Short);
    ASSERT_EQ(transferred, shorter.size());
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), buffer.begin()));
    EXPECT_EQ(buffer[20], 0xCC);

    // A report longer than the buffer is not the report asked for: it fails, leaves
    // the buffer alone and is gone, so the next read gets the next report.
    Bytes small(16, 0xCC);
    ASSERT_EQ(device->Read(small, 100, transferred), HidReadResult::Error);
    EXPECT_EQ(device->LastError(), "report longer than 16 bytes");
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(small, Bytes(16, 0xCC));
    ASSERT_EQ(device->Read(buffer, 100, transferred), HidReadResult::Ok);
    EXPECT_EQ(buffer, after);
}

TEST_F(HidrawTest, ReadTimeoutLeavesTheBufferAndLaterReportsAlone) {
    FakeHidraw& fake = AddDevice(0);
    std::unique_ptr<HidDevice> device = Open(0);
    ASSERT_NE(device, nullptr);

    Bytes buffer(64, 0xCC);
    size_t transferred = 99;
    EXPECT_EQ(device->Read(buffer, 20, transferred), HidReadResult::Timeout);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(buffer, Bytes(64, 0xCC));

    // The timed-out read took nothing: the report arriving after it is the next one read.
    const Bytes report = Report(3, 0x60, 64);
    fake.Feed(report);
    ASSERT_EQ(device->Read(buffer, 100, transferred), HidReadResult::Ok);
    EXPECT_EQ(buffer, report);
}

TEST_F(HidrawTest, VanishedDeviceFailsAtOnce) {
    // A pseudo-terminal at the node's place: closing its other end hangs the node up
    // the way an unplugged hidraw device is hung up.
    AddNode(0, 0x0003, kCommandDescriptor);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ASSERT_EQ(unlink(NodeInTestbed(0).c_str()), 0);
    ASSERT_EQ(symlink(ptsname(master), NodeInTestbed(0).c_str()), 0);
    // The node may become this process's terminal; its hang-up must not end the test.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGHUP, &ignore, &previous);

    std::unique_ptr<HidDevice> device = Open(0);
    ASSERT_NE(device, nullptr);
    close(master);

    // Long time-outs: waiting them out would show as Timeout and a slow test.
    Bytes buffer(64, 0xCC);
    size_t transferred = 99;
    EXPECT_EQ(device->Read(buffer, 5000, transferred), HidReadResult::Error);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(buffer, Bytes(64, 0xCC));
    EXPECT_EQ(device->LastError(), "No such device");
    EXPECT_FALSE(device->Write(Report(0, 0, 65), 5000));
    EXPECT_EQ(device->LastError(), "No such device");

    device.reset();
    sigaction(SIGHUP, &previous, nullptr);
}

}  // namespace
}  // namespace zelmor::platform
