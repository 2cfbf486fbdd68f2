/*
 * Builds what a device manager runs on from the front end's options: first the profile, then the
 * clock, then the backend, and last the optional trace around that backend. The order matters,
 * because a simulated bench is made from both the clock and the profile's keys. Profile and bench
 * descriptions are read through the same size-limited reader, and a profile is parsed into a copy
 * and checked before it replaces the caller's. The first failure ends the build with a message and
 * no environment.
 */
#include "frontend/environment.h"

#include <algorithm>
#include <optional>

#include "platform/hid_trace.h"
#include "platform/json_fields.h"
#include "platform/regular_file.h"
#include "sim/bench.h"

#ifdef ZELMOR_HAVE_HIDRAW
#include "platform/hid_linux.h"
#endif
#ifdef ZELMOR_HAVE_WINDOWS_HID
#include "platform/hid_windows.h"
#endif

namespace zelmor {

namespace {

// Descriptions are small; a bigger file is no description.
constexpr uint64_t MAX_DESCRIPTION_BYTES = 1 << 20;

// CannotRead comes with a reason for the caller to append to its message. TooLarge comes without
// one: each caller words that message itself, and the "1 MiB" written there must follow
// MAX_DESCRIPTION_BYTES.
enum class ReadOutcome { Ok, CannotRead, TooLarge };

// Reads a description the user named. Anything but a regular file (a FIFO, a device,
// a folder) is refused without waiting on it; `reason` says why it cannot be read.
ReadOutcome ReadFile(const std::string& path, std::string& text, std::string& reason) {
    std::optional<platform::RegularFile> file = platform::RegularFile::Open(path, &reason);
    if (!file) return ReadOutcome::CannotRead;
    // Tested before the contents are read, so an oversized file costs no memory. The limit itself
    // is allowed: 1048576 bytes pass, 1048577 do not.
    if (file->Size() > MAX_DESCRIPTION_BYTES) return ReadOutcome::TooLarge;
    platform::RegularFile::Text contents;
    switch (file->ReadAll(contents)) {
        case platform::RegularFile::ReadError::None:
            text.assign(contents.Bytes().begin(), contents.Bytes().end());
            return ReadOutcome::Ok;
        case platform::RegularFile::ReadError::NoMemory:
            reason = "not enough memory";
            return ReadOutcome::CannotRead;
        case platform::RegularFile::ReadError::ReadFailed:
        // A result not listed above counts as a failed read, so `text` is used only after a
        // complete one.
        default:
            reason = "it could not be read to its end";
            return ReadOutcome::CannotRead;
    }
}

// Writes a key as a list of decimal numbers, {1, 171} as "[1, 171]", so that a message shows its
// bytes in a form JSON can hold.
std::string Bytes(std::span<const uint8_t> key) {
    std::string out = "[";
    for (size_t i = 0; i < key.size(); ++i)
        out += (i ? ", " : "") + std::to_string(key[i]);
    return out + "]";
}

// The opcodes of the command set: an entry key that begins with one of them would make
// the controller restart on an ordinary command, or miss the key.
constexpr uint8_t COMMAND_OPCODES[] = {CMD_ENGINEER_MODE, CMD_TEST_MODE_CONTROL,   CMD_SET_CONFIG,
                                       CMD_GET_CONFIG,    CMD_CONTROLLER_TRANSFER, CMD_CALIBRATE};

// Keys that the controller could not tell apart from what else it is sent.
void CheckKeys(const DeviceProfile& p, const json_fields::Fields& given) {
    using json_fields::Fail;
    // Chooses the field that an error about two keys points to: `preferred`, unless only `other`
    // was given in the file. Example: a file that sets only bootloaderSignature, to the value the
    // return key already has, is told about /bootloaderSignature and not about a field it never
    // mentions.
    auto where = [&](const char* preferred, const char* other) {
        return given.Find(preferred) || !given.Find(other) ? given.Pointer(preferred)
                                                           : given.Pointer(other);
    };
    // The keys compared are the merged ones, so a key from the file is also checked against one
    // that kept its earlier value. CheckKeys returns nothing: a bad key keeps the caller from
    // storing the profile only because Fail leaves by an exception.
    if (p.bootloaderSignature == p.applicationReturnKey) {
        Fail(where("applicationReturnKey", "bootloaderSignature"),
             Bytes(p.applicationReturnKey) +
                 " is both the bootloader signature and the application return key; the "
                 "bootloader could not tell the start of a download from its end");
    }
    for (const char* name : {"bootloaderSignature", "applicationReturnKey"}) {
        const auto& key = std::string_view(name) == "bootloaderSignature" ? p.bootloaderSignature
                                                                          : p.applicationReturnKey;
        // Every byte is compared with the first. A key made of 85s alone is refused, while a
        // single different byte anywhere in it lets it pass.
        if (std::all_of(key.begin(), key.end(), [&](uint8_t b) { return b == key[0]; })) {
            Fail(given.Pointer(name), Bytes(key) +
                                          " is one byte repeated, as blank or filled image "
                                          "data is; the bootloader would take such data for "
                                          "the key");
        }
    }
    // Only the first byte counts here, since that is where a command carries its opcode.
    const uint8_t first = p.bootloaderEntryKey[0];
    if (std::find(std::begin(COMMAND_OPCODES), std::end(COMMAND_OPCODES), first) !=
        std::end(COMMAND_OPCODES)) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        // Spells the byte as two hex digits, high half first: 42 gives HEX[2] and HEX[10], so
        // "0x2A".
        const std::string opcode = {'0', 'x', HEX[first >> 4], HEX[first & 0x0F]};
        Fail(given.Pointer("bootloaderEntryKey"),
             Bytes(p.bootloaderEntryKey) + " begins with " + opcode +
                 ", an opcode of the command set; the controller could not tell the key "
                 "from that command");
    }
}

}  // namespace

