// The release policy on the command line: manifest make, hex-check --policy with a
// manifest signed by signify itself, and the policy's options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "device/device_types.h"
#include "policy/release_manifest.h"
#include "support/hex_files.h"
#include "support/rows.h"
#include "support/run_cli.h"
#include "support/scoped_environment.h"
#include "support/signify_keys.h"
#include "support/text.h"

namespace zelmor::test {
namespace {

// Takes the release policy through its whole path: a manifest is made by the tool or written as
// JSON, signed with a key made for the test, and given to hex-check, upgrade or station with the
// public key. Manifests are written before signing, since a signature covers the exact bytes; some
// tests rewrite or leave one unsigned to get a refusal. Policy refusals exit with 4 and usage
// errors with 2. The upgrade tests also count reports in the trace and read the history, to see
// what was sent and recorded.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The digest hex-check prints for the file.
std::string HexCheckDigest(const std::string& path) {
    const CliResult r = RunCli({"hex-check", path});
    // Not fatal, because the ASSERT macros can only be used in functions that return void; the
    // caller goes on with what was found.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The label is 8 characters long and a SHA-256 digest in hex 64, which gives the two numbers
    // below. Without the label the result is empty and matches no digest in a manifest.
    const size_t at = r.out.find("SHA-256 ");
    return at == std::string::npos ? "" : r.out.substr(at + 8, 64);
}

// A range that ends mid-block: the digest is of the file's range, not of the blocks sent.
const std::string ODD_HEX = HexText(0x100, Pattern(40));

// The digests are compared with those hex-check prints for the same files, so the two commands
// cannot drift apart: a manifest listing another digest would refuse the very file it was made
// from.
TEST(CliManifestMake, ListsEachFileWithTheDigestHexCheckPrints) {
    const std::string folder = TestFolder();
    const std::string a = folder + "/fw-a.hex";
    const std::string b = folder + "/fw-b.hex";
    Write(a, ODD_HEX);
    Write(b, HexText(0, Pattern(0x1000)));
    const CliResult r =
        RunCli({"manifest", "make", "--version", "1.0.0.5", "--kind", "USB Touch Device", "--kind",
                "I2C Bootloader Device", "--minimum", "USB Bootloader Device=1.0.0.4", a, b});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The printed text goes through the parser of the program itself, which shows that the
    // manifest can be read back and not only that it looks right.
    ReleaseManifest manifest;
    std::string error;
    ASSERT_TRUE(ParseReleaseManifest(r.out, manifest, error)) << error << '\n' << r.out;
    // Fatal, as the checks below index both images.
    ASSERT_EQ(manifest.images.size(), 2u);
    EXPECT_EQ(manifest.images[0].name, "fw-a.hex");
    EXPECT_EQ(manifest.images[0].sha256, HexCheckDigest(a));
    EXPECT_EQ(manifest.images[1].sha256, HexCheckDigest(b));
    // One --version and one set of --kind options apply to every file on the command line, which
    // is why the second image is looked at here.
    EXPECT_EQ(manifest.images[1].version, (FirmwareVersion{1, 0, 0, 5}));
    // The kinds keep the order of the options.
    EXPECT_EQ(manifest.images[1].kinds,
              (std::vector<uint32_t>{DEVICE_USB_TOUCH, DEVICE_I2C_BOOTLOADER}));
    // The minimum was given for the bootloader kind and is asked for by family: a controller has
    // one minimum, whichever of its two kinds names it.
    EXPECT_EQ(manifest.MinimumOf(DeviceFamily::UsbController), (FirmwareVersion{1, 0, 0, 4}));

    // Without --name an image takes its file's name without the folder, as "fw-a.hex" above; the
    // option puts a free text in its place.
    const CliResult named = RunCli({"manifest", "make", "--version", "1.0.0.5", "--kind",
                                    "I2C Touch Device", "--name", "release 5", a});
    ASSERT_EQ(named.exitCode, 0) << named.err;
    EXPECT_TRUE(Has(named.out, R"("name": "release 5")")) << named.out;
}

// A call of manifest make that must fail. The status tells the reasons apart: 2 for arguments that
// cannot be used together or as they are, 1 for a HEX file that cannot be opened.
struct MakeRefusal {
    const char* name;
    std::vector<std::string> args;  // after "manifest make"; {file} is a good HEX file
    int exitCode;
    std::string text;  // a part of standard error

