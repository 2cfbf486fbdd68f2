// zelmor-device-host: serves a simulated bench (the default one, or one described in
// a bench file) as real devices of the running kernel, so that the command-line tool
// meets them through hidraw exactly as it meets a controller on a user's machine. Each
// bench interface becomes one HID device, either through uhid (with the phys that
// usbhid would give it, so that a device's port reads as a real one's) or through a USB
// HID gadget on dummy_hcd (real enumeration by usbhid); every output report the kernel
// delivers goes to the interface's model, and the replies the model queues go back as
// input reports. A gadget has its model's USB serial number, or none (a uhid device has
// no USB device, so no serial number either). When a model leaves the bus (the USB
// controller after the bootloader entry key, its bootloader after the return key) its
// device is removed, and the interface that comes up after the restart time gets a
// device of its own.
//
//   zelmor-device-host uhid|gadget --out DIR [--bench BENCH.json] [--no-out-endpoint NAME,...]
//
// A device is named after its kind (bridge, usb-touch and usb-boot for a USB
// controller's bootloader, hid), and, when the bench has more than one of that kind,
// after its port too: usb-touch.1-2. At the start it writes DIR/start/<device>.flash
// (what each controller holds then); it runs until SIGTERM or SIGINT, then writes into
// DIR: <device>.flash (what each controller stored), state (modes and counters), and
// reports.trace (every report in either direction, as the device saw it).
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sched.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_descriptor.h"
#include "sim/bench.h"
#include "sim/report_descriptor.h"

namespace {

namespace fs = std::filesystem;
using namespace zelmor;

// Data bytes of one report on the wire (the report ID not counted).
constexpr size_t REPORT_DATA_BYTES = 64;

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

// After a failed system call.
[[noreturn]] void SysFail(const std::string& what) {
    Fail(what + ": " + std::strerror(errno));
}

std::string Hex(std::span<const uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += DIGITS[b >> 4];
        text += DIGITS[b & 0x0F];
    }
    return text;
}

void WriteFile(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) Fail("cannot write " + path.string());
}

void WriteText(const fs::path& path, const std::string& text) {
    WriteFile(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) Fail("cannot read " + path.string());
    return text;
}

size_t CountHidrawNodes() {
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/sys/class/hidraw", ignored)) {
        (void)entry;
        ++count;
    }
    return count;
}

// What the device host needs from each way of making a device.
class Port {
public:
    virtual ~Port() = default;
    virtual int Fd() const = 0;
    virtual short Events() const { return POLLIN; }
    // Handles what poll() reported on Fd().
    virtual void OnReady(short revents) = 0;
    // Sends one input report to the host.
    virtual void Send(std::span<const uint8_t> report) = 0;
};

class Host;

// One bench interface and the device of the kernel that stands for it while the
// interface is on the bus.
struct Served {
    std::string name;
    sim::SimInterface* iface = nullptr;
    uint16_t productId = 0;
    std::vector<uint8_t> descriptor;
    bool numbered = false;  // the reports carry a report ID
    // On Linux, write() and HIDIOCSOUTPUT both end as the same output transfer, so a
    // device cannot tell them apart; each model gets the way it is built to listen on.
    sim::Via via = sim::Via::SetOutputReport;
    bool noOutEndpoint = false;  // gadget only: output reports come as SET_REPORT
    std::string udc;             // gadget only: the controller it is bound to
    std::unique_ptr<Port> port;
};

class Host {
public:
    Host(std::shared_ptr<sim::Bench> bench, fs::path out)
        : m_bench(std::move(bench)), m_trace(out / "reports.trace"), m_out(std::move(out)) {}

    // One output report as the kernel delivered it; false fails the transfer. `how`
    // names the transfer in the trace.
    bool Deliver(Served& served, std::span<const uint8_t> data, const char* how) {
        std::vector<uint8_t> report(data.begin(), data.end());
        // Without report IDs the wire carries the data alone; the models, like the
        // program, see the 0 in front.
        if (!served.numbered && report.size() == REPORT_DATA_BYTES)
            report.insert(report.begin(), 0);
        m_trace << served.name << " > " << how << ' ' << Hex(report) << '\n';

        std::lock_guard lock(m_bench->Lock());
        m_bench->UpdateLocked();
        sim::SimInterface& iface = *served.iface;
        if (!iface.present) return false;
        iface.received.push_back({served.via, report});
        const bool ok = iface.OnReport(served.via, report, m_bench->NowMs());
        while (!iface.input.empty()) {
            std::vector<uint8_t> reply = std::move(iface.input.front());
            iface.input.pop_front();
            m_trace << served.name << " < " << Hex(reply) << '\n';
            // The report ID, 0 for unnumbered reports, is not sent on the wire.
            std::span<const uint8_t> wire(reply);
            if (!served.numbered && !wire.empty()) wire = wire.subspan(1);
            served.port->Send(wire);
        }
        return ok;
    }

