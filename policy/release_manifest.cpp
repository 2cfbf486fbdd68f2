/*
 * Turns the JSON text of a manifest into checked images and version minimums, answers lookups on
 * them, and writes them back as JSON. The field readers take a value with its JSON pointer and
 * either return it checked or leave through jf::Fail, whose exception ParseReleaseManifest turns
 * into its error text. Kind names are matched against one table, and kinds are then compared by
 * family, so a controller and its bootloader count as one. The lookups rely on what the parser
 * ensures: a digest listed once and a family named once per list.
 */
#include "policy/release_manifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "device/device_types.h"
#include "platform/json_fields.h"
#include "platform/utf8.h"

namespace zelmor {

namespace {

namespace jf = json_fields;

constexpr int64_t FORMAT = 1;
constexpr size_t MAX_IMAGES = 1000;
constexpr size_t MAX_NAME_BYTES = 128;

// Each kind here also needs a case in FamilyOfKind: CheckFamilyOnce dereferences the family of a
// kind that this table let through.
constexpr uint32_t UPGRADABLE_KINDS[] = {DEVICE_I2C_TOUCH, DEVICE_I2C_BOOTLOADER, DEVICE_USB_TOUCH,
                                         DEVICE_USB_BOOTLOADER};

std::string KindList() {
    std::string list;
    for (uint32_t kind : UPGRADABLE_KINDS)
        list += std::string(list.empty() ? "" : ", ") + DeviceKindName(kind);
    return list;
}

// A text that ParseFirmwareVersion refuses and a value that is no string, such as the number 1.0,
// both end in Fail, which must not return: no version follows it.
FirmwareVersion Version(const jf::json& value, const std::string& pointer) {
    if (value.is_string()) {
        if (auto version = ParseFirmwareVersion(value.get_ref<const std::string&>())) {
            return *version;
        }
    }
    jf::Fail(pointer, jf::Describe(value) +
                          " is not a version such as \"1.0.0.5\" (four numbers from 0 to 255)");
}

uint32_t Kind(const jf::json& value, const std::string& pointer) {
    if (value.is_string()) {
        if (auto kind = UpgradableKindOfName(value.get_ref<const std::string&>())) return *kind;
    }
    jf::Fail(pointer,
             jf::Describe(value) + " is not a kind that takes an image (" + KindList() + ")");
}

std::string Name(const jf::json& value, const std::string& pointer) {
    if (value.is_string()) {
        const std::string& name = value.get_ref<const std::string&>();
        // Printed in the approval's line: no control of ASCII's or of Unicode's that
        // could make it show as another name.
        bool clean = true;
        // An undecodable byte has length 0, so `at` would stand still; `clean` turning false is
        // what ends the loop then.
        for (size_t at = 0; clean && at < name.size();) {
            const platform::Utf8CodePoint decoded = platform::DecodeUtf8At(name, at);
            clean = decoded.length > 0 && !platform::IsControlCodePoint(decoded.c) &&
                    !platform::IsLayoutControl(decoded.c);
            at += decoded.length;
        }
        if (!name.empty() && name.size() <= MAX_NAME_BYTES && clean) return name;
    }
    jf::Fail(pointer, jf::Describe(value) + " is not a name (1 to " +
                          std::to_string(MAX_NAME_BYTES) + " bytes, no control characters)");
}

std::string Digest(const jf::json& value, const std::string& pointer) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        const bool hex = std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
        // Digests are compared as plain text later, so upper case is refused: the same digest in
        // two spellings would pass as two images.
        if (text.size() == 64 && hex) return text;
    }
    jf::Fail(pointer, jf::Describe(value) +
                          " is not a SHA-256 as hex-check prints it (64 lower-case hexadecimal "
                          "digits)");
}

// Kinds of one family each: a kind of a family named already is refused, with the
// pointer of the first.
void CheckFamilyOnce(const std::vector<std::pair<uint32_t, std::string>>& named, uint32_t kind,
                     const std::string& pointer) {
    for (const auto& [earlier, where] : named) {
        if (FamilyOfKind(earlier) == FamilyOfKind(kind)) {
            jf::Fail(pointer, std::string("\"") + DeviceKindName(kind) + "\" names " +
                                  FamilyText(*FamilyOfKind(kind)) + " again, as " + where +
                                  " does; a bootloader belongs to its controller's family");
        }
    }
}