    // Shows a failing row by its name in the test output.
    friend void PrintTo(const MakeRefusal& row, std::ostream* os) { *os << row.name; }
};

// Where a row holds "{file}" twice, both become the same path. That is enough for two refusals:
// --name with more than one file, and one image listed twice. FamilyTwice names two different
// kinds, but both belong to the USB controller, so the second repeats the first.
const MakeRefusal MAKE_REFUSALS[] = {
    {"NoKind", {"--version", "1.0.0.5", "{file}"}, 2, "manifest: make: --kind is required"},
    {"NoFile", {"--version", "1.0.0.5", "--kind", "I2C Touch Device"}, 2, "FILE.hex is required"},
    {"BadVersion",
     {"--version", "1.0.5", "--kind", "I2C Touch Device", "{file}"},
     2,
     "manifest make: --version: \"1.0.5\" is not a version such as 1.0.0.5"},
    {"KindThatTakesNoImage",
     {"--version", "1.0.0.5", "--kind", "Bridge Device", "{file}"},
     2,
     "--kind: \"Bridge Device\" is not a kind that takes an image"},
    {"FamilyTwice",
     {"--version", "1.0.0.5", "--kind", "USB Touch Device", "--kind", "USB Bootloader Device",
      "{file}"},
     2,
     "names the USB controller (USB Touch Device, USB Bootloader Device) again"},
    {"MinimumWithoutVersion",
     {"--version", "1.0.0.5", "--kind", "I2C Touch Device", "--minimum", "I2C Touch Device",
      "{file}"},
     2,
     "--minimum: \"I2C Touch Device\" is not KIND=VERSION"},
    {"NameOfSeveralFiles",
     {"--version", "1.0.0.5", "--kind", "I2C Touch Device", "--name", "x", "{file}", "{file}"},
     2,
     "--name names the image of one file"},
    {"SameImageTwice",
     {"--version", "1.0.0.5", "--kind", "I2C Touch Device", "{file}", "{file}"},
     2,
     "holds the same image as"},
    {"NotAHexFile",
     {"--version", "1.0.0.5", "--kind", "I2C Touch Device", "/nonexistent/fw.hex"},
     1,
     "zelmor-tptool-cli: manifest make: Open Hex file failed: /nonexistent/fw.hex\n"},
};

struct CliManifestMakeRefusal : ::testing::TestWithParam<MakeRefusal> {};

TEST_P(CliManifestMakeRefusal, PrintsNoManifest) {
    std::vector<std::string> args = {"manifest", "make"};
    for (const std::string& arg : GetParam().args)
        args.push_back(arg);
    // The HEX file is written for every row, also for those that have no placeholder to fill.
    const CliResult r = RunCli(WithFile(args, TempFile("fw.hex", ODD_HEX)));
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    EXPECT_TRUE(Has(r.err, GetParam().text)) << r.err;
    // Nothing may be printed even if the fault shows late: in SameImageTwice the first file is
    // good, yet its entry must not appear.
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(, CliManifestMakeRefusal, ::testing::ValuesIn(MAKE_REFUSALS), RowName());

// A manifest made by manifest make and signed by the release key, and a file it does
// not list.
struct CliHexCheckPolicy : ::testing::Test {
    // A fatal failure in here keeps the test body from running, so no test works with a manifest
    // that was not made.
    void SetUp() override {
        folder = TestFolder();
        listed = folder + "/fw.hex";
        unlisted = folder + "/other.hex";
        Write(listed, ODD_HEX);
        // Good firmware in itself: it is refused only because its digest is not in the manifest.
        Write(unlisted, HexText(0, Pattern(64)));
        key = MakeSignifyKey(folder, "release");
        manifest = folder + "/release.json";
        const CliResult made = RunCli(
            {"manifest", "make", "--version", "1.0.0.5", "--kind", "USB Touch Device", listed});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        // The manifest has to be on disk before it is signed, and unchanged from then on; any
        // later write to it breaks the signature.
        Write(manifest, made.out);
        SignWithSignify(key.secretKey, manifest);
    }

    // Runs hex-check held to the fixture's manifest and key. Further options go to the end, after
    // the command and its file.
    CliResult Check(const std::string& file, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"hex-check",     file,         "--policy", manifest,
                                         "--trusted-key", key.publicKey};
        args.insert(args.end(), more.begin(), more.end());
        return RunCli(args);
    }

    // Set anew by SetUp for each test. A test that rewrites the manifest on disk therefore does
    // not disturb the others.
    std::string folder, listed, unlisted, manifest;
    SignifyKeyFiles key;
};

TEST_F(CliHexCheckPolicy, SaysForWhichKindsAFileIsApproved) {
    const CliResult r = Check(listed);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out,
                    "\nApproved by the release policy: \"fw.hex\" 1.0.0.5 for the USB "
                    "controller (USB Touch Device, USB Bootloader Device)\n"))
        << r.out;

