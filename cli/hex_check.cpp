// hex-check: a HEX file read and checked as an upgrade reads it, with no device manager:
// no device is involved, and the image's pages that the file's range does not reach are
// never touched.
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/cli_frame.h"
#include "cli/commands.h"
#include "cli/policy.h"
#include "cli/session.h"
#include "device/device_profile.h"
#include "device/device_types.h"
#include "firmware/hex_file.h"
#include "frontend/environment.h"
#include "platform/file_output.h"
#include "platform/format.h"
#include "platform/sha256.h"

namespace zelmor::cli {

namespace {

// What the check says, as a device manager would say it to the frame: each failure as a
// log line, then as an error box.
class FrameReport final : public HexFileReport {
public:
    explicit FrameReport(CliFrame& frame) : m_frame(frame) {}
    void Log(std::string_view text) override {
        const std::string line(text);
        m_frame.Send(platform::UWM_LOG_TEXT, reinterpret_cast<uintptr_t>(line.c_str()), 0);
    }
    void Fail(std::string_view text, std::string_view caption) override {
        Log(text);
        m_frame.MessageBox(text, caption, platform::MB_OK | platform::MB_ICONERROR);
    }

private:
    CliFrame& m_frame;
};

}  // namespace

int RunHexCheck(const GlobalOptions& options, const std::string& hexPath,
                const std::string& binPath, std::ostream& out, std::ostream& err) {
    constexpr const char* COMMAND = "hex-check";
    CliFrame frame(options.json ? err : out, err);
    frame.SetLogStream(options.json ? &err : &out);
    // The profile changes nothing here, but one that cannot be read is refused as every
    // command refuses it.
    if (!options.profileFile.empty()) {
        DeviceProfile profile;
        std::string error;
        if (!LoadDeviceProfile(options.profileFile, profile, error)) {
            return Refuse(options, err, out, COMMAND, error, EXIT_USAGE);
        }
    }
    // A release policy is checked, its signature first, before the file is read.
    std::optional<ReleasePolicy> policy;
    if (!options.policyFile.empty()) {
        PolicyRefusal refusal;
        policy = LoadReleasePolicy(PolicySourcesOf(options), refusal);
        if (!policy) return RefuseByPolicy(options, err, out, COMMAND, refusal);
    }
    // An output that may not be written is refused before the file is read, so that
    // nothing is printed as if the command went on.
    if (std::string refusal; !binPath.empty() && !CanReplaceFile(binPath, hexPath, refusal)) {
        return Refuse(options, err, out, COMMAND, refusal, EXIT_FAILED);
    }

    // Left as the allocator gives it: only the pages of the range are ever written.
    const std::unique_ptr<uint8_t[]> memory(new (std::nothrow) uint8_t[FIRMWARE_IMAGE_SIZE]);
    uint32_t start = 0;
    uint32_t end = 0;
    const HexImage image{{memory.get(), memory ? FIRMWARE_IMAGE_SIZE : 0}, start, end};
    FrameReport report(frame);
    const bool parsed = CheckHexFile(hexPath, image, HexImageFill::RangeOnly, report);
    std::string failure = parsed ? std::string() : frame.LastErrorText();
    const std::span<const uint8_t> filled =
        parsed ? image.bytes.subspan(start, end - start) : std::span<const uint8_t>();
    const std::string sha256 = parsed ? Sha256Hex(filled) : std::string();
    std::optional<ImageApproval> approval;  // under a policy
    if (parsed) {
        const std::string range = platform::Format("Range 0x%X to 0x%X", start, end);
        // The digest tells two files apart before either is flashed.
        (options.json ? err : out) << range << "\nSHA-256 " << sha256 << '\n';
        if (policy) {
            approval = ApprovalOf(*policy, sha256);
            (options.json ? err : out) << approval->line << '\n';
        }
        // The range is not empty: the check refuses a file that fills no byte.
        if (!binPath.empty()) ReplaceFile(binPath, filled, hexPath, failure);
    }
    if (options.json) {
        nlohmann::json j = {{"command", COMMAND},
                            {"outcome", failure.empty() ? "success" : "failed"},
                            {"error", failure.empty() ? nlohmann::json() : nlohmann::json(failure)},
                            {"elapsedSeconds", 0}};
        if (parsed) {
            j["rangeStart"] = start;
            j["rangeEnd"] = end;
            j["sha256"] = sha256;
        }
        if (approval) {
            j["policy"] = approval->json;
            if (!approval->approved && failure.empty()) {
                j["outcome"] = "refused";
                j["refused"] = approval->line;
            }
        }
        out << j.dump(2) << '\n' << std::flush;
    } else if (!failure.empty() && parsed) {
        err << "zelmor-tptool-cli: " << failure << '\n';
    }
    if (!failure.empty()) return EXIT_FAILED;
    return approval && !approval->approved ? EXIT_REFUSED : EXIT_OK;
}

}  // namespace zelmor::cli
