// The release policy: a manifest's signature checked against the trusted keys with keys
// made by signify itself, the decision for a unit, and the strict reading of manifests
// and of signify's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frontend/unit_policy.h"
#include "platform/sha256.h"
#include "policy/release_policy.h"
#include "policy/signify.h"
#include "support/rows.h"
#include "support/run_cli.h"
#include "support/signify_keys.h"
#include "support/text.h"

namespace zelmor::test {
namespace {

const std::string IMAGE_A(64, 'a');  // fw-a 1.0.0.5 for the I2C controller
const std::string IMAGE_B(64, 'b');  // fw-b 1.0.0.3 for the USB controller, below its minimum
const std::string IMAGE_C(64, 'c');  // fw-c 1.0.0.6 for both
const std::string UNLISTED(64, 'd');

const std::string MANIFEST = R"({
  "format": 1,
  "images": [
    {"name": "fw-a", "sha256": ")" +
                             IMAGE_A + R"(", "version": "1.0.0.5",
     "kinds": ["I2C Touch Device"]},
    {"name": "fw-b", "sha256": ")" +
                             IMAGE_B + R"(", "version": "1.0.0.3",
     "kinds": ["USB Bootloader Device"]},
    {"name": "fw-c", "sha256": ")" +
                             IMAGE_C + R"(", "version": "1.0.0.6",
     "kinds": ["USB Touch Device", "I2C Bootloader Device"]}
  ],
  "minimum": {"USB Touch Device": "1.0.0.4"}
}
)";

