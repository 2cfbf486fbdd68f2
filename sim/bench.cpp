/*
 * Simulates a bus of HID devices behind the platform's backend and device interfaces. BenchBackend
 * lists and opens interfaces; a BenchDevice passes reports to its SimInterface, whose OnReport
 * drives the controller model and queues replies that Read takes out again. Restarts, arrivals and
 * departures are stored with a due time and take effect when UpdateLocked next runs, as it does at
 * the start of enumerating, opening, reading, sending and waiting. m_lock guards this shared
 * state, and methods named ...Locked expect the caller to hold it. An interface's `present` and
 * `generation` together decide whether an open handle still works.
 */
#include "sim/bench.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "sim/protocol.h"

namespace zelmor::sim {

using platform::HidAttributes;
using platform::HidCaps;

// Takes the interface off the bus. The new generation kills the handles open now, even if the
// interface returns, and their destructors then leave openHandles alone, which is why it is zeroed
// here. `received` is kept, and a change is noted only if the interface was present.
void SimInterface::Leave() {
    const bool wasPresent = present;
    present = false;
    ++generation;
    input.clear();
    openHandles = 0;
    heldExclusive = false;
    if (wasPresent && owner) owner->NoteChangeLocked();
}

// Leaves for good and gives the memory back: swapping with an empty container frees the storage,
// which clear() need not do.
void SimInterface::Release() {
    Leave();
    std::vector<ReceivedReport>().swap(received);
    std::deque<std::vector<uint8_t>>().swap(input);
}

// Names one stay on the bus: the interface with ordinal 2 is "sim:2.1" in generation 1 and
// "sim:2.2" after it has left once.
std::string SimInterface::Instance() const {
    return "sim:" + std::to_string(ordinal) + "." + std::to_string(generation);
}

// Brings a reply to the full report length, with zeros behind its bytes, so a Read with a buffer
// of COMMAND_BYTES gets Ok and not Short.
void SimInterface::QueueReply(std::vector<uint8_t> report) {
    report.resize(protocol::COMMAND_BYTES, 0);
    input.push_back(std::move(report));
}

namespace {

// A USB touch unit's application and bootloader carry the same vendor and product id, so of the
// attributes and the caps it is the caps that tell them apart.
constexpr HidCaps COMMAND_CAPS{protocol::COMMAND_USAGE_PAGE, 1, protocol::COMMAND_BYTES,
                               protocol::COMMAND_BYTES};
constexpr HidCaps BOOT_CAPS{protocol::BOOT_USAGE_PAGE, 1, protocol::BOOT_BYTES,
                            protocol::BOOT_BYTES};

// The bridge and the USB touch controller: command reports, with controller
// transfers going to the controller (behind I2C or built in).
class CommandInterface final : public SimInterface {
public:
    ControllerModel* controller = nullptr;  // null: nobody answers on the I2C bus
    UsbUnit* unit = nullptr;                // set for a USB touch controller
    Bench* bench = nullptr;
    // Reported for ITEM_PROTOCOL_VERSION whether or not a controller is attached.
    std::array<uint8_t, 4> ownProtocolVersion = {1, 0, 2, 0};
    // Set by SET_CONFIG. Behind a bridge, transfers go unanswered until this equals
    // CONTROLLER_I2C_ADDRESS.
    uint8_t i2cAddress = 0;
    uint8_t i2cLength = 0;
    // Counts replies queued in answer to commands, for wrongEchoReplies; the stale reports queued
    // at setup are not included.
    int repliesSent = 0;