    void Event(const Served& served, const char* what) {
        m_trace << served.name << ' ' << what << '\n';
        m_trace.flush();
    }

    // What each controller's flash holds, as <device>.flash in `dir`.
    void WriteFlashes(const fs::path& dir) {
        std::lock_guard lock(m_bench->Lock());
        fs::create_directories(dir);
        for (sim::BenchDeviceInfo& device : m_bench->Devices()) {
            // A USB controller's image is what its bootloader took; a controller behind
            // the bridge stores it itself.
            if (device.usb) {
                WriteFile(dir / (NameOf(device) + ".flash"), device.usb->bootFlash);
            } else if (device.controller) {
                WriteFile(dir / (NameOf(device) + ".flash"), device.controller->Flash());
            }
        }
    }

    void WriteResults() {
        WriteFlashes(m_out);
        std::lock_guard lock(m_bench->Lock());
        std::string state;
        for (sim::BenchDeviceInfo& device : m_bench->Devices()) {
            const std::string name = NameOf(device);
            if (device.controller) {
                const sim::ControllerModel& c = *device.controller;
                state += name + ".mode=" + std::string(1, c.Mode()) + '\n';
                state += name + ".calibrations=" + std::to_string(c.Calibrations()) + '\n';
            }
            if (device.usb) {
                state += name + ".downloads=" + std::to_string(device.usb->downloads) + '\n';
            }
        }
        WriteText(m_out / "state", state);
        m_trace.flush();
    }

    sim::Bench& Bench() { return *m_bench; }

    // The device's name in the files: its kind, and its port when another device of the
    // bench has the same kind.
    std::string NameOf(const sim::BenchDeviceInfo& device, std::string_view kind = {}) const {
        std::string name(kind.empty() ? std::string_view(device.name) : kind);
        const auto& devices = m_bench->Devices();
        const auto sameKind = std::count_if(devices.begin(), devices.end(),
                                            [&](const auto& d) { return d.name == device.name; });
        if (sameKind > 1) name += "." + device.primary->port;
        return name;
    }

private:
    std::shared_ptr<sim::Bench> m_bench;
    std::ofstream m_trace;
    fs::path m_out;
};

// ---- uhid: the device is this process's file descriptor on /dev/uhid.

// The phys that usbhid gives an interface of the USB device on `port` ("1-4.2": bus,
// then the port path) behind dummy_hcd: "usb-dummy_hcd.0-4.2/input0". The interfaces
// of one port (a controller and its bootloader) share it, and the program reads the
// port from it as from a real controller's; empty for a port that is unknown.
std::string PhysOf(const std::string& port) {
    const size_t dash = port.find('-');
    if (dash == std::string::npos) return {};
    unsigned bus = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + dash, bus);
    if (error != std::errc() || end != port.data() + dash || bus == 0) return {};
    return "usb-dummy_hcd." + std::to_string(bus - 1) + port.substr(dash) + "/input0";
}

