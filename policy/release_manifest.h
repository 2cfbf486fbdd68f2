// A release manifest: the images a line has approved, each with its version and the
// controller families it is for, and optionally the oldest version each family may
// get. It is a JSON file signed with signify (FILE.sig beside it); a manifest is used
// only once its signature has been checked against a trusted public key.
//
//   {
//     "format": 1,
//     "images": [
//       { "name": "fw-1005.hex",
//         "sha256": "a4dd585a...",      (the digest hex-check prints for the file)
//         "version": "1.0.0.5",
//         "kinds": ["I2C Touch Device", "USB Touch Device"] }
//     ],
//     "minimum": { "USB Touch Device": "1.0.0.4" }
//   }
//
// A kind names its controller's family: "I2C Touch Device" and "I2C Bootloader Device"
// both the I2C controller, "USB Touch Device" and "USB Bootloader Device" the USB one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor {

// Four version bytes in the order the texts show them ("1.0.0.5"); compared in that
// order.
using FirmwareVersion = std::array<uint8_t, 4>;

// "1.0.0.5": four numbers from 0 to 255; nullopt for anything else.
std::optional<FirmwareVersion> ParseFirmwareVersion(std::string_view text);

enum class DeviceFamily { I2cController, UsbController };

// The family of a device kind; nullopt for a kind that takes no image (the bridge).
std::optional<DeviceFamily> FamilyOfKind(uint32_t kind);
// "the I2C controller (I2C Touch Device, I2C Bootloader Device)".
std::string FamilyText(DeviceFamily family);
// The kind of a label as the texts show it ("I2C Touch Device"), of the kinds that take
// an image; nullopt for any other text.
std::optional<uint32_t> UpgradableKindOfName(std::string_view name);

struct ApprovedImage {
    std::string name;
    std::string sha256;  // 64 lower-case hexadecimal digits
    FirmwareVersion version{};
    std::vector<uint32_t> kinds;  // as the manifest names them, one per family

    bool IsFor(DeviceFamily family) const;
};

struct FamilyMinimum {
    uint32_t kind;  // as the manifest names the family
    FirmwareVersion version;
};

struct ReleaseManifest {
    std::vector<ApprovedImage> images;
    std::vector<FamilyMinimum> minimum;  // one per family at most

    // The image with this digest; null when none is listed.
    const ApprovedImage* Find(std::string_view sha256) const;
    // The oldest version the family may get; nullopt when the manifest sets none.
    std::optional<FirmwareVersion> MinimumOf(DeviceFamily family) const;
};

// Reads the manifest's JSON. Every field's type and range is checked and unknown fields
// are refused: on error, false with the field's JSON pointer and what is wrong in
// `error` ("/images/0/version: \"1.0.5\" is not a version such as \"1.0.0.5\"").
bool ParseReleaseManifest(const std::string& text, ReleaseManifest& manifest, std::string& error);

// The manifest as JSON text that ParseReleaseManifest reads back as it is.
std::string ReleaseManifestJson(const ReleaseManifest& manifest);

}  // namespace zelmor
