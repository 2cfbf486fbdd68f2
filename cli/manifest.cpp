/*
 * Turns command-line texts and HEX files into a release manifest on the output stream. The
 * version, kinds, minimums and name are checked first, so a usage error in them ends the run
 * before a HEX file is checked. Each file then gives one image entry with its digest. The finished
 * text is read back through the manifest parser and printed only if that accepts it, so a failed
 * run leaves no partial manifest.
 */
#include "cli/manifest.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>

#include "cli/cli_frame.h"
#include "cli/session.h"
#include "device/touch_device_manager.h"
#include "frontend/device_info_text.h"
#include "frontend/unit_history.h"
#include "platform/native_path.h"
#include "policy/release_manifest.h"

namespace zelmor::cli {

namespace {

constexpr const char* MAKE = "manifest make";

// The image range's digest as hex-check prints it, of a file checked as an upgrade
// checks it; nullopt with the check's failure, on one line, in `error`.
std::optional<std::string> ImageDigest(const std::string& hexPath, std::string& error) {
    // The check's own lines and boxes are not shown: standard output holds the manifest.
    static std::ostream nowhere(nullptr);
    // The frame is kept at hand because it holds the text of the check's last error, which is read
    // below when the check fails.
    auto frame = std::make_shared<CliFrame>(nowhere, nowhere);
    frame->SetLogStream(nullptr);
    DeviceManagerEnvironment environment;
    environment.desktop = frame;
    auto manager = CTouchDeviceManager::Create(std::move(environment));
    manager->SetMainFrame(frame);
    std::optional<std::string> digest;
    if (manager->CheckHexFile(hexPath)) {
        digest = ImageSha256(*manager);
    } else {
        error = frame->LastErrorText();
        std::replace(error.begin(), error.end(), '\n', ' ');
    }
    // Teardown comes last: the digest is computed from what the manager holds after the check.
    manager->Teardown();
    return digest;
}

// A kind as an option names it, one per family: false with the usage error said.
bool AddKind(const std::string& option, const std::string& text, std::vector<uint32_t>& kinds,
             std::string& error) {
    const std::optional<uint32_t> kind = UpgradableKindOfName(text);
    if (!kind) {
        error = option + ": \"" + text +
                "\" is not a kind that takes an image (I2C Touch Device, I2C Bootloader Device, "
                "USB Touch Device, USB Bootloader Device)";
        return false;
    }
    // Families are compared, not kinds: after "USB Touch Device", both "USB Bootloader Device" and
    // a second "USB Touch Device" are refused.
    for (uint32_t earlier : kinds) {
        if (FamilyOfKind(earlier) == FamilyOfKind(*kind)) {
            error = option + ": \"" + text + "\" names " + FamilyText(*FamilyOfKind(*kind)) +
                    " again; a bootloader belongs to its controller's family";
            return false;
        }
    }
    kinds.push_back(*kind);
    return true;
}

}  // namespace

int RunManifestMake(const GlobalOptions& options, const ManifestMakeOptions& make,
                    std::ostream& out, std::ostream& err) {
    const auto usage = [&](const std::string& text) {
        return Refuse(options, err, out, MAKE, std::string(MAKE) + ": " + text, EXIT_USAGE);
    };
    const std::optional<FirmwareVersion> version = ParseFirmwareVersion(make.version);
    if (!version) {
        return usage("--version: \"" + make.version +
                     "\" is not a version such as 1.0.0.5 (four numbers from 0 to 255)");
    }
    ReleaseManifest manifest;
    std::vector<uint32_t> kinds;
    std::string error;
    for (const std::string& kind : make.kinds)
        if (!AddKind("--kind", kind, kinds, error)) return usage(error);
    // Kept apart from `kinds`, so a family may be named once by --kind and once more by --minimum.
    std::vector<uint32_t> minimumKinds;
    for (const std::string& minimum : make.minimums) {
        const size_t equals = minimum.rfind('=');
        const std::optional<FirmwareVersion> oldest =
            equals == std::string::npos ? std::nullopt
                                        : ParseFirmwareVersion(minimum.substr(equals + 1));
        if (!oldest) {
            return usage("--minimum: \"" + minimum +
                         "\" is not KIND=VERSION (\"USB Touch Device=1.0.0.4\")");
        }
        if (!AddKind("--minimum", minimum.substr(0, equals), minimumKinds, error)) {
            return usage(error);
        }
        // AddKind has just appended this option's kind, so back() is the one that belongs to
        // `oldest`.
        manifest.minimum.push_back({minimumKinds.back(), *oldest});
    }
    // A name given with no file at all is refused here too.
    if (!make.name.empty() && make.hexPaths.size() != 1) {
        return usage(
            "--name names the image of one file; with several, each is named by its "
            "file's name");
    }

    for (const std::string& path : make.hexPaths) {
        const std::optional<std::string> digest = ImageDigest(path, error);
        if (!digest)
            return Refuse(options, err, out, MAKE, std::string(MAKE) + ": " + error, EXIT_FAILED);
        // Every earlier path has added exactly one image, so index i means the same file in
        // `images` and in `hexPaths`. Digests are compared, not paths: two differently named files
        // with the same image range are refused.
        for (size_t i = 0; i < manifest.images.size(); ++i) {
            if (manifest.images[i].sha256 == *digest) {
                return usage(path + " holds the same image as " + make.hexPaths[i] +
                             "; list it once");
            }
        }
        ApprovedImage image;
        image.name = make.name;
        if (image.name.empty()) {
            // Without --name, "build/panel.hex" is listed as "panel.hex"; the path as given serves
            // when the file name has no UTF-8 form.
            image.name = platform::Utf8Path(platform::NativePath(path).filename()).value_or(path);
        }
        image.sha256 = *digest;
        // One version and one set of kinds apply to all files of the run.
        image.version = *version;
        image.kinds = kinds;
        manifest.images.push_back(std::move(image));
    }
    // What the reader refuses is never printed: a name it would not take, say.
    const std::string text = ReleaseManifestJson(manifest);
    ReleaseManifest check;
    if (!ParseReleaseManifest(text, check, error)) return usage(error);
    out << text << std::flush;
    return EXIT_OK;
}

}  // namespace zelmor::cli