bool ParseDeviceProfile(const std::string& text, DeviceProfile& profile, std::string& error) {
    namespace jf = json_fields;
    try {
        const jf::json j = jf::Parse(text);
        const jf::Fields f(
            j, "",
            {"vendorId", "bootloaderEntryKey", "bootloaderSignature", "applicationReturnKey"});
        // Starting from the caller's profile lets fields missing from the file keep their present
        // values. Working on a copy keeps `profile` whole if a later field or the key check fails.
        DeviceProfile loaded = profile;
        // 0x0000 and 0xFFFF are no vendor's: devices without a real ID report them.
        f.Id("vendorId", loaded.vendorId, 0x0001, 0xFFFE);
        f.Bytes("bootloaderEntryKey", loaded.bootloaderEntryKey);
        f.Bytes("bootloaderSignature", loaded.bootloaderSignature);
        f.Bytes("applicationReturnKey", loaded.applicationReturnKey);
        CheckKeys(loaded, f);
        // The only write to `profile`, so any new check belongs above it.
        profile = loaded;
        return true;
    } catch (const jf::DescriptionError& e) {
        error = e.what();
    } catch (const jf::json::exception&) {
        // JSON errors that carry no field message of their own end here. Other exceptions, such as
        // std::bad_alloc, pass through to the caller.
        error = "cannot be read as a profile";
    }
    return false;
}

bool LoadDeviceProfile(const std::string& path, DeviceProfile& profile, std::string& error) {
    std::string text;
    std::string reason;
    switch (ReadFile(path, text, reason)) {
        case ReadOutcome::CannotRead:
            error = "cannot read profile " + path + ": " + reason;
            return false;
        case ReadOutcome::TooLarge:
            error = path + ": larger than 1 MiB, not a profile";
            return false;
        case ReadOutcome::Ok:
            break;
    }
    std::string why;
    if (!ParseDeviceProfile(text, profile, why)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

std::optional<FrontendEnvironment> MakeFrontendEnvironment(const FrontendOptions& options,
                                                           std::string& error) {
    FrontendEnvironment env;
    // A reference into `env`, so the file is loaded straight into the environment that is
    // returned. Without a profile file the defaults of DeviceProfile stand.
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
            // The bench gets the manager's own clock object and the keys from the loaded profile.
            // With a separate clock the two sides would disagree on time, and with other keys the
            // simulated devices would not answer to what the manager sends.
            env.bench = sim::Bench::MakeDefault(env.manager.clock, ToBenchProfile(profile));
        } else {
            std::string text;
            std::string reason;
            switch (ReadFile(options.benchFile, text, reason)) {
                case ReadOutcome::CannotRead:
                    error = "cannot read bench " + options.benchFile + ": " + reason;
                    return std::nullopt;
                case ReadOutcome::TooLarge:
                    error = options.benchFile + ": larger than 1 MiB, not a bench description";
                    return std::nullopt;
                case ReadOutcome::Ok:
                    break;
            }
            std::string why;
            env.bench = sim::Bench::FromJson(text, env.manager.clock, ToBenchProfile(profile), why);
            if (!env.bench) {
                error = options.benchFile + ": " + why;
                return std::nullopt;
            }
        }
        backend = env.bench->Backend();
    } else {
#if defined(ZELMOR_HAVE_HIDRAW)
        // If both backend macros are defined, hidraw is chosen. With neither, a run without
        // simulation ends in the error below.
        backend = std::make_shared<platform::HidrawBackend>();
#elif defined(ZELMOR_HAVE_WINDOWS_HID)
        backend = std::make_shared<platform::HidWindowsBackend>();
#else
        error = "no hardware backend is available on this platform yet; use --simulate";
        return std::nullopt;
#endif
    }
    // Tracing needs both the flag and a stream; with either one absent, the backend is used bare.
    // The wrapper is given the backend it replaces, so this must come after the backend is chosen
    // and before it is handed to the manager.
    if (options.trace && options.traceStream) {
        backend = std::make_shared<platform::TracingHidBackend>(backend, options.traceStream);
    }
    env.manager.hid = std::move(backend);
    return env;
}

// Copies field by field, so a field added to both profile types reaches the bench only once it is
// added here too.
sim::BenchProfile ToBenchProfile(const DeviceProfile& profile) {
    sim::BenchProfile bench;
    bench.vendorId = profile.vendorId;
    bench.bootloaderEntryKey = profile.bootloaderEntryKey;
    bench.bootloaderSignature = profile.bootloaderSignature;
    bench.applicationReturnKey = profile.applicationReturnKey;
    return bench;
}

}  // namespace zelmor
