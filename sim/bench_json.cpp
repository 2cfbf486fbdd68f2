// Bench descriptions in JSON. Every field is optional unless said otherwise; what is
// not given takes the default of the default bench. Every field given is checked for
// its type and range, and a field that is not known here is refused, so a misspelt
// fault never silently turns into no fault at all.
#include <algorithm>
#include <map>
#include <set>

#include "platform/json_fields.h"
#include "platform/usb_port.h"
#include "sim/bench.h"

namespace zelmor::sim {

namespace {

using namespace json_fields;

// Turns a JSON text into a Bench of simulated devices, or into an error message that names the
// offending field by its JSON pointer. Bench::FromJson parses the text, makes an empty bench and
// hands it to a Loader, which calls the bench's Add, Set and Schedule methods while it walks the
// devices, then the arrivals, then the departures. That order matters: indexes count on from one
// device to the next, and a departure may name only a port already collected from a device. The
// helpers end the load through Fail at the first bad value, and a bench left half filled by that
// is not returned.
constexpr int64_t MAX_INDEX = 255;
constexpr size_t MAX_DEVICES = 256;
// Arrivals and departures are each held to this limit separately, so a description may hold 1024
// of both.
constexpr size_t MAX_EVENTS = 1024;
constexpr int64_t MAX_COUNT = 1000000;         // counts of reports, answers and opens
constexpr int64_t MAX_STALE_REPORTS = 64;      // hidraw keeps at most 64 reports queued
constexpr int64_t MAX_DELAY_MS = 600000;       // restart and unplug delays: 10 minutes
constexpr int64_t MAX_AT_MS = 86400000;        // arrivals and departures: within a day
constexpr int64_t MAX_CHANNEL_FF_BYTES = 510;  // 255 X and 255 Y channels
constexpr size_t MAX_FAIL_PREFIX = 65;         // the longest report

// Quoted by both messages about "kind" in Loader::Device, the missing one and the unknown one. A
// new kind needs its name here, a field list below and a branch there.
const char* const KINDS = "bridge, usb-touch or hid";
// Fields refuses a name outside the list it is given, so a field read in Bridge or Device can only
// be used once it is listed here. The order also shows in the "known here" part of the message.
constexpr std::string_view BRIDGE_FIELDS[] = {
    "kind", "index", "path", "port", "serial", "faults", "controller", "unplugAfterUpgradeMs"};
constexpr std::string_view USB_TOUCH_FIELDS[] = {"kind",
                                                 "index",
                                                 "path",
                                                 "port",
                                                 "serial",
                                                 "faults",
                                                 "controller",
                                                 "unplugAfterUpgradeMs",
                                                 "restartMs",
                                                 "bootloaderNeverComes",
                                                 "startInBootloader",
                                                 "bootloaderKeepsSerial",
                                                 "returnNeedsDownload",
                                                 "bootloaderIndex",
                                                 "bootloaderPath",
                                                 "bootloader"};
// Without "controller" and "unplugAfterUpgradeMs", so giving either to a plain HID device is an
// error instead of being ignored.
constexpr std::string_view HID_FIELDS[] = {"kind",      "index",  "path",        "port",
                                           "serial",    "faults", "vendorId",    "productId",
                                           "usagePage", "usage",  "inputLength", "outputLength"};
// A USB string descriptor holds at most 126 characters.
constexpr size_t MAX_SERIAL_CHARACTERS = 126;

// Fail does not return, so a value that is no string and a string that is no port path both end
// there. The empty string is accepted on purpose as an unknown port.
std::string Port(const json& value, const std::string& pointer) {
    if (value.is_string()) {
        const std::string& port = value.get_ref<const std::string&>();
        if (port.empty() || platform::IsUsbPortPath(port)) return port;
    }
    Fail(pointer, Describe(value) +
                      " is not a USB port path such as \"1-4.2\" (or \"\" for an unknown port)");
}

// A USB serial number: 1 to 126 characters, no control characters.
std::string Serial(const json& value, const std::string& pointer) {
    if (value.is_string()) {
        const std::string& serial = value.get_ref<const std::string&>();
        // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
        // skipped. "é" is the bytes C3 A9; C3 counts and A9 does not, which makes one character.
        const size_t characters = static_cast<size_t>(
            std::count_if(serial.begin(), serial.end(), [](char c) { return (c & 0xC0) != 0x80; }));
        const bool clean = std::none_of(serial.begin(), serial.end(), [](char c) {
            // Where char is signed, the bytes of non-ASCII characters are negative and would all
            // compare below 0x20; the cast keeps them from being taken for control characters.
            const unsigned char u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7F;
        });
        // An empty serial is refused, unlike an empty port: a device without a serial leaves the
        // field out.
        if (!serial.empty() && characters <= MAX_SERIAL_CHARACTERS && clean) return serial;
    }
    Fail(pointer, Describe(value) + " is not a USB serial number (1 to " +
                      std::to_string(MAX_SERIAL_CHARACTERS) +
                      " characters, no control characters)");
}

// Starts from the defaults of ControllerConfig and overwrites only what is given, so {} yields the
// default controller. modeChangeDelayMs has no field here and keeps its 500 ms.
ControllerConfig ReadController(const json& j, const std::string& pointer) {
    const Fields f(j, pointer,
                   {"mode", "firmwareVersion", "bootloaderVersion", "protocolVersion", "command41",
                    "xResolution", "yResolution", "xChannels", "yChannels", "flashSizeCode",
                    "channelValue", "channelFFBytes", "modeNeverChanges", "rejectCalibrate"});
    ControllerConfig c;
    if (const json* mode = f.Find("mode")) {
        // The order of the tests matters: get_ref needs a string, and [0] needs the size to be
        // known. size() counts bytes, so "é", two bytes in UTF-8, is refused just as "ZU" is.
        const bool letter =
            mode->is_string() && mode->get_ref<const std::string&>().size() == 1 &&
            static_cast<unsigned char>(mode->get_ref<const std::string&>()[0]) < 0x80;
        if (!letter) {
            Fail(f.Pointer("mode"), Describe(*mode) +
                                        " is not a mode letter (\"Z\" application, \"U\" "
                                        "bootloader, or any other one ASCII character)");
        }
        c.mode = mode->get_ref<const std::string&>()[0];
    }
    // The length demanded is that of the target array: four bytes here, two for protocolVersion.
    f.Bytes("firmwareVersion", c.firmwareVersion);
    f.Bytes("bootloaderVersion", c.bootloaderVersion);
    f.Bytes("protocolVersion", c.protocolVersion);
    f.Bytes("command41", c.command41);
    f.Int("xResolution", c.xResolution, 0, 0xFFFF);
    f.Int("yResolution", c.yResolution, 0, 0xFFFF);
    f.Int("xChannels", c.xChannels, 0, 255);
    f.Int("yChannels", c.yChannels, 0, 255);
    f.Int("flashSizeCode", c.flashSizeCode, 0, 255);
    f.Int("channelValue", c.channelValue, 0, 255);
    // The bound is the most that any controller can have, not the sum of this one's xChannels and
    // yChannels.
    f.Int("channelFFBytes", c.channelFFBytes, 0, MAX_CHANNEL_FF_BYTES);
    f.Bool("modeNeverChanges", c.modeNeverChanges);
    f.Bool("rejectCalibrate", c.rejectCalibrate);
    return c;
}

// The faults of a device that answers (bridge, USB controller, bootloader) or of one
// that never does (any other HID interface), where faults of answers mean nothing.
FaultConfig ReadFaults(const json& j, const std::string& pointer, bool answers = true) {
    // The shorter list drops the faults that alter answers. The reads below are the same for both:
    // a name missing from the list cannot have been given, so its default stays.
    const Fields f =
        answers ? Fields(j, pointer,
                         {"noAnswer", "staleReports", "wrongEchoReplies", "unplugAfterReports",
                          "garbleReport", "dropReport", "failOutput", "accessDenied",
                          "refuseOpensAfter", "ignoreCommand", "failPrefix", "failPrefixSkip"})
                : Fields(j, pointer,
                         {"unplugAfterReports", "failOutput", "accessDenied", "refuseOpensAfter",
                          "failPrefix", "failPrefixSkip"});
    FaultConfig faults;
    f.Bool("noAnswer", faults.noAnswer);
    f.Int("staleReports", faults.staleReports, 0, MAX_STALE_REPORTS);
    f.Int("wrongEchoReplies", faults.wrongEchoReplies, 0, MAX_COUNT);
    // -1 is let through as the setting for never; 0 is a real count.
    f.Int("unplugAfterReports", faults.unplugAfterReports, -1, MAX_COUNT);
    f.Int("garbleReport", faults.garbleReport, -1, MAX_COUNT);
    f.Int("dropReport", faults.dropReport, -1, MAX_COUNT);
    f.Bool("failOutput", faults.failOutput);
    f.Bool("accessDenied", faults.accessDenied);
    f.Int("refuseOpensAfter", faults.refuseOpensAfter, -1, MAX_COUNT);
    // -1 equals no command byte, whereas 0 to 255 each name one.
    f.Int("ignoreCommand", faults.ignoreCommand, -1, 255);
    // Read through ByteList because its length may vary from 0 to 65 bytes, where Bytes asks for
    // exactly the length of its target.
    if (const json* prefix = f.Find("failPrefix")) {
        faults.failPrefix = ByteList(*prefix, f.Pointer("failPrefix"), 0, MAX_FAIL_PREFIX);
    }
    f.Int("failPrefixSkip", faults.failPrefixSkip, 0, MAX_COUNT);
    return faults;
}

// Serves a single load: the index count and the sets of taken indexes, paths and ports build up
// from device to device and are not reset. It keeps references to the bench and the profile, so
// both must outlive it.
class Loader {
public:
    Loader(Bench& bench, const BenchProfile& profile) : m_bench(bench), m_profile(profile) {}

