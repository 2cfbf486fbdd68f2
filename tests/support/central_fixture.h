// The central record's tests on a PostgreSQL server of the test's own: a fixture that
// makes the server, its schema and its logins, and runs the tool on it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/postgres_server.h"
#include "support/run_cli.h"
#include "support/scoped_environment.h"

namespace zelmor::test {

namespace fs = std::filesystem;

// A folder of its own for the test, empty.
inline fs::path Folder(const std::string& name) {
    const fs::path folder = fs::path(TempFile("anchor", "")).parent_path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// A bench with one USB controller, whose calibration makes one record.
inline std::string Bench() {
    return TempFile("central-bench.json", R"({"devices": [
        {"kind": "usb-touch", "path": "sim/usb", "port": "1-2", "serial": "ZT-9"}]})");
}

class CentralTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = PostgresServer::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        m_server = std::make_unique<PostgresServer>(UsesTcp());
        Init();
        m_server->AddLogin("station-1", "zelmor_station", STATION_PASSWORD);
        m_server->AddLogin("station-2", "zelmor_station", STATION_PASSWORD);
        m_server->AddLogin("quality", "zelmor_reader", READER_PASSWORD);
        m_passFile =
            std::make_unique<ScopedEnvironment>("PGPASSFILE", m_server->PassFile().c_str());
        m_folder = Folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    virtual bool UsesTcp() const { return false; }

    // The schema as the test begins on it: this tool's, made by central init.
    virtual void Init() {
        const CliResult r = RunCli({"--central", m_server->Admin(), "central", "init"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // The tool's run, which must not show a password anywhere.
    CliResult Run(const std::vector<std::string>& args) {
        const CliResult r = RunCli(args);
        for (const char* password : {STATION_PASSWORD, READER_PASSWORD}) {
            EXPECT_EQ(r.out.find(password), std::string::npos) << "a password in the output";
            EXPECT_EQ(r.err.find(password), std::string::npos) << "a password in the output";
        }
        return r;
    }

    CliResult Sync(const std::string& journal, const std::string& login = "station-1") {
        return Run({"--json", "--history", journal, "--central", m_server->Conninfo(login),
                    "central", "sync"});
    }

    std::string Journal(const std::string& name) const { return (m_folder / name).string(); }

    static constexpr const char* STATION_PASSWORD = "pw-Station-7c41";
    static constexpr const char* READER_PASSWORD = "pw-Reader-22f9";
    std::unique_ptr<PostgresServer> m_server;
    std::unique_ptr<ScopedEnvironment> m_passFile;
    fs::path m_folder;
};

inline nlohmann::json Json(const CliResult& r) {
    return nlohmann::json::parse(r.out, nullptr, false);
}
// A fixture on port 1-3 where `units` units arrive one after the other, `apartMs` apart,
// each taken off the bus `unplugMs` after it came back in its application. The station
// looks at the bus every second of its clock: units that come quickly leave it less to
// look at.
inline std::string Stream(int units, int apartMs, int unplugMs) {
    std::string arrivals;
    for (int i = 0; i < units; ++i) {
        arrivals +=
            (i ? "," : "") + std::string(R"({"at": )") + std::to_string(1000 + i * apartMs) +
            R"(, "device": {"kind": "usb-touch", "index": 0, "bootloaderIndex": 1, "path": "sim/usb-)" +
            std::to_string(i) + R"(", "bootloaderPath": "sim/boot-)" + std::to_string(i) +
            R"(", "port": "1-3", "serial": "U-)" + std::to_string(i) +
            R"(", "unplugAfterUpgradeMs": )" + std::to_string(unplugMs) + "}}";
    }
    return TempFile("stream-" + std::to_string(units) + ".json",
                    R"({"devices": [], "arrivals": [)" + arrivals + "]}");
}

// A station of `units` units that waits for each restart of a unit until it is back.
inline std::vector<std::string> StationArgs(const std::string& bench, int units,
                                            const std::string& journal, const std::string& station,
                                            const std::string& conninfo) {
    return {"--simulate=" + bench,
            "--virtual-time",
            "--wait=device",
            "-y",
            "--history",
            journal,
            "--station",
            station,
            "--central",
            conninfo,
            "station",
            ZELMOR_SAMPLE_HEX,
            "--stop-after",
            std::to_string(units)};
}

// Reads the station's lines up to its `count`th unit that ended.
inline bool ReadUnitsEnded(RunningCli& station, int& ended, int count) {
    std::string line;
    while (ended < count) {
        if (!station.ReadLine(line)) return false;
        if (line.find(": success, firmware") != std::string::npos) ++ended;
    }
    return true;
}

}  // namespace zelmor::test
