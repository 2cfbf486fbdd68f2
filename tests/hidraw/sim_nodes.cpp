/*
 * Presents a simulated bench to Linux HID code as hidraw nodes inside a umockdev testbed. Sync
 * compares the bench's interfaces with the existing nodes, removes and makes sysfs entries and
 * FIFOs, then hands over waiting replies. Each node number keeps one handler, through which
 * umockdev's thread passes ioctls, reads and writes; output reports go on to the simulated
 * interface and its replies come back through the FIFO. m_lock guards nodes and clients and is
 * taken before the bench's own lock. The fixture at the end joins this to the real backend and to
 * a clock whose sleeps run Sync.
 */
#include "hidraw/sim_nodes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
#include <stdexcept>

#include "platform/hid_descriptor.h"
#include "platform/hid_linux.h"
#include "sim/report_descriptor.h"
#include "support/text.h"

#ifndef HIDIOCSOUTPUT
// The report's length is part of the request number, so a 64-byte report and a 65-byte one arrive
// as different requests.
#define HIDIOCSOUTPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0B, len)
#endif

namespace zelmor::test {

namespace {

// The same bus number opens the HID names and HID_ID strings in MakeNode as "0003".
constexpr uint16_t kBusUsb = 3;
// Room for every reply a test leaves unread (a packet takes a page of the pipe).
constexpr int kFifoBytes = 1 << 20;

bool SameCaps(const platform::HidCaps& a, const platform::HidCaps& b) {
    return a.usagePage == b.usagePage && a.usage == b.usage &&
           a.inputReportByteLength == b.inputReportByteLength &&
           a.outputReportByteLength == b.outputReportByteLength;
}

// What a USB port belongs to: a USB controller with its bootloader, or an interface.
const void* UnitOf(sim::Bench& bench, const sim::SimInterface* iface) {
    for (const sim::BenchDeviceInfo& device : bench.Devices()) {
        if (device.usb != nullptr &&
            (device.usb->application == iface || device.usb->bootloader == iface)) {
            // The pointer serves as a key in m_usbPorts. Both interfaces of one controller give
            // the same key and so the same port.
            return device.usb;
        }
    }
    return iface;
}

// Every interface of the bench, on the bus or not, by member index.
std::vector<sim::SimInterface*> InterfacesOf(sim::Bench& bench) {
    std::vector<sim::SimInterface*> all;
    for (const sim::BenchDeviceInfo& device : bench.Devices()) {
        if (device.usb != nullptr) {
            all.push_back(device.usb->application);
            all.push_back(device.usb->bootloader);
        } else {
            all.push_back(device.primary);
        }
    }
    // The list was built device by device, which need not follow the index. Sync hands out node
    // numbers in this order, so the sort makes them follow the index.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto* a, const auto* b) { return a->index < b->index; });
    return all;
}

// An ioctl's argument is a pointer in the client's memory; this fetches the length bytes it points
// to. Null means they could not be reached, which the callers answer with EFAULT. What a handler
// copies into the data goes back to the client on completion.
UMockdevIoctlData* Argument(UMockdevIoctlClient* client, size_t length) {
    return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, length, nullptr);
}

// Type, number and direction are compared, but not the size, because that field carries the length
// of the report being sent.
bool IsSetOutputReport(unsigned long request) {
    return _IOC_TYPE(request) == 'H' && _IOC_NR(request) == _IOC_NR(HIDIOCSOUTPUT(0)) &&
           _IOC_DIR(request) == (_IOC_WRITE | _IOC_READ);
}

}  // namespace

Bytes DescriptorFor(const platform::HidCaps& caps) {
    return sim::ReportDescriptorFor(caps);
}

