#include "frontend/environment.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/hid_trace.h"
#include "platform/native_path.h"
#include "sim/bench.h"

#ifdef ZELMOR_HAVE_HIDRAW
#include "platform/hid_linux.h"
#endif
#ifdef ZELMOR_HAVE_WINDOWS_HID
#include "platform/hid_windows.h"
#endif

namespace zelmor {

namespace {

bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream in(platform::NativePath(path), std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return !in.bad();
}

template <size_t N>
void ReadKey(const nlohmann::json& j, const char* name, std::array<uint8_t, N>& key) {
    if (!j.contains(name)) return;
    const auto& v = j.at(name);
    if (!v.is_array() || v.size() != N) {
        throw std::runtime_error(std::string("\"") + name + "\" must be an array of " +
                                 std::to_string(N) + " bytes");
    }
    for (size_t i = 0; i < N; ++i)
        key[i] = v.at(i).get<uint8_t>();
}

}  // namespace

bool LoadDeviceProfile(const std::string& path, DeviceProfile& profile, std::string& error) {
    std::string text;
    if (!ReadFile(path, text)) {
        error = "cannot read profile " + path;
        return false;
    }
    try {
        const auto j = nlohmann::json::parse(text);
        DeviceProfile loaded = profile;
        if (j.contains("vendorId")) {
            const auto& v = j.at("vendorId");
            unsigned long id = v.is_string() ? std::stoul(v.get<std::string>(), nullptr, 0)
                                             : v.get<unsigned long>();
            if (id > 0xFFFF) throw std::runtime_error("\"vendorId\" must be a 16-bit number");
            loaded.vendorId = static_cast<uint16_t>(id);
        }
        ReadKey(j, "bootloaderEntryKey", loaded.bootloaderEntryKey);
        ReadKey(j, "bootloaderSignature", loaded.bootloaderSignature);
        ReadKey(j, "applicationReturnKey", loaded.applicationReturnKey);
        profile = loaded;
        return true;
    } catch (const std::exception& e) {
        error = "profile " + path + ": " + e.what();
        return false;
    }
}

std::optional<FrontendEnvironment> MakeFrontendEnvironment(const FrontendOptions& options,
                                                           std::string& error) {
    FrontendEnvironment env;
    DeviceProfile& profile = env.manager.profile;
    if (!options.profileFile.empty() && !LoadDeviceProfile(options.profileFile, profile, error)) {
        return std::nullopt;
    }
    if (options.virtualTime && !options.simulate) {
        error = "--virtual-time needs --simulate";
        return std::nullopt;
    }
    if (options.virtualTime) {
        env.manager.clock = std::make_shared<platform::VirtualClock>();
    } else {
        env.manager.clock = std::make_shared<platform::RealClock>();
    }

    std::shared_ptr<platform::HidBackend> backend;
    if (options.simulate) {
        if (options.benchFile.empty()) {
            env.bench = sim::Bench::MakeDefault(env.manager.clock, profile);
        } else {
            std::string text;
            if (!ReadFile(options.benchFile, text)) {
                error = "cannot read bench " + options.benchFile;
                return std::nullopt;
            }
            std::string why;
            env.bench = sim::Bench::FromJson(text, env.manager.clock, profile, why);
            if (!env.bench) {
                error = "bench " + options.benchFile + ": " + why;
                return std::nullopt;
            }
        }
        backend = env.bench->Backend();
    } else {
#if defined(ZELMOR_HAVE_HIDRAW)
        backend = std::make_shared<platform::HidrawBackend>();
#elif defined(ZELMOR_HAVE_WINDOWS_HID)
        backend = std::make_shared<platform::HidWindowsBackend>();
#else
        error = "no hardware backend is available on this platform yet; use --simulate";
        return std::nullopt;
#endif
    }
    if (options.trace && options.traceStream) {
        backend = std::make_shared<platform::TracingHidBackend>(backend, options.traceStream);
    }
    env.manager.hid = std::move(backend);
    return env;
}

}  // namespace zelmor