    void Load(const json& root) {
        const Fields f(root, "",
                       {"devices", "arrivals", "departures", "enumerationFails",
                        "enumerationFailsAt", "instanceNames"});
        // The bench is told only when the value differs from the default, here and for
        // instanceNames below.
        bool enumerationFails = false;
        f.Bool("enumerationFails", enumerationFails);
        if (enumerationFails) m_bench.SetEnumerationFails(true);
        if (const json* at = f.Find("enumerationFailsAt")) {
            m_bench.SetEnumerationFailsAt(
                static_cast<uint64_t>(Integer(*at, f.Pointer("enumerationFailsAt"), 0, MAX_AT_MS)));
        }
        bool instanceNames = true;
        f.Bool("instanceNames", instanceNames);
        if (!instanceNames) m_bench.SetInstanceNames(false);
        // Required, but it may be empty: a bench can start bare and be filled by arrivals alone.
        const json& devices = f.Required("devices", "an array of devices");
        ArrayOf(devices, f.Pointer("devices"), MAX_DEVICES, "devices");
        // Array order decides the default indexes, and through them the default paths.
        for (size_t i = 0; i < devices.size(); ++i)
            Device(devices[i], Child(f.Pointer("devices"), i), std::nullopt);

        // Read after the devices, so that default indexes go on from the last of them, and before
        // the departures, so that an arriving device's port can be named there. Position in the
        // array, not "at", sets the count.
        if (const json* arrivals = f.Find("arrivals")) {
            ArrayOf(*arrivals, f.Pointer("arrivals"), MAX_EVENTS, "arrivals");
            for (size_t i = 0; i < arrivals->size(); ++i) {
                const Fields a((*arrivals)[i], Child(f.Pointer("arrivals"), i), {"at", "device"});
                const uint64_t at = static_cast<uint64_t>(
                    Integer(a.Required("at", "the time in ms"), a.Pointer("at"), 0, MAX_AT_MS));
                Device(a.Required("device", "a device as in \"devices\""), a.Pointer("device"), at);
            }
        }
        if (const json* departures = f.Find("departures")) {
            ArrayOf(*departures, f.Pointer("departures"), MAX_EVENTS, "departures");
            for (size_t i = 0; i < departures->size(); ++i) {
                const Fields d((*departures)[i], Child(f.Pointer("departures"), i), {"at", "port"});
                const uint64_t at = static_cast<uint64_t>(
                    Integer(d.Required("at", "the time in ms"), d.Pointer("at"), 0, MAX_AT_MS));
                const std::string port =
                    Port(d.Required("port", "the port to unplug"), d.Pointer("port"));
                // By now m_ports holds the port of each device and each arrival, so a mistyped
                // port is refused here instead of scheduling a departure that unplugs nothing.
                if (!m_ports.count(port)) {
                    Fail(d.Pointer("port"), "\"" + Printable(port) + "\" is the port of no device");
                }
                m_bench.ScheduleDeparture(port, at);
            }
        }
    }

private:
    // Must run before the caller uses size() as a loop bound or indexes the value. "what" is the
    // plural noun for both messages, as in "holds more than 256 devices".
    static void ArrayOf(const json& value, const std::string& pointer, size_t max,
                        const char* what) {
        if (!value.is_array()) Fail(pointer, Describe(value) + " is not an array of " + what);
        if (value.size() > max) {
            Fail(pointer, Describe(value) + " holds more than " + std::to_string(max) + " " + what);
        }
    }

