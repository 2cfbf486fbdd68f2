// The release policy: a release manifest (release_manifest.h) whose signature one of the
// trusted keys has verified, and the decision, for one unit, whether an image may be
// flashed onto it. Every way of flashing a unit asks before the first report of an
// upgrade is sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/device_types.h"
#include "policy/release_manifest.h"

namespace zelmor {

// The folder whose *.pub files are the trusted keys unless others are named: the build
// setting ZELMOR_TRUSTED_KEYS_DIR, /etc/zelmor-tptool/trusted-keys by default.
const char* DefaultTrustedKeysFolder();

// Where a policy comes from.
struct PolicySources {
    std::string manifest;  // its signature is the file beside it, manifest + ".sig"
    // signify public keys; none: every *.pub file in trustedKeysFolder.
    std::vector<std::string> trustedKeys;
    std::string trustedKeysFolder = DefaultTrustedKeysFolder();
};

// What a refusal holds to. Manifest: the manifest cannot be read or is malformed;
// Signature: no signature of a trusted key verifies it; Listed: the image is not in it;
// Kind: it is listed for the other family only; Minimum: it is older than the family's
// minimum; Downgrade: the unit has a newer version.
enum class PolicyRule { Manifest, Signature, Listed, Kind, Minimum, Downgrade };

// "manifest", "signature", "listed", "kind", "minimum", "downgrade".
const char* PolicyRuleName(PolicyRule rule);

struct PolicyRefusal {
    PolicyRule rule = PolicyRule::Manifest;
    std::string text;  // names the rule: "Refused by the release policy, rule \"signature\": ..."
};

struct ReleasePolicy {
    ReleaseManifest manifest;
    std::string manifestFile;
    std::string manifestSha256;  // of the file's bytes
    std::string keyNumber;       // of the key that signed it, 16 hexadecimal digits
    std::string keyFile;         // the trusted key file that holds that key
};

// Reads the manifest and its signature, checks the signature against the trusted keys,
// then reads the manifest's JSON. Nullopt with the refusal when any of it fails.
std::optional<ReleasePolicy> LoadReleasePolicy(const PolicySources& sources,
                                               PolicyRefusal& refusal);

// What a technician asked for beyond the policy.
struct PolicyOverrides {
    bool allowDowngrade = false;  // --allow-downgrade: a unit with a newer version is flashed
    std::string reason;           // --reason: a downgrade is allowed only with one
    bool reflash = false;         // --reflash: a unit at the image's version is flashed anyway
    std::string user;             // who asked (LoginName()), for the record
};

// What a unit's record keeps of the policy.
struct PolicyRecord {
    std::string manifestSha256;
    std::string keyNumber;
    std::string keyFile;
    std::string imageName;     // of the approved image; empty when it is not listed
    std::string imageVersion;  // "1.0.0.5"; empty likewise
    // The override that let the unit be flashed ("allow-downgrade" or "reflash"), the
    // reason given and who gave it; empty without one.
    std::string overrideName;
    std::string overrideReason;
    std::string overrideUser;
};

enum class PolicyAction { Allow, Refuse, Skip };

struct PolicyDecision {
    PolicyAction action = PolicyAction::Refuse;
    std::optional<PolicyRule> rule;  // of a refusal
    std::string text;                // one line, for the log, a message box and the record
    PolicyRecord record;
};

// Whether the image with this digest (as hex-check prints it) may be flashed onto a unit
// of `family` that has firmware `unitVersion` (nullopt when it is not known, as of a
// bootloader). In this order: the image must be listed, for the family, and not older
// than the family's minimum (no override); a unit with a newer version is refused unless
// a downgrade is allowed with a reason; a unit at the image's version is skipped unless
// it is to be flashed again.
PolicyDecision DecidePolicy(const ReleasePolicy& policy, const std::string& imageSha256,
                            DeviceFamily family, std::optional<FirmwareVersion> unitVersion,
                            const PolicyOverrides& overrides);

// DecidePolicy for the unit of `record`: its family by its kind, and its version where it
// runs its application (a bootloader reports none). Nullopt for a kind that takes no
// image (the Bridge Device), which the starters refuse.
std::optional<PolicyDecision> DecideForUnit(const ReleasePolicy& policy,
                                            const std::string& imageSha256,
                                            const TOUCH_DEVICE_INFO& record,
                                            const PolicyOverrides& overrides);

}  // namespace zelmor