    // Runs one command under the bench's lock. False stands for a stalled transfer and comes from
    // a refused CALIBRATE alone; reports of another kind or an unknown opcode are taken without a
    // reply. The size check at the top is what allows r[1] and r[2] to be read below.
    bool OnReport(Via via, std::span<const uint8_t> r, uint64_t nowMs) override {
        if (via != Via::SetOutputReport || r.size() < 3 || r[0] != protocol::COMMAND_ID) {
            return true;
        }
        // Output has already stored this report in `received`, so the first one is number 0.
        // dropReport and garbleReport use this numbering, in which ignored reports count too.
        const int number = static_cast<int>(received.size()) - 1;
        const uint8_t opcode = r[1];
        const auto& key = bench->Profile().bootloaderEntryKey;
        // Looked for before the opcode switch, so the entry key is not mistaken for a command. A
        // bridge has no unit and skips this.
        if (unit && r[1] == key[0] && r[2] == key[1]) {
            // Restart into the bootloader: off the bus now, back as another device.
            Leave();
            // With a restart of 300 ms begun at 1000, the bootloader appears at the first
            // UpdateLocked from 1300 on. If it is never to come, nothing is pending and the unit
            // stays off the bus.
            if (!unit->config.bootloaderNeverComes) {
                unit->pending = unit->bootloader;
                unit->pendingAt = nowMs + unit->config.restartMs;
            }
            return true;
        }
        std::optional<std::vector<uint8_t>> reply;
        switch (opcode) {
            case protocol::ENGINEER_MODE:
                engineerMode = r[2] != 0;
                break;
            case protocol::TEST_MODE_CONTROL:
                testModeControl = r[2] != 0;
                if (testModeControl && controller) controller->ResetChannelCursors();
                break;
            case protocol::SET_CONFIG:
                // A shorter report leaves the address and length as they were; either way no reply
                // is sent.
                if (r.size() >= 5 && r[2] == protocol::ITEM_I2C) {
                    i2cAddress = r[3];
                    i2cLength = r[4];
                }
                break;
            case protocol::GET_CONFIG:
                if (r[2] == protocol::ITEM_I2C) {
                    // The fourth byte is the number of value bytes that follow: 2 here, 4 for the
                    // protocol version.
                    reply = std::vector<uint8_t>{protocol::COMMAND_ID, protocol::GET_CONFIG,
                                                 protocol::ITEM_I2C,   2,
                                                 i2cAddress,           i2cLength};
                } else if (r[2] == protocol::ITEM_PROTOCOL_VERSION) {
                    const auto& p = ownProtocolVersion;
                    reply = std::vector<uint8_t>{protocol::COMMAND_ID,
                                                 protocol::GET_CONFIG,
                                                 protocol::ITEM_PROTOCOL_VERSION,
                                                 4,
                                                 p[0],
                                                 p[1],
                                                 p[2],
                                                 p[3]};
                }
                break;
            case protocol::CONTROLLER_TRANSFER: {
                // Behind a bridge, only a controller at the configured address answers.
                const bool reachable =
                    controller && (unit || i2cAddress == protocol::CONTROLLER_I2C_ADDRESS);
                // r[4] is the first byte meant for the controller. The size test must stand before
                // it in this condition, since the check at the top guarantees three bytes only.
                if (!reachable || r.size() < 5 || r[4] == faults.ignoreCommand) break;
                const uint8_t w = r[2];
                const uint8_t readCount = r[3];
                // The count in the report may exceed what the report holds: a count of 10 in a
                // 9-byte report passes on 5 bytes.
                const size_t available = std::min<size_t>(w, r.size() - 4);
                auto answer = controller->Transfer(r.subspan(4, available), readCount, nowMs);
                // The transfer has taken effect by now; a read count of 0 just means no reply is
                // made.
                if (answer && readCount > 0) {
                    std::vector<uint8_t> bytes{protocol::COMMAND_ID, protocol::CONTROLLER_TRANSFER,
                                               r[4], answer->count};
                    // Channel data is preceded by the lead byte and a zero. The count byte before
                    // them is the controller's own figure, not the length of what follows.
                    if (answer->channelData) {
                        bytes.push_back(answer->lead);
                        bytes.push_back(0);
                    }
                    bytes.insert(bytes.end(), answer->data.begin(), answer->data.end());
                    reply = std::move(bytes);
                }
                break;
            }
            case protocol::CALIBRATE:
                // With no controller there is nothing to calibrate, and the command is refused
                // just as when rejectCalibrate is set.
                if (!controller || controller->Config().rejectCalibrate) return false;
                controller->Calibrate();
                break;
            default:
                break;
        }
        // These faults touch the answer alone: the command has already done its work, so a host
        // that repeats it after a timeout performs it twice.
        if (reply && !faults.noAnswer && number != faults.dropReport) {
            // Byte 2 repeats the item or controller command asked for, and the XOR always changes
            // it. With wrongEchoReplies at 2, the first two replies are wrong and the third is
            // right.
            if (repliesSent < faults.wrongEchoReplies) (*reply)[2] ^= 0x5A;
            // Done before QueueReply pads the report, so the zeros at the end stay zeros.
            if (number == faults.garbleReport) {
                for (size_t i = 0; i < reply->size(); ++i)
                    (*reply)[i] ^= static_cast<uint8_t>(0xA5 + i);
            }
            ++repliesSent;
            QueueReply(std::move(*reply));
        }
        return true;
    }
};

// The USB bootloader: 65-byte reports without report ID, the signature first, then
// 64-byte blocks, then the return key.
class BootloaderInterface final : public SimInterface {
public:
    UsbUnit* unit = nullptr;
    Bench* bench = nullptr;