    const CliResult json = Check(listed, {"--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j.at("outcome"), "success");
    EXPECT_EQ(j.at("policy").at("approved"), true);
    EXPECT_EQ(j.at("policy").at("name"), "fw.hex");
    EXPECT_EQ(j.at("policy").at("version"), "1.0.0.5");
    EXPECT_EQ(j.at("policy").at("kinds"),
              nlohmann::json({"USB Touch Device", "USB Bootloader Device"}));
    EXPECT_EQ(j.at("policy").at("keyFile"), key.publicKey);
    EXPECT_EQ(j.at("policy").at("keyNumber").get<std::string>().size(), 16u);
    EXPECT_EQ(j.at("policy").at("manifestSha256").get<std::string>().size(), 64u);
}

TEST_F(CliHexCheckPolicy, RefusesAFileItDoesNotList) {
    const CliResult r = Check(unlisted);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_TRUE(Has(r.out, "Refused by the release policy, rule \"listed\": the image (SHA-256 " +
                               HexCheckDigest(unlisted) + ") is not listed in " + manifest))
        << r.out;

    const CliResult json = Check(unlisted, {"--json"});
    EXPECT_EQ(json.exitCode, 4);
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j.at("outcome"), "refused");
    EXPECT_TRUE(Has(j.at("refused").get<std::string>(), "rule \"listed\"")) << j.dump();
    EXPECT_EQ(j.at("policy").at("approved"), false);
    EXPECT_EQ(j.at("policy").at("rule"), "listed");
}

// The signature is checked before the HEX file is read: a changed manifest says nothing
// of the file.
TEST_F(CliHexCheckPolicy, RefusesAChangedManifestBeforeReadingTheFile) {
    std::ifstream in(manifest, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    Write(manifest, text + " ");
    const CliResult r = Check(listed);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Has(
        r.err, "zelmor-tptool-cli: Refused by the release policy, rule \"signature\": " + manifest +
                   " does not match its signature"))
        << r.err;

    const CliResult json = Check(listed, {"--json"});
    EXPECT_EQ(json.exitCode, 4);
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j.at("outcome"), "refused");
    EXPECT_EQ(j.at("rule"), "signature");
}