// One appearance of an interface on the bus. Files opened on it stay bound to it: once
// it is gone they fail, even when another node takes its number.
struct SimHidrawNodes::Node {
    int number = -1;
    unsigned hidNumber = 0;  // the HID device's number in its sysfs name
    unsigned usbPort = 0;    // the USB device's port: a controller's bootloader keeps it
    sim::SimInterface* iface = nullptr;
    // The interface's generation when the node was made. A different value later means this
    // appearance has ended, even if the interface is present again.
    uint64_t generation = 0;
    // Attributes and descriptor are copies taken in Sync, so they keep describing this appearance
    // and can be read without the bench's lock.
    platform::HidAttributes attributes;
    Bytes descriptor;
    bool accessDenied = false;
    std::vector<std::string> syspaths;  // parents first
    // It stays -1 until MakeNode has succeeded, and HandleRead takes packets from it too. It is
    // closed in the destructor and not on removal, since a file may still be open on the node.
    int feed = -1;                      // the FIFO's writing end
    bool gone = false;
};

// One hidraw number: its handler stays attached for the testbed's life, so files still
// open on a node that is gone reach it and get their errors.
struct SimHidrawNodes::Port {
    // A Port's address is the user data of its signal handlers, so a Port must neither move nor be
    // freed while the testbed's thread runs.
    SimHidrawNodes* owner = nullptr;
    int number = -1;
    UMockdevIoctlBase* handler = nullptr;
};

SimHidrawNodes::SimHidrawNodes(std::shared_ptr<sim::Bench> bench) : m_bench(std::move(bench)) {
    m_testbed = umockdev_testbed_new();
    // Only meaningful once a testbed exists.
    if (!umockdev_in_mock_environment()) {
        // A constructor that throws gets no destructor call, so the testbed is released here.
        g_object_unref(m_testbed);
        throw std::runtime_error("not in umockdev's mock environment: run under umockdev-wrapper");
    }
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    m_root = root;
    g_free(root);
}

SimHidrawNodes::~SimHidrawNodes() {
    // The testbed's worker thread calls the handlers, so it goes first.
    g_object_unref(m_testbed);
    for (auto& [number, port] : m_ports)
        g_object_unref(port->handler);
    // These are the references NodeOfLocked took for clients that have not vanished yet.
    for (auto& [client, node] : m_clients)
        g_object_unref(client);
    // m_all also holds the nodes Sync has removed, whose FIFOs are still open.
    for (const auto& node : m_all) {
        if (node->feed >= 0) close(node->feed);
    }
}

// Call this before the Sync that makes the node, which copies the descriptor; an existing node
// keeps its old one. A descriptor set here is not checked against the interface's caps, so it may
// disagree with them or be malformed.
void SimHidrawNodes::SetDescriptor(const sim::SimInterface* iface, Bytes descriptor) {
    std::lock_guard lock(m_lock);
    m_descriptors[iface] = std::move(descriptor);
}

// The hook runs in Deliver with both locks held, after the interface has handled the report and
// before its replies are flushed. It can therefore still change the replies or take the interface
// off the bus. An empty function turns it off.
void SimHidrawNodes::AfterEachReport(std::function<void(sim::SimInterface&)> hook) {
    std::lock_guard lock(m_lock);
    m_afterEachReport = std::move(hook);
}

// The answer is as of the last Sync: an interface that has left since then still has its path, and
// one that has just arrived gives an empty string.
std::string SimHidrawNodes::PathOf(const sim::SimInterface* iface) const {
    std::lock_guard lock(m_lock);
    for (const auto& [number, node] : m_current) {
        if (node->iface == iface) return "/dev/hidraw" + std::to_string(number);
    }
    return {};
}

std::vector<std::string> SimHidrawNodes::History() const {
    std::lock_guard lock(m_lock);
    return m_history;
}

