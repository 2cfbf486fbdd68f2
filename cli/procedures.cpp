// hex-check: the desktop program's check of a HEX file, from a terminal.
#include <algorithm>
#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/policy.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "cli/unit_record.h"
#include "frontend/device_info_text.h"
#include "frontend/file_output.h"
#include "frontend/upgrade_check.h"
#include "platform/format.h"

namespace zelmor::cli {

namespace {

void PrintJson(std::ostream& out, const nlohmann::json& j) {
    out << j.dump(2) << '\n' << std::flush;
}

}  // namespace

int RunHexCheck(const GlobalOptions& options, const std::string& hexPath,
                const std::string& binPath, std::ostream& out, std::ostream& err) {
    constexpr const char* COMMAND = "hex-check";
    // No device is involved: the manager gets no HID backend at all.
    auto frame = std::make_shared<CliFrame>(options.json ? err : out, err);
    frame->SetLogStream(options.json ? &err : &out);
    DeviceManagerEnvironment environment;
    environment.desktop = frame;
    if (!options.profileFile.empty()) {
        std::string error;
        if (!LoadDeviceProfile(options.profileFile, environment.profile, error)) {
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
    auto manager = CTouchDeviceManager::Create(std::move(environment));
    manager->SetMainFrame(frame);

    const bool parsed = manager->CheckHexFile(hexPath);
    const uint32_t start = manager->HexStart();
    const uint32_t end = manager->HexEnd();
    std::string failure = parsed ? std::string() : frame->LastErrorText();
    const std::string sha256 = parsed ? ImageSha256(*manager) : std::string();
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
        if (!binPath.empty()) {
            ReplaceFile(binPath, manager->FilledImage(), hexPath, failure);
        }
    }
    manager->Teardown();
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
        PrintJson(out, j);
    } else if (!failure.empty() && parsed) {
        err << "zelmor-tptool-cli: " << failure << '\n';
    }
    if (!failure.empty()) return EXIT_FAILED;
    return approval && !approval->approved ? EXIT_REFUSED : EXIT_OK;
}

}  // namespace zelmor::cli