// libhogweed is loaded only where a policy is used.
TEST_F(CliHexCheckPolicy, LoadsTheVerifierOnlyForAPolicy) {
    // Makes the dynamic loader of glibc write the libraries it looks for to standard error; the
    // tool inherits the variable when it is started.
    const ScopedEnvironment debug("LD_DEBUG", "libs");
    EXPECT_FALSE(Has(RunCli({"hex-check", listed}).err, "libhogweed"));
    // The second run shows that the first proves something: the library's name does appear in this
    // output once it is loaded.
    EXPECT_TRUE(Has(Check(listed).err, "libhogweed"));
}

// Options that do not go together. `text` is the whole of standard error, not a part of it, and
// the exit status is 2 in each case.
struct OptionRefusal {
    const char* name;
    std::vector<std::string> args;
    std::string text;

    friend void PrintTo(const OptionRefusal& row, std::ostream* os) { *os << row.name; }
};

// No row creates k.pub, m.json or fw.hex. The options are checked before a file is opened,
// otherwise these rows would report a missing file. A reason of one blank counts as empty, and one
// with a line break is refused because a reason has to fit on one line.
const OptionRefusal OPTION_REFUSALS[] = {
    {"TrustedKeyWithoutPolicy",
     {"--trusted-key", "k.pub", "hex-check", "fw.hex"},
     "zelmor-tptool-cli: --trusted-key needs --policy FILE\n"},
    {"ReflashWithoutPolicy",
     {"--reflash", "list"},
     "zelmor-tptool-cli: --reflash needs --policy FILE\n"},
    {"DowngradeWithoutReason",
     {"--policy", "m.json", "--allow-downgrade", "list"},
     "zelmor-tptool-cli: --allow-downgrade needs --reason TEXT, which is recorded\n"},
    {"EmptyReason",
     {"--policy", "m.json", "--allow-downgrade", "--reason", " ", "list"},
     "zelmor-tptool-cli: --reason needs a text, on one line\n"},
    {"ReasonOfTwoLines",
     {"--policy", "m.json", "--reason", "a\nb", "list"},
     "zelmor-tptool-cli: --reason needs a text, on one line\n"},
};

struct CliPolicyOptionRefusal : ::testing::TestWithParam<OptionRefusal> {};