// Works in three steps: decide under both locks what goes and what comes, change the testbed
// without them, then lock again to pass on replies. The shared pointers keep the nodes valid
// between the steps.
void SimHidrawNodes::Sync() {
    std::vector<std::shared_ptr<Node>> removed;
    std::vector<std::shared_ptr<Node>> added;
    {
        std::lock_guard lock(m_lock);
        std::lock_guard benchLock(m_bench->Lock());
        m_bench->UpdateLocked();
        for (auto it = m_current.begin(); it != m_current.end();) {
            Node& node = *it->second;
            // An interface that left and came back between two calls fails this test by its
            // generation. Its old node goes here and a new one is made in the loop below, so the
            // history shows "-" before "+".
            if (AliveLocked(node)) {
                ++it;
                continue;
            }
            MarkGoneLocked(node);
            m_history.push_back("-hidraw" + std::to_string(node.number) + " " + node.iface->path);
            removed.push_back(it->second);
            it = m_current.erase(it);
        }
        for (sim::SimInterface* iface : InterfacesOf(*m_bench)) {
            if (!iface->present) continue;
            const bool hasNode =
                std::any_of(m_current.begin(), m_current.end(),
                            [&](const auto& entry) { return entry.second->iface == iface; });
            if (hasNode) continue;
            // The lowest free number is taken: with 0 and 2 in use the new node is 1. Numbers
            // freed by the loop above count as free, so a device that was replugged can get its
            // old number back, while hidNumber keeps rising.
            int number = 0;
            while (m_current.count(number) != 0)
                ++number;
            auto node = std::make_shared<Node>();
            node->number = number;
            node->hidNumber = ++m_hidDevicesMade;
            // emplace leaves a known unit's entry alone, so the unit keeps its port across
            // replugs; a new unit gets the next one, starting at 1. Entries are not erased, which
            // keeps size() + 1 unused.
            auto [unitPort, fresh] = m_usbPorts.emplace(
                UnitOf(*m_bench, iface), static_cast<unsigned>(m_usbPorts.size() + 1));
            (void)fresh;
            node->usbPort = unitPort->second;
            node->iface = iface;
            node->generation = iface->generation;
            node->attributes = iface->attributes;
            const auto own = m_descriptors.find(iface);
            node->descriptor =
                own != m_descriptors.end() ? own->second : DescriptorFor(iface->caps);
            if (own == m_descriptors.end()) {
                // Reading the made descriptor back shows that the code under test will see the
                // bench's caps. A mismatch is a test failure, but the node is still made.
                platform::HidCaps caps;
                EXPECT_TRUE(platform::ReadHidCaps(node->descriptor, caps) &&
                            SameCaps(caps, iface->caps))
                    << "the descriptor made for " << iface->path << " misses its caps";
            }
            // Copied once, so a change of this fault shows on the interface's next node and not on
            // the present one.
            node->accessDenied = iface->faults.accessDenied;
            m_current[number] = node;
            m_all.push_back(node);
            added.push_back(node);
            m_history.push_back("+hidraw" + std::to_string(number) + " " + iface->path);
        }
    }

    // The testbed is changed without the locks: its calls may wait for umockdev's
    // thread, whose handlers take them. No client can reach these nodes meanwhile.
    for (const auto& node : removed)
        RemoveNode(*node);
    // Making comes after removing because a new node may reuse a number just freed. In the other
    // order RemoveNode would unlink the new node's FIFO.
    for (const auto& node : added)
        MakeNode(*node);

    // Replies that the interface queued while its node had no FIFO are waiting in the bench and
    // are written now.
    std::lock_guard lock(m_lock);
    std::lock_guard benchLock(m_bench->Lock());
    for (const auto& node : added)
        FlushRepliesLocked(*node);
}

