/*
 * Carries the command line's options over to the release policy's types and puts the policy's
 * decisions into text or JSON. ApprovalOf asks for a decision once per entry of FAMILIES and
 * merges the answers: one approved family is enough to approve the image, and a refusal is
 * reported only when no family is approved.
 */
#include "cli/policy.h"

#include "record/history.h"

#include <optional>
#include <ostream>
#include <vector>

#include "frontend/device_info_text.h"
#include "platform/identity.h"

namespace zelmor::cli {

namespace {

constexpr DeviceFamily FAMILIES[] = {DeviceFamily::I2cController, DeviceFamily::UsbController};

// Goes from a family back to its kinds by testing each of the four with FamilyOfKind, so the names
// keep to that one mapping.
std::vector<std::string> KindsOf(DeviceFamily family) {
    std::vector<std::string> kinds;
    for (uint32_t kind :
         {DEVICE_I2C_TOUCH, DEVICE_I2C_BOOTLOADER, DEVICE_USB_TOUCH, DEVICE_USB_BOOTLOADER}) {
        if (FamilyOfKind(kind) == family) kinds.push_back(DeviceKindName(kind));
    }
    return kinds;
}

}  // namespace

PolicySources PolicySourcesOf(const GlobalOptions& options) {
    PolicySources sources;
    sources.manifest = options.policyFile;
    sources.trustedKeys = options.trustedKeys;
    return sources;
}

PolicyOverrides PolicyOverridesOf(const GlobalOptions& options) {
    PolicyOverrides overrides;
    overrides.allowDowngrade = options.allowDowngrade;
    overrides.reason = options.reason;
    overrides.reflash = options.reflash;
    // The login name is looked up only when an override is in force; a reason given alone leaves
    // the user unset.
    if (overrides.allowDowngrade || overrides.reflash) overrides.user = LoginName();
    return overrides;
}

int RefuseByPolicy(const GlobalOptions& options, std::ostream& err, std::ostream& out,
                   const char* command, const PolicyRefusal& refusal) {
    if (options.json) {
        out << nlohmann::json{{"command", command},
                              {"outcome", "refused"},
                              {"refused", refusal.text},
                              {"rule", PolicyRuleName(refusal.rule)}}
                   .dump(2)
            << '\n'
            << std::flush;
    } else {
        err << "zelmor-tptool-cli: " << refusal.text << '\n';
    }
    return EXIT_REFUSED;
}

ImageApproval ApprovalOf(const ReleasePolicy& policy, const std::string& imageSha256) {
    ImageApproval approval;
    std::vector<DeviceFamily> approved;
    std::optional<PolicyDecision> refused;
    PolicyRecord record;
    for (DeviceFamily family : FAMILIES) {
        PolicyDecision decision = DecidePolicy(policy, imageSha256, family, std::nullopt, {});
        record = decision.record;
        // The first refusal is kept unless its rule is Kind, in which case the next one replaces
        // it. If the I2C family is refused by Kind and the USB family by another rule, the USB
        // refusal is reported; in the reverse order the I2C one stays.
        if (decision.action == PolicyAction::Allow) {
            approved.push_back(family);
        } else if (!refused || refused->rule == PolicyRule::Kind) {
            // Of the two families' refusals, one that is not merely "the other family".
            refused = std::move(decision);
        }
    }
    approval.approved = !approved.empty();
    nlohmann::json kinds = nlohmann::json::array();
    std::string families;
    for (DeviceFamily family : approved) {
        // Both families approved gives their two texts joined by " and "; the JSON array lists the
        // kinds of both, in the order of FAMILIES.
        families += (families.empty() ? "" : " and ") + FamilyText(family);
        for (const std::string& kind : KindsOf(family))
            kinds.push_back(kind);
    }
    if (approval.approved) {
        approval.line = "Approved by the release policy: \"" + record.imageName + "\" " +
                        record.imageVersion + " for " + families;
    } else {
        // `refused` holds a value here: with no family approved, the loop's first pass has already
        // set it.
        approval.line = refused->text;
    }
    nlohmann::json& j = approval.json;
    j["manifest"] = policy.manifestFile;
    j["manifestSha256"] = policy.manifestSha256;
    j["keyNumber"] = policy.keyNumber;
    j["keyFile"] = policy.keyFile;
    j["approved"] = approval.approved;
    // An empty name or version becomes JSON null, so the keys are present whatever the decision.
    j["name"] = record.imageName.empty() ? nlohmann::json() : nlohmann::json(record.imageName);
    j["version"] =
        record.imageVersion.empty() ? nlohmann::json() : nlohmann::json(record.imageVersion);
    j["kinds"] = kinds;
    // The rule is null on approval even if the other family was refused.
    j["rule"] =
        approval.approved ? nlohmann::json() : nlohmann::json(PolicyRuleName(*refused->rule));
    return approval;
}

}  // namespace zelmor::cli