TEST_P(CliPolicyOptionRefusal, IsAUsageError) {
    const CliResult r = RunCli(GetParam().args);
    EXPECT_EQ(r.exitCode, 2);
    // Equality leaves no room for a second message after the first.
    EXPECT_EQ(r.err, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(, CliPolicyOptionRefusal, ::testing::ValuesIn(OPTION_REFUSALS), RowName());

// Upgrades held to the policy on the default bench (device 2: an I2C controller at
// 1.0.0.4 behind the bridge; device 3: a USB controller at 2.0.1.7), with the sample
// image. Whatever the policy refuses or skips, the device gets no report beyond those of
// the search before: the trace holds as many as a listing's.
struct PolicyRow {
    const char* name;
    // How the manifest reaches the tool: signed by the trusted key, without a signature, rewritten
    // after it was signed, or signed by a key that --trusted-key does not name. The last three
    // must end in the same rule, "signature".
    enum Signing { Signed, Unsigned, ChangedByte, OtherKey } signing;
    bool listed;                     // the manifest lists the sample image's digest
    std::vector<std::string> kinds;  // the image is for
    std::string version;             // the image's version in the manifest
    bool changedAfterListing;        // the HEX file is changed after it was listed
    std::string device;
    std::vector<std::string> more;  // options
    // 4 for a refusal; 0 for a flash and also for a skip, since a unit that already has the
    // version needs nothing.
    int exitCode;
    std::string outcome;
    std::string rule;  // of a refusal
    // Whether the device must get more reports than a search sends; if not, the number must be
    // exactly the same.
    bool flashed;

    friend void PrintTo(const PolicyRow& row, std::ostream* os) { *os << row.name; }
};

// These lists have to stand before the table: objects at namespace scope are initialized in the
// order of the file, and the rows copy them.
const std::vector<std::string> I2C = {"I2C Touch Device"};
const std::vector<std::string> USB = {"USB Touch Device"};

const PolicyRow POLICY_ROWS[] = {
    {"NoSignature",
     PolicyRow::Unsigned,
     true,
     I2C,
     "1.0.0.5",
     false,
     "2",
     {},
     4,
     "refused",
     "signature",
     false},
    {"AChangedByte",
     PolicyRow::ChangedByte,
     true,
     I2C,
     "1.0.0.5",
     false,
     "2",
     {},
     4,
     "refused",
     "signature",
     false},
    {"AnUntrustedKey",
     PolicyRow::OtherKey,
     true,
     I2C,
     "1.0.0.5",
     false,
     "2",
     {},
     4,
     "refused",
     "signature",
     false},
    {"NotListed",
     PolicyRow::Signed,
     false,
     I2C,
     "1.0.0.5",
     false,
     "2",
     {},
     4,
     "refused",
     "listed",
     false},
    {"ListedForAnotherKind",
     PolicyRow::Signed,
     true,
     USB,
     "1.0.0.5",
     false,
     "2",
     {},
     4,
     "refused",
     "kind",
     false},
    {"ADowngrade",
     PolicyRow::Signed,
     true,
     USB,
     "1.0.0.5",
     false,
     "3",
     {},
     4,
     "refused",
     "downgrade",
     false},
    {"ADowngradeAllowedWithAReason",
     PolicyRow::Signed,
     true,
     USB,
     "1.0.0.5",
     false,
     "3",
     {"--allow-downgrade", "--reason", "rework of lot 7"},
     0,
     "success",
     "",
     true},
    {"TheSameVersionIsSkipped",
     PolicyRow::Signed,
     true,
     I2C,
     "1.0.0.4",
     false,
     "2",
     {},
     0,
     "skipped",
     "",
     false},
    {"TheSameVersionReflashed",
     PolicyRow::Signed,
     true,
     I2C,
     "1.0.0.4",
     false,
     "2",
     {"--reflash"},
     0,
     "success",
     "",
     true},
    {"AFileChangedAfterItWasListed",
     PolicyRow::Signed,
     true,
     I2C,
     "1.0.0.5",
     true,
     "2",
     {},
     4,
     "refused",
     "listed",
     false},
    {"Approved", PolicyRow::Signed, true, I2C, "1.0.0.5", false, "2", {}, 0, "success", "", true},
};

// Counts the trace lines that start with "> ", which are the reports sent to a device; answers
// start with "< " and are not counted.
size_t SentReports(const std::string& trace) {
    size_t sent = 0;
    // Stepping one past the match keeps the search from finding the same line again. In "x\n> a\n>
    // b" the matches are at 1 and 5, so the result is 2. A report on the very first line would be
    // missed, but a trace opens with the search message.
    for (size_t at = 0; (at = trace.find("\n> ", at)) != std::string::npos; ++at)
        ++sent;
    return sent;
}

struct CliUpgradePolicy : ::testing::TestWithParam<PolicyRow> {};

TEST_P(CliUpgradePolicy, SendsNothingThePolicyDoesNotAllow) {
    const PolicyRow& row = GetParam();
    const std::string folder = TestFolder();
    const std::string firmware = folder + "/fw.hex";
    // An image that carries the version the manifest lists, where controllers read it.
    std::vector<uint8_t> image = Pattern(0x1000);
    std::sscanf(row.version.c_str(), "%hhu.%hhu.%hhu.%hhu", &image[0xFFC], &image[0xFFD],
                &image[0xFFE], &image[0xFFF]);
    Write(firmware, HexText(0, image));
    const std::string digest = row.listed ? HexCheckDigest(firmware) : std::string(64, '0');
    // A byte of the first data record changed: the file still checks, with another digest.
    if (row.changedAfterListing) Write(firmware, HexText(0, Pattern(0x1000)));
    const SignifyKeyFiles key = MakeSignifyKey(folder, "release");
    const std::string manifest = folder + "/release.json";
    nlohmann::json listed = {{"format", 1},
                             {"images",
                              {{{"name", "fw.hex"},
                                {"sha256", digest},
                                {"version", row.version},
                                {"kinds", row.kinds}}}}};
    Write(manifest, listed.dump(2) + "\n");
    if (row.signing == PolicyRow::OtherKey) {
        SignWithSignify(MakeSignifyKey(folder, "other").secretKey, manifest);
    } else if (row.signing != PolicyRow::Unsigned) {
        SignWithSignify(key.secretKey, manifest);
    }
    if (row.signing == PolicyRow::ChangedByte) Write(manifest, listed.dump(1) + "\n");

    const std::string db = folder + "/history.db";
    std::vector<std::string> args = {"--simulate", "--virtual-time", "--trace",    "--json",
                                     "-y",         "--history",      db,           "--policy",
                                     manifest,     "--trusted-key",  key.publicKey};
    args.insert(args.end(), row.more.begin(), row.more.end());
    for (const std::string& arg : {std::string("upgrade"), row.device, firmware})
        args.push_back(arg);
    const CliResult r = RunCli(args);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("outcome"), row.outcome) << j.dump(2);
    if (!row.rule.empty()) {
        EXPECT_EQ(j.at("rule"), row.rule) << j.dump(2);
        EXPECT_TRUE(Has(j.at("refused").get<std::string>(),
                        "Refused by the release policy, rule \"" + row.rule + "\""))
            << j.dump(2);
    }
    const size_t searchOnly = SentReports(RunCli({"--simulate", "--trace", "list"}).err);
    if (row.flashed) {
        EXPECT_GT(SentReports(r.err), searchOnly);
    } else {
        EXPECT_EQ(SentReports(r.err), searchOnly) << "nothing but the search before";
    }
    // Every refusal and skip is recorded, under its verdict.
    const CliResult history = RunCli({"--json", "--history", db, "history"});
    ASSERT_EQ(history.exitCode, 0) << history.err;
    const auto rows = nlohmann::json::parse(history.out);
    ASSERT_EQ(rows.size(), 1u) << rows.dump(2);
    EXPECT_EQ(rows.at(0).at("outcome"), row.outcome);
    // The record names the manifest that decided, and an override with its reason.
    if (row.signing == PolicyRow::Signed) {
        EXPECT_EQ(rows.at(0).at("manifestSha256").get<std::string>().size(), 64u) << rows.dump(2);
        EXPECT_EQ(rows.at(0).at("manifestKey").get<std::string>().size(), 16u) << rows.dump(2);
    }
    if (row.listed && row.signing == PolicyRow::Signed && !row.changedAfterListing) {
        EXPECT_EQ(rows.at(0).at("approvedImage"), "fw.hex");
        EXPECT_EQ(rows.at(0).at("approvedVersion"), row.version);
    }
    const auto given = [&](const char* option) {
        return std::find(row.more.begin(), row.more.end(), option) != row.more.end();
    };
    EXPECT_EQ(rows.at(0).at("overrideReason"), given("--allow-downgrade") ? "rework of lot 7" : "");
    EXPECT_EQ(rows.at(0).at("overrideLogin").get<std::string>().empty(),
              !given("--allow-downgrade") && !given("--reflash"));
}

INSTANTIATE_TEST_SUITE_P(, CliUpgradePolicy, ::testing::ValuesIn(POLICY_ROWS), RowName());

// The manifest names the version its image brings: a unit back with another one (here
// the sample image's 1.0.0.5, listed as 1.0.0.9) is not verified.
TEST(CliPolicyVersion, AUnitBackWithAnotherVersionThanTheApprovedOneIsNotVerified) {
    const std::string folder = TestFolder();
    const std::string firmware = folder + "/fw.hex";
    std::ifstream sample(ZELMOR_SAMPLE_HEX, std::ios::binary);
    Write(firmware, std::string((std::istreambuf_iterator<char>(sample)), {}));
    const SignifyKeyFiles key = MakeSignifyKey(folder, "release");
    const std::string manifest = folder + "/release.json";
    const nlohmann::json listed = {{"format", 1},
                                   {"images",
                                    {{{"name", "fw.hex"},
                                      {"sha256", HexCheckDigest(firmware)},
                                      {"version", "1.0.0.9"},
                                      {"kinds", {"USB Touch Device", "I2C Touch Device"}}}}}};
    Write(manifest, listed.dump(2) + "\n");
    SignWithSignify(key.secretKey, manifest);
    const CliResult r =
        RunCli({"--simulate", "--virtual-time", "--json", "-y", "--no-history", "--policy",
                manifest, "--trusted-key", key.publicKey, "upgrade", "2", firmware});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(Has(r.err,
                    "Upgrade not verified: device 2 is back with firmware version 1.0.0.5, not "
                    "the approved 1.0.0.9"))
        << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["outcome"], "not-verified") << j.dump(2);
    EXPECT_EQ(j["verified"], false);
    EXPECT_EQ(j["firmwareChanged"], true);
}

