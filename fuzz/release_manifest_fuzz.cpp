// libFuzzer target: any text given as a release manifest is either refused with a
// message of our own, leaving the manifest as it was, or gives a manifest that is
// written out as a text it reads back as the same: the same images, digests, kinds and
// minimums, so that what manifest make prints is what a station holds to.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/loader_errors.h"
#include "policy/release_manifest.h"

using zelmor::fuzz::LibraryText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelmor;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ReleaseManifest manifest;
    manifest.images.push_back({"untouched", std::string(64, '0'), {}, {}});
    std::string error;
    if (!ParseReleaseManifest(text, manifest, error)) {
        if (error.empty() || LibraryText(error) || manifest.images.size() != 1 ||
            manifest.images[0].name != "untouched") {
            __builtin_trap();
        }
        return 0;
    }
    if (!error.empty() || manifest.images.empty()) __builtin_trap();
    const std::string written = ReleaseManifestJson(manifest);
    ReleaseManifest again;
    if (!ParseReleaseManifest(written, again, error) || ReleaseManifestJson(again) != written ||
        again.images.size() != manifest.images.size()) {
        __builtin_trap();
    }
    for (const ApprovedImage& image : manifest.images) {
        const ApprovedImage* found = again.Find(image.sha256);
        if (found == nullptr || found->name != image.name || found->version != image.version ||
            found->kinds != image.kinds) {
            __builtin_trap();
        }
    }
    for (DeviceFamily family : {DeviceFamily::I2cController, DeviceFamily::UsbController}) {
        if (again.MinimumOf(family) != manifest.MinimumOf(family)) __builtin_trap();
    }
    return 0;
}