    // A member index; one not given counts on from the device before. A device that
    // arrives later takes the lowest indexes free at its arrival (Bench::ArriveLocked),
    // so its count here only names its default paths, and may go past the last index.
    int Index(const Fields& f, const char* key, int fallback, bool present) {
        if (const json* v = f.Find(key)) {
            return static_cast<int>(Integer(*v, f.Pointer(key), 0, MAX_INDEX));
        }
        // After a device at index 255 the next default is 256: an error for a device on the bus at
        // the start, accepted for one that arrives later.
        if (present && fallback > MAX_INDEX) {
            Fail(f.Pointer(key), "missing, and the next index " + std::to_string(fallback) +
                                     " is past " + std::to_string(MAX_INDEX));
        }
        return fallback;
    }

    // Only a given path is checked by DevicePath; the fallback is put together by the callers from
    // a fixed prefix and a number.
    std::string Path(const Fields& f, const char* key, const std::string& fallback) {
        const json* v = f.Find(key);
        return v ? DevicePath(*v, f.Pointer(key)) : fallback;
    }

    // Devices on the bus at the start need member indexes and paths of their own.
    void Present(const Fields& f, const char* indexKey, int index, const char* pathKey,
                 const std::string& path) {
        // emplace leaves an entry that is already there alone, so on a clash byIndex points at the
        // first holder and the message can name its device.
        const auto [byIndex, newIndex] = m_presentIndexes.emplace(index, f.Pointer());
        if (!newIndex) {
            Fail(f.Pointer(indexKey),
                 std::to_string(index) + " is already the index of " + byIndex->second);
        }
        const auto [byPath, newPath] = m_presentPaths.emplace(path, f.Pointer());
        if (!newPath) {
            Fail(f.Pointer(pathKey),
                 "\"" + Printable(path) + "\" is already the path of " + byPath->second);
        }
    }

