// The simulated bench: virtual HID devices behind the platform's HID interface. It
// holds the bridge with a controller behind it, USB touch controllers that restart
// into their USB bootloader and back, and any other HID interface a test wants on the
// bus. Each device keeps what it was sent and has knobs for the faults a real bench
// shows.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid.h"
#include "sim/bench_profile.h"
#include "sim/controller.h"

namespace zelmor::sim {

class Bench;

struct FaultConfig {
    bool noAnswer = false;        // questions are never answered
    int staleReports = 0;         // input reports already queued before the first question
    int wrongEchoReplies = 0;     // the first N answers echo the wrong command
    int unplugAfterReports = -1;  // after N reports, leaves the bus at the next (-1: never)
    int garbleReport = -1;        // the answer to report number N (0-based) is garbage
    int dropReport = -1;          // report number N (0-based) is not answered / fails
    bool failOutput = false;      // every output report fails to transfer
    bool accessDenied = false;    // opening the device is refused for lack of rights
    int refuseOpensAfter = -1;    // opens after the first N are refused (-1: never)
    int ignoreCommand = -1;       // this controller command is never answered
    // Output reports that start with these bytes fail to transfer, after the first
    // failPrefixSkip of them went through.
    std::vector<uint8_t> failPrefix = {};
    int failPrefixSkip = 0;
};

enum class Via { SetOutputReport, Write };

struct ReceivedReport {
    Via via;
    std::vector<uint8_t> bytes;
};

// One HID interface on the bench.
class SimInterface {
public:
    virtual ~SimInterface() = default;

    int index = 0;
    std::string path;
    std::string port;      // the USB port path of the device it belongs to; empty when unknown
    std::string serial;    // the USB serial number of the device it belongs to; empty: none
    uint64_t ordinal = 0;  // the interface's place among the bench's, for its instance names
    platform::HidAttributes attributes;
    platform::HidCaps caps;
    FaultConfig faults;

    bool present = true;
    bool unplugged = false;   // taken off the bus by unplugAfterReports, until Replug
    uint64_t generation = 0;  // changes whenever the interface leaves the bus
    std::deque<std::vector<uint8_t>> input;
    std::vector<ReceivedReport> received;
    bool engineerMode = false;     // command devices: as the last F1 report set it
    bool testModeControl = false;  // command devices: as the last F2 report set it
    int openHandles = 0;
    int opens = 0;  // successful opens so far
    bool heldExclusive = false;
    Bench* owner = nullptr;  // told when the interface leaves the bus

    // Handles one output report (already recorded); false fails the transfer.
    virtual bool OnReport(Via via, std::span<const uint8_t> report, uint64_t nowMs) = 0;

    void Leave();
    // Leaves for good: what it was sent and what it had queued are given back, since no
    // one reads them any more.
    void Release();
    void QueueReply(std::vector<uint8_t> report);
    // This appearance on the bus: a new one after every departure, as the kernel names
    // every new HID device afresh.
    std::string Instance() const;
};

struct UsbUnitConfig {
    uint32_t restartMs = 3000;          // application <-> bootloader restart time
    bool bootloaderNeverComes = false;  // the bootloader never shows up
    bool startInBootloader = false;
    // Whether the bootloader reports the controller's serial number; some bootloaders
    // have none of their own.
    bool bootloaderKeepsSerial = true;
    // Whether the bootloader ignores the return key until a download is open; one that
    // obeys it starts the application, its flash untouched.
    bool returnNeedsDownload = false;
};

// A USB touch controller: its application interface and, after the entry key, its
// bootloader interface.
class UsbUnit {
public:
    UsbUnit(UsbUnitConfig unitConfig, const ControllerConfig& controllerConfig)
        : config(unitConfig),
          controller(std::make_unique<ControllerModel>(controllerConfig)),
          bootFlash(controller->Flash()) {}

    UsbUnitConfig config;
    std::unique_ptr<ControllerModel> controller;
    // The controller's flash, as its bootloader writes it: the signature erases it and
    // the 64-byte blocks that follow are stored in order.
    const std::vector<uint8_t>& bootFlash;
    SimInterface* application = nullptr;
    SimInterface* bootloader = nullptr;
    bool downloadOpen = false;
    int downloads = 0;  // completed downloads (return key received)

    // Pending appearance: which interface comes up and when.
    SimInterface* pending = nullptr;
    uint64_t pendingAt = 0;
};

struct BenchDeviceInfo {
    std::string name;  // "bridge", "usb-touch", "hid"
    SimInterface* primary = nullptr;
    ControllerModel* controller = nullptr;
    UsbUnit* usb = nullptr;
    // Leaves the bus this long after its controller came back in application mode from
    // a download, as an operator takes a finished unit off; never when unset.
    std::optional<uint32_t> unplugAfterUpgradeMs;
    bool waiting = false;   // scheduled to arrive later
    bool departed = false;  // unplugged for good
    int downloadsSeen = 0;  // downloads already answered by a scheduled unplug
};

class Bench : public std::enable_shared_from_this<Bench> {
public:
    Bench(std::shared_ptr<platform::Clock> clock, BenchProfile profile);

    // The default bench: a bridge with a controller in application mode at member
    // index 0 and a USB touch controller at index 1 (its bootloader at index 2).
    static std::shared_ptr<Bench> MakeDefault(std::shared_ptr<platform::Clock> clock,
                                              const BenchProfile& profile);