// Each failure in here is reported to the test and leaves feed at -1. Reads on such a node fail
// with EIO and replies stay in the bench's queue.
void SimHidrawNodes::MakeNode(Node& node) {
    const std::string n = std::to_string(node.number);
    const uint16_t vendor = node.attributes.vendorId;
    const uint16_t product = node.attributes.productId;
    char hidName[32];
    // Vendor 0x2D1F, product 1 and HID number 1 give "0003:2D1F:0001.0001", and below the HID_ID
    // "0003:00002D1F:00000001".
    std::snprintf(hidName, sizeof(hidName), "0003:%04X:%04X.%04X", vendor, product, node.hidNumber);
    char hidId[32];
    std::snprintf(hidId, sizeof(hidId), "0003:%08X:%08X", vendor, product);
    char usbIds[64];
    std::snprintf(usbIds, sizeof(usbIds), "A: idVendor=%04x\nA: idProduct=%04x\n", vendor, product);

    // The USB device sits on its unit's port, as a controller's bootloader comes back
    // on the port its application left.
    const std::string port = "1-" + std::to_string(node.usbPort);
    // The levels nest as in sysfs: for port 2 the device is usb1/1-2, its interface 1-2/1-2:1.0,
    // and below that come the HID device and the hidraw node. Code that climbs from the hidraw
    // node finds the USB attributes three devices up.
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
    const std::string usbInterface = usb + "/" + port + ":1.0";
    const std::string hid = usbInterface + "/" + hidName;
    const std::string hidraw = hid + "/hidraw/hidraw" + n;
    node.syspaths = {usb, usbInterface, hid, hidraw};
    // The node starts as a plain file ("=00"); the FIFO replaces it below.
    const std::string description =
        "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + usbIds + "\n" +
        "P: " + usbInterface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n" + "P: " + hid +
        "\nE: SUBSYSTEM=hid\nE: HID_ID=" + hidId + "\nE: HID_NAME=" + node.iface->path +
        "\nH: report_descriptor=" + HexDigits(node.descriptor) + "\n\n" + "P: " + hidraw +
        "\nN: hidraw" + n + "=00\nE: DEVNAME=/dev/hidraw" + n +
        "\nE: SUBSYSTEM=hidraw\nE: MAJOR=240\nE: MINOR=" + n + "\nA: dev=240:" + n + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_testbed, description.c_str(), &error)) {
        ADD_FAILURE() << "sysfs entries of hidraw" << n << ": " << error->message;
        g_error_free(error);
        return;
    }
    // The unit's serial number, as the kernel shows the string it read from the device.
    if (!node.iface->serial.empty()) {
        umockdev_testbed_set_attribute(m_testbed, ("/sys" + usb).c_str(), "serial",
                                       (node.iface->serial + "\n").c_str());
    }

    // A FIFO in packet mode keeps report boundaries: each write is one read.
    const std::string path = m_root + "/dev/hidraw" + n;
    // The testbed has just put a plain file here, and mkfifo fails on a path that exists.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
        return;
    }
    // Opening a FIFO for both reading and writing does not wait for another end on Linux, and the
    // pipe then has a writer and a reader as long as feed is open. O_NONBLOCK makes a full or
    // empty pipe return an error at once, which matters because the locks are held during those
    // calls.
    const int feed = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (feed < 0 || fcntl(feed, F_SETFL, fcntl(feed, F_GETFL) | O_DIRECT) != 0) {
        ADD_FAILURE() << "FIFO of hidraw" << n << ": " << std::strerror(errno);
        if (feed >= 0) close(feed);
        return;
    }
    fcntl(feed, F_SETPIPE_SZ, kFifoBytes);  // a smaller pipe only holds fewer replies
    // The mode is cleared after the open above, which it could otherwise refuse as well. Later
    // opens by an unprivileged client then fail with a permission error.
    if (node.accessDenied) chmod(path.c_str(), 0);
    PortFor(node.number);

    // The handlers run on umockdev's thread and read feed under this lock.
    std::lock_guard lock(m_lock);
    node.feed = feed;
}

// Goes from the hidraw node up to the USB device, so children are removed before their parents.
void SimHidrawNodes::RemoveNode(const Node& node) {
    for (auto it = node.syspaths.rbegin(); it != node.syspaths.rend(); ++it)
        umockdev_testbed_remove_device(m_testbed, ("/sys" + *it).c_str());
    // The testbed leaves device nodes it did not make.
    unlink((m_root + "/dev/hidraw" + std::to_string(node.number)).c_str());
}

// A number's port is made once and reused by later nodes with that number. If attaching fails, the
// test fails and the port stays in the map, so attaching is not tried again.
SimHidrawNodes::Port& SimHidrawNodes::PortFor(int number) {
    auto& port = m_ports[number];
    if (port) return *port;
    port = std::make_unique<Port>();
    port->owner = this;
    port->number = number;
    port->handler = umockdev_ioctl_base_new();
    g_signal_connect(port->handler, "handle-ioctl", G_CALLBACK(&SimHidrawNodes::OnIoctl),
                     port.get());
    g_signal_connect(port->handler, "handle-read", G_CALLBACK(&SimHidrawNodes::OnRead), port.get());
    g_signal_connect(port->handler, "handle-write", G_CALLBACK(&SimHidrawNodes::OnWrite),
                     port.get());
    g_signal_connect(port->handler, "client-connected", G_CALLBACK(&SimHidrawNodes::OnConnected),
                     port.get());
    g_signal_connect(port->handler, "client-vanished", G_CALLBACK(&SimHidrawNodes::OnVanished),
                     port.get());
    const std::string devnode = "/dev/hidraw" + std::to_string(number);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(m_testbed, devnode.c_str(), port->handler, &error)) {
        ADD_FAILURE() << "attach " << devnode << ": " << error->message;
        g_error_free(error);
    }
    return *port;
}

