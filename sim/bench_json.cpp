// Bench descriptions in JSON. Every field is optional; what is not given takes the
// default of the default bench.
#include <nlohmann/json.hpp>

#include "sim/bench.h"

namespace zelmor::sim {

using nlohmann::json;

namespace {

template <typename T, size_t N>
void ReadBytes(const json& j, const char* key, std::array<T, N>& out) {
    if (!j.contains(key)) return;
    const json& v = j.at(key);
    if (!v.is_array() || v.size() != N) {
        throw std::runtime_error(std::string("\"") + key + "\" must be an array of " +
                                 std::to_string(N) + " numbers");
    }
    for (size_t i = 0; i < N; ++i)
        out[i] = v.at(i).get<T>();
}

template <typename T>
void Read(const json& j, const char* key, T& out) {
    if (j.contains(key)) out = j.at(key).get<T>();
}

ControllerConfig ReadController(const json& j) {
    ControllerConfig c;
    if (j.contains("mode")) {
        std::string mode = j.at("mode").get<std::string>();
        if (mode.size() != 1) throw std::runtime_error("\"mode\" must be one letter");
        c.mode = mode[0];
    }
    ReadBytes(j, "firmwareVersion", c.firmwareVersion);
    ReadBytes(j, "bootloaderVersion", c.bootloaderVersion);
    ReadBytes(j, "protocolVersion", c.protocolVersion);
    ReadBytes(j, "command41", c.command41);
    Read(j, "xResolution", c.xResolution);
    Read(j, "yResolution", c.yResolution);
    Read(j, "xChannels", c.xChannels);
    Read(j, "yChannels", c.yChannels);
    Read(j, "flashSizeCode", c.flashSizeCode);
    Read(j, "channelValue", c.channelValue);
    Read(j, "channelFFBytes", c.channelFFBytes);
    Read(j, "modeNeverChanges", c.modeNeverChanges);
    Read(j, "rejectCalibrate", c.rejectCalibrate);
    return c;
}

FaultConfig ReadFaults(const json& j) {
    FaultConfig f;
    if (!j.contains("faults")) return f;
    const json& v = j.at("faults");
    Read(v, "noAnswer", f.noAnswer);
    Read(v, "staleReports", f.staleReports);
    Read(v, "wrongEchoReplies", f.wrongEchoReplies);
    Read(v, "unplugAfterReports", f.unplugAfterReports);
    Read(v, "garbleReport", f.garbleReport);
    Read(v, "dropReport", f.dropReport);
    Read(v, "failOutput", f.failOutput);
    Read(v, "accessDenied", f.accessDenied);
    Read(v, "refuseOpensAfter", f.refuseOpensAfter);
    Read(v, "ignoreCommand", f.ignoreCommand);
    Read(v, "failPrefix", f.failPrefix);
    Read(v, "failPrefixSkip", f.failPrefixSkip);
    return f;
}

uint16_t ReadId(const json& j, const char* key, uint16_t fallback) {
    if (!j.contains(key)) return fallback;
    const json& v = j.at(key);
    if (v.is_string()) return static_cast<uint16_t>(std::stoul(v.get<std::string>(), nullptr, 0));
    return v.get<uint16_t>();
}

}  // namespace

std::shared_ptr<Bench> Bench::FromJson(const std::string& text,
                                       std::shared_ptr<platform::Clock> clock,
                                       const DeviceProfile& profile, std::string& error) {
    try {
        json root = json::parse(text);
        auto bench = std::make_shared<Bench>(std::move(clock), profile);
        if (!root.contains("devices") || !root.at("devices").is_array()) {
            throw std::runtime_error("a bench needs a \"devices\" array");
        }
        int nextIndex = 0;
        for (const json& d : root.at("devices")) {
            const std::string kind = d.value("kind", "");
            const int index = d.value("index", nextIndex);
            const std::string path = d.value("path", "sim/" + kind + "-" + std::to_string(index));
            nextIndex = index + 1;
            if (kind == "bridge") {
                std::optional<ControllerConfig> controller;
                if (!d.contains("controller")) {
                    controller = ControllerConfig{};
                } else if (!d.at("controller").is_null()) {
                    controller = ReadController(d.at("controller"));
                }
                bench->AddBridge(index, path, controller, ReadFaults(d));
            } else if (kind == "usb-touch") {
                UsbUnitConfig unit;
                Read(d, "restartMs", unit.restartMs);
                Read(d, "bootloaderNeverComes", unit.bootloaderNeverComes);
                Read(d, "startInBootloader", unit.startInBootloader);
                const int bootIndex = d.value("bootloaderIndex", index + 1);
                nextIndex = std::max(nextIndex, bootIndex + 1);
                const std::string bootPath =
                    d.value("bootloaderPath", "sim/usb-boot-" + std::to_string(bootIndex));
                FaultConfig bootFaults;
                if (d.contains("bootloader")) bootFaults = ReadFaults(d.at("bootloader"));
                bench->AddUsbTouch(index, path, bootIndex, bootPath,
                                   d.contains("controller") ? ReadController(d.at("controller"))
                                                            : ControllerConfig{},
                                   unit, ReadFaults(d), bootFaults);
            } else if (kind == "hid") {
                platform::HidAttributes attributes{ReadId(d, "vendorId", profile.vendorId),
                                                   ReadId(d, "productId", 0)};
                platform::HidCaps caps{ReadId(d, "usagePage", 0), ReadId(d, "usage", 0),
                                       ReadId(d, "inputLength", 0), ReadId(d, "outputLength", 0)};
                bench->AddHid(index, path, attributes, caps);
            } else {
                throw std::runtime_error("unknown device kind \"" + kind +
                                         "\" (bridge, usb-touch or hid)");
            }
        }
        return bench;
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

}  // namespace zelmor::sim