    // Loads a bench description (JSON text); nullptr with a message on error.
    static std::shared_ptr<Bench> FromJson(const std::string& text,
                                           std::shared_ptr<platform::Clock> clock,
                                           const BenchProfile& profile, std::string& error);

    // Building a bench; each returns the device's entry.
    BenchDeviceInfo& AddBridge(int index, const std::string& path,
                               std::optional<ControllerConfig> controller, FaultConfig faults = {});
    BenchDeviceInfo& AddUsbTouch(int index, const std::string& path, int bootIndex,
                                 const std::string& bootPath, ControllerConfig controller,
                                 UsbUnitConfig unit = {}, FaultConfig faults = {},
                                 FaultConfig bootFaults = {});
    BenchDeviceInfo& AddHid(int index, const std::string& path, platform::HidAttributes attributes,
                            platform::HidCaps caps);

    // Where a device is plugged in: all its interfaces (a USB controller's bootloader
    // too) get this port. Every device gets a port of its own when it is added, "1-N"
    // for the N-th device of the bench. For building a bench: it takes no lock.
    void SetPort(BenchDeviceInfo& device, const std::string& port);
    // The unit's USB serial number (empty: none): its interfaces report it, a USB
    // controller's bootloader only where it keeps it. For building a bench.
    void SetSerial(BenchDeviceInfo& device, const std::string& serial);

    // Arrivals and departures on the bench's clock (NowMs). A device scheduled to
    // arrive is off the bus until atMs, then comes up as it was added. A departure
    // unplugs, for good, every device on the port that has arrived by then; departures
    // due at the same moment as arrivals come first (a swap).
    void ScheduleArrival(BenchDeviceInfo& device, uint64_t atMs);
    void ScheduleDeparture(const std::string& port, uint64_t atMs);
    // Unplugs the device now, for good: all its interfaces leave the bus and a pending
    // restart never ends. A departed device keeps its entry (ports, serial, counts) but
    // nothing of its traffic: the reports its interfaces were sent and its controller's
    // flash are freed, so that a bench of many units holds only the ones on the bus.
    void Unplug(BenchDeviceInfo& device);

    // The bench as the platform's HID backend (shares ownership of the bench). Its
    // Hotplug() tells of every interface that arrives or leaves, restarts included.
    std::shared_ptr<platform::HidBackend> Backend();

    // Makes enumeration fail altogether.
    void SetEnumerationFails(bool fails);
    // Makes enumeration fail from `atMs` on the bench's clock (a search before it works).
    void SetEnumerationFailsAt(uint64_t atMs);
    // Whether the enumeration names each interface's appearance on the bus (instance);
    // without, as on a system that gives no such name, it is left empty.
    void SetInstanceNames(bool named);

    // Inspection and control, for tests and front ends. The lock guards every device.
    std::mutex& Lock() const { return m_lock; }
    std::deque<BenchDeviceInfo>& Devices() { return m_devices; }
    SimInterface* FindByIndex(int index);
    // Brings an interface that left the bus back.
    void Replug(SimInterface* iface);

    platform::Clock& GetClock() { return *m_clock; }
    const BenchProfile& Profile() const { return m_profile; }

    // Updates pending appearances and the schedule to the clock's time. Caller holds
    // the lock.
    void UpdateLocked();
    uint64_t NowMs();

    // An interface arrived or left. Caller holds the lock.
    void NoteChangeLocked();

private:
    friend class BenchBackend;
    friend class BenchDevice;

    struct Scheduled {
        uint64_t at = 0;
        BenchDeviceInfo* arrival = nullptr;    // this device arrives
        BenchDeviceInfo* departure = nullptr;  // this device leaves
        std::string port;                      // or every device on this port leaves
    };

    SimInterface* Own(std::unique_ptr<SimInterface> iface);
    BenchDeviceInfo& AddDevice(BenchDeviceInfo info);
    std::vector<SimInterface*> InterfacesOf(const BenchDeviceInfo& device) const;
    void ScheduleLocked(Scheduled event);
    void DepartLocked(BenchDeviceInfo& device);
    // A device arriving takes the lowest member indexes that no device on the bench
    // holds, as the kernel gives a new node the lowest free hidraw number.
    void ArriveLocked(BenchDeviceInfo& device);
    // After a report: schedules the unplug of devices whose download just ended.
    void AfterReportLocked(uint64_t nowMs);
    // The earliest time something is due to arrive or leave; nullopt when nothing is.
    std::optional<uint64_t> NextChangeLocked() const;
    // Waits up to timeoutMs for a change after `seen`, the change count last seen.
    bool WaitForChange(uint64_t& seen, uint32_t timeoutMs);

    std::shared_ptr<platform::Clock> m_clock;
    BenchProfile m_profile;
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<SimInterface>> m_interfaces;
    std::vector<std::unique_ptr<ControllerModel>> m_controllers;
    std::vector<std::unique_ptr<UsbUnit>> m_units;
    std::deque<BenchDeviceInfo> m_devices;  // stable references
    bool m_enumerationFails = false;
    std::optional<uint64_t> m_enumerationFailsAt;
    bool m_instanceNames = true;
    uint64_t m_clockBase = 0;  // virtual clocks give NowMs directly; real ones count from here
    std::vector<Scheduled> m_schedule;  // in the order of time
    uint64_t m_changes = 0;             // arrivals and departures so far
    std::condition_variable m_changed;
};

}  // namespace zelmor::sim