    // Takes full-size reports sent with Write and refuses others, where the command interface
    // would ignore them. The two keys are looked for before a block is stored, so they do not end
    // up in the flash. A block sent while no download is open is accepted and dropped.
    bool OnReport(Via via, std::span<const uint8_t> r, uint64_t nowMs) override {
        if (via != Via::Write || r.size() < protocol::BOOT_BYTES || r[0] != protocol::BOOT_ID) {
            return false;
        }
        const BenchProfile& profile = bench->Profile();
        // Compares the four bytes behind the report ID; the size check above keeps this within the
        // report.
        auto starts = [&](const std::array<uint8_t, 4>& key) {
            return std::equal(key.begin(), key.end(), r.begin() + 1);
        };
        if (starts(profile.bootloaderSignature)) {
            unit->downloadOpen = true;
            unit->controller->BeginDownload();
        } else if (starts(profile.applicationReturnKey) &&
                   (unit->downloadOpen || !unit->config.returnNeedsDownload)) {
            // Without a download the application starts on the flash as it was.
            if (std::exchange(unit->downloadOpen, false)) ++unit->downloads;
            // 'Z' goes with the application; AddUsbTouch sets 'U' for a unit that starts in its
            // bootloader.
            unit->controller->SetMode('Z');
            Leave();
            // The application returns after restartMs. AfterReportLocked, which Output calls next,
            // reads this pendingAt, so it must be set by then.
            unit->pending = unit->application;
            unit->pendingAt = nowMs + unit->config.restartMs;
        } else if (unit->downloadOpen) {
            unit->controller->Store(r.subspan(1, protocol::BOOT_BLOCK_BYTES));
        }
        return true;
    }
};

// Accepts whatever is sent and queues nothing, so reading from it times out.
class PlainInterface final : public SimInterface {
public:
    bool OnReport(Via, std::span<const uint8_t>, uint64_t) override { return true; }
};

}  // namespace

// The texts of the bench's failures, as hidraw gives them for the same causes.
constexpr const char* kGone = "No such device";
constexpr const char* kRefused = "Broken pipe";  // the device stalled the transfer
constexpr const char* kTimedOut = "timed out";

// An open device on the bench. It fails every transfer once its interface has left
// the bus, even if the interface comes back.
class BenchDevice final : public platform::HidDevice {
public:
    // Open calls this with the lock held, so the generation copied is the one it has just found
    // present. The shared pointer keeps the bench, and with it the interface behind the raw
    // pointer, in existence as long as the device.
    BenchDevice(std::shared_ptr<Bench> bench, SimInterface* iface, bool exclusive)
        : m_bench(std::move(bench)),
          m_iface(iface),
          m_generation(iface->generation),
          m_exclusive(exclusive) {}

    ~BenchDevice() override {
        std::lock_guard lock(m_bench->m_lock);
        // A handle whose interface has left must not count down: Leave has zeroed the counter, and
        // handles opened since then may be in it.
        if (Alive()) {
            --m_iface->openHandles;
            if (m_exclusive) m_iface->heldExclusive = false;
        }
    }

    std::string LastError() const override { return m_lastError; }

    bool GetAttributes(HidAttributes& attributes) override {
        std::lock_guard lock(m_bench->m_lock);
        m_lastError.clear();
        if (!Alive()) return Fail(kGone);
        attributes = m_iface->attributes;
        return true;
    }

    bool GetCaps(HidCaps& caps) override {
        std::lock_guard lock(m_bench->m_lock);
        m_lastError.clear();
        if (!Alive()) return Fail(kGone);
        caps = m_iface->caps;
        return true;
    }

    bool SetOutputReport(std::span<const uint8_t> report) override {
        return Output(Via::SetOutputReport, report);
    }

    // The timeout is not used, because the report is handled before the call returns.
    bool Write(std::span<const uint8_t> report, uint32_t) override {
        return Output(Via::Write, report);
    }

    // Gives the oldest queued report, or sleeps the whole timeout on the bench's clock and reports
    // Timeout. The inner block ends before the sleep so that other threads can use the bench
    // meanwhile.
    platform::HidReadResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs,
                                 size_t& transferred) override {
        transferred = 0;
        {
            std::lock_guard lock(m_bench->m_lock);
            m_lastError.clear();
            m_bench->UpdateLocked();
            if (!Alive()) {
                Fail(kGone);
                return platform::HidReadResult::Error;
            }
            if (!m_iface->input.empty()) {
                std::vector<uint8_t> report = std::move(m_iface->input.front());
                // The report is off the queue before its length is checked, so one too long for
                // the buffer is lost and the next Read gets the one behind it.
                m_iface->input.pop_front();
                // A longer report is not the one asked for; hidraw would cut it short.
                if (report.size() > buffer.size()) {
                    Fail("report longer than " + std::to_string(buffer.size()) + " bytes");
                    return platform::HidReadResult::Error;
                }
                transferred = report.size();
                std::memcpy(buffer.data(), report.data(), transferred);
                return transferred == buffer.size() ? platform::HidReadResult::Ok
                                                    : platform::HidReadResult::Short;
            }
        }
        // Nothing queued: the answers of this bench come at once, so nothing will.
        m_bench->GetClock().SleepMs(timeoutMs);
        m_lastError = kTimedOut;
        return platform::HidReadResult::Timeout;
    }

private:
    // `present` alone would not do: after Leave and Replug the interface is present again, but
    // this handle belongs to the earlier stay.
    bool Alive() const { return m_iface->present && m_iface->generation == m_generation; }