std::string Read(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// How the manifest reaches the station.
enum class Signing { Signed, NoSignature, ChangedByte, UntrustedKey };

constexpr FirmwareVersion V(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {a, b, c, d};
}

struct PolicyCase {
    const char* name;
    Signing signing;
    std::string image;
    DeviceFamily family;
    std::optional<FirmwareVersion> unit;
    PolicyOverrides overrides;
    PolicyAction action;
    std::optional<PolicyRule> rule;
    std::string text;  // a part of the decision's or the refusal's text

    friend void PrintTo(const PolicyCase& row, std::ostream* os) { *os << row.name; }
};

const PolicyOverrides NONE{};
const PolicyOverrides DOWNGRADE{true, "rework of lot 7", false, "tech"};
const PolicyOverrides DOWNGRADE_NO_REASON{true, "", false, "tech"};
const PolicyOverrides REFLASH{false, "", true, "tech"};

constexpr auto I2C = DeviceFamily::I2cController;
constexpr auto USB = DeviceFamily::UsbController;
constexpr auto ALLOW = PolicyAction::Allow;
constexpr auto REFUSE = PolicyAction::Refuse;
constexpr auto SKIP = PolicyAction::Skip;

const PolicyCase POLICY_CASES[] = {
    {"Upgrade", Signing::Signed, IMAGE_A, I2C, V(1, 0, 0, 4), NONE, ALLOW, std::nullopt,
     "Approved by the release policy: \"fw-a\" 1.0.0.5 for the I2C controller"},
    {"NoSignatureFile", Signing::NoSignature, IMAGE_A, I2C, V(1, 0, 0, 4), NONE, REFUSE,
     PolicyRule::Signature, "rule \"signature\": {manifest} is not signed: cannot read"},
    {"ChangedManifestByte", Signing::ChangedByte, IMAGE_A, I2C, V(1, 0, 0, 4), NONE, REFUSE,
     PolicyRule::Signature, "the manifest was changed after it was signed"},
    {"SignedByUntrustedKey", Signing::UntrustedKey, IMAGE_A, I2C, V(1, 0, 0, 4), NONE, REFUSE,
     PolicyRule::Signature, "which is not trusted here"},
    {"ImageNotListed", Signing::Signed, UNLISTED, I2C, V(1, 0, 0, 4), NONE, REFUSE,
     PolicyRule::Listed,
     "rule \"listed\": the image (SHA-256 " + UNLISTED + ") is not listed in {manifest}"},
    {"ListedForAnotherKind", Signing::Signed, IMAGE_A, USB, V(1, 0, 0, 4), NONE, REFUSE,
     PolicyRule::Kind, "\"fw-a\" 1.0.0.5 is listed for I2C Touch Device only, not for the USB"},
    {"BootloaderKindNamesItsFamily", Signing::Signed, IMAGE_C, I2C, V(1, 0, 0, 4), NONE, ALLOW,
     std::nullopt, "\"fw-c\" 1.0.0.6 for the I2C controller"},
    {"Downgrade", Signing::Signed, IMAGE_A, I2C, V(1, 0, 0, 6), NONE, REFUSE, PolicyRule::Downgrade,
     "rule \"downgrade\": the unit has firmware 1.0.0.6, newer than \"fw-a\" 1.0.0.5; a "
     "downgrade needs --allow-downgrade --reason TEXT"},
    {"DowngradeOverrideNeedsReason", Signing::Signed, IMAGE_A, I2C, V(1, 0, 0, 6),
     DOWNGRADE_NO_REASON, REFUSE, PolicyRule::Downgrade, "--allow-downgrade needs --reason"},
    {"DowngradeWithOverride", Signing::Signed, IMAGE_A, I2C, V(1, 0, 0, 6), DOWNGRADE, ALLOW,
     std::nullopt, "downgrade from 1.0.0.6 allowed (--allow-downgrade): rework of lot 7"},
    {"SameVersionSkipped", Signing::Signed, IMAGE_A, I2C, V(1, 0, 0, 5), NONE, SKIP, std::nullopt,
     "Skipped: the unit already has firmware 1.0.0.5, the version of \"fw-a\""},
    {"SameVersionReflashed", Signing::Signed, IMAGE_A, I2C, V(1, 0, 0, 5), REFLASH, ALLOW,
     std::nullopt, "flashed again (--reflash)"},
    {"UnknownUnitVersionListedImage", Signing::Signed, IMAGE_C, USB, std::nullopt, NONE, ALLOW,
     std::nullopt, "the unit's firmware version is not known"},
    {"BelowFamilyMinimum", Signing::Signed, IMAGE_B, USB, std::nullopt, NONE, REFUSE,
     PolicyRule::Minimum,
     "rule \"minimum\": \"fw-b\" 1.0.0.3 is older than 1.0.0.4, the oldest version"},
    // The minimum is the release's own rule: no override of a technician's lifts it.
    {"BelowMinimumDespiteOverride", Signing::Signed, IMAGE_B, USB, V(1, 0, 0, 5), DOWNGRADE, REFUSE,
     PolicyRule::Minimum, "older than 1.0.0.4"},
};

struct ReleasePolicyCase : ::testing::TestWithParam<PolicyCase> {};

TEST_P(ReleasePolicyCase, DecidesAsTheRulesSay) {
    const PolicyCase& row = GetParam();
    const std::string folder = TestFolder();
    const SignifyKeyFiles release = MakeSignifyKey(folder, "release");
    const SignifyKeyFiles other = MakeSignifyKey(folder, "other");
    const std::string manifest = folder + "/manifest.json";
    Write(manifest, MANIFEST);
    if (row.signing == Signing::UntrustedKey) {
        SignWithSignify(other.secretKey, manifest);
    } else if (row.signing != Signing::NoSignature) {
        SignWithSignify(release.secretKey, manifest);
    }
    if (row.signing == Signing::ChangedByte) {
        std::string text = MANIFEST;
        text[text.find("1.0.0.5") + 6] = '9';  // fw-a becomes 1.0.0.9
        Write(manifest, text);
    }

    PolicySources sources;
    sources.manifest = manifest;
    sources.trustedKeys = {release.publicKey};
    PolicyRefusal refusal;
    const std::optional<ReleasePolicy> policy = LoadReleasePolicy(sources, refusal);
    std::string expected = row.text;
    if (const size_t at = expected.find("{manifest}"); at != std::string::npos) {
        expected.replace(at, std::string_view("{manifest}").size(), manifest);
    }
    if (!policy) {
        EXPECT_EQ(row.action, REFUSE);
        EXPECT_EQ(refusal.rule, row.rule);
        EXPECT_TRUE(Has(refusal.text, expected)) << refusal.text;
        return;
    }
    ASSERT_NE(row.rule, PolicyRule::Signature) << "the policy loaded";
    EXPECT_EQ(
        policy->manifestSha256,
        Sha256Hex(std::span(reinterpret_cast<const uint8_t*>(MANIFEST.data()), MANIFEST.size())));
    std::string error;
    const auto key = ParseSignifyPublicKey(Read(release.publicKey), error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(policy->keyNumber, KeyNumberHex(key->number));
    EXPECT_EQ(policy->keyFile, release.publicKey);

    const PolicyDecision d = DecidePolicy(*policy, row.image, row.family, row.unit, row.overrides);
    EXPECT_EQ(d.action, row.action);
    EXPECT_EQ(d.rule, row.rule);
    EXPECT_TRUE(Has(d.text, expected)) << d.text;
    EXPECT_EQ(PolicyVerdict(d), row.action == ALLOW    ? std::nullopt
                                : row.action == REFUSE ? std::optional(Verdict::Refused)
                                                       : std::optional(Verdict::Skipped));
    // Every decision names the manifest and its key; an override names who and why.
    EXPECT_EQ(d.record.manifestSha256, policy->manifestSha256);
    EXPECT_EQ(d.record.keyNumber, policy->keyNumber);
    EXPECT_EQ(d.record.imageName.empty(), row.image == UNLISTED);
    const bool overridden = row.action == ALLOW &&
                            (row.overrides.allowDowngrade || row.overrides.reflash) && row.unit &&
                            *row.unit >= V(1, 0, 0, 5);
    EXPECT_EQ(d.record.overrideName.empty(), !overridden);
    if (overridden) {
        EXPECT_EQ(d.record.overrideUser, "tech");
        EXPECT_EQ(d.record.overrideReason, row.overrides.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(, ReleasePolicyCase, ::testing::ValuesIn(POLICY_CASES), RowName());

TEST(ReleasePolicy, RecordsTheApprovedImage) {
    const std::string folder = TestFolder();
    const SignifyKeyFiles release = MakeSignifyKey(folder, "release");
    const std::string manifest = folder + "/manifest.json";
    Write(manifest, MANIFEST);
    SignWithSignify(release.secretKey, manifest);
    PolicyRefusal refusal;
    const auto policy = LoadReleasePolicy({manifest, {release.publicKey}, ""}, refusal);
    ASSERT_TRUE(policy) << refusal.text;
    const PolicyDecision d = DecidePolicy(*policy, IMAGE_A, I2C, V(1, 0, 0, 4), NONE);
    EXPECT_EQ(d.record.imageName, "fw-a");
    EXPECT_EQ(d.record.imageVersion, "1.0.0.5");
    EXPECT_EQ(d.record.keyFile, release.publicKey);
}

// Without keys named, the trusted keys are every *.pub file of the folder.
TEST(ReleasePolicy, TrustsTheFolderOfKeys) {
    const std::string folder = TestFolder();
    const std::string keys = folder + "/trusted-keys";
    std::filesystem::create_directory(keys);
    PolicySources sources;
    sources.manifest = folder + "/manifest.json";
    sources.trustedKeysFolder = keys;
    Write(sources.manifest, MANIFEST);
    PolicyRefusal refusal;
    SignWithSignify(MakeSignifyKey(folder, "release").secretKey, sources.manifest);

    EXPECT_FALSE(LoadReleasePolicy(sources, refusal));
    EXPECT_EQ(refusal.text,
              "Refused by the release policy, rule \"signature\": no trusted key: " + keys +
                  " holds no *.pub file (put the release's signify public key there)");

    MakeSignifyKey(keys, "another");
    Write(keys + "/README", "not a key");
    std::filesystem::copy_file(folder + "/release.pub", keys + "/release.pub");
    const auto policy = LoadReleasePolicy(sources, refusal);
    ASSERT_TRUE(policy) << refusal.text;
    EXPECT_EQ(policy->keyFile, keys + "/release.pub");

    Write(keys + "/broken.pub", "untrusted comment: x\nnot base64\n");
    EXPECT_FALSE(LoadReleasePolicy(sources, refusal));
    EXPECT_TRUE(Has(refusal.text, keys + "/broken.pub: not a signify public key")) << refusal.text;

    sources.trustedKeysFolder = folder + "/nothing-here";
    EXPECT_FALSE(LoadReleasePolicy(sources, refusal));
    EXPECT_TRUE(Has(refusal.text, "no trusted key: cannot read the folder " + folder +
                                      "/nothing-here: No such file or directory"))
        << refusal.text;
}

// A trusted key that others than its owner may write could be anybody's: refused, named or
// in the folder, saying the mode to give it.
TEST(ReleasePolicy, ATrustedKeyOthersMayWriteIsRefused) {
    const std::string folder = TestFolder();
    const std::string keys = folder + "/trusted-keys";
    std::filesystem::create_directory(keys);
    const SignifyKeyFiles release = MakeSignifyKey(keys, "release");
    PolicySources sources;
    sources.manifest = folder + "/manifest.json";
    Write(sources.manifest, MANIFEST);
    SignWithSignify(release.secretKey, sources.manifest);
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "in the folder");
        sources.trustedKeys =
            named ? std::vector<std::string>{release.publicKey} : std::vector<std::string>{};
        sources.trustedKeysFolder = keys;
        for (const mode_t mode : {0664, 0646, 0666}) {
            chmod(release.publicKey.c_str(), mode);
            PolicyRefusal refusal;
            EXPECT_FALSE(LoadReleasePolicy(sources, refusal)) << std::oct << mode;
            EXPECT_EQ(refusal.rule, PolicyRule::Signature);
            EXPECT_TRUE(Has(refusal.text, "the trusted key " + release.publicKey +
                                              " can be written by others than its owner: "
                                              "chmod 644 it"))
                << refusal.text;
        }
        chmod(release.publicKey.c_str(), 0644);
        PolicyRefusal refusal;
        EXPECT_TRUE(LoadReleasePolicy(sources, refusal)) << refusal.text;
    }
}

TEST(ReleasePolicy, AMalformedManifestIsRefusedOnceItsSignatureHolds) {
    const std::string folder = TestFolder();
    const SignifyKeyFiles release = MakeSignifyKey(folder, "release");
    const std::string manifest = folder + "/manifest.json";
    Write(manifest, R"({"format": 1, "images": [], "extra": 1})");
    SignWithSignify(release.secretKey, manifest);
    PolicyRefusal refusal;
    EXPECT_FALSE(LoadReleasePolicy({manifest, {release.publicKey}, ""}, refusal));
    EXPECT_EQ(refusal.rule, PolicyRule::Manifest);
    EXPECT_TRUE(Has(refusal.text, "rule \"manifest\": " + manifest + ": /extra: unknown field"))
        << refusal.text;
}

// ---- the manifest's fields ------------------------------------------------------------

std::string Manifest(const std::string& image, const std::string& rest = "") {
    return R"({"format": 1, "images": [)" + image + "]" + rest + "}";
}
std::string Image(const std::string& fields) {
    return R"({"name": "fw", "sha256": ")" + IMAGE_A + R"(", )" + fields + "}";
}
const std::string GOOD_FIELDS = R"("version": "1.0.0.5", "kinds": ["USB Touch Device"])";

std::string Repeated(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

struct ManifestError {
    const char* name;
    std::string text;
    std::string error;

    friend void PrintTo(const ManifestError& row, std::ostream* os) { *os << row.name; }
};

const ManifestError MANIFEST_ERRORS[] = {
    {"NotJson", "{", "line 1, column 2: not valid JSON"},
    {"UnknownTopField", Manifest(Image(GOOD_FIELDS), R"(, "minimums": {})"),
     "/minimums: unknown field (did you mean \"minimum\"?)"},
    {"MissingFormat", R"({"images": []})", "/format: missing (1)"},
    {"NewerFormat", R"({"format": 2, "images": []})",
     "/format: 2 is not a format this tool reads (1)"},
    {"NoImages", R"({"format": 1, "images": []})",
     "/images: an array of 0 values is not an array of 1 to 1000 images"},
    {"UnknownImageField", Manifest(Image(GOOD_FIELDS + R"(, "size": 4096)")),
     "/images/0/size: unknown field (known here: name, sha256, version, kinds)"},
    {"MissingVersion", Manifest(Image(R"("kinds": ["USB Touch Device"])")),
     "/images/0/version: missing (such as \"1.0.0.5\")"},
    {"ShortVersion", Manifest(Image(R"("version": "1.0.5", "kinds": ["USB Touch Device"])")),
     "/images/0/version: \"1.0.5\" is not a version such as \"1.0.0.5\" (four numbers from 0 to "
     "255)"},
    {"VersionOutOfRange",
     Manifest(Image(R"("version": "1.0.0.256", "kinds": ["USB Touch Device"])")),
     "/images/0/version: \"1.0.0.256\" is not a version"},
    {"VersionWithLeadingZero",
     Manifest(Image(R"("version": "1.0.0.05", "kinds": ["USB Touch Device"])")),
     "/images/0/version: \"1.0.0.05\" is not a version"},
    {"VersionAsNumber", Manifest(Image(R"("version": 1005, "kinds": ["USB Touch Device"])")),
     "/images/0/version: 1005 is not a version"},
    {"UpperCaseDigest",
     Manifest(R"({"name": "fw", "sha256": ")" + std::string(64, 'A') + R"(", )" + GOOD_FIELDS +
              "}"),
     "/images/0/sha256: \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA...\" is not a SHA-256 as "
     "hex-check prints it (64 lower-case hexadecimal digits)"},
    {"ShortDigest", Manifest(R"({"name": "fw", "sha256": "abc", )" + GOOD_FIELDS + "}"),
     "/images/0/sha256: \"abc\" is not a SHA-256"},
    {"NameWithControlCharacter",
     Manifest(R"({"name": "f\nw", "sha256": ")" + IMAGE_A + R"(", )" + GOOD_FIELDS + "}"),
     "/images/0/name: \"f\\x0Aw\" is not a name (1 to 128 bytes, no control characters)"},
    // Unicode's controls of layout and direction, and C1, are shown escaped, never obeyed.
    {"NameWithDirectionOverride",
     Manifest(R"({"name": "fw\u202Egpj.exe", "sha256": ")" + IMAGE_A + R"(", )" + GOOD_FIELDS +
              "}"),
     "/images/0/name: \"fw\\u202Egpj.exe\" is not a name"},
    {"NameWithLineSeparator",
     Manifest(R"({"name": "f\u2028w", "sha256": ")" + IMAGE_A + R"(", )" + GOOD_FIELDS + "}"),
     "/images/0/name: \"f\\u2028w\" is not a name"},
    {"NameWithIsolate",
     Manifest(R"({"name": "f\u2066w", "sha256": ")" + IMAGE_A + R"(", )" + GOOD_FIELDS + "}"),
     "/images/0/name: \"f\\u2066w\" is not a name"},
    {"NameWithLeftToRightMark",
     Manifest(R"({"name": "f\u200Ew", "sha256": ")" + IMAGE_A + R"(", )" + GOOD_FIELDS + "}"),
     "/images/0/name: \"f\\u200Ew\" is not a name"},
    {"NameWithC1Control",
     Manifest(R"({"name": "f\u009Bw", "sha256": ")" + IMAGE_A + R"(", )" + GOOD_FIELDS + "}"),
     "/images/0/name: \"f\\u009Bw\" is not a name"},
    // The limit counts bytes: 86 characters of 129 bytes are too many.
    {"NameOfTooManyBytes",
     Manifest(R"({"name": ")" + std::string(43, 'x') + Repeated("\xC3\xA9", 43) +
              R"(", "sha256": ")" + IMAGE_A + R"(", )" + GOOD_FIELDS + "}"),
     "/images/0/name: \"" + std::string(40, 'x') + "...\" is not a name (1 to 128 bytes"},
    // What follows a NUL byte is read too: a manifest is the whole file.
    {"JsonAfterANulByte", Manifest(Image(GOOD_FIELDS)) + std::string(1, '\0') + R"({"junk")",
     "line 1, column 173: not valid JSON (a NUL byte)"},
    {"UnknownKind", Manifest(Image(R"("version": "1.0.0.5", "kinds": ["Bridge Device"])")),
     "/images/0/kinds/0: \"Bridge Device\" is not a kind that takes an image (I2C Touch Device, "
     "I2C Bootloader Device, USB Touch Device, USB Bootloader Device)"},
    {"NoKinds", Manifest(Image(R"("version": "1.0.0.5", "kinds": [])")),
     "/images/0/kinds: an array of 0 values is not an array of 1 or 2 kinds"},
    {"FamilyTwice",
     Manifest(
         Image(R"("version": "1.0.0.5", "kinds": ["USB Touch Device", "USB Bootloader Device"])")),
     "/images/0/kinds/1: \"USB Bootloader Device\" names the USB controller (USB Touch Device, "
     "USB Bootloader Device) again, as /images/0/kinds/0 does; a bootloader belongs to its "
     "controller's family"},
    {"ImageTwice", Manifest(Image(GOOD_FIELDS) + "," + Image(GOOD_FIELDS)),
     "/images/1/sha256: the image of /images/0 again; an image is listed once, with every kind it "
     "is for"},
    {"KeyGivenTwice", Manifest(Image(GOOD_FIELDS + R"(, "version": "1.0.0.6")")),
     "/images/0/version: given more than once"},
    {"MinimumOfNoKind", Manifest(Image(GOOD_FIELDS), R"(, "minimum": {"USB": "1.0.0.4"})"),
     "/minimum/USB: \"USB\" is not a kind that takes an image"},
    {"MinimumNotAVersion",
     Manifest(Image(GOOD_FIELDS), R"(, "minimum": {"USB Touch Device": [1, 0, 0, 4]})"),
     "/minimum/USB Touch Device: an array of 4 values is not a version"},
    {"MinimumFamilyTwice",
     Manifest(
         Image(GOOD_FIELDS),
         R"(, "minimum": {"I2C Touch Device": "1.0.0.4", "I2C Bootloader Device": "1.0.0.4"})"),
     "/minimum/I2C Touch Device: \"I2C Touch Device\" names the I2C controller"},
};

struct ManifestErrorCase : ::testing::TestWithParam<ManifestError> {};

TEST_P(ManifestErrorCase, IsRefusedNamingTheField) {
    ReleaseManifest manifest;
    std::string error;
    EXPECT_FALSE(ParseReleaseManifest(GetParam().text, manifest, error));
    EXPECT_EQ(error.substr(0, GetParam().error.size()), GetParam().error) << error;
}

INSTANTIATE_TEST_SUITE_P(, ManifestErrorCase, ::testing::ValuesIn(MANIFEST_ERRORS), RowName());

TEST(ReleaseManifest, ReadsBackWhatItWrites) {
    ReleaseManifest manifest;
    std::string error;
    ASSERT_TRUE(ParseReleaseManifest(MANIFEST, manifest, error)) << error;
    ASSERT_EQ(manifest.images.size(), 3u);
    EXPECT_EQ(manifest.images[2].kinds,
              (std::vector<uint32_t>{DEVICE_USB_TOUCH, DEVICE_I2C_BOOTLOADER}));
    EXPECT_EQ(manifest.MinimumOf(USB), V(1, 0, 0, 4));
    EXPECT_EQ(manifest.MinimumOf(I2C), std::nullopt);

    const std::string written = ReleaseManifestJson(manifest);
    ReleaseManifest again;
    ASSERT_TRUE(ParseReleaseManifest(written, again, error)) << error << '\n' << written;
    EXPECT_EQ(ReleaseManifestJson(again), written);
    EXPECT_TRUE(Has(written, R"("version": "1.0.0.3")")) << written;
}

// ---- signify's files ------------------------------------------------------------------

struct SignifyError {
    const char* name;
    std::string text;
    std::string error;

    friend void PrintTo(const SignifyError& row, std::ostream* os) { *os << row.name; }
};

// "Ed", key number 0102030405060708, and 32 key bytes of 0x11, as signify writes them.
const std::string KEY_LINE = "RWQBAgMEBQYHCBERERERERERERERERERERERERERERERERERERERERER";

const SignifyError SIGNIFY_ERRORS[] = {
    {"NoComment", KEY_LINE + "\n", "not a signify public key: it does not begin with"},
    {"OneLine", "untrusted comment: key\n" + KEY_LINE,
     "not a signify public key: it must be two lines"},
    {"ThirdLine", "untrusted comment: key\n" + KEY_LINE + "\nmore\n",
     "not a signify public key: it must be two lines"},
    {"CarriageReturns", "untrusted comment: key\r\n" + KEY_LINE + "\r\n",
     "its second line is not the base64 of 42 bytes"},
    {"NotBase64", "untrusted comment: key\n" + KEY_LINE.substr(0, 55) + "*\n",
     "its second line is not the base64 of 42 bytes"},
    {"ASignatureLength",
     "untrusted comment: key\nRWQBAgMEBQYHCBERERERERERERERERERERERERERERERERERERERERERERERERERERER"
     "ERERERERERERERERERERERERERERERERERE=\n",
     "its second line is not the base64 of 42 bytes"},
    {"OtherAlgorithm",
     "untrusted comment: key\nRXgBAgMEBQYHCBERERERERERERERERERERERERERERERERERERERERER\n",
     "not a signify public key of Ed25519"},
};

struct SignifyErrorCase : ::testing::TestWithParam<SignifyError> {};

TEST_P(SignifyErrorCase, IsNoPublicKey) {
    std::string error;
    EXPECT_FALSE(ParseSignifyPublicKey(GetParam().text, error));
    EXPECT_TRUE(Has(error, GetParam().error)) << error;
}

INSTANTIATE_TEST_SUITE_P(, SignifyErrorCase, ::testing::ValuesIn(SIGNIFY_ERRORS), RowName());

TEST(Signify, ReadsTheKeyAndItsNumber) {
    std::string error;
    const auto key = ParseSignifyPublicKey("untrusted comment: key\n" + KEY_LINE + "\n", error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(KeyNumberHex(key->number), "0102030405060708");
    std::array<uint8_t, 32> bytes;
    bytes.fill(0x11);
    EXPECT_EQ(key->key, bytes);
    // A signature is not a key, nor a key a signature.
    EXPECT_FALSE(ParseSignifySignature("untrusted comment: key\n" + KEY_LINE + "\n", error));
}

}  // namespace
}  // namespace zelmor::test