// TRUE tells umockdev that the request is dealt with here. HandleIoctl must therefore complete the
// client on each of its paths, or the caller would wait for an answer.
gboolean SimHidrawNodes::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    Port& port = *static_cast<Port*>(data);
    port.owner->HandleIoctl(port, client);
    return TRUE;
}

gboolean SimHidrawNodes::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    Port& port = *static_cast<Port*>(data);
    port.owner->HandleRead(port, client);
    return TRUE;
}

gboolean SimHidrawNodes::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    Port& port = *static_cast<Port*>(data);
    port.owner->HandleWrite(port, client);
    return TRUE;
}

// Called for its side effect of binding the client to today's node. If binding waited for the
// first request, a file opened before a replug could end up on the new node.
void SimHidrawNodes::OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    Port& port = *static_cast<Port*>(data);
    std::lock_guard lock(port.owner->m_lock);
    port.owner->NodeOfLocked(port, client);
}

// A client without an entry holds no reference of ours, so there is nothing to release.
void SimHidrawNodes::OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    Port& port = *static_cast<Port*>(data);
    std::lock_guard lock(port.owner->m_lock);
    auto& clients = port.owner->m_clients;
    const auto bound = clients.find(client);
    if (bound == clients.end()) return;
    clients.erase(bound);
    g_object_unref(client);
}

std::shared_ptr<SimHidrawNodes::Node> SimHidrawNodes::NodeOfLocked(Port& port,
                                                                   UMockdevIoctlClient* client) {
    auto bound = m_clients.find(client);
    if (bound != m_clients.end()) return bound->second;
    // An open file belongs to the node that was at its number when it was opened. The
    // reference keeps the client's address from naming a later client while it is here.
    const auto current = m_current.find(port.number);
    // A null node is stored too. A client that opened a number without a node stays without one,
    // even if a node takes the number later.
    std::shared_ptr<Node> node = current != m_current.end() ? current->second : nullptr;
    g_object_ref(client);
    m_clients[client] = node;
    return node;
}

// The caller holds m_lock for gone and the bench's lock for the interface's fields. The node is
// alive if it has not been marked and its interface is present in the same generation.
bool SimHidrawNodes::AliveLocked(const Node& node) const {
    return !node.gone && node.iface->present && node.iface->generation == node.generation;
}

// Marking is final, and the early return keeps the wake-up to a single byte. The node stays in
// m_current until the next Sync removes it.
void SimHidrawNodes::MarkGoneLocked(Node& node) {
    if (node.gone) return;
    node.gone = true;
    // Wakes a poll() on the node; the read that follows fails as on an unplugged device.
    if (node.feed >= 0) {
        // The byte does not reach a client, as HandleRead checks that the node is alive before it
        // reads the FIFO. A failed write can be ignored: if the pipe is full, poll() reports it
        // readable already.
        const uint8_t wake = 0;
        (void)!write(node.feed, &wake, 1);
    }
}