class UhidPort final : public Port {
public:
    UhidPort(Served& served, Host& host) : m_served(served), m_host(host) {
        m_fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (m_fd < 0) SysFail("cannot open /dev/uhid");
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        const std::string name = "ZELMOR " + served.name;
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "%s",
                      name.c_str());
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, "%s",
                      PhysOf(served.iface->port).c_str());
        ev.u.create2.rd_size = static_cast<uint16_t>(served.descriptor.size());
        ev.u.create2.bus = 0x03;  // BUS_USB
        ev.u.create2.vendor = host.Bench().Profile().vendorId;
        ev.u.create2.product = served.productId;
        std::memcpy(ev.u.create2.rd_data, served.descriptor.data(), served.descriptor.size());
        Put(ev);
    }

    ~UhidPort() override {
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        (void)::write(m_fd, &ev, sizeof ev);
        ::close(m_fd);
    }

    int Fd() const override { return m_fd; }

    void OnReady(short) override {
        uhid_event ev{};
        const ssize_t got = ::read(m_fd, &ev, sizeof ev);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            SysFail("read from /dev/uhid");
        }
        switch (ev.type) {
            case UHID_OUTPUT: {
                const size_t size = std::min<size_t>(ev.u.output.size, UHID_DATA_MAX);
                m_host.Deliver(m_served, {ev.u.output.data, size}, "output");
                break;
            }
            case UHID_SET_REPORT: {
                const size_t size = std::min<size_t>(ev.u.set_report.size, UHID_DATA_MAX);
                uint32_t id;
                std::memcpy(&id, &ev.u.set_report.id, sizeof id);
                const bool ok =
                    m_host.Deliver(m_served, {ev.u.set_report.data, size}, "set-report");
                uhid_event reply{};
                reply.type = UHID_SET_REPORT_REPLY;
                reply.u.set_report_reply.id = id;
                reply.u.set_report_reply.err = ok ? 0 : EIO;
                Put(reply);
                break;
            }
            case UHID_GET_REPORT: {
                // The devices answer through input reports only.
                uint32_t id;
                std::memcpy(&id, &ev.u.get_report.id, sizeof id);
                uhid_event reply{};
                reply.type = UHID_GET_REPORT_REPLY;
                reply.u.get_report_reply.id = id;
                reply.u.get_report_reply.err = EIO;
                Put(reply);
                break;
            }
            default:
                break;  // start, stop, open, close
        }
    }

    void Send(std::span<const uint8_t> report) override {
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        ev.u.input2.size = static_cast<uint16_t>(std::min<size_t>(report.size(), UHID_DATA_MAX));
        std::memcpy(ev.u.input2.data, report.data(), ev.u.input2.size);
        Put(ev);
    }

private:
    void Put(const uhid_event& ev) {
        if (::write(m_fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) {
            SysFail("write to /dev/uhid");
        }
    }

    Served& m_served;
    Host& m_host;
    int m_fd = -1;
};

// ---- USB gadget: a configfs gadget with one HID function, bound to a dummy_hcd
// controller; the host side is enumerated by the kernel's usbhid.

const fs::path GADGETS = "/sys/kernel/config/usb_gadget";

class GadgetPort final : public Port {
public:
    GadgetPort(Served& served, Host& host)
        : m_served(served), m_host(host), m_dir(GADGETS / ("zelmor-" + served.name)) {
        fs::create_directory(m_dir);
        Attr("idVendor", Hex16(host.Bench().Profile().vendorId));
        Attr("idProduct", Hex16(served.productId));
        Attr("bcdDevice", "0x0100");
        Attr("bcdUSB", "0x0200");
        fs::create_directories(m_dir / "strings/0x409");
        Attr("strings/0x409/manufacturer", "ZELMOR");
        Attr("strings/0x409/product", "ZELMOR " + served.name);
        // The model's serial number; without one the gadget has no serial number string
        // at all, as a device that reports none.
        if (!served.iface->serial.empty()) Attr("strings/0x409/serialnumber", served.iface->serial);

        const fs::path function = m_dir / "functions/hid.0";
        fs::create_directories(function);
        Attr("functions/hid.0/protocol", "0");
        Attr("functions/hid.0/subclass", "0");
        Attr("functions/hid.0/report_length", std::to_string(REPORT_DATA_BYTES));
        Attr("functions/hid.0/no_out_endpoint", served.noOutEndpoint ? "1" : "0");
        WriteFile(function / "report_desc", served.descriptor);

        fs::create_directories(m_dir / "configs/c.1/strings/0x409");
        Attr("configs/c.1/strings/0x409/configuration", "HID");
        Attr("configs/c.1/MaxPower", "100");
        fs::create_directory_symlink(function, m_dir / "configs/c.1/hid.0");
        Attr("UDC", served.udc);

        // The function's character device is /dev/hidgN, N its minor number.
        const std::string dev = ReadText(function / "dev");
        const std::string node = "/dev/hidg" + dev.substr(dev.find(':') + 1, std::string::npos);
        m_node = node.substr(0, node.find_last_not_of("\n ") + 1);
        for (int i = 0; i < 500 && m_fd < 0; ++i) {
            m_fd = ::open(m_node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (m_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_fd < 0) SysFail("cannot open " + m_node);
    }

    ~GadgetPort() override {
        if (m_fd >= 0) ::close(m_fd);
        std::error_code ignored;
        // Unbinding is what the host sees as the unplug.
        std::ofstream(m_dir / "UDC") << "\n";
        fs::remove(m_dir / "configs/c.1/hid.0", ignored);
        for (const char* dir :
             {"configs/c.1/strings/0x409", "configs/c.1", "functions/hid.0", "strings/0x409", ""}) {
            if (::rmdir((m_dir / dir).c_str()) != 0) {
                std::fprintf(stderr, "device host: cannot remove %s: %s\n", (m_dir / dir).c_str(),
                             std::strerror(errno));
            }
        }
    }

    int Fd() const override { return m_fd; }
    short Events() const override { return m_queue.empty() ? POLLIN : POLLIN | POLLOUT; }

    void OnReady(short revents) override {
        if (revents & POLLIN) {
            uint8_t buffer[REPORT_DATA_BYTES + 1];
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got > 0) {
                m_host.Deliver(m_served, {buffer, static_cast<size_t>(got)},
                               m_served.noOutEndpoint ? "set-report" : "interrupt");
            } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
                SysFail("read from " + m_node);
            }
        }
        Flush();
    }