    // Returns false so that callers can set the text and fail in one statement.
    bool Fail(std::string text) {
        m_lastError = std::move(text);
        return false;
    }

    // Sends one report: bring the bus up to date, apply the faults, record the report, let the
    // interface act on it, then look for finished downloads. A report stopped by a fault is not
    // recorded, so it does not shift the numbers that later faults count by.
    bool Output(Via via, std::span<const uint8_t> report) {
        std::lock_guard lock(m_bench->m_lock);
        m_lastError.clear();
        const uint64_t now = m_bench->NowMs();
        m_bench->UpdateLocked();
        if (!Alive()) return Fail(kGone);
        SimInterface& iface = *m_iface;
        if (iface.faults.failOutput) return Fail(kRefused);
        const auto& prefix = iface.faults.failPrefix;
        if (!prefix.empty() && report.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), report.begin())) {
            // With failPrefixSkip at 2, two reports that begin with the prefix pass and the third
            // and later ones are refused.
            if (iface.faults.failPrefixSkip <= 0) return Fail(kRefused);
            --iface.faults.failPrefixSkip;
        }
        // Unplugged after N reports: the next one finds the device gone.
        if (iface.faults.unplugAfterReports >= 0 &&
            static_cast<int>(iface.received.size()) >= iface.faults.unplugAfterReports) {
            iface.Leave();
            iface.unplugged = true;
            return Fail(kGone);
        }
        // Has to come before OnReport, which takes the report's number from the size of
        // `received`.
        iface.received.push_back({via, {report.begin(), report.end()}});
        // Fail runs only when OnReport returns false, so the error text stays empty on success. A
        // report refused here remains in `received`.
        const bool handled = iface.OnReport(via, report, now) || Fail(kRefused);
        // Comes after OnReport, because it looks for download counts that the report may just have
        // raised.
        m_bench->AfterReportLocked(now);
        return handled;
    }

    std::shared_ptr<Bench> m_bench;
    SimInterface* m_iface;
    uint64_t m_generation;
    bool m_exclusive;
    std::string m_lastError;
};

class BenchBackend final : public platform::HidBackend, public platform::HidHotplug {
public:
    // Starts from the present change count, so devices added or moved before the backend existed
    // do not wake its first wait.
    explicit BenchBackend(std::shared_ptr<Bench> bench) : m_bench(std::move(bench)) {
        std::lock_guard lock(m_bench->m_lock);
        m_seen = m_bench->m_changes;
    }

