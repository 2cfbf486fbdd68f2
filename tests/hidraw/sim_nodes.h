// The simulated bench behind fake hidraw nodes: every interface of a sim::Bench that is
// on the bus becomes a /dev/hidrawN node of a umockdev testbed, so the real
// HidrawBackend, and everything above it, talks to the bench's device models.
//
// A node shows the kernel's sysfs entries (HID_ID, report_descriptor, the hidraw class
// link, the USB device's serial) and answers the hidraw ioctls from the model: the
// attributes, a report descriptor that yields the model's capabilities, and
// HIDIOCSOUTPUT, which hands the report to the model. write() goes to the model too. The model's
// queued replies are moved into a packet-mode FIFO at the node's place, so a read() returns one
// report.
//
// Presence follows the models: a node whose interface left the bus fails every later
// call on its open files (ENODEV, EIO on read) and is removed from the testbed;
// an interface that comes onto the bus gets the lowest free hidraw number, as the
// kernel hands them out. The handlers run on umockdev's thread and take the bench lock
// around every model call, as the simulated backend does: a test reads the models under
// that lock too.
//
// Of the bench's FaultConfig, the models' own faults apply (noAnswer, dropReport, ...)
// and accessDenied makes the node unopenable; the transfer faults the simulated backend
// adds (failOutput, failPrefix, unplugAfterReports, refuseOpensAfter) do not.
//
// Runs only under umockdev-wrapper (or umockdev-run).
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/touch_device_manager.h"
#include "frontend/environment.h"
#include "platform/clock.h"
#include "sim/bench.h"
#include "support/recording_frame.h"

namespace zelmor::test {

using Bytes = std::vector<uint8_t>;

// A report descriptor with one application collection whose capabilities are `caps`:
// report ID 3 on the vendor's command page (0xFF00), no report IDs elsewhere, one byte
// per data field. A length of 0 leaves that direction out.
Bytes DescriptorFor(const platform::HidCaps& caps);

class SimHidrawNodes {
public:
    // Makes the testbed; nodes appear at the first Sync. Throws when the process does
    // not run in umockdev's mock environment.
    explicit SimHidrawNodes(std::shared_ptr<sim::Bench> bench);
    ~SimHidrawNodes();

    SimHidrawNodes(const SimHidrawNodes&) = delete;
    SimHidrawNodes& operator=(const SimHidrawNodes&) = delete;

    // The descriptor the interface's node shows instead of the one made from its caps.
    // Takes effect for nodes made after the call.
    void SetDescriptor(const sim::SimInterface* iface, Bytes descriptor);

    // Called under the bench lock after the model handled each report, on umockdev's
    // thread: a test's way to act at an exact point of an exchange. It must not call
    // this object.
    void AfterEachReport(std::function<void(sim::SimInterface&)> hook);

    // Brings the nodes in line with the bench at the bench clock's time: pending
    // restarts that are due come onto the bus, nodes of interfaces that left go, and
    // interfaces without a node get one, in member-index order.
    void Sync();

    // "/dev/hidrawN" of the interface's current node; empty when it has none.
    std::string PathOf(const sim::SimInterface* iface) const;

    // Every node made ("+hidrawN bench-path") and removed ("-hidrawN bench-path").
    std::vector<std::string> History() const;

private:
    struct Node;
    struct Port;

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
    static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);

    void HandleIoctl(Port& port, UMockdevIoctlClient* client);
    void HandleRead(Port& port, UMockdevIoctlClient* client);
    void HandleWrite(Port& port, UMockdevIoctlClient* client);

    // The node a client opened; caller holds m_lock.
    std::shared_ptr<Node> NodeOfLocked(Port& port, UMockdevIoctlClient* client);
    // Hands one output report to the node's model; the result for the client.
    long Deliver(Node& node, sim::Via via, const uint8_t* data, size_t length, int& error);
    // Callers hold m_lock and the bench lock.
    bool AliveLocked(const Node& node) const;
    void FlushRepliesLocked(Node& node);
    void MarkGoneLocked(Node& node);

    void MakeNode(Node& node);
    void RemoveNode(const Node& node);
    Port& PortFor(int number);

    std::shared_ptr<sim::Bench> m_bench;
    UMockdevTestbed* m_testbed = nullptr;
    std::string m_root;

    mutable std::mutex m_lock;                     // everything below; taken before the bench lock
    std::map<int, std::unique_ptr<Port>> m_ports;  // by hidraw number, never removed
    std::map<int, std::shared_ptr<Node>> m_current;  // the node at each number now
    std::vector<std::shared_ptr<Node>> m_all;        // gone nodes keep their FIFO open
    std::map<UMockdevIoctlClient*, std::shared_ptr<Node>> m_clients;
    std::map<const sim::SimInterface*, Bytes> m_descriptors;
    std::function<void(sim::SimInterface&)> m_afterEachReport;
    std::vector<std::string> m_history;
    unsigned m_hidDevicesMade = 0;               // numbers the HID devices in sysfs
    std::map<const void*, unsigned> m_usbPorts;  // the USB port of each unit
};

// The manager's clock: the bench's virtual clock, and after every sleep the nodes
// catch up with what the bench did meanwhile, as the kernel's would while time passed.
class NodeSyncingClock final : public platform::Clock {
public:
    NodeSyncingClock(std::shared_ptr<platform::VirtualClock> clock, SimHidrawNodes& nodes)
        : m_clock(std::move(clock)), m_nodes(nodes) {}

    uint32_t TickMs() override { return m_clock->TickMs(); }
    void SleepMs(uint32_t ms, platform::SleepInterrupt* wake = nullptr) override;
    bool IsVirtual() const override { return true; }

private:
    std::shared_ptr<platform::VirtualClock> m_clock;
    SimHidrawNodes& m_nodes;
};

// A bench on a virtual clock behind hidraw nodes, and a device manager on the real
// hidraw backend with a recording frame.
struct HidrawBenchFixture {
    HidrawBenchFixture();  // an empty bench

    // The nodes of `bench` (made on first use, so a test may replace the bench first).
    SimHidrawNodes& Nodes();
    // Syncs the nodes and builds the manager on first use.
    CTouchDeviceManager& Manager();

    std::shared_ptr<platform::VirtualClock> clock;
    DeviceProfile profile;  // the manager's; the bench answers to it (ToBenchProfile)
    std::shared_ptr<sim::Bench> bench;
    std::shared_ptr<RecordingFrame> frame;
    std::shared_ptr<RecordingDesktop> desktop;
    std::unique_ptr<SimHidrawNodes> nodes;
    std::shared_ptr<CTouchDeviceManager> manager;  // goes first: it holds open nodes
};

}  // namespace zelmor::test