    void Send(std::span<const uint8_t> report) override {
        m_queue.emplace_back(report.begin(), report.end());
        Flush();
    }

private:
    static std::string Hex16(uint16_t value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", value);
        return text;
    }

    void Attr(const char* name, const std::string& value) {
        std::ofstream out(m_dir / name);
        out << value;
        out.close();
        if (!out) Fail("cannot write " + (m_dir / name).string());
    }

    // The function takes one input report at a time; the rest wait for POLLOUT.
    void Flush() {
        while (!m_queue.empty()) {
            const std::vector<uint8_t>& report = m_queue.front();
            const ssize_t put = ::write(m_fd, report.data(), report.size());
            if (put < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (put != static_cast<ssize_t>(report.size())) SysFail("write to " + m_node);
            m_queue.pop_front();
        }
    }

    Served& m_served;
    Host& m_host;
    fs::path m_dir;
    std::string m_node;
    int m_fd = -1;
    std::deque<std::vector<uint8_t>> m_queue;
};

struct Options {
    bool gadget = false;
    fs::path out;
    fs::path bench;  // the default bench when empty
    std::set<std::string> noOutEndpoint;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    if (argc < 2) throw std::invalid_argument("missing mode");
    const std::string mode = argv[1];
    if (mode != "uhid" && mode != "gadget") throw std::invalid_argument("unknown mode " + mode);
    options.gadget = mode == "gadget";
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--out") {
            options.out = value;
        } else if (arg == "--bench") {
            options.bench = value;
        } else if (arg == "--no-out-endpoint") {
            for (size_t start = 0; start <= value.size();) {
                const size_t comma = std::min(value.find(',', start), value.size());
                options.noOutEndpoint.insert(value.substr(start, comma - start));
                start = comma + 1;
            }
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    if (options.out.empty()) throw std::invalid_argument("--out DIR is required");
    return options;
}

// The bench's interfaces in the order they are first plugged in, which is the order of
// their hidraw numbers and so of their member indexes.
std::vector<Served> ServeBench(Host& host, const Options& options) {
    sim::Bench& bench = host.Bench();
    std::vector<std::string> udcs;
    if (options.gadget) {
        for (const auto& entry : fs::directory_iterator("/sys/class/udc")) {
            udcs.push_back(entry.path().filename());
        }
        std::sort(udcs.begin(), udcs.end());
    }
    std::vector<Served> served;
    size_t unit = 0;
    auto add = [&](std::string name, sim::SimInterface* iface, bool boot) {
        Served s;
        s.name = std::move(name);
        s.iface = iface;
        s.productId = iface->attributes.productId;
        s.descriptor = sim::ReportDescriptorFor(iface->caps);
        s.numbered = !boot;
        s.via = boot ? sim::Via::Write : sim::Via::SetOutputReport;
        s.noOutEndpoint = options.noOutEndpoint.count(s.name) > 0;
        if (options.gadget) {
            if (unit >= udcs.size()) throw std::runtime_error("not enough USB device controllers");
            s.udc = udcs[unit];
        }
        // The descriptor must give the program the capabilities the model stands for.
        platform::HidCaps caps;
        if (!platform::ReadHidCaps(s.descriptor, caps) || caps.usagePage != iface->caps.usagePage ||
            caps.usage != iface->caps.usage ||
            caps.inputReportByteLength != iface->caps.inputReportByteLength ||
            caps.outputReportByteLength != iface->caps.outputReportByteLength) {
            throw std::logic_error("the descriptor of " + s.name + " does not match its model");
        }
        served.push_back(std::move(s));
    };
    for (sim::BenchDeviceInfo& device : bench.Devices()) {
        if (device.usb) {
            // The application and its bootloader are one USB device at different times.
            add(host.NameOf(device), device.usb->application, false);
            add(host.NameOf(device, "usb-boot"), device.usb->bootloader, true);
        } else {
            add(host.NameOf(device), device.primary, false);
        }
        ++unit;
    }
    return served;
}

// A device takes each output report before the host can send the next one; the HID
// function of a gadget without OUT endpoint keeps only the latest SET_REPORT until it is
// read. So the host runs at real-time priority: on the guest's single CPU it then reads
// every report before the program that sent it runs again.
void RunFirst() {
    sched_param param{};
    param.sched_priority = 50;
    if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        std::fprintf(stderr, "device host: no real-time priority: %s\n", std::strerror(errno));
    }
}