    // No value means that enumeration itself failed; a bus without devices gives an empty list.
    std::optional<std::vector<platform::HidInterface>> Enumerate() override {
        std::lock_guard lock(m_bench->m_lock);
        m_bench->UpdateLocked();
        if (m_bench->m_enumerationFails ||
            (m_bench->m_enumerationFailsAt && m_bench->NowMs() >= *m_bench->m_enumerationFailsAt))
            return std::nullopt;
        std::vector<platform::HidInterface> list;
        for (const auto& iface : m_bench->m_interfaces) {
            if (!iface->present) continue;
            platform::HidInterface entry;
            entry.memberIndex = iface->index;
            entry.path = iface->path;
            entry.port = iface->port;
            entry.serial = iface->serial;
            if (m_bench->m_instanceNames) entry.instance = iface->Instance();
            list.push_back(std::move(entry));
        }
        // m_interfaces keeps the order of adding, while ArriveLocked may hand out lower indices to
        // later devices, so the list is sorted by index.
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.memberIndex < b.memberIndex; });
        return list;
    }

    std::unique_ptr<platform::HidDevice> Open(const std::string& path, platform::HidShare share,
                                              platform::HidOpenError* error,
                                              std::string* reason) override {
        auto fail = [&](platform::HidOpenError why) {
            if (error) *error = why;
            if (reason) *reason = OpenFailureText(why);
            return nullptr;
        };
        std::lock_guard lock(m_bench->m_lock);
        m_bench->UpdateLocked();
        for (const auto& iface : m_bench->m_interfaces) {
            if (!iface->present || iface->path != path) continue;
            // Only successful opens are counted: with a limit of 2, two opens succeed and further
            // ones are denied. A negative limit denies none.
            const int limit = iface->faults.refuseOpensAfter;
            if (iface->faults.accessDenied || (limit >= 0 && iface->opens >= limit)) {
                return fail(platform::HidOpenError::AccessDenied);
            }
            const bool exclusive = share == platform::HidShare::Exclusive;
            // An exclusive open needs an interface without handles, and an exclusive holder keeps
            // everyone else out. That is why heldExclusive can simply be assigned below without
            // dropping another holder's claim.
            if (iface->heldExclusive || (exclusive && iface->openHandles > 0)) {
                return fail(platform::HidOpenError::Busy);
            }
            ++iface->openHandles;
            ++iface->opens;
            iface->heldExclusive = exclusive;
            if (error) *error = platform::HidOpenError::None;
            if (reason) reason->clear();
            return std::make_unique<BenchDevice>(m_bench, iface.get(), exclusive);
        }
        return fail(platform::HidOpenError::NotFound);
    }

    uint16_t VendorIdOf(const std::string& path) const override {
        std::lock_guard lock(m_bench->m_lock);
        for (const auto& iface : m_bench->m_interfaces) {
            if (iface->present && iface->path == path) return iface->attributes.vendorId;
        }
        return 0;
    }

    std::string Name() const override { return "simulated bench"; }
    // The bench's refused opens stand for hidraw nodes without the udev rule.
    std::string AccessDeniedHint() const override {
        return "install the udev rule 70-zelmor-tptool.rules";
    }

    platform::HidHotplug* Hotplug() override { return this; }
    // WaitForChange advances m_seen, so a change reported once does not end the next wait.
    bool WaitForChange(uint32_t timeoutMs) override {
        return m_bench->WaitForChange(m_seen, timeoutMs);
    }

private:
    static const char* OpenFailureText(platform::HidOpenError why) {
        switch (why) {
            case platform::HidOpenError::AccessDenied:
                return "Permission denied";
            case platform::HidOpenError::Busy:
                return "locked by another program";
            case platform::HidOpenError::NotFound:
                return "No such file or directory";
            default:
                return "";
        }
    }

    std::shared_ptr<Bench> m_bench;
    uint64_t m_seen = 0;  // the bench's change count when last asked
};

// A virtual clock is taken as it stands, so times given to the bench are that clock's own; a real
// one is counted from the bench's creation. A null clock means a real one.
Bench::Bench(std::shared_ptr<platform::Clock> clock, BenchProfile profile)
    : m_clock(std::move(clock)), m_profile(profile) {
    if (!m_clock) m_clock = std::make_shared<platform::RealClock>();
    m_clockBase = m_clock->IsVirtual() ? 0 : m_clock->TickMs();
}

uint64_t Bench::NowMs() {
    // 32-bit ticks wrap after 49 days; a bench session is far shorter.
    return static_cast<uint32_t>(m_clock->TickMs() - static_cast<uint32_t>(m_clockBase));
}

// shared_from_this needs the bench to be owned by a shared_ptr already, as MakeDefault creates it.
// Backends share the bench, but each keeps its own count of changes seen.
std::shared_ptr<platform::HidBackend> Bench::Backend() {
    return std::make_shared<BenchBackend>(shared_from_this());
}

void Bench::SetEnumerationFails(bool fails) {
    std::lock_guard lock(m_lock);
    m_enumerationFails = fails;
}

void Bench::SetEnumerationFailsAt(uint64_t atMs) {
    std::lock_guard lock(m_lock);
    m_enumerationFailsAt = atMs;
}

void Bench::SetInstanceNames(bool named) {
    std::lock_guard lock(m_lock);
    m_instanceNames = named;
}

// The ordinal is the interface's place in m_interfaces, unlike `index`, which ArriveLocked may
// change. The pointer returned stays valid when more are added, since the container holds pointers
// to the interfaces.
SimInterface* Bench::Own(std::unique_ptr<SimInterface> iface) {
    iface->owner = this;
    iface->ordinal = m_interfaces.size();
    m_interfaces.push_back(std::move(iface));
    return m_interfaces.back().get();
}

// The reference returned is kept by callers and by scheduled events, so m_devices must not move
// its elements when it grows. Ports follow the order of adding: the first device gets "1-1", the
// second "1-2".
BenchDeviceInfo& Bench::AddDevice(BenchDeviceInfo info) {
    m_devices.push_back(std::move(info));
    BenchDeviceInfo& device = m_devices.back();
    SetPort(device, "1-" + std::to_string(m_devices.size()));
    return device;
}