// A unit in its bootloader reports no version: an image the manifest lists for its
// family is flashed, and the unit is recorded with its version unknown.
TEST(CliUpgradePolicyBootloader, FlashesAListedImageAndRecordsNoVersionBefore) {
    const std::string folder = TestFolder();
    const std::string firmware = ZELMOR_SAMPLE_HEX;
    const SignifyKeyFiles key = MakeSignifyKey(folder, "release");
    const std::string manifest = folder + "/release.json";
    const CliResult made = RunCli(
        {"manifest", "make", "--version", "1.0.0.5", "--kind", "USB Touch Device", firmware});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Write(manifest, made.out);
    SignWithSignify(key.secretKey, manifest);
    const std::string bench = folder + "/bench.json";
    Write(bench, R"({"devices": [{"kind": "usb-touch", "index": 0, "path": "sim/usb",
        "bootloaderIndex": 1, "bootloaderPath": "sim/boot", "port": "1-5",
        "startInBootloader": true}]})");
    const std::string db = folder + "/history.db";
    const CliResult r =
        RunCli({"--simulate=" + bench, "--virtual-time", "--json", "-y", "--history", db,
                "--policy", manifest, "--trusted-key", key.publicKey, "upgrade", "1", firmware});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("kind"), "USB Bootloader Device");
    EXPECT_EQ(j.at("outcome"), "success");
    EXPECT_TRUE(j.at("firmwareBefore").is_null()) << j.dump(2);
    const auto rows = nlohmann::json::parse(RunCli({"--json", "--history", db, "history"}).out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at(0).at("firmwareBefore"), "");
    EXPECT_EQ(rows.at(0).at("approvedVersion"), "1.0.0.5");
}