// Moves replies from the bench's queue to the FIFO in order. Without a FIFO they stay queued for
// the flush at the end of Sync.
void SimHidrawNodes::FlushRepliesLocked(Node& node) {
    if (!AliveLocked(node) || node.feed < 0) return;
    std::deque<Bytes>& input = node.iface->input;
    while (!input.empty()) {
        const Bytes& report = input.front();
        // Each report has to go out in one whole write to stay one packet. It leaves the queue
        // after that, so a report that could not be written is still there.
        if (write(node.feed, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
            ADD_FAILURE() << "hidraw" << node.number
                          << " cannot queue a reply: " << std::strerror(errno);
            return;
        }
        input.pop_front();
    }
}

// Returns the report's length, or -1 with an errno value in error. The caller holds m_lock; the
// bench's lock is taken here and covers the report, the hook and the replies, so no other holder
// of it sees a half-handled report.
long SimHidrawNodes::Deliver(Node& node, sim::Via via, const uint8_t* data, size_t length,
                             int& error) {
    std::lock_guard benchLock(m_bench->Lock());
    const uint64_t now = m_bench->NowMs();
    m_bench->UpdateLocked();
    if (!AliveLocked(node)) {
        error = ENODEV;
        return -1;
    }
    sim::SimInterface& iface = *node.iface;
    const std::span<const uint8_t> report(data, length);
    // Recorded before it is handled, so a test also sees reports that the interface goes on to
    // fail.
    iface.received.push_back({via, {report.begin(), report.end()}});
    const bool ok = iface.OnReport(via, report, now);
    if (m_afterEachReport) m_afterEachReport(iface);
    // The report or the hook may have taken the interface off the bus. The node is then marked at
    // once, which wakes a waiting client without waiting for Sync.
    if (AliveLocked(node)) {
        FlushRepliesLocked(node);
    } else {
        MarkGoneLocked(node);
    }
    // A failed report gives EIO even though replies may have been flushed above.
    if (!ok) {
        error = EIO;
        return -1;
    }
    error = 0;
    return static_cast<long>(length);
}

void SimHidrawNodes::HandleIoctl(Port& port, UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    std::lock_guard lock(m_lock);
    const std::shared_ptr<Node> node = NodeOfLocked(port, client);
    if (!node) return umockdev_ioctl_client_complete(client, -1, ENODEV);

    if (IsSetOutputReport(request)) {
        // The length comes from the request itself. Deliver checks whether the node is alive, so
        // this branch comes before the check below.
        const size_t length = _IOC_SIZE(request);
        UMockdevIoctlData* arg = Argument(client, length);
        if (arg == nullptr) return umockdev_ioctl_client_complete(client, -1, EFAULT);
        int error = 0;
        const long sent = Deliver(*node, sim::Via::SetOutputReport, arg->data, length, error);
        return umockdev_ioctl_client_complete(client, sent, error);
    }

    bool alive;
    {
        std::lock_guard benchLock(m_bench->Lock());
        alive = AliveLocked(*node);
    }
    if (!alive) return umockdev_ioctl_client_complete(client, -1, ENODEV);

    if (request == HIDIOCGRAWINFO) {
        UMockdevIoctlData* arg = Argument(client, sizeof(hidraw_devinfo));
        if (arg == nullptr) return umockdev_ioctl_client_complete(client, -1, EFAULT);
        hidraw_devinfo info{};
        info.bustype = kBusUsb;
        // The kernel's struct has signed 16-bit fields. An ID such as 0xFFA0 is stored as -96 with
        // the same bits, and a reader gets it back by casting to uint16_t.
        info.vendor = static_cast<int16_t>(node->attributes.vendorId);
        info.product = static_cast<int16_t>(node->attributes.productId);
        std::memcpy(arg->data, &info, sizeof(info));
        return umockdev_ioctl_client_complete(client, 0, 0);
    }
    if (request == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData* arg = Argument(client, sizeof(int));
        if (arg == nullptr) return umockdev_ioctl_client_complete(client, -1, EFAULT);
        const int size = static_cast<int>(node->descriptor.size());
        std::memcpy(arg->data, &size, sizeof(size));
        return umockdev_ioctl_client_complete(client, 0, 0);
    }
    if (request == HIDIOCGRDESC) {
        UMockdevIoctlData* arg = Argument(client, sizeof(hidraw_report_descriptor));
        if (arg == nullptr) return umockdev_ioctl_client_complete(client, -1, EFAULT);
        // The struct starts with a size that the client fills in before the call. Sizes up to 4095
        // are accepted, and 4096 gives EINVAL.
        uint32_t wanted = 0;
        std::memcpy(&wanted, arg->data, sizeof(wanted));
        if (wanted > HID_MAX_DESCRIPTOR_SIZE - 1) {
            return umockdev_ioctl_client_complete(client, -1, EINVAL);
        }
        // Copies no more than was asked for or than exists: a request for 4095 bytes of a 40-byte
        // descriptor copies 40.
        const size_t length = std::min<size_t>(wanted, node->descriptor.size());
        std::memcpy(arg->data + offsetof(hidraw_report_descriptor, value), node->descriptor.data(),
                    length);
        return umockdev_ioctl_client_complete(client, 0, 0);
    }
    // ENOTTY is the usual answer to an ioctl that a device does not know.
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
}

void SimHidrawNodes::HandleRead(Port& port, UMockdevIoctlClient* client) {
    std::lock_guard lock(m_lock);
    const std::shared_ptr<Node> node = NodeOfLocked(port, client);
    // Stays false for a client without a node, so the test below stops before it touches the null
    // pointer.
    bool alive = false;
    if (node) {
        std::lock_guard benchLock(m_bench->Lock());
        alive = AliveLocked(*node);
    }
    // An unplugged hidraw device fails reads with EIO.
    if (!alive || node->feed < 0) return umockdev_ioctl_client_complete(client, -1, EIO);

    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    uint8_t packet[4096];
    // Takes one packet, that is one report. An empty FIFO gives EAGAIN instead of waiting, which
    // would hold m_lock and block the replies it waits for.
    const ssize_t got = read(node->feed, packet, sizeof(packet));
    if (got < 0) return umockdev_ioctl_client_complete(client, -1, errno);
    // As hidraw does, a shorter buffer takes the report's start and the rest is dropped.
    const size_t length = std::min(static_cast<size_t>(got), static_cast<size_t>(arg->data_len));
    std::memcpy(arg->data, packet, length);
    umockdev_ioctl_client_complete(client, static_cast<glong>(length), 0);
}

// For a write the argument is the data itself, not a pointer to it, so nothing needs resolving as
// it does for an ioctl.
void SimHidrawNodes::HandleWrite(Port& port, UMockdevIoctlClient* client) {
    std::lock_guard lock(m_lock);
    const std::shared_ptr<Node> node = NodeOfLocked(port, client);
    if (!node) return umockdev_ioctl_client_complete(client, -1, ENODEV);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    int error = 0;
    const long sent =
        Deliver(*node, sim::Via::Write, arg->data, static_cast<size_t>(arg->data_len), error);
    umockdev_ioctl_client_complete(client, sent, error);
}

// Sync follows the sleep, so what changed on the bench during that time has its nodes by the time
// the sleeping code goes on. It also runs after a sleep that was cut short.
void NodeSyncingClock::SleepMs(uint32_t ms, platform::SleepInterrupt* wake) {
    m_clock->SleepMs(ms, wake);
    m_nodes.Sync();
}

// The bench and the manager's clock share this one virtual clock, so simulated devices and the
// code under test agree on the time.
HidrawBenchFixture::HidrawBenchFixture()
    : clock(std::make_shared<platform::VirtualClock>()),
      bench(std::make_shared<sim::Bench>(clock, ToBenchProfile(profile))),
      frame(std::make_shared<RecordingFrame>()),
      desktop(std::make_shared<RecordingDesktop>()) {}

// Made on first use and then kept. Outside umockdev's mock environment the first call throws.
SimHidrawNodes& HidrawBenchFixture::Nodes() {
    if (!nodes) nodes = std::make_unique<SimHidrawNodes>(bench);
    return *nodes;
}

CTouchDeviceManager& HidrawBenchFixture::Manager() {
    if (!manager) {
        // Interfaces already on the bench get their nodes before the manager exists, so its first
        // search can find them. Later ones appear with the next sleep or an explicit Sync.
        Nodes().Sync();
        manager = CTouchDeviceManager::Create({std::make_shared<platform::HidrawBackend>(),
                                               std::make_shared<NodeSyncingClock>(clock, Nodes()),
                                               desktop, profile});
        manager->SetMainFrame(frame);
    }
    return *manager;
}

}  // namespace zelmor::test