// The application comes before the bootloader, and ArriveLocked gives out indices in this order.
std::vector<SimInterface*> Bench::InterfacesOf(const BenchDeviceInfo& device) const {
    if (device.usb) return {device.usb->application, device.usb->bootloader};
    return {device.primary};
}

void Bench::SetPort(BenchDeviceInfo& device, const std::string& port) {
    for (SimInterface* iface : InterfacesOf(device))
        iface->port = port;
}

void Bench::SetSerial(BenchDeviceInfo& device, const std::string& serial) {
    device.primary->serial = serial;
    if (device.usb) {
        device.usb->application->serial = serial;
        device.usb->bootloader->serial = device.usb->config.bootloaderKeepsSerial ? serial : "";
    }
}

// Takes a device already added off the bus until `atMs`. `present` is cleared directly and not
// through Leave, so no change is noted until it arrives. While it waits, its indices count as free
// and departures by port pass it over.
void Bench::ScheduleArrival(BenchDeviceInfo& device, uint64_t atMs) {
    std::lock_guard lock(m_lock);
    for (SimInterface* iface : InterfacesOf(device))
        iface->present = false;
    device.waiting = true;
    Scheduled event;
    event.at = atMs;
    event.arrival = &device;
    ScheduleLocked(std::move(event));
}

// Stores the port and not a device, so whatever is plugged in there when the time comes is what
// leaves.
void Bench::ScheduleDeparture(const std::string& port, uint64_t atMs) {
    std::lock_guard lock(m_lock);
    Scheduled event;
    event.at = atMs;
    event.port = port;
    ScheduleLocked(std::move(event));
}

void Bench::ScheduleLocked(Scheduled event) {
    // Stable in time: events due at the same moment keep the order they were given,
    // except that departures come first: a unit swapped for another at one moment leaves
    // before the other arrives, and nothing looks at the bus in between.
    const auto key = [](const Scheduled& e) { return std::make_pair(e.at, e.arrival != nullptr); };
    // upper_bound lands behind events with an equal key, which keeps the order they were given in.
    // With two arrivals due at 500, a third goes behind them, while a departure at 500 goes in
    // front.
    auto later =
        std::upper_bound(m_schedule.begin(), m_schedule.end(), event,
                         [&](const Scheduled& a, const Scheduled& b) { return key(a) < key(b); });
    m_schedule.insert(later, std::move(event));
}

void Bench::Unplug(BenchDeviceInfo& device) {
    std::lock_guard lock(m_lock);
    DepartLocked(device);
}

// Final for a device: a second departure does nothing. Clearing `waiting` makes UpdateLocked skip
// an arrival still scheduled, and clearing `pending` stops a restart under way from bringing the
// unit back.
void Bench::DepartLocked(BenchDeviceInfo& device) {
    if (device.departed) return;
    device.departed = true;
    device.waiting = false;
    if (device.usb) device.usb->pending = nullptr;
    for (SimInterface* iface : InterfacesOf(device))
        iface->Release();
    if (device.controller) device.controller->Release();
}

// Gives the device the lowest indices that no other plugged-in device holds. If the others hold 0
// and 2, a USB unit gets 1 for its application and 3 for its bootloader. Both interfaces of a unit
// keep their index, though one of them is off the bus.
void Bench::ArriveLocked(BenchDeviceInfo& device) {
    device.waiting = false;
    std::set<int> held;
    for (const BenchDeviceInfo& other : m_devices) {
        if (&other == &device || other.waiting || other.departed) continue;
        for (const SimInterface* iface : InterfacesOf(other))
            held.insert(iface->index);
    }
    int next = 0;
    for (SimInterface* iface : InterfacesOf(device)) {
        while (held.count(next))
            ++next;
        iface->index = next++;
    }
    SimInterface* up = device.primary;
    if (device.usb && device.usb->config.startInBootloader) up = device.usb->bootloader;
    up->present = true;
    NoteChangeLocked();
}

// The counter is what WaitForChange compares; the notification wakes threads that wait on a real
// clock.
void Bench::NoteChangeLocked() {
    ++m_changes;
    m_changed.notify_all();
}