// The station holds every unit to the policy, and does not start on a manifest it
// cannot use.
TEST(CliStationPolicy, RefusesEachUnitTheManifestIsNotForAndStartsOnlyOnAGoodOne) {
    const std::string folder = TestFolder();
    const std::string firmware = ZELMOR_SAMPLE_HEX;
    const SignifyKeyFiles key = MakeSignifyKey(folder, "release");
    const std::string manifest = folder + "/release.json";
    const CliResult made = RunCli(
        {"manifest", "make", "--version", "1.0.0.5", "--kind", "USB Touch Device", firmware});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Write(manifest, made.out);
    const std::string bench = folder + "/bench.json";
    Write(bench, R"({"devices": [], "arrivals": [
        {"at": 1000, "device": {"kind": "bridge", "path": "sim/bridge", "port": "1-1",
                                "controller": {"mode": "Z"}}},
        {"at": 2000, "device": {"kind": "usb-touch", "path": "sim/usb", "port": "1-2",
                                "serial": "ZT-1"}}]})");
    const std::vector<std::string> station = {"--simulate=" + bench,
                                              "--virtual-time",
                                              "--json",
                                              "-y",
                                              "--no-history",
                                              "--policy",
                                              manifest,
                                              "--trusted-key",
                                              key.publicKey,
                                              "station",
                                              firmware,
                                              "--stop-after",
                                              "2"};

    const CliResult unsigned_ = RunCli(station);
    EXPECT_EQ(unsigned_.exitCode, 4) << unsigned_.err;
    EXPECT_EQ(nlohmann::json::parse(unsigned_.out).at("rule"), "signature");

    SignWithSignify(key.secretKey, manifest);
    const CliResult r = RunCli(station);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.at("units").size(), 2u) << j.dump(2);
    std::map<std::string, std::string> outcomes;
    for (const auto& unit : j.at("units"))
        outcomes[unit.at("path")] = unit.at("outcome");
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"sim/bridge", "refused"},
                                                            {"sim/usb", "success"}}));
    EXPECT_EQ(j.at("failed"), 1);
}

