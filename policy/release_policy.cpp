/*
 * Decides whether a firmware image may go onto a unit. LoadReleasePolicy reads the manifest once,
 * verifies those bytes against the trusted key that the signature's number selects, and only then
 * parses them; the ReleasePolicy it returns is the input of DecidePolicy, which tests the image's
 * digest, family and version in turn. DecideForUnit draws the family and version from a device
 * record and passes them on. Both stages name the rule that refused, and the decision carries a
 * record of the manifest, key, image and override it rests on.
 */
#include "policy/release_policy.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "platform/native_path.h"
#include "platform/regular_file.h"
#include "platform/sha256.h"
#include "policy/ed25519.h"
#include "policy/signify.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#ifndef ZELMOR_TRUSTED_KEYS_DIR
#define ZELMOR_TRUSTED_KEYS_DIR "/etc/zelmor-tptool/trusted-keys"
#endif

namespace zelmor {

namespace {

constexpr uint64_t MAX_MANIFEST_BYTES = 1 << 20;
// A comment of signify's longest and the base64 line.
constexpr uint64_t MAX_SIGNIFY_FILE_BYTES = 4096;

// The file's bytes; nullopt with the reason it cannot be read.
std::optional<std::string> ReadFile(const std::string& path, uint64_t maxBytes,
                                    std::string& reason) {
    std::optional<platform::RegularFile> file = platform::RegularFile::Open(path, &reason);
    if (!file) return std::nullopt;
    if (file->Size() > maxBytes) {
        reason = "larger than " + std::to_string(maxBytes) + " bytes";
        return std::nullopt;
    }
    platform::RegularFile::Text contents;
    if (file->ReadAll(contents) != platform::RegularFile::ReadError::None) {
        reason = "it could not be read to its end";
        return std::nullopt;
    }
    return std::string(contents.Bytes().begin(), contents.Bytes().end());
}

std::string Refused(PolicyRule rule, const std::string& text) {
    return std::string("Refused by the release policy, rule \"") + PolicyRuleName(rule) +
           "\": " + text;
}

struct TrustedKey {
    std::string file;
    SignifyPublicKey key;
};

// The keys named, or every *.pub file of the folder (in the order of their names); an
// empty list with the reason in `error` when there are none or one cannot be read.
std::vector<TrustedKey> TrustedKeys(const PolicySources& sources, std::string& error) {
    std::vector<std::string> files = sources.trustedKeys;
    if (files.empty()) {
        namespace fs = std::filesystem;
        const std::string& folder = sources.trustedKeysFolder;
        std::error_code ec;
        // The loop ends on an error of the iterator as well as at the end of the folder; `ec`
        // tells the two apart below, so keys from a half-read folder are not used.
        for (fs::directory_iterator it(platform::NativePath(folder), ec), end; !ec && it != end;
             it.increment(ec)) {
            const fs::path& path = it->path();
            std::error_code regular;
            if (path.extension() != ".pub" || !fs::is_regular_file(path, regular)) continue;
            if (std::optional<std::string> utf8 = platform::Utf8Path(path)) {
                files.push_back(std::move(*utf8));
            }
        }
        if (ec || files.empty()) {
            error = "no trusted key: " +
                    (ec ? "cannot read the folder " + folder + ": " + ec.message()
                        : folder + " holds no *.pub file") +
                    " (put the release's signify public key there)";
            return {};
        }
        // A folder is listed in no set order; sorting makes the key tried first and the messages
        // the same on every run.
        std::sort(files.begin(), files.end());
    }
    std::vector<TrustedKey> keys;
    for (const std::string& file : files) {
        std::string reason;
#ifndef _WIN32
        // A key that others than its owner may change is one anybody could have put there.
        struct stat mode {};
        // The mask is octal 022: mode 0664 leaves 020 and is refused, 0644 leaves 0 and passes.
        if (stat(file.c_str(), &mode) == 0 && (mode.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            error = "the trusted key " + file +
                    " can be written by others than its owner: chmod 644 it";
            return {};
        }
#endif
        const std::optional<std::string> text = ReadFile(file, MAX_SIGNIFY_FILE_BYTES, reason);
        if (!text) {
            error = "cannot read trusted key " + file + ": " + reason;
            return {};
        }
        const std::optional<SignifyPublicKey> key = ParseSignifyPublicKey(*text, reason);
        if (!key) {
            error = file + ": " + reason;
            return {};
        }
        keys.push_back({file, *key});
    }
    return keys;
}

std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

const char* DefaultTrustedKeysFolder() {
    return ZELMOR_TRUSTED_KEYS_DIR;
}

const char* PolicyRuleName(PolicyRule rule) {
    switch (rule) {
        case PolicyRule::Manifest:
            return "manifest";
        case PolicyRule::Signature:
            return "signature";
        case PolicyRule::Listed:
            return "listed";
        case PolicyRule::Kind:
            return "kind";
        case PolicyRule::Minimum:
            return "minimum";
        case PolicyRule::Downgrade:
            return "downgrade";
    }
    return "manifest";
}

// `refusal` is written only when nullopt is returned. The manifest's bytes are read once, and the
// same string is verified, parsed and hashed, so a change to the file in the meantime has no
// effect on the result.
std::optional<ReleasePolicy> LoadReleasePolicy(const PolicySources& sources,
                                               PolicyRefusal& refusal) {
    const auto refuse = [&](PolicyRule rule, const std::string& text) {
        refusal = {rule, Refused(rule, text)};
        return std::nullopt;
    };
    const std::string& path = sources.manifest;
    std::string reason;
    const std::optional<std::string> text = ReadFile(path, MAX_MANIFEST_BYTES, reason);
    if (!text) return refuse(PolicyRule::Manifest, "cannot read manifest " + path + ": " + reason);

    // The signature first: nothing of a manifest is parsed before it is known to be the
    // one that was signed.
    const std::string signaturePath = path + ".sig";
    const std::optional<std::string> signatureText =
        ReadFile(signaturePath, MAX_SIGNIFY_FILE_BYTES, reason);
    if (!signatureText) {
        return refuse(PolicyRule::Signature,
                      path + " is not signed: cannot read " + signaturePath + ": " + reason);
    }
    const std::optional<SignifySignature> signature = ParseSignifySignature(*signatureText, reason);
    if (!signature) return refuse(PolicyRule::Signature, signaturePath + ": " + reason);
    const std::vector<TrustedKey> keys = TrustedKeys(sources, reason);
    if (keys.empty()) return refuse(PolicyRule::Signature, reason);
    // Asked before the keys are tried, because Ed25519Verify also returns false without a library;
    // that would be reported as a manifest changed after signing.
    if (const std::string unavailable = Ed25519Unavailable(); !unavailable.empty()) {
        return refuse(PolicyRule::Signature,
                      "cannot check the signature of " + path + ": " + unavailable);
    }

    const std::string number = KeyNumberHex(signature->number);
    const TrustedKey* signer = nullptr;
    std::string trusted;
    // The number only selects a key; the signature check is what proves it. The first key with
    // that number decides, so a failed check refuses at once and a later key with the same number
    // is not tried. `trusted` is complete where it is printed, since no match means that the loop
    // went through every key.
    for (const TrustedKey& key : keys) {
        trusted +=
            (trusted.empty() ? "" : ", ") + KeyNumberHex(key.key.number) + " (" + key.file + ")";
        if (key.key.number != signature->number) continue;
        if (Ed25519Verify(key.key.key, Bytes(*text), signature->signature)) {
            signer = &key;
            break;
        }
        return refuse(PolicyRule::Signature,
                      path + " does not match its signature " + signaturePath + " by key " +
                          number + " (" + key.file +
                          "): the manifest was changed after it was signed, or the signature is "
                          "another file's");
    }
    if (signer == nullptr) {
        return refuse(PolicyRule::Signature,
                      signaturePath + " was made with key " + number +
                          ", which is not trusted here (trusted: " + trusted + ")");
    }

    ReleasePolicy policy;
    if (!ParseReleaseManifest(*text, policy.manifest, reason)) {
        return refuse(PolicyRule::Manifest, path + ": " + reason);
    }
    policy.manifestFile = path;
    policy.manifestSha256 = Sha256Hex(Bytes(*text));
    policy.keyNumber = number;
    policy.keyFile = signer->file;
    return policy;
}

PolicyDecision DecidePolicy(const ReleasePolicy& policy, const std::string& imageSha256,
                            DeviceFamily family, std::optional<FirmwareVersion> unitVersion,
                            const PolicyOverrides& overrides) {
    PolicyDecision decision;
    decision.record.manifestSha256 = policy.manifestSha256;
    decision.record.keyNumber = policy.keyNumber;
    decision.record.keyFile = policy.keyFile;
    // Returns a copy of the decision with the record filled so far: a refusal as not listed has no
    // image name or version, later ones do.
    const auto refuse = [&](PolicyRule rule, const std::string& text) {
        decision.action = PolicyAction::Refuse;
        decision.rule = rule;
        decision.text = Refused(rule, text);
        return decision;
    };

    const ApprovedImage* image = policy.manifest.Find(imageSha256);
    if (image == nullptr) {
        return refuse(PolicyRule::Listed, "the image (SHA-256 " + imageSha256 +
                                              ") is not listed in " + policy.manifestFile);
    }
    decision.record.imageName = image->name;
    decision.record.imageVersion = VersionText(image->version);
    const std::string named = "\"" + image->name + "\" " + decision.record.imageVersion;
    if (!image->IsFor(family)) {
        std::string kinds;
        for (uint32_t kind : image->kinds)
            kinds += std::string(kinds.empty() ? "" : ", ") + DeviceKindName(kind);
        return refuse(PolicyRule::Kind,
                      named + " is listed for " + kinds + " only, not for " + FamilyText(family));
    }
    if (const auto minimum = policy.manifest.MinimumOf(family);
        minimum && image->version < *minimum) {
        return refuse(PolicyRule::Minimum, named + " is older than " + VersionText(*minimum) +
                                               ", the oldest version " + policy.manifestFile +
                                               " allows for " + FamilyText(family));
    }

    decision.action = PolicyAction::Allow;
    decision.text = "Approved by the release policy: " + named + " for " + FamilyText(family);
    // Without a version neither a downgrade nor a repeat can be told, so the image is allowed, no
    // override is recorded and the text says that the version is not known.
    if (!unitVersion) {
        decision.text += "; the unit's firmware version is not known";
        return decision;
    }
    const std::string unit = VersionText(*unitVersion);
    if (*unitVersion > image->version) {
        const std::string downgrade =
            "the unit has firmware " + unit + ", newer than " + named + "; ";
        if (!overrides.allowDowngrade) {
            return refuse(PolicyRule::Downgrade,
                          downgrade + "a downgrade needs --allow-downgrade --reason TEXT");
        }
        if (overrides.reason.empty()) {
            return refuse(PolicyRule::Downgrade,
                          downgrade + "--allow-downgrade needs --reason TEXT, which is recorded");
        }
        decision.record.overrideName = "allow-downgrade";
        decision.record.overrideReason = overrides.reason;
        decision.record.overrideUser = overrides.user;
        decision.text +=
            "; downgrade from " + unit + " allowed (--allow-downgrade): " + overrides.reason;
    } else if (*unitVersion == image->version) {
        // Equal versions skip by default, which is not a refusal: `rule` is not set here. A
        // reflash needs no reason, so the recorded one may be empty.
        if (!overrides.reflash) {
            decision.action = PolicyAction::Skip;
            decision.text = "Skipped: the unit already has firmware " + unit + ", the version of " +
                            named + " (--reflash flashes it anyway)";
            return decision;
        }
        decision.record.overrideName = "reflash";
        decision.record.overrideReason = overrides.reason;
        decision.record.overrideUser = overrides.user;
        decision.text += "; the unit already has " + unit + " and is flashed again (--reflash)";
    }
    // A unit with an older version comes here untouched by either branch: it is a plain upgrade,
    // and override flags that were given but not needed are not recorded.
    return decision;
}

std::optional<PolicyDecision> DecideForUnit(const ReleasePolicy& policy,
                                            const std::string& imageSha256,
                                            const TOUCH_DEVICE_INFO& record,
                                            const PolicyOverrides& overrides) {
    // nullopt means that no rule was applied, as the kind has no family; it is neither an approval
    // nor a refusal.
    const std::optional<DeviceFamily> family = FamilyOfKind(record.dwKind);
    if (!family) return std::nullopt;
    // The record's version counts only for kinds that CanCalibrate accepts. For others it is
    // passed as unknown, so the comparison with the unit falls away, while the digest, family and
    // minimum rules still hold.
    const std::optional<FirmwareVersion> version =
        CanCalibrate(record.dwKind) ? std::optional<FirmwareVersion>(record.FirmwareVersion)
                                    : std::nullopt;
    return DecidePolicy(policy, imageSha256, *family, version, overrides);
}

}  // namespace zelmor