// Plans the unplugging of devices that are to leave some time after an upgrade. downloadsSeen
// makes a finished download count once, however many reports follow.
void Bench::AfterReportLocked(uint64_t nowMs) {
    for (BenchDeviceInfo& device : m_devices) {
        if (!device.unplugAfterUpgradeMs || device.departed) continue;
        // A USB controller is back when its application comes up after the return key;
        // a controller behind a bridge as soon as it is in application mode again.
        const bool usb = device.usb != nullptr;
        const int downloads =
            usb ? device.usb->downloads
                : (device.controller ? device.controller->ReturnsAfterDownload() : 0);
        if (downloads == device.downloadsSeen) continue;
        device.downloadsSeen = downloads;
        // For a USB unit the delay runs from its return to the bus: back at 1300 with a delay of
        // 200, it is unplugged at 1500.
        const uint64_t back = usb && device.usb->pending ? device.usb->pendingAt : nowMs;
        Scheduled event;
        event.at = back + *device.unplugAfterUpgradeMs;
        event.departure = &device;
        ScheduleLocked(std::move(event));
    }
}

// The schedule is sorted, so its first event is the earliest there; restarts are kept in the units
// and have to be compared one by one.
std::optional<uint64_t> Bench::NextChangeLocked() const {
    std::optional<uint64_t> next;
    if (!m_schedule.empty()) next = m_schedule.front().at;
    for (const auto& unit : m_units) {
        if (unit->pending && (!next || unit->pendingAt < *next)) next = unit->pendingAt;
    }
    return next;
}

// Returns true once the change count differs from `seen`, which it then updates. Changes made
// before the call end it at once, and several of them are reported as one.
bool Bench::WaitForChange(uint64_t& seen, uint32_t timeoutMs) {
    std::unique_lock lock(m_lock);
    UpdateLocked();
    const uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        if (m_changes != seen) {
            seen = m_changes;
            return true;
        }
        const uint64_t now = NowMs();
        if (now >= deadline) return false;
        uint64_t until = deadline;
        // Wait no longer than to the next event. At 100 with a deadline of 600, an event at 350
        // gives 250 ms and one at 900 gives 500. The deadline check above ensures now < deadline,
        // as clamp needs its bounds in order.
        if (auto next = NextChangeLocked()) until = std::clamp(*next, now, deadline);
        const auto wait = static_cast<uint32_t>(until - now);
        if (m_clock->IsVirtual()) {
            // Time passes only by sleeping: sleep to the next change, or the whole wait.
            lock.unlock();
            // The sleep happens without the lock, so other threads can reach the bench; the state
            // is looked at afresh after locking again.
            m_clock->SleepMs(wait);
            lock.lock();
        } else if (wait > 0) {
            // Another thread may unplug or restart a device meanwhile.
            m_changed.wait_for(lock, std::chrono::milliseconds(wait));
        }
        // Applies what has fallen due, and the loop then compares the count again, so waking early
        // does no harm.
        UpdateLocked();
    }
}

// Two interfaces can have the same index once one has departed and another has taken its number,
// so a present one is preferred.
SimInterface* Bench::FindByIndex(int index) {
    for (const auto& iface : m_interfaces) {
        if (iface->index == index && iface->present) return iface.get();
    }
    for (const auto& iface : m_interfaces) {
        if (iface->index == index) return iface.get();
    }
    return nullptr;
}

// Handles from before the unplugging stay dead, since the generation has moved on. The report
// limit is switched off because `received` still holds the old reports, and the next one would
// unplug the interface again.
void Bench::Replug(SimInterface* iface) {
    std::lock_guard lock(m_lock);
    if (!iface->present) NoteChangeLocked();
    iface->present = true;
    iface->unplugged = false;
    iface->faults.unplugAfterReports = -1;
}

// Brings the bus up to the present moment. Restarts that are due come first, then scheduled events
// in order, including several that fell due since the last call.
void Bench::UpdateLocked() {
    const uint64_t now = NowMs();
    for (const auto& unit : m_units) {
        if (unit->pending && now >= unit->pendingAt) {
            unit->pending->present = true;
            unit->pending->input.clear();
            unit->pending = nullptr;
            NoteChangeLocked();
        }
    }
    while (!m_schedule.empty() && m_schedule.front().at <= now) {
        // Taken out of the schedule before it is acted on, so that skipping it with `continue`
        // cannot meet the same event again.
        const Scheduled event = std::move(m_schedule.front());
        m_schedule.erase(m_schedule.begin());
        if (BenchDeviceInfo* device = event.arrival) {
            // The device was unplugged before it arrived, so its arrival no longer applies.
            if (!device->waiting) continue;
            ArriveLocked(*device);
        } else if (event.departure) {
            DepartLocked(*event.departure);
        } else {
            for (BenchDeviceInfo& onPort : m_devices) {
                // Devices that have already left the port may still match, but DepartLocked does
                // nothing for them.
                if (!onPort.waiting && onPort.primary->port == event.port) DepartLocked(onPort);
            }
        }
    }
}