int Run(const Options& options) {
    RunFirst();
    auto clock = std::make_shared<platform::RealClock>();
    std::shared_ptr<sim::Bench> bench;
    if (options.bench.empty()) {
        bench = sim::Bench::MakeDefault(clock, sim::BenchProfile{});
    } else {
        std::string error;
        bench = sim::Bench::FromJson(ReadText(options.bench), clock, sim::BenchProfile{}, error);
        if (!bench) Fail(options.bench.string() + ": " + error);
    }
    fs::create_directories(options.out);
    Host host(bench, options.out);
    std::vector<Served> served = ServeBench(host, options);
    host.WriteFlashes(options.out / "start");

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) SysFail("signalfd");

    // Plugs in what has come onto the bus and unplugs what has left it.
    auto sync = [&] {
        for (Served& s : served) {
            bool present;
            {
                std::lock_guard lock(bench->Lock());
                bench->UpdateLocked();
                present = s.iface->present;
            }
            if (present && !s.port) {
                const size_t before = CountHidrawNodes();
                if (options.gadget) {
                    s.port = std::make_unique<GadgetPort>(s, host);
                } else {
                    s.port = std::make_unique<UhidPort>(s, host);
                }
                // Waiting for the node keeps the hidraw numbers in plug-in order.
                for (int i = 0; i < 1000 && CountHidrawNodes() <= before; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                host.Event(s, CountHidrawNodes() > before ? "plugged" : "plugged, no hidraw node");
            } else if (!present && s.port) {
                s.port.reset();
                host.Event(s, "unplugged");
            }
        }
    };

    sync();
    std::printf("device host: serving %s\n", options.gadget ? "USB gadgets" : "uhid devices");
    std::fflush(stdout);
    for (;;) {
        std::vector<pollfd> fds{{signalFd, POLLIN, 0}};
        std::vector<Served*> owners{nullptr};
        for (Served& s : served) {
            if (!s.port) continue;
            fds.push_back({s.port->Fd(), s.port->Events(), 0});
            owners.push_back(&s);
        }
        // A restart ends on the clock, so the bus is looked at every few milliseconds.
        if (::poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) SysFail("poll");
        if (fds[0].revents & POLLIN) break;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0 || !owners[i]->port) continue;
            owners[i]->port->OnReady(fds[i].revents);
        }
        sync();
    }

    host.WriteResults();
    for (Served& s : served)
        s.port.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr,
                     "zelmor-device-host: %s\nusage: zelmor-device-host uhid|gadget --out DIR "
                     "[--bench BENCH.json] [--no-out-endpoint NAME,...]\n",
                     e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelmor-device-host: %s\n", e.what());
        return 1;
    }
}