ApprovedImage Image(const jf::json& value, const std::string& pointer) {
    const jf::Fields f(value, pointer, {"name", "sha256", "version", "kinds"});
    ApprovedImage image;
    image.name = Name(f.Required("name", "the image's name"), f.Pointer("name"));
    image.sha256 = Digest(f.Required("sha256", "the digest hex-check prints"), f.Pointer("sha256"));
    image.version = Version(f.Required("version", "such as \"1.0.0.5\""), f.Pointer("version"));
    const jf::json& kinds = f.Required("kinds", "the kinds the image is for");
    const std::string kindsPointer = f.Pointer("kinds");
    if (!kinds.is_array() || kinds.empty() || kinds.size() > 2) {
        jf::Fail(kindsPointer, jf::Describe(kinds) +
                                   " is not an array of 1 or 2 kinds, one per "
                                   "controller family");
    }
    std::vector<std::pair<uint32_t, std::string>> named;
    for (size_t i = 0; i < kinds.size(); ++i) {
        const std::string at = jf::Child(kindsPointer, i);
        const uint32_t kind = Kind(kinds[i], at);
        CheckFamilyOnce(named, kind, at);
        named.emplace_back(kind, at);
        image.kinds.push_back(kind);
    }
    return image;
}

}  // namespace

// Reads the four parts from left to right and demands a dot before each but the first. "1.0.5"
// fills three parts and then fails, as no dot is left for the fourth.
std::optional<FirmwareVersion> ParseFirmwareVersion(std::string_view text) {
    FirmwareVersion version{};
    size_t at = 0;
    for (size_t part = 0; part < version.size(); ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const size_t begin = at;
        unsigned value = 0;
        // Stopping after three digits keeps the value at 999 or less, so it cannot overflow. The
        // fourth digit of "1000" is left unread, and the test for a dot or for the end of the text
        // refuses it.
        while (at < text.size() && at - begin < 3 && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        const size_t digits = at - begin;
        // No leading zeros: "01" would read as one thing and show as another.
        if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return std::nullopt;
        version[part] = static_cast<uint8_t>(value);
    }
    if (at != text.size()) return std::nullopt;
    return version;
}

std::optional<DeviceFamily> FamilyOfKind(uint32_t kind) {
    switch (kind) {
        case DEVICE_I2C_TOUCH:
        case DEVICE_I2C_BOOTLOADER:
            return DeviceFamily::I2cController;
        case DEVICE_USB_TOUCH:
        case DEVICE_USB_BOOTLOADER:
            return DeviceFamily::UsbController;
        default:
            return std::nullopt;
    }
}

std::string FamilyText(DeviceFamily family) {
    return family == DeviceFamily::I2cController
               ? "the I2C controller (I2C Touch Device, I2C Bootloader Device)"
               : "the USB controller (USB Touch Device, USB Bootloader Device)";
}

std::optional<uint32_t> UpgradableKindOfName(std::string_view name) {
    for (uint32_t kind : UPGRADABLE_KINDS)
        if (name == DeviceKindName(kind)) return kind;
    return std::nullopt;
}

// An optional without a value equals no family, so a kind outside both families never makes an
// image match.
bool ApprovedImage::IsFor(DeviceFamily family) const {
    return std::any_of(kinds.begin(), kinds.end(),
                       [&](uint32_t kind) { return FamilyOfKind(kind) == family; });
}

// The pointer leads into `images` and holds only while the manifest lives and that vector is
// unchanged.
const ApprovedImage* ReleaseManifest::Find(std::string_view sha256) const {
    for (const ApprovedImage& image : images)
        if (image.sha256 == sha256) return &image;
    return nullptr;
}

// The minimum goes by family: one given for "USB Bootloader Device" also binds an image for "USB
// Touch Device".
std::optional<FirmwareVersion> ReleaseManifest::MinimumOf(DeviceFamily family) const {
    for (const FamilyMinimum& m : minimum)
        if (FamilyOfKind(m.kind) == family) return m.version;
    return std::nullopt;
}

// Everything is read into a local manifest that replaces the caller's as the last step, so a
// failure at any field leaves the caller's as it was and changes only `error`.
bool ParseReleaseManifest(const std::string& text, ReleaseManifest& manifest, std::string& error) {
    try {
        const jf::json j = jf::Parse(text);
        const jf::Fields f(j, "", {"format", "images", "minimum"});
        const jf::json& format = f.Required("format", std::to_string(FORMAT));
        // The type is tested before the value: 1.0 is read as a floating-point number and would
        // convert to 1, while get() on a string would throw the library's own exception, which
        // ends in a less exact message.
        if (!format.is_number_integer() || format.get<int64_t>() != FORMAT) {
            jf::Fail(f.Pointer("format"), jf::Describe(format) +
                                              " is not a format this tool reads (" +
                                              std::to_string(FORMAT) + ")");
        }
        ReleaseManifest read;
        const jf::json& images = f.Required("images", "an array of the approved images");
        if (!images.is_array() || images.empty() || images.size() > MAX_IMAGES) {
            jf::Fail(f.Pointer("images"), jf::Describe(images) + " is not an array of 1 to " +
                                              std::to_string(MAX_IMAGES) + " images");
        }
        for (size_t i = 0; i < images.size(); ++i) {
            const std::string pointer = jf::Child(f.Pointer("images"), i);
            ApprovedImage image = Image(images[i], pointer);
            // Find returns the first match, so a second entry with the same digest would never be
            // seen. Comparing with all earlier images costs at most 499,500 comparisons for 1000
            // images.
            for (size_t k = 0; k < read.images.size(); ++k) {
                if (read.images[k].sha256 == image.sha256) {
                    jf::Fail(jf::Child(pointer, "sha256"),
                             "the image of " + jf::Child(f.Pointer("images"), k) +
                                 " again; an image is listed once, with every kind it is for");
                }
            }
            read.images.push_back(std::move(image));
        }
        // Without this field read.minimum stays empty, and MinimumOf then gives nullopt for both
        // families.
        if (const jf::json* minimum = f.Find("minimum")) {
            if (!minimum->is_object()) {
                jf::Fail(f.Pointer("minimum"),
                         jf::Describe(*minimum) + " is not an object of kinds and versions");
            }
            std::vector<std::pair<uint32_t, std::string>> named;
            // Distinct keys do not rule out a family named twice: "USB Touch Device" and "USB
            // Bootloader Device" differ as keys, so CheckFamilyOnce is needed here too. The key
            // becomes a JSON string for Kind, which checks it as it does a value.
            for (const auto& item : minimum->items()) {
                const std::string at = jf::Child(f.Pointer("minimum"), item.key());
                const uint32_t kind = Kind(item.key(), at);
                CheckFamilyOnce(named, kind, at);
                named.emplace_back(kind, at);
                read.minimum.push_back({kind, Version(item.value(), at)});
            }
        }
        manifest = std::move(read);
        return true;
    } catch (const jf::DescriptionError& e) {
        error = e.what();
    } catch (const jf::json::exception&) {
        error = "cannot be read as a release manifest";
    }
    return false;
}

// Writes what it is given without checking it. The names must be UTF-8, as the parser ensures,
// because dump() throws on other bytes; and an empty image list gives an array that
// ParseReleaseManifest refuses.
std::string ReleaseManifestJson(const ReleaseManifest& manifest) {
    // The library's ordered variant keeps the members in the order a reader expects.
    nlohmann::ordered_json j;
    j["format"] = FORMAT;
    j["images"] = nlohmann::ordered_json::array();
    for (const ApprovedImage& image : manifest.images) {
        nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
        for (uint32_t kind : image.kinds)
            kinds.push_back(DeviceKindName(kind));
        j["images"].push_back({{"name", image.name},
                               {"sha256", image.sha256},
                               {"version", VersionText(image.version)},
                               {"kinds", kinds}});
    }
    if (!manifest.minimum.empty()) {
        nlohmann::ordered_json minimum = nlohmann::ordered_json::object();
        for (const FamilyMinimum& m : manifest.minimum)
            minimum[DeviceKindName(m.kind)] = VersionText(m.version);
        j["minimum"] = minimum;
    }
    return j.dump(2) + "\n";
}

}  // namespace zelmor