    void Device(const json& d, const std::string& pointer, std::optional<uint64_t> arriveAt) {
        // Has to come before the search for "kind": find on a value that is no object simply finds
        // nothing, and 7 would be reported as a device without a kind.
        if (!d.is_object()) Fail(pointer, Describe(d) + " is not an object");
        // Read by hand, ahead of Fields, because the kind decides which field list Fields is
        // given.
        const auto kindIt = d.find("kind");
        if (kindIt == d.end()) Fail(Child(pointer, "kind"), std::string("missing (") + KINDS + ")");
        // A kind that is not a string matches no branch below and is reported with its own value
        // by the last one.
        const std::string kind = kindIt->is_string() ? kindIt->get<std::string>() : "";
        const bool present = !arriveAt;
        BenchDeviceInfo* device = nullptr;
        // Filled inside the branch that knows the list, yet still needed after it for the fields
        // the kinds share.
        std::optional<Fields> f;
        if (kind == "bridge") {
            device = Bridge(f.emplace(d, pointer, BRIDGE_FIELDS), present);
        } else if (kind == "usb-touch") {
            device = UsbTouch(f.emplace(d, pointer, USB_TOUCH_FIELDS), present);
        } else if (kind == "hid") {
            device = Hid(f.emplace(d, pointer, HID_FIELDS), present);
        } else {
            Fail(Child(pointer, "kind"),
                 Describe(*kindIt) + " is not a device kind (" + KINDS + ")");
        }
        // Without "port" the device keeps the port the bench gave it when it was added.
        if (const json* port = f->Find("port")) {
            m_bench.SetPort(*device, Port(*port, f->Pointer("port")));
        }
        if (const json* serial = f->Find("serial")) {
            m_bench.SetSerial(*device, Serial(*serial, f->Pointer("serial")));
        }
        // Must follow SetPort, so that the set holds the port the device ends up with, given or
        // default. Several devices may use the same port.
        m_ports.insert(device->primary->port);
        if (const json* ms = f->Find("unplugAfterUpgradeMs")) {
            device->unplugAfterUpgradeMs = static_cast<uint32_t>(
                Integer(*ms, f->Pointer("unplugAfterUpgradeMs"), 0, MAX_DELAY_MS));
        }
        // Comes last, once the device is complete. A device without a time is on the bus from the
        // start.
        if (arriveAt) m_bench.ScheduleArrival(*device, *arriveAt);
    }