// A unit that has the image's version already is skipped at the station: done, not
// failed, with no error and no failure text in its line, its JSON or its record.
TEST(CliStationPolicy, AUnitThatHasTheVersionAlreadyIsSkippedAndDone) {
    const std::string folder = TestFolder();
    const std::string firmware = ZELMOR_SAMPLE_HEX;
    const SignifyKeyFiles key = MakeSignifyKey(folder, "release");
    const std::string manifest = folder + "/release.json";
    // The controller behind the bridge runs 1.0.0.4.
    const CliResult made = RunCli(
        {"manifest", "make", "--version", "1.0.0.4", "--kind", "I2C Touch Device", firmware});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Write(manifest, made.out);
    SignWithSignify(key.secretKey, manifest);
    const std::string bench = folder + "/bench.json";
    Write(bench, R"({"devices": [], "arrivals": [
        {"at": 1000, "device": {"kind": "bridge", "path": "sim/bridge", "port": "1-1",
                                "controller": {"mode": "Z"}}}]})");
    const std::string history = folder + "/history.db";
    const auto station = [&](bool json) {
        std::vector<std::string> args = {"--simulate=" + bench,
                                         "--virtual-time",
                                         "-y",
                                         "--history",
                                         history,
                                         "--policy",
                                         manifest,
                                         "--trusted-key",
                                         key.publicKey};
        if (json) args.push_back("--json");
        for (const char* arg : {"station", ZELMOR_SAMPLE_HEX, "--stop-after", "1"})
            args.push_back(arg);
        return RunCli(args);
    };

    const CliResult text = station(false);
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(Has(text.out, "1 done, 0 failed, 0 running\n")) << text.out;
    const size_t end = text.out.find("I2C Touch Device: skipped, firmware 1.0.0.4 -> -");
    ASSERT_NE(end, std::string::npos) << text.out;
    EXPECT_EQ(text.out.substr(end, text.out.find('\n', end) - end).find('('), std::string::npos)
        << "no failure text on its line";

    const CliResult json = station(true);
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["done"], 1);
    EXPECT_EQ(j["failed"], 0);
    ASSERT_EQ(j["units"].size(), 1u);
    EXPECT_EQ(j["units"][0]["outcome"], "skipped");
    EXPECT_TRUE(j["units"][0]["error"].is_null()) << j.dump(2);

    const CliResult records = RunCli({"--json", "--history", history, "history"});
    ASSERT_EQ(records.exitCode, 0) << records.err;
    const auto rows = nlohmann::json::parse(records.out);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row["outcome"], "skipped");
        EXPECT_EQ(row["failure"], "");
    }
}

}  // namespace
}  // namespace zelmor::test