BenchDeviceInfo& Bench::AddBridge(int index, const std::string& path,
                                  std::optional<ControllerConfig> controller, FaultConfig faults) {
    auto iface = std::make_unique<CommandInterface>();
    iface->index = index;
    iface->path = path;
    iface->attributes = {m_profile.vendorId, protocol::PID_BRIDGE};
    iface->caps = COMMAND_CAPS;
    iface->faults = faults;
    iface->bench = this;
    // These lie in the queue before a command is sent, so a host reads them ahead of its first
    // real answer. The third byte numbers them from 0.
    for (int i = 0; i < faults.staleReports; ++i) {
        iface->QueueReply({protocol::COMMAND_ID, 0xEE, static_cast<uint8_t>(i)});
    }
    BenchDeviceInfo info;
    info.name = "bridge";
    if (controller) {
        // The bench owns the model; the interface and the device info hold plain pointers to it.
        // Without a controller both stay null and transfers go unanswered.
        m_controllers.push_back(std::make_unique<ControllerModel>(*controller));
        iface->controller = m_controllers.back().get();
        info.controller = iface->controller;
    }
    info.primary = Own(std::move(iface));
    return AddDevice(info);
}

BenchDeviceInfo& Bench::AddUsbTouch(int index, const std::string& path, int bootIndex,
                                    const std::string& bootPath, ControllerConfig controller,
                                    UsbUnitConfig unitConfig, FaultConfig faults,
                                    FaultConfig bootFaults) {
    // The unit owns the controller model, and both interfaces point back to the unit, so they
    // share its download state and pending restart.
    auto unit = std::make_unique<UsbUnit>(unitConfig, controller);

    auto app = std::make_unique<CommandInterface>();
    app->index = index;
    app->path = path;
    app->attributes = {m_profile.vendorId, protocol::PID_USB_TOUCH};
    app->caps = COMMAND_CAPS;
    app->faults = faults;
    app->controller = unit->controller.get();
    app->unit = unit.get();
    app->bench = this;
    for (int i = 0; i < faults.staleReports; ++i) {
        app->QueueReply({protocol::COMMAND_ID, 0xEE, static_cast<uint8_t>(i)});
    }

    auto boot = std::make_unique<BootloaderInterface>();
    boot->index = bootIndex;
    boot->path = bootPath;
    boot->attributes = {m_profile.vendorId, protocol::PID_USB_TOUCH};
    boot->caps = BOOT_CAPS;
    boot->faults = bootFaults;
    boot->unit = unit.get();
    boot->bench = this;

    unit->application = Own(std::move(app));
    unit->bootloader = Own(std::move(boot));
    // One of the two interfaces is switched off here, as application and bootloader take turns on
    // the bus. The controller's mode has to match the one left on.
    if (unitConfig.startInBootloader) {
        unit->application->present = false;
        unit->controller->SetMode('U');
    } else {
        unit->bootloader->present = false;
    }
    BenchDeviceInfo info;
    info.name = "usb-touch";
    info.primary = unit->application;
    info.controller = unit->controller.get();
    info.usb = unit.get();
    // Moving the pointer does not move the unit, so the addresses already given to the interfaces
    // and to `info` stay good. `unit` itself is empty from here on.
    m_units.push_back(std::move(unit));
    return AddDevice(info);
}

BenchDeviceInfo& Bench::AddHid(int index, const std::string& path, HidAttributes attributes,
                               HidCaps caps) {
    auto iface = std::make_unique<PlainInterface>();
    iface->index = index;
    iface->path = path;
    iface->attributes = attributes;
    iface->caps = caps;
    BenchDeviceInfo info;
    info.name = "hid";
    info.primary = Own(std::move(iface));
    return AddDevice(info);
}

// Builds a bench with a bridge at index 0 and a USB touch unit at 1, whose bootloader has index 2.
// Their ports come out as "1-1" and "1-2", and the unit alone gets a serial number.
std::shared_ptr<Bench> Bench::MakeDefault(std::shared_ptr<platform::Clock> clock,
                                          const BenchProfile& profile) {
    auto bench = std::make_shared<Bench>(std::move(clock), profile);
    bench->AddBridge(0, "sim/bridge-0", ControllerConfig{});
    ControllerConfig usb;
    usb.xResolution = 1920;
    usb.yResolution = 1080;
    usb.xChannels = 48;
    usb.yChannels = 27;
    usb.firmwareVersion = {2, 0, 1, 7};
    usb.protocolVersion = {3, 0};
    bench->SetSerial(bench->AddUsbTouch(1, "sim/usb-touch-0", 2, "sim/usb-boot-0", usb),
                     "ZTP20417");
    return bench;
}

}  // namespace zelmor::sim