    FaultConfig Faults(const Fields& f, bool answers = true) {
        const json* v = f.Find("faults");
        return v ? ReadFaults(*v, f.Pointer("faults"), answers) : FaultConfig{};
    }

    BenchDeviceInfo* Bridge(const Fields& f, bool present) {
        const int index = Index(f, "index", m_nextIndex, present);
        const std::string path = Path(f, "path", "sim/bridge-" + std::to_string(index));
        // A given index moves the count too: after index 3 the next default is 4.
        m_nextIndex = index + 1;
        if (present) Present(f, "index", index, "path", path);
        // Three cases: no field gives the default controller, null gives none, and an object is
        // read over the defaults.
        std::optional<ControllerConfig> controller = ControllerConfig{};
        if (const json* c = f.Find("controller")) {
            // null: a bridge whose controller does not answer.
            controller = c->is_null() ? std::nullopt
                                      : std::optional(ReadController(*c, f.Pointer("controller")));
        }
        return &m_bench.AddBridge(index, path, controller, Faults(f));
    }

    // One unit with two interfaces, application and bootloader, each with an index, a path and
    // faults of its own.
    BenchDeviceInfo* UsbTouch(const Fields& f, bool present) {
        const int index = Index(f, "index", m_nextIndex, present);
        const std::string path = Path(f, "path", "sim/usb-touch-" + std::to_string(index));
        UsbUnitConfig unit;
        f.Int("restartMs", unit.restartMs, 0, MAX_DELAY_MS);
        f.Bool("bootloaderNeverComes", unit.bootloaderNeverComes);
        f.Bool("startInBootloader", unit.startInBootloader);
        f.Bool("bootloaderKeepsSerial", unit.bootloaderKeepsSerial);
        f.Bool("returnNeedsDownload", unit.returnNeedsDownload);
        // Counts on from this unit's own index, not from m_nextIndex. A unit present at the start
        // with index 255 therefore needs a bootloaderIndex, since the default would be 256.
        const int bootIndex = Index(f, "bootloaderIndex", index + 1, present);
        const std::string bootPath =
            Path(f, "bootloaderPath", "sim/usb-boot-" + std::to_string(bootIndex));
        // Skips past the higher of the two: index 4 with bootloader index 9 makes the next default
        // 10.
        m_nextIndex = std::max(index, bootIndex) + 1;
        // Only the interface that is on the bus at the start claims its index and path. A unit at
        // index 0 that starts in its bootloader claims 1 and leaves 0 free.
        if (present && unit.startInBootloader) {
            Present(f, "bootloaderIndex", bootIndex, "bootloaderPath", bootPath);
        } else if (present) {
            Present(f, "index", index, "path", path);
        }
        FaultConfig bootFaults;
        if (const json* boot = f.Find("bootloader")) {
            const Fields b(*boot, f.Pointer("bootloader"), {"faults"});
            if (const json* v = b.Find("faults")) bootFaults = ReadFaults(*v, b.Pointer("faults"));
        }
        ControllerConfig controller;
        // Null is no special case here as it is for a bridge: ReadController refuses it as not an
        // object.
        if (const json* c = f.Find("controller")) {
            controller = ReadController(*c, f.Pointer("controller"));
        }
        return &m_bench.AddUsbTouch(index, path, bootIndex, bootPath, controller, unit, Faults(f),
                                    bootFaults);
    }

