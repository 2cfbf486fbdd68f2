// What every record carries besides the unit's own fields: its identity, the tool's
// version, the station, line, operator and work order from the command line and the
// station's settings file, and a unit's serial number given for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "factory/conninfo.h"
#include "platform/identity.h"
#include "record/history.h"
#include "support/run_cli.h"
#include "support/scoped_environment.h"

namespace zelmor::test {
namespace {

namespace fs = std::filesystem;

// A bridge with a serial number (the fixture's) and its controller, and a USB
// controller with one of its own.
std::string Bench() {
    return TempFile("record-bench.json", R"({"devices": [
        {"kind": "bridge", "path": "sim/bridge", "port": "1-1", "serial": "BR-7", "controller": {}},
        {"kind": "usb-touch", "path": "sim/usb", "port": "1-2", "serial": "ZT-9"}]})");
}

// A folder of its own for the test, empty.
fs::path Folder(const std::string& name) {
    const fs::path folder = fs::path(TempFile("anchor", "")).parent_path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// The user's settings file in a configuration folder of the test's own, for as long as
// it lives.
class UserSettings {
public:
    UserSettings(const std::string& name, const std::string& text)
        : m_folder(Folder(name)), m_config("XDG_CONFIG_HOME", m_folder.c_str()) {
        fs::create_directories(m_folder / "zelmor-tptool");
        std::ofstream(m_folder / "zelmor-tptool" / "station.conf") << text;
    }
    std::string File() const { return (m_folder / "zelmor-tptool" / "station.conf").string(); }

private:
    fs::path m_folder;
    ScopedEnvironment m_config;
};

nlohmann::json Records(const std::string& db) {
    const CliResult r = RunCli({"--json", "--history", db, "history"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
}

TEST(CliRecord, EachRecordHasItsIdentityTheToolAndWhoMadeItWhere) {
    const UserSettings settings("record-defaults", "");
    const std::string db = (Folder("record-defaults-db") / "h.db").string();
    for (int i = 0; i < 2; ++i) {
        const CliResult r = RunCli(
            {"--simulate=" + Bench(), "--virtual-time", "-y", "--history", db, "calibrate", "3"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    const auto records = Records(db);
    ASSERT_EQ(records.size(), 2u);
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& record : records) {
        EXPECT_TRUE(std::regex_match(record["uuid"].get<std::string>(), uuid)) << record["uuid"];
        EXPECT_EQ(record["toolVersion"], ZELMOR_VERSION_TEXT);
        EXPECT_EQ(record["station"], HostName()) << "the host name unless given";
        EXPECT_EQ(record["operator"], LoginName()) << "the login name unless given";
        EXPECT_EQ(record["line"], "");
        EXPECT_EQ(record["workOrder"], "");
        EXPECT_EQ(record["serial"], "ZT-9");
        EXPECT_EQ(record["fixture"], "") << "a unit of its own, on no fixture";
        EXPECT_EQ(record["manifestSha256"], "") << "no release policy";
    }
    EXPECT_NE(records[0]["uuid"], records[1]["uuid"]);
    EXPECT_FALSE(LoginName().empty());
}

// The settings file gives what the command line does not; the command line wins.
TEST(CliRecord, TheCommandLineWinsOverTheStationFile) {
    const UserSettings settings("record-file",
                                "; the station at the end of line 3\n"
                                "[station]\n"
                                "station = east-1\n"
                                "line = L3\n"
                                "operator = day shift\n"
                                "work-order = WO-1\n");
    const std::string db = (Folder("record-file-db") / "h.db").string();
    CliResult r = RunCli({"--simulate=" + Bench(), "--virtual-time", "-y", "--history", db,
                          "--work-order", "WO-2", "--operator", "J\xC3\xBCrgen", "calibrate", "2",
                          "--unit-serial", "U-4711"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto records = Records(db);
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record["station"], "east-1");
    EXPECT_EQ(record["line"], "L3");
    EXPECT_EQ(record["operator"], "J\xC3\xBCrgen");
    EXPECT_EQ(record["workOrder"], "WO-2");
    // The controller behind the bridge has no serial number: the one given is the unit's,
    // the bridge's names the fixture.
    EXPECT_EQ(record["serial"], "U-4711");
    EXPECT_EQ(record["fixture"], "BR-7");
}

// A unit with a serial number of its own is recorded by it, and the tool says so.
TEST(CliRecord, AUnitsOwnSerialNumberWinsOverOneGiven) {
    const UserSettings settings("record-own", "");
    const std::string db = (Folder("record-own-db") / "h.db").string();
    CliResult r = RunCli({"--simulate=" + Bench(), "--virtual-time", "-y", "--history", db,
                          "calibrate", "3", "--unit-serial", "U-1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the unit has the serial number ZT-9 of its own"), std::string::npos)
        << r.err;
    EXPECT_EQ(Records(db).at(0)["serial"], "ZT-9");
}

TEST(CliRecord, UsageErrors) {
    const struct {
        const char* name;
        std::string settings;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"unit serial of several units",
         "",
         {"--simulate", "-y", "calibrate", "--all", "--unit-serial", "U-1"},
         "--unit-serial names one unit"},
        {"unit serial of two numbers",
         "",
         {"--simulate", "-y", "calibrate", "2,3", "--unit-serial", "U-1"},
         "--unit-serial names one unit"},
        {"a line break in a name", "", {"--station", "a\nb", "-y", "calibrate", "2"}, "--station"},
        {"an unknown key",
         "station = a\nshift = night\n",
         {"-y", "calibrate", "2"},
         "unknown key \"shift\""},
        {"an unknown section",
         "[printer]\nline = L3\n",
         {"-y", "calibrate", "2"},
         "unknown section [printer]"},
        {"no setting",
         "station = a\nthis is no setting\n",
         {"-y", "calibrate", "2"},
         "line 2: not a setting"},
        {"central without a journal",
         "",
         {"--no-history", "--central", "host=records.example", "-y", "calibrate", "2"},
         "this run keeps none (--no-history)"},
        {"central of a simulated run without a history",
         "",
         {"--simulate", "--central", "host=records.example", "-y", "calibrate", "2"},
         "a simulated run without --history"},
        {"central alone without one set", "", {"--central", "central", "sync"}, "none is set"},
        {"a password on the command line",
         "",
         {"--central", "postgresql://station:s3cret@records.example/line3", "central", "sync"},
         "postgresql://station:****@records.example/line3 holds a password"},
        {"a password in the station file",
         "central = host=records.example password='s3 cret'\n",
         {"--central", "central", "sync"},
         "host=records.example password=**** holds a password"},
        {"central without a database",
         "",
         {"central", "sync"},
         "central: give the central database"},
    };
    for (const auto& c : cases) {
        const UserSettings settings("record-usage", c.settings);
        const CliResult r = RunCli(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("s3"), std::string::npos) << c.name << ": the password is shown";
        if (!c.settings.empty() && c.message.find("password") == std::string::npos &&
            c.message.find("central") == std::string::npos) {
            EXPECT_NE(r.err.find(settings.File()), std::string::npos) << c.name << ": " << r.err;
        }
    }
}

TEST(Conninfo, PasswordsAreFoundAndMaskedInEveryForm) {
    const struct {
        std::string conninfo;
        bool password;
        std::string masked;
    } cases[] = {
        {"host=records.example dbname=line3 sslmode=verify-full", false, ""},
        {"service=zelmor", false, ""},
        {"host=a password=secret user=b", true, "host=a password=**** user=b"},
        {"host=a password = 'it\\'s a \\\\ secret' user=b", true, "host=a password = **** user=b"},
        {"password=", true, "password=****"},
        {"postgresql://station-1@records.example/line3?sslmode=verify-full", false, ""},
        {"postgresql://station-1:secret@records.example:5433/line3", true,
         "postgresql://station-1:****@records.example:5433/line3"},
        {"postgres://records.example/line3?user=s&password=secret&sslmode=require", true,
         "postgres://records.example/line3?user=s&password=****&sslmode=require"},
        {"postgresql://records.example/line3?pass%77ord=secret", true,
         "postgresql://records.example/line3?pass%77ord=****"},
        {"dbname='postgresql://u:secret@h/d'", true, "dbname=****"},
        {"postgresql:///line3?host=/run/postgresql", false, ""},
        // The client key's passphrase is a password as well.
        {"host=a sslkey=k.key sslpassword=secret", true, "host=a sslkey=k.key sslpassword=****"},
        {"postgresql://records.example/line3?sslpassword=secret&sslmode=verify-full", true,
         "postgresql://records.example/line3?sslpassword=****&sslmode=verify-full"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConninfoHasPassword(c.conninfo), c.password) << c.conninfo;
        EXPECT_EQ(MaskedConninfo(c.conninfo), c.password ? c.masked : c.conninfo) << c.conninfo;
    }
}

}  // namespace
}  // namespace zelmor::test