    BenchDeviceInfo* Hid(const Fields& f, bool present) {
        const int index = Index(f, "index", m_nextIndex, present);
        const std::string path = Path(f, "path", "sim/hid-" + std::to_string(index));
        m_nextIndex = index + 1;
        if (present) Present(f, "index", index, "path", path);
        // The vendor ID comes from the profile the bench was made with, so a profile change
        // reaches plain HID devices too unless they name their own.
        platform::HidAttributes attributes{m_profile.vendorId, 0};
        platform::HidCaps caps;
        f.Id("vendorId", attributes.vendorId);
        f.Id("productId", attributes.productId);
        f.Id("usagePage", caps.usagePage);
        f.Id("usage", caps.usage);
        f.Id("inputLength", caps.inputReportByteLength);
        f.Id("outputLength", caps.outputReportByteLength);
        BenchDeviceInfo& device = m_bench.AddHid(index, path, attributes, caps);
        // Set after the device is added, as AddHid takes no faults. false selects the short list,
        // for a device that does not answer.
        device.primary->faults = Faults(f, false);
        return &device;
    }

    Bench& m_bench;
    const BenchProfile& m_profile;
    // One count for all kinds, arrivals included; the first device without an index gets 0.
    int m_nextIndex = 0;
    std::map<int, std::string> m_presentIndexes;  // index -> pointer of its device
    std::map<std::string, std::string> m_presentPaths;
    std::set<std::string> m_ports;
};

}  // namespace

// Returns the bench, or null with the reason in error. On success error is not touched, so the
// caller has to go by the pointer.
std::shared_ptr<Bench> Bench::FromJson(const std::string& text,
                                       std::shared_ptr<platform::Clock> clock,
                                       const BenchProfile& profile, std::string& error) {
    try {
        const json root = Parse(text);
        auto bench = std::make_shared<Bench>(std::move(clock), profile);
        // The loader lives only for this statement. If it throws, the bench it was filling is
        // released on the way out.
        Loader(*bench, profile).Load(root);
        return bench;
    } catch (const DescriptionError& e) {
        error = e.what();
    } catch (const json::exception&) {
        // Every field is checked before it is read; this is only a safety net.
        error = "cannot be read as a bench description";
    }
    return nullptr;
}

}  // namespace zelmor::sim
